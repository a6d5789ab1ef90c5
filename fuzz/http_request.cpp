// The server's request framing, driven the way a connection drives it but from
// bytes alone: the head, Content-Length and chunked bodies, trailers, pipelined
// requests, the input arriving in pieces of any size. No crash, the parser
// always makes progress or asks for more, a body never passes its limit or the
// budget taken for it, the budget is taken as the bytes arrive (never more than
// twice what arrived), and a finished body has the length it announced.
#include "check.hpp"
#include "common/http.hpp"
#include "router/chain.hpp"
#include "router/request_reader.hpp"

namespace {

using namespace tarvo;
namespace bhttp = boost::beast::http;

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kChunkLineLimit = 4 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;

struct Budget final : router::BodyMemory {
  std::uint64_t held = 0;
  bool takeBody(std::uint64_t n) override {
    if (held + n > 256 * 1024) return false;
    held += n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 64 : 1);
  const std::string_view wire = fuzz::text(data + 1, size - 1);
  Budget budget;
  std::size_t begin = 0, end = std::min(wire.size(), piece);
  for (int requests = 0; requests < 16; ++requests) {
    http::Request req;
    std::uint64_t reserved = 0;
    router::RequestReader p(req, budget, reserved);
    p.header_limit(kHeaderLimit);
    p.chunkLimit(kChunkLineLimit);
    p.body_limit(boost::none);
    bool head = false;
    std::optional<std::uint64_t> length;
    int idle = 0;
    for (;;) {
      // Like the connection, read more before parsing when nothing is buffered.
      if (begin == end) {
        if (end == wire.size()) return 0;
        end = std::min(wire.size(), end + piece);
      }
      boost::system::error_code ec;
      const std::size_t used = p.feed(wire.data() + begin, end - begin, ec);
      begin += used;
      if (ec == bhttp::error::need_more) {
        if (head && end - begin >= kChunkLineLimit) return 0;  // refused: 400
        if (end == wire.size()) return 0;                      // the client stops here
        end = std::min(wire.size(), end + piece);
        idle = 0;
        continue;
      }
      if (ec) return 0;  // refused, or the connection closes
      if (used == 0) FUZZ_CHECK(++idle < 4, "the parser neither moves on nor asks for more");
      if (!head) {
        if (!p.is_header_done()) continue;
        head = true;
        if (!router::transferEncodingAllowed(req, p.version(), p.chunked()) ||
            !router::parseTarget(req))
          return 0;
        if (auto l = p.content_length()) length = *l;
        if (length && *length > kBodyLimit) return 0;  // 413
        p.limit(kBodyLimit);
      }
      if (p.is_done()) break;
    }
    FUZZ_CHECK(req.body.size() <= kBodyLimit, "a body beyond its limit");
    // A body that fits the string's own small buffer needs no budget.
    FUZZ_CHECK(req.body.size() <= std::max<std::uint64_t>(reserved, std::string().capacity()),
               "a body beyond the budget taken for it");
    FUZZ_CHECK(budget.held == reserved, "budget taken but not counted for the request");
    FUZZ_CHECK(reserved <= std::max<std::uint64_t>(2 * req.body.size(), 32),
               "budget taken for bytes that did not arrive");
    if (length) FUZZ_CHECK(req.body.size() == *length, "a body of another length than announced");
    FUZZ_CHECK(!req.path.empty(), "a request without a path");
    budget.held = 0;
    if (!p.keep_alive()) return 0;
    if (begin == end && end == wire.size()) return 0;
  }
  return 0;
}
