// Router: the route trie that picks the handler for every request, the per-method table of each
// path, the route-level body limit and the fallback for paths that match no route.
//
// Matching: a literal segment wins over a parameter ("{name}", one non-empty segment), and a
// parameter over a catch-all ("{*name}", the non-empty rest of the path, last segment only),
// whatever the registration order; matching is exact and case-sensitive, so a trailing "/" is
// significant. A HEAD request to a path without a HEAD handler runs its GET handler (the
// transport drops the body). A matched path without a handler for the method answers 405 with
// `Allow`. Parameter values reach handlers percent-decoded, in pattern order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"

namespace sivo::server {

struct AppState;

using RouteHandler = std::function<boost::asio::awaitable<http::Response>(http::Request&, AppState&)>;

// The route-level body limit of the two upload routes (512 MiB).
inline constexpr uint64_t kUploadBodyLimit = 536'870'912;

// Who may reach a route, as the account layer reads it before the handler runs.
enum class RouteAccess {
  public_,  // anyone, with or without a credential
  token,    // a valid token or the owner's local key
  owner,    // as `token`, and the account layer refuses (403) every account but the owner's
  // As `owner`, but every other account is answered with the shared 401 (`auth_required_response`),
  // as if it had brought no credential: the answer the row's callers are told to expect.
  owner_sign_in,
  local_key,  // anyone at the layer; the handler admits only the owner's machine (its local key)
  peer,       // as `token`, and a token of the "peer" audience (another device's credential) passes too
  // As `owner_sign_in`, and the owner's "peer" audience token passes too: what a paired device of
  // the owner presents when it forwards the owner's request here. Only for what a paired device
  // may do on its own credential (a remote command its allow-list names, a folder listing, a text
  // read): a peer token stands for that device, never for the owner at this machine, so no row
  // that runs programs or changes files takes it.
  owner_peer,
  // As `owner_peer`, for the file reads a paired device's file manager asks of this one (a folder
  // listing, a text read, a preview): the owner's peer token passes only for a device the owner
  // named for reading files here (`read_files` in its entry of the per-device allow-list, see
  // server/auth/peer_allow_list.h), and the request then reads as that device
  // (`RequestContext::paired_device`), whose read roots hold no shared temporary folder.
  owner_peer_reads,
  // A signed link opens the route: the account layer reads it where the row's `SignedLink` says and
  // asks the row's verifier; a request without a good link (and, where the row allows it, without
  // a valid bearer token or the owner's local key) gets the shared 401 before the handler runs.
  signed_link,
};

// A route's decoded path parameters, in pattern order.
using RouteParams = std::vector<std::pair<std::string, std::string>>;

// Checks the signed link of one route family (its key, its signature and its expiry).
class LinkVerifier {
 public:
  virtual ~LinkVerifier() = default;
  // True when `link` is good now for the request path whose parameters are `params`.
  virtual bool opens(AppState& state, std::string_view link, const RouteParams& params) const = 0;
};

// How a `signed_link` row carries its link and who checks it.
struct SignedLink {
  enum class From {
    path_param,   // the path parameter `name`
    query_param,  // the first `name=` piece of the query (percent-decoded)
  };
  From from = From::path_param;
  std::string name;
  std::shared_ptr<const LinkVerifier> verifier;
  // A valid bearer token (or the owner's local key) passes instead of the link; the handler then
  // applies the object's own rule to the account. A `token=` query piece never counts as one here.
  bool token_passes = false;
};

// What the layers read from the route a request reaches.
struct RouteMeta {
  RouteAccess access = RouteAccess::token;
  bool repair = false;  // passes while the database runs in memory, whatever the method
  std::optional<uint64_t> body_limit;
  std::shared_ptr<const SignedLink> link;  // set exactly for `RouteAccess::signed_link`
};

// What the router knows of a request's method and path, before any handler runs.
struct RouteLookup {
  const RouteMeta* route = nullptr;  // the route serving this method, if any
  bool path_known = false;           // a route serves the path (with another method: 405)
  bool path_open = false;            // a route of the path needs no credential at the layer
  bool path_repair = false;          // a route of the path is a repair route
  RouteParams params;                // decoded path parameters, kept only for a `signed_link` route
};

// The handlers of one path pattern, by method, plus an optional handler for every other method.
class MethodRouter {
 public:
  // GET also answers HEAD; it adds "GET" and "HEAD" to the allowed-methods text.
  MethodRouter& get(RouteHandler handler);
  MethodRouter& post(RouteHandler handler);
  MethodRouter& put(RouteHandler handler);
  MethodRouter& patch(RouteHandler handler);
  MethodRouter& del(RouteHandler handler);  // DELETE ("delete" is a keyword)
  // Any of DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT, TRACE, CONNECT.
  MethodRouter& on(std::string_view method, RouteHandler handler);
  // Answers every method that has no handler of its own; such a path never answers 405.
  MethodRouter& any(RouteHandler handler);
  // A request-body limit for every method of this registration (not for methods that another
  // registration of the same path adds).
  MethodRouter& body_limit(uint64_t bytes);
  // What the layers read for every method of this registration (replaces an earlier body limit).
  MethodRouter& meta(RouteMeta meta);

  // The methods joined by "," in the order they were added, e.g. "GET,HEAD,POST".
  const std::string& allowed_methods() const { return allow_; }

 private:
  friend class Router;
  struct Entry {
    RouteHandler handler;
    RouteMeta meta;  // from the registration that added this method
  };
  // Adds this router's methods to `into`, each carrying this registration's body limit; a
  // method both have is a programming fault.
  void merge_into(MethodRouter& into, std::string_view pattern) &&;
  // The entry serving a method: its own, GET for HEAD, then the any-method entry.
  const Entry* find(std::string_view method) const;

  std::map<std::string, Entry, std::less<>> handlers_;
  std::optional<Entry> any_;
  std::string allow_;
  RouteMeta meta_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a registration. A pattern that is already present gets the new methods merged in.
  // Throws std::logic_error for a programming fault: a pattern that does not begin with "/",
  // a malformed parameter segment, a catch-all that is not last, or a method added twice.
  void add(std::string_view pattern, MethodRouter methods);

  // Serves unmatched paths from this folder (see static_files.h) instead of a bare 404.
  void set_fallback(std::filesystem::path ui_folder);
  // Answers unmatched paths with this handler instead (the last fallback set wins).
  void set_fallback(RouteHandler handler);

  // The route-level body limit for a request, when the handler it reaches carries one.
  std::optional<uint64_t> body_limit(std::string_view method, std::string_view path) const;

  // What the layers read for a request's method and path (without the query).
  RouteLookup lookup(std::string_view method, std::string_view path) const;

  // How many handlers the router holds, one per method of each pattern.
  size_t handler_count() const;

  struct Match {
    const MethodRouter* methods = nullptr;
    std::vector<std::pair<std::string, std::string>> params;  // raw (still percent-encoded)
  };
  // The registration matching a request path (without the query), if any.
  std::optional<Match> match(std::string_view path) const;

  // What the layers read of a request and the registration it reaches, from one walk of the trie.
  struct Found {
    RouteLookup lookup;
    std::optional<Match> match;
  };
  Found find(std::string_view method, std::string_view path) const;
  // Answers one request with the registration `find` gave for its path: matched route, 405, or
  // the fallback.
  boost::asio::awaitable<http::Response> handle(http::Request& request, AppState& state,
                                                std::optional<Match> match) const;

 private:
  struct Node;
  struct Route;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
  RouteHandler fallback_;

  static RouteLookup lookup_of(std::string_view method, const std::optional<Match>& match);
};

}  // namespace sivo::server
