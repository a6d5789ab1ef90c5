// A test with the gateway's fixed directories under a temporary root (the
// service's paths move there through config::testing::setRoot) and a folder
// for stand-in programs first on PATH. Everything is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "stand_in.hpp"
#include "temp_dir.hpp"

namespace tarvo::test {

class GatewayRoot : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& root() const { return tmp_.path(); }
  fs::path settingsDir() const { return root() / "etc/tarvo-gateway"; }
  fs::path logDir() const { return root() / "var/log"; }
  fs::path stateDir() const { return root() / "var/lib/tarvo-gateway"; }
  fs::path distDir() const { return root() / "var/www/tarvo-gateway/dist"; }
  fs::path binDir() const { return root() / "bin"; }

  // A stand-in program in binDir().
  void standIn(std::string_view name, std::string_view body) const {
    writeStandIn(binDir(), name, body);
  }
  // A stand-in that records its arguments in root()/<name>.calls.
  void recorder(std::string_view name, int exitCode = 0) const {
    writeRecorder(binDir(), name, callsLog(name), exitCode);
  }
  std::vector<std::string> calls(std::string_view name) const {
    return recordedCalls(callsLog(name));
  }
  fs::path callsLog(std::string_view name) const { return root() / (std::string(name) + ".calls"); }

  // A stand-in that records its exact argument vector, then runs `body`.
  void argvRecorder(std::string_view name, std::string_view body = "") const {
    writeArgvRecorder(binDir(), name, argvLog(name), body);
  }
  std::vector<std::vector<std::string>> argvCalls(std::string_view name) const {
    return recordedArgv(argvLog(name));
  }
  fs::path argvLog(std::string_view name) const { return root() / (std::string(name) + ".argv"); }

 private:
  TempDir tmp_{"root"};
  std::string oldPath_;
};

}  // namespace tarvo::test
