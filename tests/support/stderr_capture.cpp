/*
 * Points descriptor 2 at an anonymous temporary file while the object lives and puts a saved
 * duplicate of the old descriptor back on destruction. logLineRegex escapes each regex
 * metacharacter of the prefix and places it between a fixed timestamp pattern and a single-line
 * tail.
 */
#include "stderr_capture.hpp"

#include <unistd.h>

#include <string_view>

namespace tarvo::test {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  file_ = std::tmpfile();
  ::dup2(::fileno(file_), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  std::fclose(file_);
}

std::string StderrCapture::text() {
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  std::rewind(file_);
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file_))
    out.append(buf, n);
  // Descriptor 2 shares this file's offset, so without this seek, later error output would
  // overwrite what was just read.
  std::fseek(file_, 0, SEEK_END);
  return out;
}

std::string logLineRegex(std::string_view prefix) {
  std::string out = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  for (char c : prefix) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "[^\n]*\n$";
}

}  // namespace tarvo::test
