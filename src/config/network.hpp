// Host network records: a wired connection with its IPv4 addressing, and one
// route of the kernel's IPv4 routing table.
//
// Given names, kept as the gateway's interface spells them: Iface, RouteTable and their fields.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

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

// A guarded change of one connection's IPv4 settings: the connection manager
// holds a checkpoint of its device(s) taken before the change and puts the
// old settings back by itself at the deadline unless the change is confirmed.
// `state` is "pending" until then, afterwards "confirmed", "undone" (rolled
// back on request), "expired" (rolled back at the deadline) or "failed" (a
// step failed and the checkpoint was rolled back at once).
struct NetworkChange {
  std::string connection;  // as the request named it
  std::string method;      // what was asked, as in Iface
  std::string address;
  std::string gateway;
  std::string dns;
  std::string checkpoint;           // the checkpoint's D-Bus object path
  std::int64_t rollback = 0;        // seconds from the change to the deadline
  std::int64_t deadline = 0;        // Unix time (seconds) of the automatic rollback
  std::vector<std::string> before;  // the connection's addresses before the change
  std::vector<std::string> after;   // the addresses it will have (none known: DHCP)
  std::string state;

  static constexpr auto fields() {
    return std::tuple{record::field("connection", &NetworkChange::connection),
                      record::field("method", &NetworkChange::method),
                      record::field("address", &NetworkChange::address),
                      record::field("gateway", &NetworkChange::gateway),
                      record::field("dns", &NetworkChange::dns),
                      record::field("checkpoint", &NetworkChange::checkpoint),
                      record::field("rollback", &NetworkChange::rollback),
                      record::field("deadline", &NetworkChange::deadline),
                      record::field("before", &NetworkChange::before),
                      record::field("after", &NetworkChange::after),
                      record::field("state", &NetworkChange::state)};
  }
};

// The confirmation secret of a guarded change, in a request body: beside the
// Iface of the change (the page's own choice), or alone in a confirmation.
struct ConfirmSecret {
  std::string secret;

  static constexpr auto fields() {
    return std::tuple{record::field("secret", &ConfirmSecret::secret)};
  }
};

}  // namespace tarvo::config
