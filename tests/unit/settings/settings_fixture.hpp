// A private settings directory and log directory under a temporary root, and a
// stand-in `sudo` first on PATH that records its arguments.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/paths.hpp"

namespace settings_test {

namespace fs = std::filesystem;

class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvo-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "etc/tarvo-gateway");
    fs::create_directories(root_ / "var/log");
    fs::create_directories(root_ / "bin");
    tarvo::config::testing::setRoot(root_.string());
    const char* path = ::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    sudo(0);
  }

  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    tarvo::config::testing::setRoot("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path dir() const { return root_ / "etc/tarvo-gateway"; }
  fs::path logDir() const { return root_ / "var/log"; }

  void put(const std::string& name, const std::string& text) const {
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  std::string get(const std::string& name) const { return slurp(dir() / name); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Names in the settings directory, temporary files included.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir()))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The stand-in sudo appends its arguments as one line and exits with `code`.
  void sudo(int code) const {
    fs::path script = root_ / "bin/sudo";
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (root_ / "sudo.calls").string()
                          << "'\nexit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  std::vector<std::string> sudoCalls() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(root_ / "sudo.calls"));
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    return lines;
  }

  fs::path root_;
  std::string oldPath_;
};

}  // namespace settings_test
