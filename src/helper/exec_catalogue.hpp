// The closed set of host operations that the front has the executor perform.
//
// The front (router, handlers, tokens, the user store, the portal client) runs
// without privileges; the executor runs as root and does nothing but these
// operations. Each is a type with
//   kCode      its operation code on the wire (a number is never reused);
//   kName      how log lines name it;
//   Request    its arguments: closed sets as enumerations, nothing free;
//   Answer     what it gives: std::string, bool, void or Fd (a descriptor
//              passed along with the answer);
//   write()    the request's fields, in order;
//   read()     the same fields, each checked again (the executor trusts
//              nothing the front sends);
//   run()      the operation itself, as this process performs it.
// Adding one: a type here (its run() calling the local form of the helper
// function), its name in Operations, and the helper function handing its
// arguments to exec::perform<Type>() (exec_client.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/wire.hpp"
#include "config/services.hpp"

namespace tarvo::helper::exec {

enum class OpCode : std::uint16_t {
  kStorageUsage = 1,
  kRestartSibling = 2,
  kOpenSiblingLog = 3,
  // The first setup without an account (helper/first_setup.hpp).
  kPrepareSetupCode = 48,
  kCheckSetupCode = 49,
  kClearSetupCode = 50,
};

// The singleton sibling services, as the boundary names them.
enum class Sibling : std::uint8_t { kAmqp, kBuffer, kInflux };
inline constexpr std::uint8_t kSiblingCount = 3;

const config::SiblingService& siblingService(Sibling sibling);
// The enumerator of one of the table's services; other rows fail (kInvalidInput).
Result<Sibling> siblingOf(const config::SiblingService& service);
Result<Sibling> readSibling(wire::Reader& r);

// The use figure of the file system holding the working directory
// (CurrentStorageUsageHelper).
struct StorageUsage {
  static constexpr OpCode kCode = OpCode::kStorageUsage;
  static constexpr std::string_view kName = "storage usage";
  struct Request {};
  using Answer = std::string;
  static void write(wire::Writer&, const Request&) {}
  static Result<Request> read(wire::Reader&) { return Request{}; }
  static Result<Answer> run(const Request&);
};

// `sudo systemctl restart <unit>` of a singleton sibling service (RestartService).
struct RestartSibling {
  static constexpr OpCode kCode = OpCode::kRestartSibling;
  static constexpr std::string_view kName = "restart sibling";
  struct Request {
    Sibling service = Sibling::kAmqp;
  };
  using Answer = void;
  static void write(wire::Writer& w, const Request& r) {
    w.u8(static_cast<std::uint8_t>(r.service));
  }
  static Result<Request> read(wire::Reader& r);
  static Status run(const Request& request);
};

// The log file of a singleton sibling service opened for reading; the front
// reads the tail from the descriptor itself (ServiceLog). Only services with a
// log are accepted.
struct OpenSiblingLog {
  static constexpr OpCode kCode = OpCode::kOpenSiblingLog;
  static constexpr std::string_view kName = "open sibling log";
  struct Request {
    Sibling service = Sibling::kAmqp;
  };
  using Answer = Fd;
  static void write(wire::Writer& w, const Request& r) {
    w.u8(static_cast<std::uint8_t>(r.service));
  }
  static Result<Request> read(wire::Reader& r);
  static Result<Answer> run(const Request& request);
};

// ---- the first setup without an account

// Keeps or makes the one-time setup code (root's alone) and shows it in the
// log and the console and log-in banners (prepareSetupCodeHere).
struct PrepareSetupCode {
  static constexpr OpCode kCode = OpCode::kPrepareSetupCode;
  static constexpr std::string_view kName = "prepare setup code";
  struct Request {};
  using Answer = void;
  static void write(wire::Writer&, const Request&) {}
  static Result<Request> read(wire::Reader&) { return Request{}; }
  static Status run(const Request&);
};

// Whether a code matches the kept one, compared here: the code never goes to
// the front. Only a code of the form it is made in is taken.
struct CheckSetupCode {
  static constexpr OpCode kCode = OpCode::kCheckSetupCode;
  static constexpr std::string_view kName = "check setup code";
  struct Request {
    std::string code;  // normalized: kSetupCodeChars letters and digits
  };
  using Answer = bool;
  static void write(wire::Writer& w, const Request& r) { w.text(r.code); }
  static Result<Request> read(wire::Reader& r);
  static Result<bool> run(const Request& request);
};

// Removes the code and its banners (clearSetupCodeHere).
struct ClearSetupCode {
  static constexpr OpCode kCode = OpCode::kClearSetupCode;
  static constexpr std::string_view kName = "clear setup code";
  struct Request {};
  using Answer = void;
  static void write(wire::Writer&, const Request&) {}
  static Result<Request> read(wire::Reader&) { return Request{}; }
  static Status run(const Request&);
};

using Operations = std::tuple<StorageUsage, RestartSibling, OpenSiblingLog, PrepareSetupCode,
                              CheckSetupCode, ClearSetupCode>;

// ---- answers on the wire: a byte 1 and the value, or a byte 0 and the error.
// A descriptor answer carries the descriptor with the message (SCM_RIGHTS).

void writeAnswer(wire::Writer& w, const Result<std::string>& a, int& passFd);
void writeAnswer(wire::Writer& w, const Result<bool>& a, int& passFd);
void writeAnswer(wire::Writer& w, const Status& a, int& passFd);
void writeAnswer(wire::Writer& w, const Result<Fd>& a, int& passFd);

template <class T>
struct AnswerTag {};

Result<std::string> readAnswer(wire::Reader& r, Fd& passed, AnswerTag<std::string>);
Result<bool> readAnswer(wire::Reader& r, Fd& passed, AnswerTag<bool>);
Status readAnswer(wire::Reader& r, Fd& passed, AnswerTag<void>);
Result<Fd> readAnswer(wire::Reader& r, Fd& passed, AnswerTag<Fd>);

}  // namespace tarvo::helper::exec
