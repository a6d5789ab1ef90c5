// Settings of the time-series database service (influxConfig.yaml).
//
// Given names, kept as the gateway's interface spells them: InfluxConfig and its fields.
#pragma once

#include <string>
#include <tuple>

#include "common/record.hpp"
#include "config/fields.hpp"

namespace tarvo::config {

struct InfluxConfig {
  std::string INFLUXDB_NAME;
  std::string INFLUXDB_URL;
  std::string INFLUXDB_USERNAME;
  std::string INFLUXDB_PASSWORD;
  bool DebugMode = false;

  static constexpr auto fields() {
    return std::tuple{record::field("influxdb_name", &InfluxConfig::INFLUXDB_NAME),
                      record::field("influxdb_url", &InfluxConfig::INFLUXDB_URL),
                      record::field("influxdb_username", &InfluxConfig::INFLUXDB_USERNAME),
                      record::field("influxdb_password", &InfluxConfig::INFLUXDB_PASSWORD),
                      record::field("debugmode", &InfluxConfig::DebugMode)};
  }
};

}  // namespace tarvo::config
