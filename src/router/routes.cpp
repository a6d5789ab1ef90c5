/*
 * Keeps one segment tree per method: add walks or creates a node per pattern segment and records
 * the route where the pattern ends, or on the node holding a '*' segment. match splits the path
 * the same way and walks the tree depth first. Routes are owned by routes_ in the order added and
 * nodes only point at them, so a Route keeps its address as more are added. When nothing matches,
 * match retries with the trailing slash toggled and reports a redirect.
 */
#include "router/routes.hpp"

#include <map>
#include <stdexcept>

namespace tarvo::router {

// One segment position of the patterns of one method.
struct Router::Node {
  // std::less<> lets a segment's string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  // One name per position: every ":x" pattern at this place must use the same name, or add throws.
  std::string paramName;
  std::unique_ptr<Node> param;  // ":name"
  std::string restName;
  const Route* rest = nullptr;   // "*name": the rest of the path
  const Route* route = nullptr;  // a pattern that ends here
};

struct Router::Tree {
  std::string method;
  Node root;
};

namespace {

// A path's segments with the offset of each in the path; "/" gives one empty
// segment, "/a/" gives "a" and "".
struct Segments {
  std::vector<std::string_view> parts;
  std::vector<std::size_t> offsets;
};

// Starts after the leading '/', which both callers require; "/a/b" gives "a" at 1 and "b" at 3,
// and "/a//b" keeps an empty segment between them.
Segments split(std::string_view path) {
  Segments s;
  std::size_t pos = 1;
  while (true) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    s.parts.push_back(path.substr(pos, end - pos));
    s.offsets.push_back(pos);
    if (end == path.size()) break;
    pos = end + 1;
  }
  return s;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(Route route) {
  if (route.pattern.empty() || route.pattern[0] != '/')
    throw std::invalid_argument("route pattern must begin with '/': " + route.pattern);
  routes_.push_back(std::make_unique<Route>(std::move(route)));
  const Route* r = routes_.back().get();

  Tree* tree = nullptr;
  for (auto& t : trees_)
    if (t->method == r->method) tree = t.get();
  if (tree == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = r->method;
  }

  Segments segs = split(r->pattern);
  Node* node = &tree->root;
  for (std::size_t i = 0; i < segs.parts.size(); ++i) {
    std::string_view seg = segs.parts[i];
    if (!seg.empty() && seg[0] == '*') {
      // The rest route is stored on the node before the '*' segment, not on a child of it.
      if (i + 1 != segs.parts.size())
        throw std::invalid_argument("'*' must be the last segment: " + r->pattern);
      if (node->rest != nullptr) throw std::invalid_argument("duplicate route: " + r->pattern);
      node->restName = seg.substr(1);
      node->rest = r;
      return;
    }
    if (!seg.empty() && seg[0] == ':') {
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = seg.substr(1);
      } else if (node->paramName != seg.substr(1)) {
        throw std::invalid_argument("conflicting parameter names: " + r->pattern);
      }
      node = node->param.get();
      continue;
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end())
      it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  if (node->route != nullptr) throw std::invalid_argument("duplicate route: " + r->pattern);
  node->route = r;
}

namespace {

// Depth first, literal before parameter before rest: the first complete match
// is the one wanted, and a dead end under a literal falls back to the parameter.
template <class NodeT, class RouteT>
const RouteT* walk(const NodeT& node, std::string_view path, const Segments& segs, std::size_t i,
                   http::Fields& params) {
  if (i == segs.parts.size()) return node.route;
  std::string_view seg = segs.parts[i];
  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    if (const RouteT* r = walk<NodeT, RouteT>(*it->second, path, segs, i + 1, params)) return r;
  }
  // A parameter never takes an empty segment, so "/users/" does not match "/users/:id".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.paramName, std::string(seg));
    if (const RouteT* r = walk<NodeT, RouteT>(*node.param, path, segs, i + 1, params)) return r;
    // The binding of a failed branch is removed, so params end up holding only the bindings of the
    // route returned.
    params.pop_back();
  }
  if (node.rest != nullptr) {
    params.emplace_back(node.restName, std::string(path.substr(segs.offsets[i] - 1)));
    return node.rest;
  }
  return nullptr;
}

}  // namespace

Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  const Tree* tree = nullptr;
  for (const auto& t : trees_)
    if (t->method == method) tree = t.get();
  if (tree == nullptr || path.empty() || path[0] != '/') return m;

  auto find = [&](std::string_view p, http::Fields& params) {
    return walk<Node, Route>(tree->root, p, split(p), 0, params);
  };

  if (const Route* r = find(path, m.params)) {
    m.kind = Match::Kind::kRoute;
    m.route = r;
    return m;
  }
  m.params.clear();
  // "/" has no slash form to toggle, and CONNECT never gets a redirect.
  if (path == "/" || method == "CONNECT") return m;

  std::string other(path);
  // "/about/" is retried as "/about" and "/about" as "/about/"; a hit answers GET with 301 and
  // other methods with 307, which keeps the method and body.
  if (other.back() == '/')
    other.pop_back();
  else
    other.push_back('/');
  http::Fields ignored;
  if (find(other, ignored) != nullptr) {
    m.kind = Match::Kind::kRedirect;
    m.status = method == "GET" ? 301 : 307;
    m.location = std::move(other);
  }
  return m;
}

std::vector<const Route*> Router::routes() const {
  std::vector<const Route*> out;
  for (const auto& r : routes_)
    out.push_back(r.get());
  return out;
}

// Prefixes join as plain text and checks are listed outer group first: group("/api").group("/v1",
// c) registers under "/api/v1" with c after the outer checks.
Group Group::group(std::string_view path, Check check) const {
  std::vector<Check> checks = checks_;
  if (check != nullptr) checks.push_back(check);
  return Group(*router_, prefix_ + std::string(path), std::move(checks));
}

// An empty path registers the prefix itself; add throws when prefix and path together do not begin
// with '/'.
void Group::handle(std::string_view method, std::string_view path, http::Handler handler,
                   RouteOptions options) const {
  router_->add(Route{std::string(method), prefix_ + std::string(path), checks_, std::move(handler),
                     options});
}

}  // namespace tarvo::router
