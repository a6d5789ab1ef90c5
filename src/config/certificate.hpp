// The body that replaces the encrypted listener's certificate: the chain and
// its key as PEM texts.
#pragma once

#include <string>
#include <tuple>

#include "common/record.hpp"

namespace tarvo::config {

struct CertificatePair {
  std::string certificate;  // the chain, the server's certificate first
  std::string key;          // its private key, unencrypted

  static constexpr auto fields() {
    return std::tuple{record::field("certificate", &CertificatePair::certificate),
                      record::field("key", &CertificatePair::key)};
  }
};

}  // namespace tarvo::config
