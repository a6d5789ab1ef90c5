// The codec of the front-executor messages and the SEQPACKET transport under it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "common/seqpacket.hpp"
#include "common/wire.hpp"
#include "matchers.hpp"

namespace tarvo::wire {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list)
    out += static_cast<char>(b);
  return out;
}

// Whether a read succeeded, its value dropped.
template <class T>
Status outcome(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// A header whose bytes decode, little-endian, as flags 0, op 2 (bytes 2,0) and id 7 (bytes
// 7,0,0,0); the cases below append their fields after it.
const std::string kHeader = bytes({kVersion, 0, 2, 0, 7, 0, 0, 0});

TEST(Wire, FieldsReadBackAsWritten) {
  // The op 513 is 0x0201, so it shows up in the expected header as the bytes 1, 2, and the id
  // 0xdeadbeef shows up as ef, be, ad, de.
  Writer w(Header{.flags = kMore, .op = 513, .id = 0xdeadbeef});
  w.u8(200);
  w.u16(65000);
  w.u32(4000000000u);
  w.u64(0x0102030405060708ull);
  w.i64(-5);
  w.flag(true);
  w.text("");
  // Text carries its length first, so an embedded NUL survives and the empty text costs only the
  // length.
  w.text(std::string("a\0b", 3));
  // Little-endian on every machine.
  EXPECT_EQ(w.bytes().substr(0, kHeaderSize),
            bytes({kVersion, kMore, 1, 2, 0xef, 0xbe, 0xad, 0xde}));

  // The reader must take the fields in the order they were written, because nothing in the bytes
  // names a field.
  Reader r(w.bytes());
  auto h = r.header();
  ASSERT_THAT(h, test::IsOk());
  EXPECT_EQ(h->flags, kMore);
  EXPECT_EQ(h->op, 513);
  EXPECT_EQ(h->id, 0xdeadbeefu);
  EXPECT_EQ(*r.u8(), 200);
  EXPECT_EQ(*r.u16(), 65000);
  EXPECT_EQ(*r.u32(), 4000000000u);
  EXPECT_EQ(*r.u64(), 0x0102030405060708ull);
  EXPECT_EQ(*r.i64(), -5);
  EXPECT_EQ(*r.flag(), true);
  // The argument to text is the longest length accepted; 0 still admits the empty text.
  EXPECT_EQ(*r.text(0), "");
  EXPECT_EQ(*r.text(3), std::string_view("a\0b", 3));
  // end succeeds only when every byte has been consumed.
  EXPECT_THAT(r.end(), test::IsOk());
}

// Each malformed message is refused with a text that says why, and the reader
// stays refused afterwards.
TEST(Wire, MalformedMessagesAreRefused) {
  struct Case {
    const char* what;
    std::string message;
    std::function<Status(Reader&)> read;
    const char* error;
  };
  // The header result is dropped on purpose; each case tests only the field that follows it.
  auto skipHeader = [](Reader& r) { (void)r.header(); };
  const Case cases[] = {
      {"empty", "", [](Reader& r) { return outcome(r.header()); },
       "message truncated: header of 8 bytes, 0 left"},
      {"short header", kHeader.substr(0, 7), [](Reader& r) { return outcome(r.header()); },
       "message truncated: header of 8 bytes, 7 left"},
      {"another version", bytes({kVersion + 1, 0, 0, 0, 0, 0, 0, 0}),
       [](Reader& r) { return outcome(r.header()); }, "message of version 2, expected 1"},
      {"text longer than allowed", kHeader + bytes({5, 0, 0, 0}) + "hello",
       [&](Reader& r) {
         skipHeader(r);
         return outcome(r.text(4));
       },
       "text of 5 bytes, at most 4"},
      {"text longer than the message", kHeader + bytes({0xff, 0xff, 0xff, 0x7f}) + "abc",
       [&](Reader& r) {
         skipHeader(r);
         // SIZE_MAX lifts the caller's limit, so the only check left is the declared length
         // 0x7fffffff (2147483647) against the 3 bytes that remain.
         return outcome(r.text(SIZE_MAX));
       },
       "message truncated: text of 2147483647 bytes, 3 left"},
      {"number cut short", kHeader + bytes({1, 2, 3}),
       [&](Reader& r) {
         skipHeader(r);
         // A 32-bit number needs 4 bytes and only 3 follow the header, so this fails instead of
         // reading past the end.
         return outcome(r.u32());
       },
       "message truncated: 32-bit number of 4 bytes, 3 left"},
      {"flag neither 0 nor 1", kHeader + bytes({2}),
       [&](Reader& r) {
         skipHeader(r);
         return outcome(r.flag());
       },
       "flag of value 2"},
      {"choice out of range", kHeader + bytes({3}),
       [&](Reader& r) {
         skipHeader(r);
         // choice(3, ...) accepts 0, 1 and 2; the byte 3 is one past the end, and the label
         // appears in the error text.
         return outcome(r.choice(3, "sibling service"));
       },
       "sibling service 3 out of range (3 known)"},
      {"bytes after the last field", kHeader + bytes({1, 9}),
       [&](Reader& r) {
         skipHeader(r);
         (void)r.u8();
         // After the one u8 the trailing byte 9 is still unread, so end reports 1 extra byte.
         return r.end();
       },
       "1 bytes after the last field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(c.message);
    Status st = c.read(r);
    EXPECT_THAT(st, test::FailsWith(c.error));
    EXPECT_THAT(st, test::FailsWithKind(ErrorKind::kInvalidInput));
    // Once a read has failed, every later call on the same reader fails too, so a caller cannot
    // resume in the middle of a broken message.
    EXPECT_THAT(r.end(), test::FailsWith("message already refused"));
    EXPECT_THAT(r.u8(), test::FailsWith("message already refused"));
  }
}

Error roundTrip(const Error& e) {
  Writer w;
  writeError(w, e);
  Reader r(w.bytes());
  auto back = readError(r);
  EXPECT_THAT(r.end(), test::IsOk());
  // A failed read becomes an error with a marked message, so the comparisons in the caller fail
  // loudly instead of crashing on an empty result.
  return back ? *back : Error("not read back: " + back.error().message());
}

// An error arrives with the same texts at every level, the same kinds for
// Error::is, the system's error number and the command's output.
TEST(Wire, ErrorsTravelWithTheirChain) {
  const Error plain("exit status 3", ErrorKind::kExitStatus);
  const Error system = Error::fromErrno("open", "/var/log/amqpLogs.log", ENOENT);
  const Error wrapped =
      Error::wrap("storage check failed: ", Error(plain).withOutput("df: .: No such file\n"),
                  "\ndf: .: No such file\n");
  // Two wraps around the system error give a chain of three levels, and every one of them must
  // come back.
  const Error twice = Error::wrap("executor: ", Error::wrap("read ", system, " (log)"));

  for (const Error* e : {&plain, &system, &wrapped, &twice}) {
    SCOPED_TRACE(e->message());
    const Error back = roundTrip(*e);
    EXPECT_EQ(back.message(), e->message());
    EXPECT_EQ(back.kind(), e->kind());
    EXPECT_EQ(back.code(), e->code());
    EXPECT_EQ(back.output(), e->output());
    // The depth of the chain is counted by following cause until it is null, on both the original
    // and the copy that was read back.
    int levels = 0, levelsBack = 0;
    for (const Error* x = e; x; x = x->cause())
      ++levels;
    for (const Error* x = &back; x; x = x->cause())
      ++levelsBack;
    EXPECT_EQ(levelsBack, levels);
  }
  // is finds a kind deeper in the chain than the outer level, so the decoded causes must keep
  // their kinds.
  EXPECT_TRUE(roundTrip(wrapped).is(ErrorKind::kExitStatus));
  EXPECT_TRUE(roundTrip(twice).is(ErrorKind::kNotFound));
  EXPECT_EQ(roundTrip(twice).cause()->cause()->message(),
            "open /var/log/amqpLogs.log: no such file or directory");
}

TEST(Wire, ErrorsOutsideTheirBoundsAreRefused) {
  Writer none;
  // A level count of zero is refused, because an error needs at least one level.
  none.u8(0);
  Reader r0(none.bytes());
  EXPECT_THAT(readError(r0), test::FailsWith("error of 0 levels"));

  Writer badKind;
  badKind.u8(1);
  badKind.text("x");
  // One level with text "x" and then the kind byte 200, which is beyond the 15 known kinds.
  badKind.u8(200);
  Reader r1(badKind.bytes());
  EXPECT_THAT(readError(r1), test::FailsWith("error kind 200 out of range (15 known)"));
}

}  // namespace
}  // namespace tarvo::wire

