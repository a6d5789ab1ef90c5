// Settings of the time-series database service (influxConfig.yaml).
#pragma once

#include <string>
#include <tuple>

#include "common/json.hpp"
#include "config/fields.hpp"

namespace tarvo::config {

struct InfluxConfig {
  std::string INFLUXDB_NAME;
  std::string INFLUXDB_URL;
  std::string INFLUXDB_USERNAME;
  std::string INFLUXDB_PASSWORD;
  bool DebugMode = false;

  static constexpr auto file_keys() {
    return std::tuple{key("influxdb_name", &InfluxConfig::INFLUXDB_NAME),
                      key("influxdb_url", &InfluxConfig::INFLUXDB_URL),
                      key("influxdb_username", &InfluxConfig::INFLUXDB_USERNAME),
                      key("influxdb_password", &InfluxConfig::INFLUXDB_PASSWORD),
                      key("debugmode", &InfluxConfig::DebugMode)};
  }
  static constexpr auto json_fields() {
    return std::tuple{json::field("influxdb_name", &InfluxConfig::INFLUXDB_NAME),
                      json::field("influxdb_url", &InfluxConfig::INFLUXDB_URL),
                      json::field("influxdb_username", &InfluxConfig::INFLUXDB_USERNAME),
                      json::field("influxdb_password", &InfluxConfig::INFLUXDB_PASSWORD),
                      json::field("debugmode", &InfluxConfig::DebugMode)};
  }
};

}  // namespace tarvo::config
