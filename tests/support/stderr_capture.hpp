// Collects what is written to standard error (descriptor 2) while it lives.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvo::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text();

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// A POSIX extended regular expression for one standard log line
// ("YYYY/MM/DD HH:MM:SS message") whose message starts with prefix (taken
// literally).
std::string logLineRegex(std::string_view prefix);

}  // namespace tarvo::test
