// Records of the cloud portal link: the bodies of the local portal endpoints and
// of the calls made to the portal, and the portal's answers as far as they are read.
//
// Given names, kept as the gateway's interface spells them: GatewayData, TarvoLogin and their
// fields.
#pragma once

#include <string>
#include <tuple>

#include "common/record.hpp"

namespace tarvo::config {

// The body of the local sign-in at a portal: the portal's origin and the
// portal user's credentials.
struct TarvoLogin {
  std::string URL;
  std::string Username;
  std::string Password;

  static constexpr auto fields() {
    return std::tuple{record::field("url", &TarvoLogin::URL),
                      record::field("username", &TarvoLogin::Username),
                      record::field("password", &TarvoLogin::Password)};
  }
};

// The portal's answer to a link: the identity it gives the gateway and the
// AMQP virtual host of its uplink.
struct GatewayData {
  struct Registration {
    std::string UUID;
    std::string Vhost;

    static constexpr auto fields() {
      return std::tuple{record::field("uuid", &Registration::UUID),
                        record::field("vhost", &Registration::Vhost)};
    }
  };

  Registration Message;

  static constexpr auto fields() {
    return std::tuple{record::field("message", &GatewayData::Message)};
  }
};

// ---- Bodies of the local gateway endpoints ----

struct CreateGatewayBody {
  std::string Description;
  std::string CustomerID;

  static constexpr auto fields() {
    return std::tuple{record::field("description", &CreateGatewayBody::Description),
                      record::field("customerId", &CreateGatewayBody::CustomerID)};
  }
};

struct RegisterGatewayBody {
  std::string ID;  // the portal's gateway record to link to
  std::string GatewayUID;
  std::string Username;
  std::string Password;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &RegisterGatewayBody::ID),
                      record::field("gatewayUID", &RegisterGatewayBody::GatewayUID),
                      record::field("username", &RegisterGatewayBody::Username),
                      record::field("password", &RegisterGatewayBody::Password)};
  }
};

struct DeregisterGatewayBody {
  std::string GatewayUID;
  std::string Username;
  std::string Password;

  static constexpr auto fields() {
    return std::tuple{record::field("gatewayUID", &DeregisterGatewayBody::GatewayUID),
                      record::field("username", &DeregisterGatewayBody::Username),
                      record::field("password", &DeregisterGatewayBody::Password)};
  }
};

// ---- What is sent to the portal (members in the order the portal gets them) ----

struct PortalSignin {
  std::string Password;
  std::string Username;

  static constexpr auto fields() {
    return std::tuple{record::field("password", &PortalSignin::Password),
                      record::field("username", &PortalSignin::Username)};
  }
};

struct PortalNewGateway {
  std::string CustomerID;
  std::string Description;

  static constexpr auto fields() {
    return std::tuple{record::field("customerId", &PortalNewGateway::CustomerID),
                      record::field("description", &PortalNewGateway::Description)};
  }
};

struct PortalLink {
  std::string GatewayID;
  std::string GatewayUID;

  static constexpr auto fields() {
    return std::tuple{record::field("gatewayId", &PortalLink::GatewayID),
                      record::field("gatewayUID", &PortalLink::GatewayUID)};
  }
};

struct PortalUnlink {
  std::string GatewayUID;

  static constexpr auto fields() {
    return std::tuple{record::field("gatewayUID", &PortalUnlink::GatewayUID)};
  }
};

// The portal's answer to a sign-in, and its error answers: `message` holds the
// token or the reason. Other members are not read.
struct PortalMessage {
  std::string Message;

  static constexpr auto fields() {
    return std::tuple{record::field("message", &PortalMessage::Message)};
  }
};

}  // namespace tarvo::config
