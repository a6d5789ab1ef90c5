// Settings of the persistent buffer service (bufferConfig.yaml).
//
// Given names, kept as the gateway's interface spells them: BufferConfig and its fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.hpp"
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

  // Answers name the members after the fields, not after the file keys.
  static constexpr auto fields() {
    return std::tuple{
        record::field("memorybuffer", "MemoryBuffer", &BufferConfig::MemoryBuffer),
        record::field("persistancebuffer", "PersistanceBuffer", &BufferConfig::PersistanceBuffer),
        record::field("debugmode", "DebugMode", &BufferConfig::DebugMode),
        record::field("valuethreshold", "ValueThreshold", &BufferConfig::ValueThreshold),
        record::field("blockcachesize", "BlockCacheSize", &BufferConfig::BlockCacheSize),
        record::field("grpc_port", "GrpcPort", &BufferConfig::GrpcPort),
        record::field("namespace", "Namespace", &BufferConfig::Namespace),
        record::field("whitelist_tag_patterns", "WhiteListTagPatterns",
                      &BufferConfig::WhiteListTagPatterns),
        record::field("category_patterns", "CategoryPatterns", &BufferConfig::CategoryPatterns),
        record::field("healthcheck", "HealthCheck", &BufferConfig::HealthCheck)};
  }
};

}  // namespace tarvo::config
