// Settings of one OPC UA connector instance (opcuaConfig_<id>.yaml). File keys
// and the member names of answers and bodies are the same.
//
// Given names, kept as the gateway's interface spells them: AuthenticationOptions, NodeMapping,
// OpcuaConfig, OpcuaOptions and their fields.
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

// How the connector signs in at its OPC UA server.
struct AuthenticationOptions {
  std::string UserName;
  std::string Password;
  std::string EncryptMethod;
  std::string SignMethod;
  std::string AuthMode;

  static constexpr auto fields() {
    return std::tuple{record::field("username", &AuthenticationOptions::UserName),
                      record::field("password", &AuthenticationOptions::Password),
                      record::field("encryptmethod", &AuthenticationOptions::EncryptMethod),
                      record::field("signmethod", &AuthenticationOptions::SignMethod),
                      record::field("authmode", &AuthenticationOptions::AuthMode)};
  }
};

// One OPC UA node the connector reads: its node identifier, the identifier of
// its data point in the database and its path.
struct NodeMapping {
  std::string NodeID;
  std::string MongoID;
  std::string Path;

  static constexpr auto fields() {
    return std::tuple{record::field("nodeid", &NodeMapping::NodeID),
                      record::field("mongoid", &NodeMapping::MongoID),
                      record::field("path", &NodeMapping::Path)};
  }
};

// The connection and acquisition settings. Only BaseURL and the node map as a
// whole mean anything to this service; the rest is the connector's business.
struct OpcuaOptions {
  std::string URL_OPCUA;
  std::string ReadCycle;
  std::int64_t MonitorInterval = 0;
  double SamplingInterval = 0;
  double DeadBandValue = 0;
  std::int64_t MonitorWorkers = 0;
  bool MonitorEnabled = false;
  bool IntervalEnabled = false;
  bool BrowseEnabled = false;
  // Absent (null in answers) while the file holds no node. Entry names are
  // keys like any other: written in lower case.
  std::optional<std::map<std::string, NodeMapping>> Nodes;
  std::string RootNode;
  std::int64_t MaxStoredNodes = 0;
  bool EndpointMustExist = false;
  std::string CreateDpEndpoint;
  std::string BaseURL;  // the portal address, less its scheme
  bool GenCert = false;
  std::string KeyFile;
  std::string CertFile;

  static constexpr auto fields() {
    return std::tuple{record::field("url_opcua", &OpcuaOptions::URL_OPCUA),
                      record::field("readcycle", &OpcuaOptions::ReadCycle),
                      record::field("monitorinterval", &OpcuaOptions::MonitorInterval),
                      record::field("samplinginterval", &OpcuaOptions::SamplingInterval),
                      record::field("deadbandvalue", &OpcuaOptions::DeadBandValue),
                      record::field("monitorworkers", &OpcuaOptions::MonitorWorkers),
                      record::field("monitorenabled", &OpcuaOptions::MonitorEnabled),
                      record::field("intervalenabled", &OpcuaOptions::IntervalEnabled),
                      record::field("browseenabled", &OpcuaOptions::BrowseEnabled),
                      record::field("nodes", &OpcuaOptions::Nodes),
                      record::field("rootnode", &OpcuaOptions::RootNode),
                      record::field("maxstorednodes", &OpcuaOptions::MaxStoredNodes),
                      record::field("endpointmustexist", &OpcuaOptions::EndpointMustExist),
                      record::field("createdpendpoint", &OpcuaOptions::CreateDpEndpoint),
                      record::field("baseurl", &OpcuaOptions::BaseURL),
                      record::field("gencert", &OpcuaOptions::GenCert),
                      record::field("keyfile", &OpcuaOptions::KeyFile),
                      record::field("certfile", &OpcuaOptions::CertFile)};
  }
};

struct OpcuaConfig {
  // The instance's identifier: the <id> of its file, unit and log names.
  std::string Service_ID;
  // Absent (null in answers) when the file holds no such list.
  std::optional<std::vector<std::string>> GrpcUrls;
  AuthenticationOptions AuthenticationOption;
  bool DebugMode = false;
  OpcuaOptions OpcuaOption;
  std::string Description;
  std::string GatewayUID;
  std::string Api_key;  // the portal token
  std::string Version;

  static constexpr auto fields() {
    return std::tuple{record::field("service_id", &OpcuaConfig::Service_ID),
                      record::field("grpc_urls", &OpcuaConfig::GrpcUrls),
                      record::field("authenticationoption", &OpcuaConfig::AuthenticationOption),
                      record::field("debugmode", &OpcuaConfig::DebugMode),
                      record::field("opcuaoption", &OpcuaConfig::OpcuaOption),
                      record::field("description", &OpcuaConfig::Description),
                      record::field("gatewayuid", &OpcuaConfig::GatewayUID),
                      record::field("api_key", &OpcuaConfig::Api_key),
                      record::field("version", &OpcuaConfig::Version)};
  }
};

}  // namespace tarvo::config
