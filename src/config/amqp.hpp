// Settings of the AMQP uplink service (amqpConfig.yaml).
//
// Given names, kept as the gateway's interface spells them: AMQPConfig and its fields.
#pragma once

#include <string>
#include <tuple>

#include "common/record.hpp"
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

    // Answers use the file keys as member names.
    static constexpr auto fields() {
      return std::tuple{record::field("amqp_protocol", &Url::AMQP_PROTOCOL),
                        record::field("amqp_host", &Url::AMQP_HOST),
                        record::field("amqp_port", &Url::AMQP_PORT),
                        record::field("amqp_user", &Url::AMQP_USER),
                        record::field("amqp_password", &Url::AMQP_PASSWORD),
                        record::field("amqp_vhost", &Url::AMQP_VHOST)};
    }
  };

  Url URL;
  bool DebugMode = false;
  std::string Queue;
  std::string Queuewidth;
  std::string GatewayUID;  // identity at the portal; "NOT_INITIALIZED" once deregistered
  std::string PullRate;

  static constexpr auto fields() {
    return std::tuple{record::field("url", &AMQPConfig::URL),
                      record::field("debugmode", &AMQPConfig::DebugMode),
                      record::field("queue", &AMQPConfig::Queue),
                      record::field("queuewidth", &AMQPConfig::Queuewidth),
                      record::field("gatewayuid", &AMQPConfig::GatewayUID),
                      record::field("pullrate", &AMQPConfig::PullRate)};
  }
};

}  // namespace tarvo::config
