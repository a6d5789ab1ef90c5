/*
 * Finds, reads, merges and writes the settings files. A file is looked up by base name in the
 * settings directory and parsed as a YAML mapping, where an empty file counts as an empty mapping.
 * mergeSettings overlays a record onto it, matching keys without regard to case. Every write
 * replaces the whole file and needs a SettingsLock in hand. mergeWrite and mergeWritePath take the
 * lock, read, merge and write, then release the lock before running the follow-up action.
 */
#include "helper/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "common/file.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"

namespace tarvo::helper {

std::mutex cfgMu;

namespace {

using Kind = yaml::Node::Kind;

// Returns the first entry whose key equals key ignoring ASCII case, or null. The pointer is only
// valid while m.entries is not changed.
yaml::Node* findFolded(yaml::Node& m, std::string_view key) {
  for (auto& [name, value] : m.entries)
    if (ascii::iequals(name, key)) return &value;
  return nullptr;
}

}  // namespace

Result<std::string> findSettingsFile(std::string_view base) {
  // The first existing non-directory wins: with both base.json and base.yaml present, base.json is
  // read. The final empty extension tries the bare name.
  static constexpr std::string_view kExtensions[] = {
      ".json", ".toml",   ".yaml",   ".yml", ".properties", ".props", ".prop",
      ".hcl",  ".tfvars", ".dotenv", ".env", ".ini",        ""};
  const std::string dir = config::settingsDir();
  for (auto ext : kExtensions) {
    std::string path = dir + "/" + std::string(base) + std::string(ext);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  }
  return fail("Config File " + quote(base) + " Not Found in " + quote("[" + dir + "]"));
}

Result<yaml::Node> readSettingsPath(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  auto tree = yaml::parse(*text, kFileLimits);
  if (!tree) return fail(Error::wrap("While parsing config: ", tree.error()));
  // A null tree (an empty file) becomes an empty mapping, so merges into it work.
  if (tree->kind == Kind::kNull) return yaml::Node::mapping();
  if (tree->kind != Kind::kMapping)
    return fail("While parsing config: yaml: line " + std::to_string(tree->line) +
                ": the top level of a settings file must be a mapping");
  yaml::foldKeys(*tree);
  return tree;
}

Result<SettingsFile> readSettings(std::string_view base) {
  auto path = findSettingsFile(base);
  if (!path) return fail(path.error());
  auto tree = readSettingsPath(*path);
  if (!tree) return fail(tree.error());
  return SettingsFile{std::move(*tree), std::move(*path)};
}

Result<yaml::Node> readSettingsTree(std::string_view base) {
  auto file = readSettings(base);
  if (!file) return fail(file.error());
  return std::move(file->tree);
}

void mergeSettings(yaml::Node& file, const yaml::Node& record) {
  // A non-mapping tree is discarded for an empty mapping.
  if (file.kind != Kind::kMapping) file = yaml::Node::mapping();
  // Positions by folded key: a node mapping may hold a thousand entries.
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(file.entries.size() + record.entries.size());
  for (std::size_t i = 0; i < file.entries.size(); ++i)
    at.emplace(ascii::lower(file.entries[i].first), i);
  for (const auto& [key, value] : record.entries) {
    // A new key is recorded at the index that emplace_back is about to fill. So for a record
    // {Port: 1, port: 2}, "port" finds the entry just added and sets it to 2, keeping the spelling
    // "Port".
    auto [it, added] = at.emplace(ascii::lower(key), file.entries.size());
    if (added) {
      file.entries.emplace_back(key, value);
      continue;
    }
    yaml::Node& mine = file.entries[it->second].second;
    // Two mappings merge recursively. A file scalar is replaced by whatever the record holds. A
    // file mapping facing a record scalar is kept.
    if (mine.kind == Kind::kMapping && value.kind == Kind::kMapping) {
      mergeSettings(mine, value);
    } else if (mine.kind != Kind::kMapping) {
      mine = value;
    }
  }
}

void clearKeyPaths(yaml::Node& tree, std::span<const std::string> keyPaths) {
  for (const auto& keyPath : keyPaths) {
    yaml::Node* m = &tree;
    std::string_view rest = keyPath;
    // Descends through every dotted segment but the last. For "a.b", b is erased from a's mapping;
    // with no dot, the key is erased at the top level. A missing segment or a non-mapping ends the
    // walk.
    for (std::size_t dot; m != nullptr && (dot = rest.find('.')) != std::string_view::npos;) {
      m = m->kind == Kind::kMapping ? findFolded(*m, rest.substr(0, dot)) : nullptr;
      rest.remove_prefix(dot + 1);
    }
    if (m == nullptr || m->kind != Kind::kMapping) continue;
    // Erases every entry matching ignoring case, not only the first.
    std::erase_if(m->entries, [&](const auto& e) { return ascii::iequals(e.first, rest); });
  }
}

void removeInterruptedWrites() {
  // A directory that cannot be read or changed holds nothing this process left there.
  (void)removeReplaceLeftovers(config::settingsDir());
  // The time service's files lie in directories of other programs: only their
  // own leftovers go there.
  for (const std::string& file :
       {config::timesyncdConf(), config::ntpsecConf(), config::ntpConf()}) {
    const std::filesystem::path p(file);
    (void)removeReplaceLeftovers(p.parent_path().string(), p.filename().string());
  }
}

// The lock parameter only forces the caller to hold a SettingsLock.
Status writeSettingsFile(const SettingsLock&, const std::string& path, const yaml::Node& tree) {
  return replaceFile(path, yaml::emit(tree));
}

Status mergeWriteLocked(const SettingsLock& held, std::string_view base, const yaml::Node& record) {
  auto file = readSettings(base);
  if (!file) return fail(file.error());
  mergeSettings(file->tree, record);
  return writeSettingsFile(held, file->path, file->tree);
}

Status mergeWritePathLocked(const SettingsLock& held, const std::string& path,
                            const yaml::Node& record, std::span<const std::string> clear) {
  yaml::Node tree = yaml::Node::mapping();
  struct stat st {};
  // Only a path that is confirmed absent starts from an empty mapping. Any other stat failure goes
  // on to a read, so an unreadable file fails the call instead of being overwritten.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto read = readSettingsPath(path);
    if (!read) return fail(Error::wrap("read config: ", read.error()));
    tree = std::move(*read);
  }
  // Clearing comes before merging, so the record can set again any key that was just cleared.
  clearKeyPaths(tree, clear);
  mergeSettings(tree, record);
  if (auto st = writeSettingsFile(held, path, tree); !st)
    return fail(Error::wrap("write config: ", st.error()));
  return {};
}

// The further action (a restart, which may hang) runs once the lock is released:
// the file is complete by then, and other settings writes need not wait for it.
Status mergeWrite(std::string_view base, const yaml::Node& record, const Action& then) {
  {
    // The lock covers the read, the merge and the write, and ends before then() runs.
    SettingsLock lock;
    if (auto st = mergeWriteLocked(lock, base, record); !st) return st;
  }
  return then ? then() : Status{};
}

Status mergeWritePath(const std::string& path, const yaml::Node& record,
                      std::span<const std::string> clear, const Action& then) {
  {
    SettingsLock lock;
    if (auto st = mergeWritePathLocked(lock, path, record, clear); !st) return st;
  }
  return then ? then() : Status{};
}

}  // namespace tarvo::helper
