// Host network records: a wired connection with its IPv4 addressing, and one
// route of the kernel's IPv4 routing table.
//
// Given names, kept as the gateway's interface spells them: Iface, RouteTable and their fields.
#pragma once

#include <string>
#include <tuple>

#include "common/record.hpp"

namespace tarvo::config {

// A wired connection as listed, and the body of an IPv4 settings change (of
// which only Method, Address, Gateway and Dns are used). Every value is the
// text NetworkManager prints, "" when it has none.
struct Iface {
  std::string Name;     // connection.id
  std::string Active;   // GENERAL.STATE ("activated"; "" when not active)
  std::string Method;   // ipv4.method ("auto", "manual", ...)
  std::string Dns;      // IP4.DNS[1], the first DNS server in use
  std::string Gateway;  // IP4.GATEWAY
  std::string Address;  // IP4.ADDRESS[1], with its prefix length ("192.168.1.10/24")

  static constexpr auto fields() {
    return std::tuple{
        record::field("name", &Iface::Name),       record::field("active", &Iface::Active),
        record::field("method", &Iface::Method),   record::field("dns", &Iface::Dns),
        record::field("gateway", &Iface::Gateway), record::field("address", &Iface::Address)};
  }
};

// One route: addresses in dotted decimal, the other columns as the kernel
// prints them (Flags stays hexadecimal).
struct RouteTable {
  std::string Destination;
  std::string Gateway;
  std::string Genmask;
  std::string Flags;
  std::string Refcnt;
  std::string Use;
  std::string Iface;  // the interface name

  static constexpr auto fields() {
    return std::tuple{record::field("destination", &RouteTable::Destination),
                      record::field("gateway", &RouteTable::Gateway),
                      record::field("genmask", &RouteTable::Genmask),
                      record::field("flags", &RouteTable::Flags),
                      record::field("refcnt", &RouteTable::Refcnt),
                      record::field("use", &RouteTable::Use),
                      record::field("interface", &RouteTable::Iface)};
  }
};

}  // namespace tarvo::config
