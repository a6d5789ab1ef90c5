/*
 * Encodes and decodes messages field by field, every integer least significant byte first. A
 * Writer starts its string with the header and appends each field in call order. A Reader keeps a
 * view of the unread bytes, and every read goes through take, which checks the length before it
 * consumes anything. After any refusal the reader's failed_ flag stays set. Errors cross as their
 * chain of causes, written outermost first, and are rebuilt starting from the innermost.
 */
#include "common/wire.hpp"

#include <vector>

namespace tarvo::wire {
namespace {

Error invalid(std::string text) {
  return Error(std::move(text), ErrorKind::kInvalidInput);
}

// Writes the least significant byte first: a u16 of 0x1234 becomes the bytes 0x34, 0x12.
template <class T>
void put(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out += static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Needs at least sizeof(T) bytes in the view; take has checked this. Each byte is cast to uint8_t
// before widening, so a char with its top bit set cannot sign-extend into the higher bytes.
template <class T>
T get(std::string_view bytes) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(static_cast<T>(static_cast<std::uint8_t>(bytes[i])) << (8 * i));
  return v;
}

// readError accepts error kind bytes from 0 up to this value.
constexpr auto kLastKind = static_cast<std::uint8_t>(ErrorKind::kGone);

}  // namespace

// One byte each for version and flags, two for op and four for id: eight bytes in all, the same as
// kHeaderSize.
Writer::Writer(const Header& header) {
  out_.reserve(64);
  u8(header.version);
  u8(header.flags);
  u16(header.op);
  u32(header.id);
}

void Writer::u8(std::uint8_t v) {
  out_ += static_cast<char>(v);
}
void Writer::u16(std::uint16_t v) {
  put(out_, v);
}
void Writer::u32(std::uint32_t v) {
  put(out_, v);
}
void Writer::u64(std::uint64_t v) {
  put(out_, v);
}

void Writer::text(std::string_view v) {
  u32(static_cast<std::uint32_t>(v.size()));
  out_.append(v);
}

// The length is checked before rest_ is touched, so a refused read consumes nothing. Asking for 9
// bytes with 4 left fails and sets failed_. Every later read then fails at once instead of
// decoding fields out of step.
Result<std::string_view> Reader::take(std::size_t n, std::string_view what) {
  if (failed_) return fail(invalid("message already refused"));
  if (n > rest_.size()) {
    failed_ = true;
    return fail(invalid("message truncated: " + std::string(what) + " of " + std::to_string(n) +
                        " bytes, " + std::to_string(rest_.size()) + " left"));
  }
  std::string_view got = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return got;
}

Result<Header> Reader::header() {
  auto bytes = take(kHeaderSize, "header");
  if (!bytes) return fail(bytes.error());
  // The eight bytes are version at offset 0, flags at 1, op at 2 and 3, and id at 4 to 7.
  Header h{get<std::uint8_t>(bytes->substr(0, 1)), get<std::uint8_t>(bytes->substr(1, 1)),
           get<std::uint16_t>(bytes->substr(2, 2)), get<std::uint32_t>(bytes->substr(4, 4))};
  if (h.version != kVersion) {
    failed_ = true;
    return fail(invalid("message of version " + std::to_string(h.version) + ", expected " +
                        std::to_string(kVersion)));
  }
  return h;
}

Result<std::uint8_t> Reader::u8() {
  auto b = take(1, "byte");
  if (!b) return fail(b.error());
  return get<std::uint8_t>(*b);
}

Result<std::uint16_t> Reader::u16() {
  auto b = take(2, "16-bit number");
  if (!b) return fail(b.error());
  return get<std::uint16_t>(*b);
}

Result<std::uint32_t> Reader::u32() {
  auto b = take(4, "32-bit number");
  if (!b) return fail(b.error());
  return get<std::uint32_t>(*b);
}

Result<std::uint64_t> Reader::u64() {
  auto b = take(8, "64-bit number");
  if (!b) return fail(b.error());
  return get<std::uint64_t>(*b);
}

Result<std::int64_t> Reader::i64() {
  auto v = u64();
  if (!v) return fail(v.error());
  return static_cast<std::int64_t>(*v);
}

Result<bool> Reader::flag() {
  auto v = u8();
  if (!v) return fail(v.error());
  // A byte of 2 or more is refused and leaves the reader failed.
  if (*v > 1) {
    failed_ = true;
    return fail(invalid("flag of value " + std::to_string(*v)));
  }
  return *v == 1;
}

Result<std::string_view> Reader::text(std::size_t max) {
  auto n = u32();
  if (!n) return fail(n.error());
  // The declared length is held to `max` here. take then holds it to what is left of the message.
  if (*n > max) {
    failed_ = true;
    return fail(
        invalid("text of " + std::to_string(*n) + " bytes, at most " + std::to_string(max)));
  }
  return take(*n, "text");
}

Result<std::uint8_t> Reader::choice(std::uint8_t count, std::string_view what) {
  auto v = u8();
  if (!v) return fail(v.error());
  // With count 5, only the values 0 to 4 pass.
  if (*v >= count) {
    failed_ = true;
    return fail(invalid(std::string(what) + " " + std::to_string(*v) + " out of range (" +
                        std::to_string(count) + " known)"));
  }
  return *v;
}

Status Reader::end() {
  if (failed_) return fail(invalid("message already refused"));
  if (!rest_.empty()) {
    failed_ = true;
    return fail(invalid(std::to_string(rest_.size()) + " bytes after the last field"));
  }
  return {};
}

// ---- errors

void writeError(Writer& w, const Error& error) {
  // Collects at most kMaxErrorDepth levels, outermost first; causes deeper than that are not sent.
  // The depth then fits the one byte written next.
  std::vector<const Error*> chain;
  for (const Error* e = &error; e != nullptr && chain.size() < kMaxErrorDepth; e = e->cause())
    chain.push_back(e);
  w.u8(static_cast<std::uint8_t>(chain.size()));
  for (const Error* e : chain) {
    w.text(e->message().substr(0, kMaxErrorText));
    w.u8(static_cast<std::uint8_t>(e->kind()));
    // Only numbers of the system's own error space can be rebuilt on the other side.
    const std::error_code code = e->code();
    const bool portable =
        code.category() == std::generic_category() || code.category() == std::system_category();
    // A code of 0 means no code; readError rebuilds such a level from its text and kind alone.
    w.u32(portable ? static_cast<std::uint32_t>(code.value()) : 0);
    w.text(e->output().substr(0, kMaxErrorText));
  }
}

Result<Error> readError(Reader& r) {
  auto depth = r.u8();
  if (!depth) return fail(depth.error());
  if (*depth == 0 || *depth > kMaxErrorDepth)
    return fail(invalid("error of " + std::to_string(*depth) + " levels"));
  struct Level {
    std::string_view message;
    ErrorKind kind;
    int code;
    std::string_view output;
  };
  // Each level holds views into the message, and these are copied into strings while the errors
  // are rebuilt.
  std::vector<Level> levels;
  for (std::uint8_t i = 0; i < *depth; ++i) {
    auto message = r.text(kMaxErrorText);
    if (!message) return fail(message.error());
    auto kind = r.choice(kLastKind + 1, "error kind");
    if (!kind) return fail(kind.error());
    auto code = r.u32();
    if (!code) return fail(code.error());
    auto output = r.text(kMaxErrorText);
    if (!output) return fail(output.error());
    levels.push_back({*message, static_cast<ErrorKind>(*kind), static_cast<int>(*code), *output});
  }

  // The innermost error first, then each level around it as Error::wrap made it:
  // its text is the context, the inner text and what follows.
  const Level& last = levels.back();
  Error e = last.code != 0 ? Error(std::string(last.message),
                                   std::error_code(last.code, std::generic_category()))
                           : Error(std::string(last.message), last.kind);
  // An error built from a number may carry a kind other than the one sent; if so, it is made again
  // from its text and the sent kind.
  if (e.kind() != last.kind) e = Error(std::string(last.message), last.kind);
  if (!last.output.empty()) e = Error(std::move(e).withOutput(std::string(last.output)));
  // Walks from the second-to-last level down to index 0. With 3 levels, i takes the values 1 and
  // then 0.
  for (std::size_t i = levels.size() - 1; i-- > 0;) {
    const Level& level = levels[i];
    // For an outer text "copy: disk full (x)" around an inner "disk full", the context is "copy: "
    // and after is " (x)".
    const std::size_t at = level.message.find(e.message());
    if (at == std::string_view::npos || level.kind != e.kind()) {
      // Not built by wrapping: the text and kind are what matter.
      e = Error(std::string(level.message), level.kind);
    } else {
      const std::string_view context = level.message.substr(0, at);
      const std::string_view after = level.message.substr(at + e.message().size());
      e = Error::wrap(context, std::move(e), after);
    }
    // Each level's own output replaces whatever the inner level brought along.
    if (level.output != e.output()) e = Error(std::move(e).withOutput(std::string(level.output)));
  }
  return e;
}

}  // namespace tarvo::wire
