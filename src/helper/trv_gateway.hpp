// The cloud portal link: where the portal is, its sign-in, and the gateway
// registry calls (list, create, link, deregister).
//
// The URL of a portal operation is the base URL, "/api/v1", the path prefix and
// the operation's path, joined as plain text: no slash is added or removed.
//
// Given names, kept as the gateway's interface spells them: AddGateway, DeregisterGateway,
// GetGateways, LinkGateway, TarvoBaseURL, portalPrefix, portalSignin.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "helper/portal_client.hpp"

namespace tarvo::helper {

// The setting that gives the portal's base URL at start (environment; .env can
// supply it), and its value when it is unset or empty.
inline constexpr const char* kPortalURLSetting = "TARVO_PORTAL_URL";
inline constexpr std::string_view kDefaultPortalURL = "https://portal.tarvo.example";

// The current portal base URL: an origin without a trailing slash. It starts
// from the setting, a successful sign-in at a given portal replaces it, and it
// is never written anywhere. Reading and replacing are atomic with respect to
// each other: a call sees the old or the new value, whole.
std::string TarvoBaseURL();
void setTarvoBaseURL(std::string url);

// "" when DEVELOPMENT equals "true" in any letter case, "/gateway" otherwise;
// read anew on every call.
std::string portalPrefix();

// base + "/api/v1" + portalPrefix() + path.
std::string portalURL(std::string_view base, std::string_view path);

// Signs in at the current base URL: the bearer token (the answer's `message`,
// empty when missing). Errors: the client's, the decoding error of the answer's
// first JSON value (whatever the status), "portal signin %d: %s" for a status of
// 400 or above.
Result<std::string> portalSignin(std::string_view username, std::string_view password);

// The JSON body of a sign-in: password, then username.
std::string signinBody(std::string_view username, std::string_view password);

// ---- What the portal's answers mean ----

// A sign-in answer as portalSignin reads it.
Result<std::string> signinToken(const portal::Answer& answer);

// A sign-in answer at a given portal: the token when the status is below 400
// and the whole body is one JSON sign-in answer ("unexpected response: %s"
// otherwise); for 400 or above "AxiosError %d: %s" with a non-empty `message`,
// else "portal signin %d: %s" with the body.
Result<std::string> givenPortalToken(const portal::Answer& answer);

// A link or deregistration answered 400 or above: the portal's non-empty
// `message` alone, else "remote %s: %s".
Error registryError(const portal::Answer& answer);

// "remote <status line>: <body>".
Error remoteError(const portal::Answer& answer);

// ---- Gateway registry ----

// The gateways the token's user may see: the portal's answer body goes to
// `write` as it arrives, whatever the status. Fails with the client's error, or
// with the error of reading from the portal or of `write` (what was written
// stays written).
Status GetGateways(std::string_view token, const portal::Sink& write);

// Creates a gateway record. "remote %s: %s" for a status of 400 or above.
Status AddGateway(std::string_view token, std::string_view description,
                  std::string_view customerId);

// Signs in ("portal login: %w") and links this gateway to the record `id`: the
// portal's answer body as received. Errors of registryError for a status of 400
// or above; a body that cannot be read whole fails with the read error.
Result<std::string> LinkGateway(std::string_view id, std::string_view uid,
                                std::string_view username, std::string_view password);

// Writes what the portal answered a link into the AMQP settings: gatewayuid,
// then url.amqp_vhost, two separate read-change-writes. The portal has linked
// the gateway already, so a failure is not reported to the caller; it is
// logged, one line naming the settings file and the (first) error.
void storeGatewayRegistration(const std::string& uuid, const std::string& vhost);

// Signs in ("portal login: %w") and deregisters this gateway; on success the
// AMQP settings' gatewayuid becomes "NOT_INITIALIZED" (a failure of that write
// is not reported: the portal has deregistered the gateway; it is logged as
// for a registration).
Status DeregisterGateway(std::string_view uid, std::string_view username,
                         std::string_view password);

}  // namespace tarvo::helper
