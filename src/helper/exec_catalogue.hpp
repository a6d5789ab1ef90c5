// The closed set of host operations that the front has the executor perform.
//
// The front (router, handlers, tokens, the user store, the portal client) runs
// without privileges; the executor runs as root and does nothing but these
// operations. Each is a type with
//   kCode      its operation code on the wire (a number is never reused);
//   kName      how log lines name it;
//   Request    its arguments: closed sets as enumerations, identifiers and
//              names checked by the rules the operation itself applies,
//              records by their described fields; never a path, a unit
//              name, a command or a file body;
//   Answer     what the helper function returns: Status, Result<T> of a
//              value that crosses (common/wire_value.hpp), Result<Fd> (a
//              descriptor passed along with the answer) or OpcuaResult<T>;
//   write()    the request's fields, in order;
//   read()     the same fields, each checked again (the executor trusts
//              nothing the front sends);
//   run()      the operation itself, as this process performs it;
//   lost()     the answer when the executor cannot be reached;
//   kWholeSystem (some) the operation changes what the executor's own sandbox
//              keeps read-only or needs the network (packages, the install
//              script, the time service's file): under the service manager
//              the executor hands it on to the unit of such changes
//              (exec_server.hpp).
// Adding one: a type here (its run() calling the local form of the helper
// function), its name in Operations, the helper function handing its
// arguments to exec::perform<Type>() (exec_client.hpp), a refusal case in the
// executor's tests and a seed of the fuzz target exec_message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/tls.hpp"
#include "common/wire.hpp"
#include "common/wire_value.hpp"
#include "config/amqp.hpp"
#include "config/buffer.hpp"
#include "config/influx.hpp"
#include "config/network.hpp"
#include "config/opcua.hpp"
#include "config/services.hpp"
#include "helper/opcua.hpp"

