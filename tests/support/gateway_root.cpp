/*
 * Creates the root's directories, moves the configured paths there and puts binDir() first on
 * PATH; TearDown restores the saved PATH and clears the root.
 */
#include "gateway_root.hpp"

#include <cstdlib>

#include "config/paths.hpp"

namespace tarvo::test {

void GatewayRoot::SetUp() {
  for (const fs::path& dir : {settingsDir(), logDir(), stateDir(), distDir(), binDir()})
    fs::create_directories(dir);
  config::testing::setRoot(root().string());
  const char* path = std::getenv("PATH");
  oldPath_ = path != nullptr ? path : "";
  ::setenv("PATH", (binDir().string() + ":" + oldPath_).c_str(), 1);
}

void GatewayRoot::TearDown() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  config::testing::setRoot("");
}

}  // namespace tarvo::test