namespace tarvo::seqpacket {
namespace {

TEST(Seqpacket, MessagesKeepTheirBoundariesAndADescriptorTravelsWithOne) {
  auto ends = pair();
  ASSERT_THAT(ends, test::IsOk());
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  ASSERT_THAT(send(ends->first.get(), "first"), test::IsOk());
  ASSERT_THAT(send(ends->first.get(), "second", readEnd.get()), test::IsOk());
  // Our own read end is closed right after the send, so the write below can reach a reader only
  // through the copy in flight.
  readEnd.reset();
  ASSERT_THAT(writeAll(writeEnd.get(), "through the pipe", "pipe"), test::IsOk());
  writeEnd.reset();

  // The 100 is the largest message receive accepts; both messages come back separately with their
  // own lengths.
  auto one = receive(ends->second.get(), 100);
  ASSERT_THAT(one, test::IsOk());
  EXPECT_EQ(one->bytes, "first");
  EXPECT_FALSE(one->fd);
  auto two = receive(ends->second.get(), 100);
  ASSERT_THAT(two, test::IsOk());
  EXPECT_EQ(two->bytes, "second");
  ASSERT_TRUE(two->fd);
  EXPECT_EQ(::fcntl(two->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char buf[64];
  const ssize_t n = ::read(two->fd.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");

  // The peer's identity as the kernel has it: this very process.
  auto who = peer(ends->second.get());
  ASSERT_THAT(who, test::IsOk());
  EXPECT_EQ(who->pid, ::getpid());
  EXPECT_EQ(who->uid, ::getuid());
  EXPECT_EQ(who->gid, ::getgid());

  // With one end closed, the other end reports kConnectionBroken for both receiving and sending.
  ends->first.reset();
  EXPECT_THAT(receive(ends->second.get(), 100), test::FailsWithKind(ErrorKind::kConnectionBroken));
  EXPECT_THAT(send(ends->second.get(), "x"), test::FailsWithKind(ErrorKind::kConnectionBroken));
}

// A message too long, or with two descriptors, is dropped whole, and the
// descriptors that came with it are closed rather than kept.
TEST(Seqpacket, OversizedMessagesAndExtraDescriptorsAreRefused) {
  auto ends = pair();
  ASSERT_THAT(ends, test::IsOk());
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  // 101 bytes is one over the receive limit of 100, and a descriptor rides along that must not
  // leak.
  ASSERT_THAT(send(ends->first.get(), std::string(101, 'x'), readEnd.get()), test::IsOk());
  // Two descriptors in one message, sent by hand.
  {
    char byte = 'y';
    iovec iov{&byte, 1};
    // The control buffer is sized and aligned for one header carrying two ints.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    // The same descriptor is sent twice, so the receiver gets two copies to close.
    const int two[2] = {readEnd.get(), readEnd.get()};
    std::memcpy(CMSG_DATA(c), two, sizeof two);
    ASSERT_EQ(::sendmsg(ends->first.get(), &msg, 0), 1);
  }
  ASSERT_THAT(send(ends->first.get(), "next"), test::IsOk());
  readEnd.reset();

  EXPECT_THAT(receive(ends->second.get(), 100), test::FailsWith("message longer than 100 bytes"));
  EXPECT_THAT(receive(ends->second.get(), 100), test::FailsWith("more than one descriptor"));
  // Refusing the two bad messages consumed them, so the third arrives intact.
  auto next = receive(ends->second.get(), 100);
  ASSERT_THAT(next, test::IsOk());
  EXPECT_EQ(next->bytes, "next");
  // Every copy of the read end is gone: the pipe has no reader left.
  pollfd p{writeEnd.get(), POLLOUT, 0};
  // A pipe with no reader left reports POLLERR on its write end, which shows that no received copy
  // stayed open.
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & POLLERR, 0);
}

}  // namespace
}  // namespace tarvo::seqpacket
