#include "config/services.hpp"

#include "config/paths.hpp"

namespace tarvo::config {

std::string logPath(const SiblingService& service) {
  return logDir() + "/" + std::string(service.log);
}

}  // namespace tarvo::config
