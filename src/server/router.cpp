#include "server/router.h"

#include <array>
#include <boost/container/small_vector.hpp>
#include <stdexcept>
#include <utility>

#include "http/percent_decode.h"
#include "server/static_files.h"

namespace sivo::server {
namespace {

// The static-file answer as a handler's: the folder is the coroutine's own copy.
boost::asio::awaitable<http::Response> answer_static_file(std::filesystem::path root,
                                                          const http::Request& request) {
  co_return serve_static_file(root, request);
}

constexpr std::array<std::string_view, 9> kStandardMethods = {"DELETE", "GET", "HEAD",  "OPTIONS", "PATCH",
                                                              "POST",   "PUT", "TRACE", "CONNECT"};

bool is_standard_method(std::string_view m) {
  for (auto s : kStandardMethods)
    if (s == m) return true;
  return false;
}

// The segments of a path after its leading "/": "/a/b/" gives "a", "b", "". Held inline for the
// usual few segments: every request's route lookup splits its path.
using Segments = boost::container::small_vector<std::string_view, 8>;
Segments split_segments(std::string_view path) {
  Segments out;
  std::string_view rest = path.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(rest);
      break;
    }
    out.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  return out;
}

enum class SegmentKind { literal, param, catch_all };

SegmentKind segment_kind(std::string_view seg, std::string_view pattern, std::string& name) {
  const bool has_brace = seg.find_first_of("{}") != std::string_view::npos;
  if (!has_brace) return SegmentKind::literal;
  if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}')
    throw std::logic_error("route pattern has a malformed parameter segment: " + std::string(pattern));
  std::string_view inner = seg.substr(1, seg.size() - 2);
  SegmentKind kind = SegmentKind::param;
  if (inner.front() == '*') {
    kind = SegmentKind::catch_all;
    inner.remove_prefix(1);
  }
  if (inner.empty() || inner.find_first_of("{}*/") != std::string_view::npos)
    throw std::logic_error("route pattern has a malformed parameter segment: " + std::string(pattern));
  name = std::string(inner);
  return kind;
}

http::Response method_not_allowed(std::string allow) {
  http::Response r;
  r.status = 405;
  r.headers.set("allow", std::move(allow));
  return r;
}

boost::asio::awaitable<http::Response> answer_now(http::Response response) { co_return response; }

}  // namespace

struct Router::Route {
  std::string pattern;
  std::vector<std::string> param_names;
  MethodRouter methods;
};

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  Route* route = nullptr;            // a pattern ends at this node
  Route* catch_all_route = nullptr;  // a pattern ends with a catch-all below this node
};

// --- MethodRouter ------------------------------------------------------------------------------

MethodRouter& MethodRouter::get(RouteHandler handler) { return on("GET", std::move(handler)); }
MethodRouter& MethodRouter::post(RouteHandler handler) { return on("POST", std::move(handler)); }
MethodRouter& MethodRouter::put(RouteHandler handler) { return on("PUT", std::move(handler)); }
MethodRouter& MethodRouter::patch(RouteHandler handler) { return on("PATCH", std::move(handler)); }
MethodRouter& MethodRouter::del(RouteHandler handler) { return on("DELETE", std::move(handler)); }

MethodRouter& MethodRouter::on(std::string_view method, RouteHandler handler) {
  if (!is_standard_method(method)) throw std::logic_error("not an HTTP method: " + std::string(method));
  if (handlers_.contains(method)) throw std::logic_error("method added twice: " + std::string(method));
  handlers_.emplace(std::string(method), Entry{std::move(handler), {}});
  if (!allow_.empty()) allow_ += ',';
  allow_ += method;
  if (method == "GET") allow_ += ",HEAD";
  return *this;
}

MethodRouter& MethodRouter::any(RouteHandler handler) {
  if (any_) throw std::logic_error("any-method handler added twice");
  any_ = Entry{std::move(handler), {}};
  return *this;
}

MethodRouter& MethodRouter::body_limit(uint64_t bytes) {
  meta_.body_limit = bytes;
  return *this;
}

MethodRouter& MethodRouter::meta(RouteMeta meta) {
  if ((meta.access == RouteAccess::signed_link) !=
      (meta.link && meta.link->verifier && !meta.link->name.empty()))
    throw std::logic_error("a signed-link route needs its link's name and verifier, and only it has them");
  meta_ = std::move(meta);
  return *this;
}

void MethodRouter::merge_into(MethodRouter& into, std::string_view pattern) && {
  for (auto& [method, entry] : handlers_) {
    if (into.handlers_.contains(method))
      throw std::logic_error("route " + std::string(pattern) + " already has a " + method + " handler");
  }
  if (any_ && into.any_)
    throw std::logic_error("route " + std::string(pattern) + " already takes every method");
  for (auto& [method, entry] : handlers_) {
    entry.meta = meta_;
    into.handlers_.emplace(method, std::move(entry));
  }
  if (any_) {
    any_->meta = meta_;
    into.any_ = std::move(any_);
  }
  if (!allow_.empty()) {
    if (!into.allow_.empty()) into.allow_ += ',';
    into.allow_ += allow_;
  }
}

const MethodRouter::Entry* MethodRouter::find(std::string_view method) const {
  if (auto it = handlers_.find(method); it != handlers_.end()) return &it->second;
  if (method == "HEAD")
    if (auto it = handlers_.find("GET"); it != handlers_.end()) return &it->second;
  if (any_) return &*any_;
  return nullptr;
}

