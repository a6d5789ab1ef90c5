// Account records: the stored account, the log-in body, the password-change body
// and the body of the first setup.
//
// Given names, kept as the gateway's interface spells them: ChangePassword, Credentials, User and
// their fields.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/record.hpp"

namespace tarvo::config {

// One account as stored: the value under "user:<Username>", written as compact
// JSON under the field names. ID is always 0.
struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string Password;  // an argon2id hash string (older installations: the password itself)

  static constexpr auto fields() {
    return std::tuple{record::field("ID", &User::ID), record::field("Username", &User::Username),
                      record::field("Password", &User::Password)};
  }
};

// The body of a log-in.
struct Credentials {
  std::string Username;
  std::string Password;
  bool RememberMe = false;

  static constexpr auto fields() {
    return std::tuple{record::field("username", &Credentials::Username),
                      record::field("password", &Credentials::Password),
                      record::field("rememberme", &Credentials::RememberMe)};
  }
};

// The body of a password change of the account admin.
struct ChangePassword {
  std::string Password;     // the current password
  std::string NewPassword;  // the password to store

  static constexpr auto fields() {
    return std::tuple{record::field("password", &ChangePassword::Password),
                      record::field("newPassword", &ChangePassword::NewPassword)};
  }
};

// The body that sets the administrator's password on a gateway without an
// account, proven by the one-time setup code.
struct SetupAdmin {
  std::string Code;
  std::string Password;

  static constexpr auto fields() {
    return std::tuple{record::field("code", &SetupAdmin::Code),
                      record::field("password", &SetupAdmin::Password)};
  }
};

}  // namespace tarvo::config
