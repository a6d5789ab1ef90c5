#include "stand_in.hpp"

#include <sstream>

#include "temp_dir.hpp"

namespace tarvo::test {

void writeStandIn(const fs::path& dir, std::string_view name, std::string_view body) {
  put(dir / name, "#!/bin/sh\n" + std::string(body) + (body.ends_with('\n') ? "" : "\n"), 0755);
}

void writeRecorder(const fs::path& dir, std::string_view name, const fs::path& log, int exit_code) {
  writeStandIn(
      dir, name,
      "echo \"$*\" >> " + shellQuote(log.string()) + "\nexit " + std::to_string(exit_code));
}

std::vector<std::string> recordedCalls(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(log));
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

std::string systemctlStandIn(const fs::path& state_dir) {
  return "dir=" + shellQuote(state_dir.string()) +
         "\n"
         "mkdir -p \"$dir\"\n"
         "[ -e \"$dir/hang-$1\" ] && exec sleep 60\n"
         "[ -e \"$dir/fail-$1\" ] && exit 1\n"
         "case $1 in\n"
         "  is-active) if [ -e \"$dir/$2.active\" ]; then echo active; exit 0; fi\n"
         "             echo inactive; exit 3 ;;\n"
         "  start|restart) touch \"$dir/$2.active\" ;;\n"
         "  stop) rm -f \"$dir/$2.active\" ;;\n"
         "  enable) touch \"$dir/$2.enabled\" ;;\n"
         "  disable) rm -f \"$dir/$2.enabled\" ;;\n"
         "esac\n";
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace tarvo::test
