// The settings file store: how the sibling services' settings files in the
// settings directory are found, read, decoded into records and merge-written.
//
// Nothing is kept between operations: every operation reads its file anew, so
// changes by a sibling service or an administrator are seen by the next one.
// Keys of a file that no record knows survive every write.
//
// Every write, and every read-change-write sequence, holds the one settings
// lock `cfgMu` from its read to its write. The further action that some callers
// ask for (a service restart, which has no time limit) runs after the lock is
// released, once the file is complete, so that a restart that hangs holds up no
// other settings write. Plain reads take no lock.
// `cfgMu` is not re-entrant: the ...Locked operations take a SettingsLock as
// proof that it is held, so a sequence composed of them locks exactly once:
//
//   SettingsLock lock;
//   auto file = readSettingsPath(path);               // no lock of its own
//   ... change file->tree ...
//   auto st = writeSettingsFile(lock, path, file->tree);
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/yaml_tree.hpp"
#include "config/fields.hpp"
#include "helper/settings_file_codec.hpp"

namespace tarvo::helper {

extern std::mutex cfgMu;

// Holds cfgMu for its lifetime.
class SettingsLock {
 public:
  SettingsLock() : lock_(cfgMu) {}
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

// What a caller runs after a successful write, the lock released (a restart).
using Action = std::function<Status()>;

// The file found for a base name: the first of <base>.json, .toml, .yaml, .yml,
// .properties, .props, .prop, .hcl, .tfvars, .dotenv, .env, .ini, then <base>,
// in the settings directory, that exists and is not a directory. Otherwise
// `Config File "<base>" Not Found in "[<settings directory>]"`.
Result<std::string> findSettingsFile(std::string_view base);

// What a settings file read from disk may hold: twice a request body, so that
// a file grown by writes of different node entries still reads, and far beyond
// any real file (a connector with 1,000 node entries is some 8,000 nodes and
// 150 KB of text). At most some 15 MB of memory go into reading one.
inline constexpr yaml::Limits kFileLimits{.maxNodes = 100'000};

// The file at path as a tree with every key in lower case; an empty file gives
// an empty mapping. Refused beyond kFileLimits. Whatever its name, a file is read (and later
// written) as YAML. Failures: the system's text, or "While parsing config: <reader's text>" (also
// when the top level is not a mapping).
Result<yaml::Node> readSettingsPath(const std::string& path);

struct SettingsFile {
  yaml::Node tree;
  std::string path;
};

// Find by base name and read. Takes no lock.
Result<SettingsFile> readSettings(std::string_view base);
// The same, the tree alone.
Result<yaml::Node> readSettingsTree(std::string_view base);

// Merges a record's tree into a file's tree: a key the file lacks is added; two
// mappings merge one level down; a mapping in the file is kept when the record
// holds no mapping there; anything else takes the record's value. Keys are
// compared without regard to case; the file's other keys stay, at every depth.
void mergeSettings(yaml::Node& file, const yaml::Node& record);

// Removes the values at the given key paths ("opcuaoption.nodes").
void clearKeyPaths(yaml::Node& tree, std::span<const std::string> keyPaths);

// Writes the tree in the settings file layout over path, never cutting the old
// file short (see replaceFile); a missing file is created with bits 0644.
Status writeSettingsFile(const SettingsLock& held, const std::string& path, const yaml::Node& tree);

// Find, read, merge, write; failures unchanged, nothing written on a failed read.
Status mergeWriteLocked(const SettingsLock& held, std::string_view base, const yaml::Node& record);
// The same for a file addressed by its path, which need not exist (it then
// counts as empty). The given key paths are cleared before the merge. Failures
// read "read config: %w" or "write config: %w".
Status mergeWritePathLocked(const SettingsLock& held, const std::string& path,
                            const yaml::Node& record, std::span<const std::string> clear = {});

// The two above under the lock, then, after it, `then` (if any), whose error
// becomes the result.
Status mergeWrite(std::string_view base, const yaml::Node& record, const Action& then = {});
Status mergeWritePath(const std::string& path, const yaml::Node& record,
                      std::span<const std::string> clear = {}, const Action& then = {});

// Removes the temporary files that writes cut short by a stop left beside the
// settings files and the time service's file: they can hold passwords, and
// nothing else removes them. A directory this process may not change is
// passed over (another process, allowed to, removes them there).
void removeInterruptedWrites();

// Record forms of the above.
template <config::SettingsRecord R>
Result<R> readSettingsRecord(std::string_view base) {
  auto tree = readSettingsTree(base);
  if (!tree) return fail(tree.error());
  return decodeSettings<R>(*tree);
}

template <config::SettingsRecord R>
Status mergeWriteRecord(std::string_view base, const R& rec, const Action& then = {}) {
  return mergeWrite(base, encodeSettings(rec), then);
}

// Reads and decodes the record, lets `mutate` change it and merge-writes it,
// all under the held lock so that no write of another request is lost between
// the read and the write. A failed read or decode writes nothing.
template <config::SettingsRecord R, class Mutator>
Status updateSettingsLocked(const SettingsLock& held, std::string_view base, Mutator&& mutate) {
  auto rec = readSettingsRecord<R>(base);
  if (!rec) return fail(rec.error());
  mutate(*rec);
  return mergeWriteLocked(held, base, encodeSettings(*rec));
}

template <config::SettingsRecord R, class Mutator>
Status updateSettings(std::string_view base, Mutator&& mutate) {
  SettingsLock lock;
  return updateSettingsLocked<R>(lock, base, std::forward<Mutator>(mutate));
}

}  // namespace tarvo::helper
