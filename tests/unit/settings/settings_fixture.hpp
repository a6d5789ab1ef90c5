// The gateway root of the shared kit, with the settings directory at hand and
// a stand-in `sudo` first on PATH that records its arguments.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "gateway_root.hpp"

namespace settings_test {

namespace fs = std::filesystem;

class SettingsDir : public tarvo::test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    sudo(0);
  }

  fs::path dir() const { return settingsDir(); }

  void put(const std::string& name, const std::string& text) const {
    tarvo::test::put(dir() / name, text);
  }
  std::string get(const std::string& name) const { return slurp(dir() / name); }
  static std::string slurp(const fs::path& p) { return tarvo::test::slurp(p); }

  // Names in the settings directory, temporary files included.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir()))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The stand-in sudo appends its arguments as one line and exits with `code`.
  void sudo(int code) const { recorder("sudo", code); }
  std::vector<std::string> sudoCalls() const { return calls("sudo"); }
};

}  // namespace settings_test
