// Request handlers: Password change, portal sign-in, identity, mode, versions, update, storage,
// clean-up, reboot.
//
// Given names, kept as the gateway's interface spells them: ChangePassword, Check4Mode,
// CleanUpLogs, CurrentStorageUsage, GetGatewayVersion, GetLatestGatewayVersion,
// GetLatestWebappVersion, GetUUID, GetWebappVersion, Restart, StartTarvoLocal, StartTarvoOnline,
// TarvoLogin, UpdateGateway.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

void ChangePassword(http::Request& req, http::Response& res);
void TarvoLogin(http::Request& req, http::Response& res);
void GetUUID(http::Request& req, http::Response& res);
void StartTarvoLocal(http::Request& req, http::Response& res);
void StartTarvoOnline(http::Request& req, http::Response& res);
void Check4Mode(http::Request& req, http::Response& res);
void GetGatewayVersion(http::Request& req, http::Response& res);
void GetWebappVersion(http::Request& req, http::Response& res);
void GetLatestGatewayVersion(http::Request& req, http::Response& res);
void GetLatestWebappVersion(http::Request& req, http::Response& res);
void UpdateGateway(http::Request& req, http::Response& res);
void CurrentStorageUsage(http::Request& req, http::Response& res);
void CleanUpLogs(http::Request& req, http::Response& res);
void Restart(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