// --- Router ------------------------------------------------------------------------------------

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string_view pattern, MethodRouter methods) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::logic_error("route pattern must begin with \"/\": " + std::string(pattern));
  const auto segments = split_segments(pattern);
  Node* node = root_.get();
  std::vector<std::string> names;
  bool ends_in_catch_all = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string name;
    switch (segment_kind(segments[i], pattern, name)) {
      case SegmentKind::literal: {
        auto& child = node->literals[std::string(segments[i])];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
        break;
      }
      case SegmentKind::param:
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
        names.push_back(std::move(name));
        break;
      case SegmentKind::catch_all:
        if (i + 1 != segments.size())
          throw std::logic_error("a catch-all must be the last segment: " + std::string(pattern));
        names.push_back(std::move(name));
        ends_in_catch_all = true;
        break;
    }
  }
  Route*& slot = ends_in_catch_all ? node->catch_all_route : node->route;
  if (!slot) {
    auto route = std::make_unique<Route>();
    route->pattern = std::string(pattern);
    route->param_names = std::move(names);
    slot = route.get();
    routes_.push_back(std::move(route));
  } else if (slot->param_names != names) {
    throw std::logic_error("route " + std::string(pattern) + " names its parameters differently from " +
                           slot->pattern);
  }
  std::move(methods).merge_into(slot->methods, pattern);
}

void Router::set_fallback(std::filesystem::path ui_folder) {
  fallback_ = [root = std::move(ui_folder)](http::Request& request, AppState&) {
    return answer_static_file(root, request);
  };
}

void Router::set_fallback(RouteHandler handler) { fallback_ = std::move(handler); }

std::optional<Router::Match> Router::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const auto segments = split_segments(path);
  boost::container::small_vector<std::string_view, 4> values;

  // Depth-first with backtracking: a literal that leads nowhere gives way to a parameter, and a
  // parameter to a catch-all.
  const Route* found = nullptr;
  auto walk = [&](auto&& self, const Node* node, size_t i) -> bool {
    if (i == segments.size()) {
      if (!node->route) return false;
      found = node->route;
      return true;
    }
    const std::string_view seg = segments[i];
    if (auto it = node->literals.find(seg); it != node->literals.end())
      if (self(self, it->second.get(), i + 1)) return true;
    if (node->param && !seg.empty()) {
      values.push_back(seg);
      if (self(self, node->param.get(), i + 1)) return true;
      values.pop_back();
    }
    if (node->catch_all_route) {
      const std::string_view rest(seg.data(), static_cast<size_t>(path.data() + path.size() - seg.data()));
      if (!rest.empty()) {
        values.push_back(rest);
        found = node->catch_all_route;
        return true;
      }
    }
    return false;
  };
  if (!walk(walk, root_.get(), 0)) return std::nullopt;

  Match m;
  m.methods = &found->methods;
  for (size_t k = 0; k < values.size(); ++k)
    m.params.emplace_back(found->param_names[k], std::string(values[k]));
  return m;
}

std::optional<uint64_t> Router::body_limit(std::string_view method, std::string_view path) const {
  const RouteLookup found = lookup(method, path);
  if (!found.route) return std::nullopt;
  return found.route->body_limit;
}

RouteLookup Router::lookup(std::string_view method, std::string_view path) const {
  return lookup_of(method, match(path));
}

Router::Found Router::find(std::string_view method, std::string_view path) const {
  Found found{.lookup = {}, .match = match(path)};
  found.lookup = lookup_of(method, found.match);
  return found;
}

RouteLookup Router::lookup_of(std::string_view method, const std::optional<Match>& m) {
  RouteLookup out;
  if (!m) return out;
  const MethodRouter& methods = *m->methods;
  out.path_known = true;
  if (const auto* entry = methods.find(method)) out.route = &entry->meta;
  // The link a signed-link row checks may lie in the path: its verifier reads the parameters.
  if (out.route && out.route->access == RouteAccess::signed_link) {
    for (const auto& [name, raw] : m->params) {
      auto decoded = http::percent_decode_utf8(raw);
      if (!decoded) break;  // the handler step answers such a path with its 400
      out.params.emplace_back(name, std::move(*decoded));
    }
  }
  auto note = [&out](const RouteMeta& meta) {
    if (meta.access == RouteAccess::public_ || meta.access == RouteAccess::local_key) out.path_open = true;
    if (meta.repair) out.path_repair = true;
  };
  for (const auto& [name, entry] : methods.handlers_) note(entry.meta);
  if (methods.any_) note(methods.any_->meta);
  return out;
}

size_t Router::handler_count() const {
  size_t count = 0;
  for (const auto& route : routes_) count += route->methods.handlers_.size() + (route->methods.any_ ? 1 : 0);
  return count;
}

// Not a coroutine itself: a matched request is handed its handler's own awaitable, so the step
// costs no frame of its own on every request; only the refusals make one for their answer.
boost::asio::awaitable<http::Response> Router::handle(http::Request& request, AppState& state,
                                                      std::optional<Match> m) const {
  if (!m) {
    if (fallback_) return fallback_(request, state);
    return answer_now(http::Response{.status = 404});
  }
  const auto* entry = m->methods->find(request.method);
  if (!entry) return answer_now(method_not_allowed(m->methods->allowed_methods()));

  request.params.clear();
  for (auto& [name, raw] : m->params) {
    auto decoded = http::percent_decode_utf8(raw);
    if (!decoded)
      return answer_now(http::Response::error(400, "Invalid URL: a path segment is not valid UTF-8"));
    request.params.emplace_back(std::move(name), std::move(*decoded));
  }
  return entry->handler(request, state);
}

}  // namespace sivo::server
