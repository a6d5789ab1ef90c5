// The binary encoding of the messages between the service's front and its
// executor of host operations. A message is a header (version, flags,
// operation code, request id) followed by typed fields, all integers
// little-endian, every text and byte string as a 32-bit length and its bytes.
// The reader checks every length against what is left of the message before it
// takes anything, so no input can make it read past the end or allocate more
// than the message holds; a message must also be used up exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::wire {

// Raised whenever the layout of any message changes; a peer speaking another
// version is refused.
inline constexpr std::uint8_t kVersion = 1;

// The largest single message either side sends or accepts (a longer answer is
// sent in parts, see kMore): well below what a Unix socket's send buffer holds
// by default, so every message goes out whole.
inline constexpr std::size_t kMaxMessage = 64 * 1024;

// Header flags.
inline constexpr std::uint8_t kMore = 1;  // more parts of the same answer follow

struct Header {
  std::uint8_t version = kVersion;
  std::uint8_t flags = 0;
  std::uint16_t op = 0;
  std::uint32_t id = 0;
};

inline constexpr std::size_t kHeaderSize = 8;

class Writer {
 public:
  // Fields alone (a body that goes out after headers of its own).
  Writer() = default;
  explicit Writer(const Header& header);

  void u8(std::uint8_t v);
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void text(std::string_view v);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads one message. Every read fails with kind kInvalidInput and a text that
// says what was wrong ("message truncated: text of 9 bytes, 4 left"); after
// the first failure the reader stays failed.
class Reader {
 public:
  explicit Reader(std::string_view message) : rest_(message) {}

  // The header: fails on a short message or another version.
  Result<Header> header();

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<std::int64_t> i64();
  // 0 or 1; any other byte is refused.
  Result<bool> flag();
  // At most `max` bytes; the view points into the message.
  Result<std::string_view> text(std::size_t max);
  // A value below `count`, sent as one byte: an index into a closed set.
  Result<std::uint8_t> choice(std::uint8_t count, std::string_view what);

  // Succeeds only when the whole message has been read.
  Status end();

  std::size_t left() const { return rest_.size(); }
  // What is left unread, taken whole (for a body made of several messages).
  std::string_view rest() {
    std::string_view r = rest_;
    rest_ = {};
    return r;
  }

 private:
  Result<std::string_view> take(std::size_t n, std::string_view what);
  std::string_view rest_;
  bool failed_ = false;
};

// Errors travel as their chain, innermost last: each level's text, kind,
// system error number and the output of a failed command, so the receiver gets
// the same texts, the same kinds for Error::is and the same output().
void writeError(Writer& w, const Error& error);
Result<Error> readError(Reader& r);

// Bounds of an error on the wire: levels of wrapping, and the bytes of each
// text and output.
inline constexpr std::size_t kMaxErrorDepth = 16;
inline constexpr std::size_t kMaxErrorText = 1024 * 1024;

}  // namespace tarvo::wire
