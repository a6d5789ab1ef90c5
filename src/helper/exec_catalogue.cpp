#include "helper/exec_catalogue.hpp"

#include <fcntl.h>

#include <array>

#include "common/file.hpp"
#include "helper/first_setup.hpp"
#include "helper/services.hpp"
#include "helper/system.hpp"

namespace tarvo::helper::exec {
namespace {

constexpr std::array<const config::SiblingService*, kSiblingCount> kSiblings = {
    &config::kAmqpService, &config::kBufferService, &config::kInfluxService};

template <class T>
void writeFailure(wire::Writer& w, const Result<T>& a) {
  w.u8(0);
  wire::writeError(w, a.error());
}

// The leading byte: true for a value, false for an error (then read here).
Result<bool> readOutcome(wire::Reader& r, Error& error) {
  auto ok = r.flag();
  if (!ok) return fail(ok.error());
  if (*ok) return true;
  auto e = wire::readError(r);
  if (!e) return fail(e.error());
  error = std::move(*e);
  return false;
}

}  // namespace

const config::SiblingService& siblingService(Sibling sibling) {
  return *kSiblings[static_cast<std::uint8_t>(sibling)];
}

Result<Sibling> siblingOf(const config::SiblingService& service) {
  for (std::uint8_t i = 0; i < kSiblingCount; ++i) {
    if (kSiblings[i]->unit == service.unit) return static_cast<Sibling>(i);
  }
  return fail("not a sibling service: " + std::string(service.unit), ErrorKind::kInvalidInput);
}

Result<Sibling> readSibling(wire::Reader& r) {
  auto v = r.choice(kSiblingCount, "sibling service");
  if (!v) return fail(v.error());
  return static_cast<Sibling>(*v);
}

// ---- the operations

Result<std::string> StorageUsage::run(const Request&) {
  return storageUsageHere();
}

Result<RestartSibling::Request> RestartSibling::read(wire::Reader& r) {
  auto s = readSibling(r);
  if (!s) return fail(s.error());
  return Request{*s};
}

Status RestartSibling::run(const Request& request) {
  return restartServiceHere(siblingService(request.service));
}

Result<OpenSiblingLog::Request> OpenSiblingLog::read(wire::Reader& r) {
  auto s = readSibling(r);
  if (!s) return fail(s.error());
  if (siblingService(*s).log.empty())
    return fail(std::string(siblingService(*s).unit) + " has no log", ErrorKind::kInvalidInput);
  return Request{*s};
}

Result<Fd> OpenSiblingLog::run(const Request& request) {
  const config::SiblingService& service = siblingService(request.service);
  if (service.log.empty())
    return fail(std::string(service.unit) + " has no log", ErrorKind::kInvalidInput);
  return openFile(config::logPath(service), O_RDONLY);
}

Status PrepareSetupCode::run(const Request&) {
  return prepareSetupCodeHere();
}

Result<CheckSetupCode::Request> CheckSetupCode::read(wire::Reader& r) {
  auto code = r.text(kSetupCodeChars);
  if (!code) return fail(code.error());
  if (code->size() != kSetupCodeChars || normalizeSetupCode(*code) != *code)
    return fail("setup code not of its form", ErrorKind::kInvalidInput);
  return Request{std::string(*code)};
}

Result<bool> CheckSetupCode::run(const Request& request) {
  return checkSetupCodeHere(request.code);
}

Status ClearSetupCode::run(const Request&) {
  return clearSetupCodeHere();
}

// ---- answers

void writeAnswer(wire::Writer& w, const Result<std::string>& a, int&) {
  if (!a) return writeFailure(w, a);
  w.u8(1);
  w.text(*a);
}

void writeAnswer(wire::Writer& w, const Result<bool>& a, int&) {
  if (!a) return writeFailure(w, a);
  w.u8(1);
  w.flag(*a);
}

void writeAnswer(wire::Writer& w, const Status& a, int&) {
  if (!a) return writeFailure(w, a);
  w.u8(1);
}

void writeAnswer(wire::Writer& w, const Result<Fd>& a, int& passFd) {
  if (!a) return writeFailure(w, a);
  w.u8(1);
  passFd = a->get();
}

Result<std::string> readAnswer(wire::Reader& r, Fd&, AnswerTag<std::string>) {
  Error error;
  auto ok = readOutcome(r, error);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(std::move(error));
  auto text = r.text(SIZE_MAX);
  if (!text) return fail(text.error());
  return std::string(*text);
}

Result<bool> readAnswer(wire::Reader& r, Fd&, AnswerTag<bool>) {
  Error error;
  auto ok = readOutcome(r, error);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(std::move(error));
  return r.flag();
}

Status readAnswer(wire::Reader& r, Fd&, AnswerTag<void>) {
  Error error;
  auto ok = readOutcome(r, error);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(std::move(error));
  return {};
}

Result<Fd> readAnswer(wire::Reader& r, Fd& passed, AnswerTag<Fd>) {
  Error error;
  auto ok = readOutcome(r, error);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(std::move(error));
  if (!passed) return fail("answer without its descriptor", ErrorKind::kInvalidInput);
  return std::move(passed);
}

}  // namespace tarvo::helper::exec
