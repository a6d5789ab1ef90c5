/*
 * Holds the read and run halves of the executor's operations. Each read() takes the request's
 * fields from a wire::Reader in the order the header's write() puts them; where a check applies,
 * it refuses a bad request as invalid input before anything runs. Each run() forwards the request
 * to the local ...Here form of its helper function. The sibling table turns a Sibling enumerator
 * into its service record by position, so the enumeration and the array must list the services in
 * the same order.
 */
#include "helper/exec_catalogue.hpp"

#include <array>

#include "helper/amqp.hpp"
#include "helper/buffer.hpp"
#include "helper/first_setup.hpp"
#include "helper/influx.hpp"
#include "helper/network_guard.hpp"
#include "helper/network_parse.hpp"
#include "helper/networks.hpp"
#include "helper/opcua.hpp"
#include "helper/services.hpp"
#include "helper/system.hpp"
#include "helper/tls_credentials.hpp"
#include "helper/unit_health.hpp"

namespace tarvo::helper::exec {
namespace {

// Indexed by the Sibling value: kAmqp 0, kBuffer 1, kInflux 2. Reordering either this array or the
// enumeration sends every sibling request to another unit.
constexpr std::array<const config::SiblingService*, kSiblingCount> kSiblings = {
    &config::kAmqpService, &config::kBufferService, &config::kInfluxService};

// Wraps a text as an input error, for the checks below that return a bare bool or optional and
// have no Error of their own to pass on.
Error invalid(std::string text) {
  return Error(std::move(text), ErrorKind::kInvalidInput);
}

// The IPv4 values of a settings change, as SetIPv4Prop takes them.
template <class Q>
config::Iface ifaceOf(const Q& q) {
  // Copies only the four IPv4 values; the connection name stays out of the Iface and is passed
  // beside it. Any type with these member names fits, which here is SetIPv4::Request.
  config::Iface o;
  o.Method = q.method;
  o.Address = q.address;
  o.Gateway = q.gateway;
  o.Dns = q.dns;
  return o;
}

}  // namespace

// The sibling must be one of the three enumerators, because no bound is checked here. Bytes from
// the wire are bounded earlier by readSibling's choice of kSiblingCount.
const config::SiblingService& siblingService(Sibling sibling) {
  return *kSiblings[static_cast<std::uint8_t>(sibling)];
}

// Compares unit names over the three rows, not record addresses, so an equal record held elsewhere
// still maps to its enumerator.
Result<Sibling> siblingOf(const config::SiblingService& service) {
  for (std::uint8_t i = 0; i < kSiblingCount; ++i) {
    if (kSiblings[i]->unit == service.unit) return static_cast<Sibling>(i);
  }
  return fail("not a sibling service: " + std::string(service.unit), ErrorKind::kInvalidInput);
}

// The byte is taken as a choice among kSiblingCount values; the label names the field in the
// error.
Result<Sibling> readSibling(wire::Reader& r) {
  auto v = r.choice(kSiblingCount, "sibling service");
  if (!v) return fail(v.error());
  return static_cast<Sibling>(*v);
}

// The text is copied into an owned string, so the request does not depend on the reader's buffer.
Result<std::string> readText(wire::Reader& r, std::size_t max) {
  auto t = r.text(max);
  if (!t) return fail(t.error());
  return std::string(*t);
}

// Applies the length bound first and then checkOpcuaId's rules, so the executor checks the
// identifier itself whatever the front did.
Result<std::string> readOpcuaId(wire::Reader& r) {
  auto id = readText(r, kMaxField);
  if (!id) return fail(id.error());
  if (Status st = checkOpcuaId(*id); !st) return fail(st.error());
  return id;
}

Result<ByOpcuaId::Request> ByOpcuaId::read(wire::Reader& r) {
  auto id = readOpcuaId(r);
  if (!id) return fail(id.error());
  return Request{std::move(*id)};
}

// ---- storage, siblings

StorageUsage::Answer StorageUsage::run(const Request&) {
  return storageUsageHere();
}

Result<RestartSibling::Request> RestartSibling::read(wire::Reader& r) {
  auto s = readSibling(r);
  if (!s) return fail(s.error());
  return Request{*s};
}

RestartSibling::Answer RestartSibling::run(const Request& request) {
  return restartServiceHere(siblingService(request.service));
}

Result<OpenSiblingLog::Request> OpenSiblingLog::read(wire::Reader& r) {
  auto s = readSibling(r);
  if (!s) return fail(s.error());
  // A sibling without a log path is refused while reading, so run() never gets a service whose log
  // field is empty.
  if (siblingService(*s).log.empty())
    return fail(std::string(siblingService(*s).unit) + " has no log", ErrorKind::kInvalidInput);
  return Request{*s};
}

OpenSiblingLog::Answer OpenSiblingLog::run(const Request& request) {
  return openServiceLogHere(siblingService(request.service));
}

// ---- settings of the singleton services

WriteAmqpSettings::Answer WriteAmqpSettings::run(const Request& request) {
  return writeAmqpConfigHere(request.record);
}

WriteBufferSettings::Answer WriteBufferSettings::run(const Request& request) {
  return writeBufferConfigHere(request.record);
}

WriteInfluxSettings::Answer WriteInfluxSettings::run(const Request& request) {
  return writeInfluxConfigHere(request.record);
}

// On the wire the selector byte comes first, bounded by kAmqpValueCount, then the value of up to
// kMaxPortalText bytes, since the identity and virtual host come from the portal's answers.
Result<SetAmqpValue::Request> SetAmqpValue::read(wire::Reader& r) {
  auto which = r.choice(kAmqpValueCount, "amqp value");
  if (!which) return fail(which.error());
  auto value = readText(r, kMaxPortalText);
  if (!value) return fail(value.error());
  return Request{static_cast<AmqpValue>(*which), std::move(*value)};
}

SetAmqpValue::Answer SetAmqpValue::run(const Request& request) {
  // Any selector other than kGatewayId sets the virtual host; read() lets only the two enumerators
  // through.
  return request.which == AmqpValue::kGatewayId ? setAmqpIdHere(request.value)
                                                : setAmqpVhostHere(request.value);
}

// ---- OPC UA instances

Result<WriteOpcuaSettings::Request> WriteOpcuaSettings::read(wire::Reader& r) {
  // Decodes the record as ByRecord does, then also checks its Service_ID, since that identifier
  // picks the instance that is written.
  auto q = ByRecord::read(r);
  if (!q) return fail(q.error());
  if (Status st = checkOpcuaId(q->record.Service_ID); !st) return fail(st.error());
  return q;
}

WriteOpcuaSettings::Answer WriteOpcuaSettings::run(const Request& request) {
  return writeOpcuaConfigHere(request.record);
}

AddOpcua::Answer AddOpcua::run(const Request& request) {
  return addOpcuaServiceHere(request.record);
}

RemoveOpcuaNodes::Answer RemoveOpcuaNodes::run(const Request& request) {
  return removeOpcuaNodesHere(request.id);
}

Result<SetApiConfig::Request> SetApiConfig::read(wire::Reader& r) {
  auto token = readText(r, kMaxPortalText);
  if (!token) return fail(token.error());
  auto url = readText(r, kMaxPortalText);
  if (!url) return fail(url.error());
  if (url->find("//") == std::string::npos) return fail(invalid("portal url holds no \"//\""));
  return Request{std::move(*token), std::move(*url)};
}

SetApiConfig::Answer SetApiConfig::run(const Request& request) {
  return setApiConfigHere(request.token, request.url);
}

OpcuaStatus::Answer OpcuaStatus::run(const Request& request) {
  return getOpcuaStatusHere(request.id);
}

RestartOpcua::Answer RestartOpcua::run(const Request& request) {
  return restartOpcuaIfActiveHere(request.id);
}

RestartAllOpcua::Answer RestartAllOpcua::run(const Request&) {
  return restartAllOpcuaServicesHere();
}

RemoveOpcua::Answer RemoveOpcua::run(const Request& request) {
  return removeOpcuaServiceHere(request.id);
}

OpenOpcuaLog::Answer OpenOpcuaLog::run(const Request& request) {
  return openOpcuaLogHere(request.id);
}

// ---- network and time

ListNetworks::Answer ListNetworks::run(const Request&) {
  return getNetworksHere();
}

Result<SetIPv4::Request> SetIPv4::read(wire::Reader& r) {
  Request q;
  // The five texts come in write()'s order (connection, method, address, gateway, DNS), each of up
  // to kMaxField bytes. A short read fails on the first missing one.
  for (std::string* s : {&q.connection, &q.method, &q.address, &q.gateway, &q.dns}) {
    auto t = readText(r, kMaxField);
    if (!t) return fail(t.error());
    *s = std::move(*t);
  }
  const config::Iface settings = ifaceOf(q);
  // All values are checked together by the same rules as SetIPv4Prop before the request is
  // accepted.
  if (Status st = checkIPv4Request(q.connection, settings); !st) return fail(st.error());
  return q;
}

SetIPv4::Answer SetIPv4::run(const Request& request) {
  const config::Iface settings = ifaceOf(request);
  // The unguarded form is called here; GuardedSetIPv4 calls guardedSetIPv4Here instead.
  return setIPv4PropUnguardedHere(request.connection, settings);
}

Result<SetTimeServer::Request> SetTimeServer::read(wire::Reader& r) {
  auto server = readText(r, kMaxField);
  if (!server) return fail(server.error());
  // The front sends the server as cleaned: cleaning it again changes nothing.
  auto clean = cleanNTPServer(*server);
  // A server is taken only if cleaning leaves it unchanged. One that cleanNTPServer rejects or
  // alters fails as "invalid NTP server" and is not cleaned here.
  if (!clean || *clean != *server) return fail(invalid("invalid NTP server"));
  return Request{std::move(*server)};
}

SetTimeServer::Answer SetTimeServer::run(const Request& request) {
  return setNTPHere(request.server);
}

// ---- mode, update, upkeep

Result<SwitchMode::Request> SwitchMode::read(wire::Reader& r) {
  auto mode = r.choice(kModeCount, "mode");
  if (!mode) return fail(mode.error());
  return Request{static_cast<Mode>(*mode)};
}

SwitchMode::Answer SwitchMode::run(const Request& request) {
  // kLocal starts local mode; any other value starts online mode, and read() admits only the two.
  return request.mode == Mode::kLocal ? tarvoLocalStartHere() : tarvoOnlineStartHere();
}

UpdateGateway::Answer UpdateGateway::run(const Request&) {
  return updateGatewayHere();
}

CleanUpLogs::Answer CleanUpLogs::run(const Request&) {
  return cleanUpLogsHere();
}

RestartSystem::Answer RestartSystem::run(const Request&) {
  return restartSystemHere();
}

// ---- the encrypted listener's credentials

OpenTlsCredentials::Answer OpenTlsCredentials::run(const Request&) {
  return openTlsCredentialsHere();
}

Result<ReplaceTlsCredentials::Request> ReplaceTlsCredentials::read(wire::Reader& r) {
  // Only the lengths are checked here, the chain and key against their own maxima; the pair's own
  // checks fall to replaceTlsCredentialsHere.
  auto chain = r.text(tls::kMaxChain);
  if (!chain) return fail(chain.error());
  auto key = r.text(tls::kMaxKey);
  if (!key) return fail(key.error());
  return Request{tls::Credentials{std::string(*chain), std::string(*key)}};
}

ReplaceTlsCredentials::Answer ReplaceTlsCredentials::run(const Request& request) {
  return replaceTlsCredentialsHere(request.credentials);
}

// ---- the first setup without an account

PrepareSetupCode::Answer PrepareSetupCode::run(const Request&) {
  return prepareSetupCodeHere();
}

Result<CheckSetupCode::Request> CheckSetupCode::read(wire::Reader& r) {
  auto code = r.text(kSetupCodeChars);
  if (!code) return fail(code.error());
  // Reading allows at most kSetupCodeChars bytes, and this line then demands exactly that many. A
  // code that normalizeSetupCode would change is refused, so only the form in which codes are made
  // reaches the comparison.
  if (code->size() != kSetupCodeChars || normalizeSetupCode(*code) != *code)
    return fail("setup code not of its form", ErrorKind::kInvalidInput);
  return Request{std::string(*code)};
}

CheckSetupCode::Answer CheckSetupCode::run(const Request& request) {
  return checkSetupCodeHere(request.code);
}

ClearSetupCode::Answer ClearSetupCode::run(const Request&) {
  return clearSetupCodeHere();
}

// ---- the units' state at a glance, their start and stop

ShowUnits::Answer ShowUnits::run(const Request&) {
  return showUnitsHere();
}

namespace {
// The same bounded-choice pattern as readSibling, for the start or stop byte.
Result<UnitVerb> readVerb(wire::Reader& r) {
  auto v = r.choice(kUnitVerbCount, "unit verb");
  if (!v) return fail(v.error());
  return static_cast<UnitVerb>(*v);
}
}  // namespace

// The sibling byte comes before the verb, as DriveSibling::write puts them.
Result<DriveSibling::Request> DriveSibling::read(wire::Reader& r) {
  auto s = readSibling(r);
  if (!s) return fail(s.error());
  auto verb = readVerb(r);
  if (!verb) return fail(verb.error());
  return Request{*s, *verb};
}

DriveSibling::Answer DriveSibling::run(const Request& request) {
  // kStart maps to "start" and any other verb to "stop".
  return driveServiceHere(siblingService(request.service),
                          request.verb == UnitVerb::kStart ? "start" : "stop");
}

// Here the verb precedes the identifier, the reverse of DriveSibling's field order.
Result<DriveOpcua::Request> DriveOpcua::read(wire::Reader& r) {
  auto verb = readVerb(r);
  if (!verb) return fail(verb.error());
  auto id = readOpcuaId(r);
  if (!id) return fail(id.error());
  return Request{*verb, std::move(*id)};
}

DriveOpcua::Answer DriveOpcua::run(const Request& request) {
  return request.verb == UnitVerb::kStart ? startOpcuaUnitHere(request.id)
                                          : stopOpcuaUnitHere(request.id);
}

// ---- guarded network changes

Result<GuardedSetIPv4::Request> GuardedSetIPv4::read(wire::Reader& r) {
  // Extends a SetIPv4 request on the wire: its five texts and their checks first, then the
  // rollback seconds and the digest text. Both are read before either is checked, so a request
  // with a bad rollback and a bad digest reports the rollback.
  auto settings = SetIPv4::read(r);
  if (!settings) return fail(settings.error());
  auto rollback = r.u32();
  if (!rollback) return fail(rollback.error());
  auto digest = readText(r, kMaxField);
  if (!digest) return fail(digest.error());
  if (Status st = checkRollback(*rollback); !st) return fail(st.error());
  if (!isDigest(*digest)) return fail(invalid("invalid confirmation secret"));
  return Request{std::move(*settings), *rollback, std::move(*digest)};
}

GuardedSetIPv4::Answer GuardedSetIPv4::run(const Request& request) {
  // The Iface is rebuilt from the stored settings, with the connection name passed beside it as in
  // SetIPv4::run.
  return guardedSetIPv4Here(request.settings.connection, ifaceOf(request.settings),
                            request.rollback, request.digest);
}

ReadNetworkChange::Answer ReadNetworkChange::run(const Request&) {
  return readNetworkChangeHere();
}

Result<ConfirmNetworkChange::Request> ConfirmNetworkChange::read(wire::Reader& r) {
  auto digest = readText(r, kMaxField);
  if (!digest) return fail(digest.error());
  // An empty digest passes unchecked, as the form for a caller whose session token the front has
  // checked. Any non-empty text must be a digest.
  if (!digest->empty() && !isDigest(*digest)) return fail(invalid("invalid confirmation secret"));
  return Request{std::move(*digest)};
}

ConfirmNetworkChange::Answer ConfirmNetworkChange::run(const Request& request) {
  return confirmNetworkChangeHere(request.digest);
}

UndoNetworkChange::Answer UndoNetworkChange::run(const Request&) {
  return undoNetworkChangeHere();
}

}  // namespace tarvo::helper::exec
