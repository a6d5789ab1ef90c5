// The error type: texts, wrapping, kinds, system errors and a command's output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.hpp"
#include "matchers.hpp"

namespace tarvo {
namespace {

using test::FailsWith;
using test::FailsWithKind;
using test::IsOk;

TEST(Error, WrapKeepsTextKindCodeAndOutputOfTheCause) {
  // fromErrno builds "op path: reason" with the reason in lower case. It maps ENOENT to kNotFound
  // and keeps the number as a std::errc code.
  Error cause = Error::fromErrno("open", "/etc/x.yaml", ENOENT);
  EXPECT_EQ(cause.message(), "open /etc/x.yaml: no such file or directory");
  EXPECT_EQ(cause.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(cause.code(), std::errc::no_such_file_or_directory);

  // Error(cause) copies the cause before the output is attached, so cause itself carries no
  // output. The wrap prepends its text and takes on the kind, code and output of what it wraps.
  Error wrapped = Error::wrap("read config: ", Error(cause).withOutput("printed"));
  EXPECT_EQ(wrapped.message(), "read config: open /etc/x.yaml: no such file or directory");
  EXPECT_TRUE(wrapped.is(ErrorKind::kNotFound));
  EXPECT_EQ(wrapped.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(wrapped.output(), "printed");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), cause.message());

  // A context of its own kind still finds the kind of what it wraps.
  Error outer = Error::wrap("step failed: ", Error("exit status 2", ErrorKind::kExitStatus));
  // is() looks through the wrap: the outer error answers to its cause's kExitStatus and to no
  // other kind.
  EXPECT_TRUE(outer.is(ErrorKind::kExitStatus));
  EXPECT_FALSE(outer.is(ErrorKind::kNotFound));

  // Text after the cause.
  Error framed = Error::wrap("df: ", Error("exit status 1"), "\nprinted");
  // The third argument goes after the cause's text, while the kept cause holds only its own
  // message.
  EXPECT_EQ(framed.message(), "df: exit status 1\nprinted");
  EXPECT_EQ(framed.cause()->message(), "exit status 1");
}

TEST(Error, SystemErrorTexts) {
  struct Case {
    const char* op;
    const char* path;
    int err;
    const char* text;
    ErrorKind kind;
  };
  for (const Case& c : {
           // Of these numbers, only ENOENT maps to kNotFound; EACCES, EISDIR and EMFILE stay
           // kOther. An empty path drops both the path and its space, as in "pipe: too many open
           // files".
           Case{"open", "/x", EACCES, "open /x: permission denied", ErrorKind::kOther},
           Case{"read", "/d", EISDIR, "read /d: is a directory", ErrorKind::kOther},
           Case{"pipe", "", EMFILE, "pipe: too many open files", ErrorKind::kOther},
           Case{"stat", "/y", ENOENT, "stat /y: no such file or directory", ErrorKind::kNotFound},
       }) {
    Error e = Error::fromErrno(c.op, c.path, c.err);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    // The error number survives unchanged as the code's value.
    EXPECT_EQ(e.code().value(), c.err);
  }
}

TEST(Error, Matchers) {
  Status ok;
  Result<int> failed = fail("user not found", ErrorKind::kNotFound);
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(failed, FailsWith("user not found"));
  EXPECT_THAT(failed, FailsWithKind(ErrorKind::kNotFound));
  EXPECT_THAT(failed, ::testing::Not(IsOk()));
  // FailsWith compares the whole text, so a prefix of it does not match.
  EXPECT_THAT(failed, ::testing::Not(FailsWith("user not")));

  // A failing matcher names the error's text.
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), failed, &listener));
  EXPECT_EQ(listener.str(), "which failed with \"user not found\"");
}

}  // namespace
}  // namespace tarvo
