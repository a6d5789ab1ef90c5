// Settings of the AMQP uplink service (amqpConfig.yaml).
#pragma once

#include <string>
#include <tuple>

#include "common/json.hpp"
#include "config/fields.hpp"

namespace tarvo::config {

struct AMQPConfig {
  // The broker address the uplink connects to.
  struct Url {
    std::string AMQP_PROTOCOL;
    std::string AMQP_HOST;
    std::string AMQP_PORT;  // kept as text, as the uplink reads it
    std::string AMQP_USER;
    std::string AMQP_PASSWORD;
    std::string AMQP_VHOST;  // set at registration with the portal

    static constexpr auto file_keys() {
      return std::tuple{
          key("amqp_protocol", &Url::AMQP_PROTOCOL), key("amqp_host", &Url::AMQP_HOST),
          key("amqp_port", &Url::AMQP_PORT),         key("amqp_user", &Url::AMQP_USER),
          key("amqp_password", &Url::AMQP_PASSWORD), key("amqp_vhost", &Url::AMQP_VHOST)};
    }
    // Answers use the file keys as member names.
    static constexpr auto json_fields() {
      return std::tuple{json::field("amqp_protocol", &Url::AMQP_PROTOCOL),
                        json::field("amqp_host", &Url::AMQP_HOST),
                        json::field("amqp_port", &Url::AMQP_PORT),
                        json::field("amqp_user", &Url::AMQP_USER),
                        json::field("amqp_password", &Url::AMQP_PASSWORD),
                        json::field("amqp_vhost", &Url::AMQP_VHOST)};
    }
  };

  Url URL;
  bool DebugMode = false;
  std::string Queue;
  std::string Queuewidth;
  std::string GatewayUID;  // identity at the portal; "NOT_INITIALIZED" once deregistered
  std::string PullRate;

  static constexpr auto file_keys() {
    return std::tuple{key("url", &AMQPConfig::URL),
                      key("debugmode", &AMQPConfig::DebugMode),
                      key("queue", &AMQPConfig::Queue),
                      key("queuewidth", &AMQPConfig::Queuewidth),
                      key("gatewayuid", &AMQPConfig::GatewayUID),
                      key("pullrate", &AMQPConfig::PullRate)};
  }
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &AMQPConfig::URL),
                      json::field("debugmode", &AMQPConfig::DebugMode),
                      json::field("queue", &AMQPConfig::Queue),
                      json::field("queuewidth", &AMQPConfig::Queuewidth),
                      json::field("gatewayuid", &AMQPConfig::GatewayUID),
                      json::field("pullrate", &AMQPConfig::PullRate)};
  }
};

}  // namespace tarvo::config
