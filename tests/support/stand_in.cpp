#include "stand_in.hpp"

#include <algorithm>
#include <cstddef>
#include <sstream>

#include "temp_dir.hpp"

namespace tarvo::test {

void writeStandIn(const fs::path& dir, std::string_view name, std::string_view body) {
  // Adds a trailing newline to the body only when it lacks one.
  put(dir / name, "#!/bin/sh\n" + std::string(body) + (body.ends_with('\n') ? "" : "\n"), 0755);
}

void writeRecorder(const fs::path& dir, std::string_view name, const fs::path& log, int exitCode) {
  // "$*" joins arguments with spaces, so a call with a and "b c" logs the same line as a, b, c; an
  // argument holding a newline spans two entries.
  writeStandIn(dir, name,
               "echo \"$*\" >> " + shellQuote(log.string()) + "\nexit " + std::to_string(exitCode));
}

std::vector<std::string> recordedCalls(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(log));
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

std::string argvRecordLine(const fs::path& log) {
  // printf repeats its format for each argument, so a call with x and "y z" appends "2\0x\0y z\0".
  return "printf '%s\\0' \"$#\" \"$@\" >> " + shellQuote(log.string());
}

void writeArgvRecorder(const fs::path& dir, std::string_view name, const fs::path& log,
                       std::string_view body) {
  writeStandIn(dir, name, argvRecordLine(log) + "\n" + std::string(body));
}

std::vector<std::vector<std::string>> recordedArgv(const fs::path& log) {
  const std::string text = slurp(log);
  std::vector<std::string> items;
  // The final NUL ends the split without adding an empty item, while an empty argument still
  // yields one: "1\0\0" gives "1" and "".
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::vector<std::string>> calls;
  for (std::size_t i = 0; i < items.size();) {
    const std::size_t count = std::stoul(items[i++]);
    // A record cut short by the end of the log is clamped to the items that are there; a
    // non-numeric count makes std::stoul throw.
    const std::size_t end = std::min(items.size(), i + count);
    calls.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                       items.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  return calls;
}

// Checkpoints are object paths kept one per line in the checkpoints file, and get-property lists
// them. For method calls the method is the sixth argument, and after shift 6 the branches read $2.
// CheckpointCreate numbers paths from the count file and fails while fail-create exists. Destroy
// and rollback need an exact line match, and they remove that line.
std::string busctlStandIn(const fs::path& stateDir) {
  return "cd " + shellQuote(stateDir.string()) +
         "\n"
         "touch checkpoints\n"
         "if [ \"$2\" = get-property ]; then\n"
         "  printf '{\"type\":\"ao\",\"data\":['; sep=\n"
         "  while read -r c; do printf '%s\"%s\"' \"$sep\" \"$c\"; sep=,; done < checkpoints\n"
         "  echo ']}'; exit 0\n"
         "fi\n"
         "m=$6; shift 6\n"
         "case $m in\n"
         "  GetDeviceByIpIface)\n"
         "    echo \"{\\\"type\\\":\\\"o\\\",\\\"data\\\":[\\\"/org/freedesktop/"
         "NetworkManager/Devices/$2\\\"]}\" ;;\n"
         "  CheckpointCreate)\n"
         "    [ -e fail-create ] && { echo 'busy' >&2; exit 1; }\n"
         "    n=$(($(cat count 2>/dev/null || echo 0) + 1)); echo $n > count\n"
         "    p=/org/freedesktop/NetworkManager/Checkpoint/$n; echo $p >> checkpoints\n"
         "    echo \"{\\\"type\\\":\\\"o\\\",\\\"data\\\":[\\\"$p\\\"]}\" ;;\n"
         "  CheckpointDestroy|CheckpointRollback)\n"
         "    grep -qx \"$2\" checkpoints || { echo 'no such checkpoint' >&2; exit 1; }\n"
         "    grep -vx \"$2\" checkpoints > c.tmp; mv c.tmp checkpoints\n"
         "    [ $m = CheckpointRollback ] && echo '{\"type\":\"a{su}\",\"data\":[{}]}' ;;\n"
         "esac\n"
         "exit 0";
}

// Unit state is kept as <unit>.active and <unit>.enabled files. A hang-<verb> file makes that verb
// sleep 60 s, and a fail-<verb> file makes it exit 1 before acting. is-active exits 3 when
// inactive. show skips options and prints one block per unit, accepting names with or without
// .service; a missing-<unit> file reports not-found.
std::string systemctlStandIn(const fs::path& stateDir) {
  return "dir=" + shellQuote(stateDir.string()) +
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
         "  show) shift\n"
         "    for u in \"$@\"; do\n"
         "      case $u in --*) continue ;; esac\n"
         "      b=${u%.service} a=inactive s=dead f=disabled l=loaded\n"
         "      if [ -e \"$dir/$u.active\" ] || [ -e \"$dir/$b.active\" ]; then a=active "
         "s=running; fi\n"
         "      if [ -e \"$dir/$u.enabled\" ] || [ -e \"$dir/$b.enabled\" ]; then f=enabled; fi\n"
         "      [ -e \"$dir/missing-$u\" ] && l=not-found f=\n"
         "      printf 'Id=%s\\nLoadState=%s\\nActiveState=%s\\nSubState=%s\\nUnitFileState=%s\\n' "
         "\\\n"
         "        \"$u\" \"$l\" \"$a\" \"$s\" \"$f\"\n"
         "      printf 'StateChangeTimestamp=@1765760000\\nResult=success\\nExecMainCode=0\\n'\n"
         "      printf 'ExecMainStatus=0\\nExecMainExitTimestamp=\\nNRestarts=0\\n\\n'\n"
         "    done ;;\n"
         "esac\n";
}

// Each ' becomes '\'' (close the quote, escaped quote, reopen), so it's becomes 'it'\''s'.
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