namespace tarvo::helper::exec {

enum class OpCode : std::uint16_t {
  kStorageUsage = 1,
  kRestartSibling = 2,
  kOpenSiblingLog = 3,
  kReady = 4,
  kWriteAmqpSettings = 5,
  kWriteBufferSettings = 6,
  kWriteInfluxSettings = 7,
  kSetAmqpValue = 8,
  kWriteOpcuaSettings = 9,
  kAddOpcua = 10,
  kRemoveOpcuaNodes = 11,
  kSetApiConfig = 12,
  kOpcuaStatus = 13,
  kRestartOpcua = 14,
  kRestartAllOpcua = 15,
  kRemoveOpcua = 16,
  kOpenOpcuaLog = 17,
  kListNetworks = 18,
  kSetIPv4 = 19,
  kSetTimeServer = 20,
  kSwitchMode = 21,
  kUpdateGateway = 22,
  kCleanUpLogs = 23,
  kRestartSystem = 24,
  // The encrypted listener's credentials.
  kOpenTlsCredentials = 40,
  kReplaceTlsCredentials = 41,
  // The first setup without an account (helper/first_setup.hpp).
  kPrepareSetupCode = 48,
  kCheckSetupCode = 49,
  kClearSetupCode = 50,
  // The units' state at a glance, their start and stop.
  kShowUnits = 60,
  kDriveSibling = 61,
  kDriveOpcua = 62,
  // Guarded network changes: checkpoint, confirmation, undo.
  kGuardedSetIPv4 = 70,
  kReadNetworkChange = 71,
  kConfirmNetworkChange = 72,
  kUndoNetworkChange = 73,
};

// The largest request, all its parts together: a settings record of the
// largest body the front takes (8 MiB) fits with room to spare.
inline constexpr std::size_t kMaxRequest = 16 * 1024 * 1024;

// The longest identifier, connection name, address or time server accepted:
// these come from a request's path or a JSON body of the front, which holds
// neither beyond 64 KiB.
inline constexpr std::size_t kMaxField = 64 * 1024;
// The longest text of the portal (a token, a URL, an identifier or virtual
// host of its answers, which the front caps at 1 MiB).
inline constexpr std::size_t kMaxPortalText = 1024 * 1024;

// The singleton sibling services, as the boundary names them.
enum class Sibling : std::uint8_t { kAmqp, kBuffer, kInflux };
inline constexpr std::uint8_t kSiblingCount = 3;

const config::SiblingService& siblingService(Sibling sibling);
// The enumerator of one of the table's services; other rows fail (kInvalidInput).
Result<Sibling> siblingOf(const config::SiblingService& service);
Result<Sibling> readSibling(wire::Reader& r);

// A text field of at most `max` bytes.
Result<std::string> readText(wire::Reader& r, std::size_t max);
// An OPC UA instance's identifier, by checkOpcuaId's rules.
Result<std::string> readOpcuaId(wire::Reader& r);

// Operations whose request is an identifier alone.
struct ByOpcuaId {
  struct Request {
    std::string id;
  };
  static void write(wire::Writer& w, const Request& r) { w.text(r.id); }
  static Result<Request> read(wire::Reader& r);
};

// Operations without arguments.
struct NoArguments {
  struct Request {};
  static void write(wire::Writer&, const Request&) {}
  static Result<Request> read(wire::Reader&) { return Request{}; }
};

// Operations whose request is a record.
template <class R>
struct ByRecord {
  struct Request {
    R record;
  };
  static void write(wire::Writer& w, const Request& r) { wire::writeValue(w, r.record); }
  static Result<Request> read(wire::Reader& r) {
    Request q;
    if (Status st = wire::readValue(r, q.record); !st) return fail(st.error());
    return q;
  }
};

// How an answer of each kind is made of the executor's unreachability.
template <class A>
A lostAnswer(Error e) {
  return fail(std::move(e));
}
// An addition that never reached the executor failed before any listing was
// read; the other sequences at their unit step (both answered 500).
template <>
inline OpcuaResult<std::string> lostAnswer<OpcuaResult<std::string>>(Error e) {
  return std::unexpected(OpcuaFailure{OpcuaStep::kList, std::move(e)});
}
template <>
inline OpcuaResult<void> lostAnswer<OpcuaResult<void>>(Error e) {
  return std::unexpected(OpcuaFailure{OpcuaStep::kUnit, std::move(e)});
}

// ---- storage, siblings ----------------------------------------------------

// The use figure of the file system holding the working directory
// (CurrentStorageUsageHelper).
struct StorageUsage : NoArguments {
  static constexpr OpCode kCode = OpCode::kStorageUsage;
  static constexpr std::string_view kName = "storage usage";
  using Answer = Result<std::string>;
  static Answer run(const Request&);
};

// `sudo systemctl restart <unit>` of a singleton sibling service (restartService).
struct RestartSibling {
  static constexpr OpCode kCode = OpCode::kRestartSibling;
  static constexpr std::string_view kName = "restart sibling";
  struct Request {
    Sibling service = Sibling::kAmqp;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) {
    w.u8(static_cast<std::uint8_t>(r.service));
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// The log file of a singleton sibling service opened for reading; the front
// reads the tail from the descriptor itself (serviceLog). Only services with a
// log are accepted.
struct OpenSiblingLog {
  static constexpr OpCode kCode = OpCode::kOpenSiblingLog;
  static constexpr std::string_view kName = "open sibling log";
  struct Request {
    Sibling service = Sibling::kAmqp;
  };
  using Answer = Result<Fd>;
  static void write(wire::Writer& w, const Request& r) {
    w.u8(static_cast<std::uint8_t>(r.service));
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// Nothing: answered once the executor has done what it does at its start, so
// that the front serves only after that (its start waits for this answer).
struct Ready : NoArguments {
  static constexpr OpCode kCode = OpCode::kReady;
  static constexpr std::string_view kName = "ready";
  using Answer = Status;
  static Answer run(const Request&) { return {}; }
};

// ---- settings of the singleton services -----------------------------------

// The record merge-written into amqpConfig (WriteAmqpConfig).
struct WriteAmqpSettings : ByRecord<config::AMQPConfig> {
  static constexpr OpCode kCode = OpCode::kWriteAmqpSettings;
  static constexpr std::string_view kName = "write amqp settings";
  using Answer = Status;
  static Answer run(const Request& request);
};

// The record merge-written into bufferConfig, then the buffer restarted once
// the settings lock is released (WriteBufferConfig).
struct WriteBufferSettings : ByRecord<config::BufferConfig> {
  static constexpr OpCode kCode = OpCode::kWriteBufferSettings;
  static constexpr std::string_view kName = "write buffer settings";
  using Answer = Status;
  static Answer run(const Request& request);
};

// The same for influxConfig and the time-series database (WriteInfluxConfig).
struct WriteInfluxSettings : ByRecord<config::InfluxConfig> {
  static constexpr OpCode kCode = OpCode::kWriteInfluxSettings;
  static constexpr std::string_view kName = "write influx settings";
  using Answer = Status;
  static Answer run(const Request& request);
};

// One value of the AMQP settings changed in a read-change-write under the
// settings lock (SetAmqpId, SetAmqpVhost).
enum class AmqpValue : std::uint8_t { kGatewayId, kVhost };
inline constexpr std::uint8_t kAmqpValueCount = 2;
struct SetAmqpValue {
  static constexpr OpCode kCode = OpCode::kSetAmqpValue;
  static constexpr std::string_view kName = "set amqp value";
  struct Request {
    AmqpValue which = AmqpValue::kGatewayId;
    std::string value;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) {
    w.u8(static_cast<std::uint8_t>(r.which));
    w.text(r.value);
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// ---- OPC UA instances -----------------------------------------------------

// The record merge-written into its instance's file, then the instance
// restarted (WriteOpcuaConfig). Its Service_ID is checked as an identifier.
struct WriteOpcuaSettings : ByRecord<config::OpcuaConfig> {
  static constexpr OpCode kCode = OpCode::kWriteOpcuaSettings;
  static constexpr std::string_view kName = "write opcua settings";
  using Answer = Status;
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// A new instance of the record, under a new identifier (addOpcuaService).
struct AddOpcua : ByRecord<config::OpcuaConfig> {
  static constexpr OpCode kCode = OpCode::kAddOpcua;
  static constexpr std::string_view kName = "add opcua";
  using Answer = OpcuaResult<std::string>;
  static Answer run(const Request& request);
};

// The instance's node map emptied (removeOpcuaNodes).
struct RemoveOpcuaNodes : ByOpcuaId {
  static constexpr OpCode kCode = OpCode::kRemoveOpcuaNodes;
  static constexpr std::string_view kName = "remove opcua nodes";
  using Answer = OpcuaResult<void>;
  static Answer run(const Request& request);
};

// The portal's token and address handed to every instance (SetApiConfig).
// The URL must hold "//".
struct SetApiConfig {
  static constexpr OpCode kCode = OpCode::kSetApiConfig;
  static constexpr std::string_view kName = "set api config";
  struct Request {
    std::string token;
    std::string url;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) {
    w.text(r.token);
    w.text(r.url);
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// Whether the instance's unit is active (GetOpcuaStatus).
struct OpcuaStatus : ByOpcuaId {
  static constexpr OpCode kCode = OpCode::kOpcuaStatus;
  static constexpr std::string_view kName = "opcua status";
  using Answer = Result<bool>;
  static Answer run(const Request& request);
};

// The instance restarted when it is active (RestartOpcuaService).
struct RestartOpcua : ByOpcuaId {
  static constexpr OpCode kCode = OpCode::kRestartOpcua;
  static constexpr std::string_view kName = "restart opcua";
  using Answer = Status;
  static Answer run(const Request& request);
};

// Every active instance restarted (restartAllOpcuaServices).
struct RestartAllOpcua : NoArguments {
  static constexpr OpCode kCode = OpCode::kRestartAllOpcua;
  static constexpr std::string_view kName = "restart all opcua";
  using Answer = OpcuaResult<void>;
  static Answer run(const Request& request);
};

// The instance removed: file, unit, log (RemoveOpcuaService).
struct RemoveOpcua : ByOpcuaId {
  static constexpr OpCode kCode = OpCode::kRemoveOpcua;
  static constexpr std::string_view kName = "remove opcua";
  using Answer = Status;
  static Answer run(const Request& request);
};

// The instance's log file opened for reading (opcuaLog).
struct OpenOpcuaLog : ByOpcuaId {
  static constexpr OpCode kCode = OpCode::kOpenOpcuaLog;
  static constexpr std::string_view kName = "open opcua log";
  using Answer = Result<Fd>;
  static Answer run(const Request& request);
};

// ---- network and time -----------------------------------------------------

// The wired connections with their IPv4 state (GetNetworks).
struct ListNetworks : NoArguments {
  static constexpr OpCode kCode = OpCode::kListNetworks;
  static constexpr std::string_view kName = "list networks";
  using Answer = Result<std::vector<config::Iface>>;
  static Answer run(const Request& request);
};

// A connection's IPv4 settings stored and applied (SetIPv4Prop); the
// connection and the values by SetIPv4Prop's rules.
struct SetIPv4 {
  static constexpr OpCode kCode = OpCode::kSetIPv4;
  static constexpr std::string_view kName = "set ipv4";
  struct Request {
    std::string connection;
    std::string method;
    std::string address;
    std::string gateway;
    std::string dns;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) {
    for (const std::string* s : {&r.connection, &r.method, &r.address, &r.gateway, &r.dns})
      w.text(*s);
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// The host's one time server, cleaned as SetNTP cleans it (SetNTP).
struct SetTimeServer {
  static constexpr OpCode kCode = OpCode::kSetTimeServer;
  static constexpr std::string_view kName = "set time server";
  static constexpr bool kWholeSystem = true;  // the time service's file lies outside its reach
  struct Request {
    std::string server;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) { w.text(r.server); }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// ---- mode, update, upkeep -------------------------------------------------

enum class Mode : std::uint8_t { kLocal, kOnline };
inline constexpr std::uint8_t kModeCount = 2;

// TarvoLocalStart, TarvoOnlineStart.
struct SwitchMode {
  static constexpr OpCode kCode = OpCode::kSwitchMode;
  static constexpr std::string_view kName = "switch mode";
  static constexpr bool kWholeSystem = true;  // apt, the install script; one at a time with updates
  struct Request {
    Mode mode = Mode::kOnline;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) { w.u8(static_cast<std::uint8_t>(r.mode)); }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// UpdateGateway.
struct UpdateGateway : NoArguments {
  static constexpr OpCode kCode = OpCode::kUpdateGateway;
  static constexpr std::string_view kName = "update gateway";
  static constexpr bool kWholeSystem = true;  // apt and dpkg
  using Answer = Status;
  static Answer run(const Request& request);
};

// CleanUpLogsHelper.
struct CleanUpLogs : NoArguments {
  static constexpr OpCode kCode = OpCode::kCleanUpLogs;
  static constexpr std::string_view kName = "clean up logs";
  using Answer = Result<bool>;
  static Answer run(const Request& request);
};

// RestartSystem.
struct RestartSystem : NoArguments {
  static constexpr OpCode kCode = OpCode::kRestartSystem;
  static constexpr std::string_view kName = "restart system";
  using Answer = Status;
  static Answer run(const Request& request);
};

// ---- the encrypted listener's credentials ----------------------------------

// The certificate chain and key kept under /etc/tarvo-gateway, made on the
// first call when neither exists (openTlsCredentialsHere): the front serves
// with them but can neither read a root-only key nor write there.
struct OpenTlsCredentials : NoArguments {
  static constexpr OpCode kCode = OpCode::kOpenTlsCredentials;
  static constexpr std::string_view kName = "open tls credentials";
  using Answer = Result<tls::Credentials>;
  static Answer run(const Request& request);
};

// A pair kept in place of the one kept (replaceTlsCredentialsHere); checked
// again before anything is written: PEM texts within their bounds, the key the
// certificate's, the certificate valid now.
struct ReplaceTlsCredentials {
  static constexpr OpCode kCode = OpCode::kReplaceTlsCredentials;
  static constexpr std::string_view kName = "replace tls credentials";
  struct Request {
    tls::Credentials credentials;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) {
    w.text(r.credentials.chain);
    w.text(r.credentials.key);
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// ---- the first setup without an account ------------------------------------

// Keeps or makes the one-time setup code (root's alone) and shows it in the
// log and the console and log-in banners (prepareSetupCodeHere).
struct PrepareSetupCode : NoArguments {
  static constexpr OpCode kCode = OpCode::kPrepareSetupCode;
  static constexpr std::string_view kName = "prepare setup code";
  using Answer = Status;
  static Answer run(const Request& request);
};

// Whether a code matches the kept one, compared here: the code never goes to
// the front. Only a code of the form it is made in is taken.
struct CheckSetupCode {
  static constexpr OpCode kCode = OpCode::kCheckSetupCode;
  static constexpr std::string_view kName = "check setup code";
  struct Request {
    std::string code;  // normalized: kSetupCodeChars letters and digits
  };
  using Answer = Result<bool>;
  static void write(wire::Writer& w, const Request& r) { w.text(r.code); }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// Removes the code and its banners (clearSetupCodeHere).
struct ClearSetupCode : NoArguments {
  static constexpr OpCode kCode = OpCode::kClearSetupCode;
  static constexpr std::string_view kName = "clear setup code";
  using Answer = Status;
  static Answer run(const Request& request);
};

// ---- the units' state at a glance, their start and stop -------------------

// `systemctl show` of the sibling services and every connector with a settings
// file (showUnitsHere); the front parses the output.
struct ShowUnits : NoArguments {
  static constexpr OpCode kCode = OpCode::kShowUnits;
  static constexpr std::string_view kName = "show units";
  using Answer = Result<std::string>;
  static Answer run(const Request& request);
};

// What a start or stop asks of a unit.
enum class UnitVerb : std::uint8_t { kStart, kStop };
inline constexpr std::uint8_t kUnitVerbCount = 2;

// `sudo systemctl start|stop <unit>` of a singleton sibling service
// (startService, stopService).
struct DriveSibling {
  static constexpr OpCode kCode = OpCode::kDriveSibling;
  static constexpr std::string_view kName = "drive sibling";
  struct Request {
    Sibling service = Sibling::kAmqp;
    UnitVerb verb = UnitVerb::kStart;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) {
    w.u8(static_cast<std::uint8_t>(r.service));
    w.u8(static_cast<std::uint8_t>(r.verb));
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// `systemctl start|stop tarvo-opcua@<id>` of one connector (startOpcuaUnit,
// stopOpcuaUnit); the identifier is checked again by checkOpcuaId's rules.
struct DriveOpcua {
  static constexpr OpCode kCode = OpCode::kDriveOpcua;
  static constexpr std::string_view kName = "drive opcua";
  struct Request {
    UnitVerb verb = UnitVerb::kStart;
    std::string id;
  };
  using Answer = Status;
  static void write(wire::Writer& w, const Request& r) {
    w.u8(static_cast<std::uint8_t>(r.verb));
    w.text(r.id);
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// ---- guarded network changes (helper/network_guard.hpp) ---------------------

// A connection's IPv4 settings changed under a checkpoint of the connection
// manager that rolls them back after `rollback` seconds unless confirmed
// (guardedSetIPv4Prop); the connection and values by SetIPv4Prop's rules, the
// rollback from kMinRollback to kMaxRollback, the digest of the confirmation
// secret as 64 lowercase hexadecimal digits.
struct GuardedSetIPv4 {
  static constexpr OpCode kCode = OpCode::kGuardedSetIPv4;
  static constexpr std::string_view kName = "guarded set ipv4";
  struct Request {
    SetIPv4::Request settings;
    std::uint32_t rollback = 0;
    std::string digest;
  };
  using Answer = Result<config::NetworkChange>;
  static void write(wire::Writer& w, const Request& r) {
    SetIPv4::write(w, r.settings);
    w.u32(r.rollback);
    w.text(r.digest);
  }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// The guarded change under way or the last one (readNetworkChange).
struct ReadNetworkChange : NoArguments {
  static constexpr OpCode kCode = OpCode::kReadNetworkChange;
  static constexpr std::string_view kName = "read network change";
  using Answer = Result<std::optional<config::NetworkChange>>;
  static Answer run(const Request& request);
};

// The pending change kept (confirmNetworkChange): by the digest of its secret,
// or without one where the front checked a session token.
struct ConfirmNetworkChange {
  static constexpr OpCode kCode = OpCode::kConfirmNetworkChange;
  static constexpr std::string_view kName = "confirm network change";
  struct Request {
    std::string digest;  // "" for a caller with a token
  };
  using Answer = Result<config::NetworkChange>;
  static void write(wire::Writer& w, const Request& r) { w.text(r.digest); }
  static Result<Request> read(wire::Reader& r);
  static Answer run(const Request& request);
};

// The pending change rolled back now (undoNetworkChange).
struct UndoNetworkChange : NoArguments {
  static constexpr OpCode kCode = OpCode::kUndoNetworkChange;
  static constexpr std::string_view kName = "undo network change";
  using Answer = Result<config::NetworkChange>;
  static Answer run(const Request& request);
};

using Operations = std::tuple<
    StorageUsage, RestartSibling, OpenSiblingLog, Ready, WriteAmqpSettings, WriteBufferSettings,
    WriteInfluxSettings, SetAmqpValue, WriteOpcuaSettings, AddOpcua, RemoveOpcuaNodes, SetApiConfig,
    OpcuaStatus, RestartOpcua, RestartAllOpcua, RemoveOpcua, OpenOpcuaLog, ListNetworks, SetIPv4,
    SetTimeServer, SwitchMode, UpdateGateway, CleanUpLogs, RestartSystem, ShowUnits, DriveSibling,
    DriveOpcua, OpenTlsCredentials, ReplaceTlsCredentials, PrepareSetupCode, CheckSetupCode,
    ClearSetupCode, GuardedSetIPv4, ReadNetworkChange, ConfirmNetworkChange, UndoNetworkChange>;

template <class Op>
concept WholeSystem = Op::kWholeSystem;

// ---- answers on the wire: a byte 1 and the value, or a byte 0 and the error
// (for OpcuaResult, the failed step first). A descriptor answer carries the
// descriptor with the message (SCM_RIGHTS).

template <class T>
struct IsOpcuaResult : std::false_type {};
template <class T>
struct IsOpcuaResult<OpcuaResult<T>> : std::true_type {};

inline constexpr std::uint8_t kOpcuaStepCount = 5;

template <class A>
void writeAnswer(wire::Writer& w, const A& a, int& passFd) {
  using T = typename A::value_type;
  if (!a) {
    w.u8(0);
    if constexpr (IsOpcuaResult<A>::value) {
      w.u8(static_cast<std::uint8_t>(a.error().step));
      wire::writeError(w, a.error().error);
    } else {
      wire::writeError(w, a.error());
    }
    return;
  }
  w.u8(1);
  if constexpr (std::is_same_v<T, Fd>) {
    passFd = a->get();
  } else if constexpr (!std::is_void_v<T>) {
    wire::writeValue(w, *a);
  }
}

template <class A>
A readAnswer(wire::Reader& r, Fd& passed) {
  using T = typename A::value_type;
  auto ok = r.flag();
  if (!ok) return lostAnswer<A>(std::move(ok.error()));
  if (!*ok) {
    if constexpr (IsOpcuaResult<A>::value) {
      auto step = r.choice(kOpcuaStepCount, "step");
      if (!step) return lostAnswer<A>(std::move(step.error()));
      auto e = wire::readError(r);
      if (!e) return lostAnswer<A>(std::move(e.error()));
      return std::unexpected(OpcuaFailure{static_cast<OpcuaStep>(*step), std::move(*e)});
    } else {
      auto e = wire::readError(r);
      if (!e) return fail(std::move(e.error()));
      return fail(std::move(*e));
    }
  }
  if constexpr (std::is_same_v<T, Fd>) {
    if (!passed) return fail("answer without its descriptor", ErrorKind::kInvalidInput);
    return std::move(passed);
  } else if constexpr (std::is_void_v<T>) {
    return A{};
  } else {
    T value{};
    if (Status st = wire::readValue(r, value); !st) return lostAnswer<A>(std::move(st.error()));
    return value;
  }
}

}  // namespace tarvo::helper::exec
