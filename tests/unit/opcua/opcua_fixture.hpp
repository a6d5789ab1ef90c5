// A gateway root with OPC UA instance files at hand, and stand-ins for
// systemctl (recording its arguments and keeping unit state in files) and for
// sudo (recording its arguments and running the rest).
#pragma once

#include <string>
#include <vector>

#include "gateway_root.hpp"

namespace opcua_test {

namespace fs = std::filesystem;
using tarvo::test::shellQuote;

class OpcuaRoot : public tarvo::test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    standIn("systemctl", record("systemctl") + tarvo::test::systemctlStandIn(units()));
    standIn("sudo", record("sudo") + "exec \"$@\"");
  }

  // Writes opcuaConfig_<name> ("1.yaml", "3.yaml.bak", "sub/opcuaConfig_9.yaml" as a path).
  void file(const std::string& name, const std::string& text) const {
    tarvo::test::put(settingsDir() / ("opcuaConfig_" + name), text);
  }
  // opcuaConfig_<id>.yaml holding the identifier and a description.
  void instance(const std::string& id, const std::string& more = "") const {
    file(id + ".yaml", "service_id: \"" + id + "\"\ndescription: d" + id + "\n" + more);
  }
  std::string settings(const std::string& id) const {
    return tarvo::test::slurp(settingsDir() / ("opcuaConfig_" + id + ".yaml"));
  }
  bool hasSettings(const std::string& id) const {
    return fs::exists(settingsDir() / ("opcuaConfig_" + id + ".yaml"));
  }

  fs::path units() const { return root() / "units"; }
  static std::string unit(const std::string& id) { return "tarvo-opcua@" + id; }
  void running(const std::string& id) const {
    tarvo::test::put(units() / (unit(id) + ".active"), "");
  }
  bool active(const std::string& id) const { return fs::exists(units() / (unit(id) + ".active")); }
  bool enabled(const std::string& id) const {
    return fs::exists(units() / (unit(id) + ".enabled"));
  }
  // Every later call of `systemctl <verb>` exits 1, or hangs.
  void failing(const std::string& verb) const { tarvo::test::put(units() / ("fail-" + verb), ""); }
  void hanging(const std::string& verb) const { tarvo::test::put(units() / ("hang-" + verb), ""); }

  std::vector<std::string> systemctlCalls() const { return calls("systemctl"); }
  std::vector<std::string> sudoCalls() const { return calls("sudo"); }
  void clearCalls() const {
    fs::remove(callsLog("systemctl"));
    fs::remove(callsLog("sudo"));
  }

 private:
  std::string record(const std::string& name) const {
    return "echo \"$*\" >> " + shellQuote(callsLog(name).string()) + "\n";
  }
};

}  // namespace opcua_test
