// Settings of the persistent buffer service (bufferConfig.yaml).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "config/fields.hpp"

namespace tarvo::config {

struct BufferConfig {
  std::int64_t MemoryBuffer = 0;
  std::int64_t PersistanceBuffer = 0;
  bool DebugMode = false;
  std::int64_t ValueThreshold = 0;
  std::int64_t BlockCacheSize = 0;
  std::int64_t GrpcPort = 0;
  std::string Namespace;
  // Absent (null in answers) when the file does not hold the key; an empty
  // sequence in the file reads as an empty list.
  std::optional<std::vector<std::string>> WhiteListTagPatterns;
  // Absent when the file holds no category.
  std::optional<std::map<std::string, std::vector<std::string>>> CategoryPatterns;
  bool HealthCheck = false;

  static constexpr auto file_keys() {
    return std::tuple{key("memorybuffer", &BufferConfig::MemoryBuffer),
                      key("persistancebuffer", &BufferConfig::PersistanceBuffer),
                      key("debugmode", &BufferConfig::DebugMode),
                      key("valuethreshold", &BufferConfig::ValueThreshold),
                      key("blockcachesize", &BufferConfig::BlockCacheSize),
                      key("grpc_port", &BufferConfig::GrpcPort),
                      key("namespace", &BufferConfig::Namespace),
                      key("whitelist_tag_patterns", &BufferConfig::WhiteListTagPatterns),
                      key("category_patterns", &BufferConfig::CategoryPatterns),
                      key("healthcheck", &BufferConfig::HealthCheck)};
  }
  // Answers name the members after the fields, not after the file keys.
  static constexpr auto json_fields() {
    return std::tuple{json::field("MemoryBuffer", &BufferConfig::MemoryBuffer),
                      json::field("PersistanceBuffer", &BufferConfig::PersistanceBuffer),
                      json::field("DebugMode", &BufferConfig::DebugMode),
                      json::field("ValueThreshold", &BufferConfig::ValueThreshold),
                      json::field("BlockCacheSize", &BufferConfig::BlockCacheSize),
                      json::field("GrpcPort", &BufferConfig::GrpcPort),
                      json::field("Namespace", &BufferConfig::Namespace),
                      json::field("WhiteListTagPatterns", &BufferConfig::WhiteListTagPatterns),
                      json::field("CategoryPatterns", &BufferConfig::CategoryPatterns),
                      json::field("HealthCheck", &BufferConfig::HealthCheck)};
  }
};

}  // namespace tarvo::config
