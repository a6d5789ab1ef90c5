// The settings of one connector instance as this service writes them, for the
// benchmarks: every field of the record, and as many node entries as asked.
#pragma once

#include <string>
#include <utility>

#include "common/yaml_tree.hpp"

namespace bench {

using tarvo::yaml::Node;

// The texts of one node entry: `name` becomes its key under the nodes mapping, and the other three
// become the values of its nodeid, mongoid and path fields.
struct NodeTexts {
  std::string name, nodeid, mongoid, path;
};

// `node(i)` gives the texts of entry i; `api_key` is the token written.
template <class NodeFn>
Node connectorTree(const std::string& id, int nodes, NodeFn node, const std::string& api_key) {
  // Takes the string by value so that callers can move their texts in; every text field of the
  // record goes through it.
  const auto text = [](std::string s) { return Node::ofText(std::move(s)); };
  Node map = Node::mapping();
  // `node` is called once per index, from 0 up, and the entries keep that order; with `nodes` at
  // zero or below, the nodes mapping stays empty.
  for (int i = 0; i < nodes; ++i) {
    NodeTexts t = node(i);
    // The fields of `t` are moved out, since `t` is not used again after this entry.
    map.entries.emplace_back(std::move(t.name),
                             Node::mapping({{"nodeid", text(std::move(t.nodeid))},
                                            {"mongoid", text(std::move(t.mongoid))},
                                            {"path", text(std::move(t.path))}}));
  }
  // Every option except `nodes` is fixed, so two trees built with the same count differ only in
  // their node texts, id and token.
  Node option = Node::mapping({{"url_opcua", text("opc.tcp://10.0.0.5:4840")},
                               {"readcycle", text("1s")},
                               {"monitorinterval", Node::ofInt(1000)},
                               {"samplinginterval", Node::ofFloat(0.5)},
                               {"deadbandvalue", Node::ofFloat(0)},
                               {"monitorworkers", Node::ofInt(4)},
                               {"monitorenabled", Node::ofBool(true)},
                               {"intervalenabled", Node::ofBool(false)},
                               {"browseenabled", Node::ofBool(false)},
                               {"nodes", std::move(map)},
                               {"rootnode", text("i=85")},
                               {"maxstorednodes", Node::ofInt(5000)},
                               {"endpointmustexist", Node::ofBool(false)},
                               {"createdpendpoint", text("https://portal.example/api/dp")},
                               {"baseurl", text("https://portal.example")},
                               {"gencert", Node::ofBool(true)},
                               {"keyfile", text("/etc/tarvo-gateway/key.pem")},
                               {"certfile", text("/etc/tarvo-gateway/cert.pem")}});
  // Empty credentials go with the anonymous mode and no encryption or signing.
  Node auth = Node::mapping({{"username", text("")},
                             {"password", text("")},
                             {"encryptmethod", text("None")},
                             {"signmethod", text("None")},
                             {"authmode", text("Anonymous")}});
  return Node::mapping({{"service_id", text(id)},
                        {"grpc_urls", Node::sequence({text("127.0.0.1:50100")})},
                        {"authenticationoption", std::move(auth)},
                        {"debugmode", Node::ofBool(false)},
                        {"opcuaoption", std::move(option)},
                        {"description", text("line " + id)},
                        {"gatewayuid", text("NOT_INITIALIZED")},
                        {"api_key", text(api_key)},
                        {"version", text("2.1.0")}});
}

}  // namespace bench
