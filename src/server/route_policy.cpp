#include "server/route_policy.h"

#include <algorithm>
#include <array>

namespace sivo::server {
namespace {

// Paths no route of this build serves that answer without a credential, whatever the method.
constexpr std::array<std::string_view, 10> kOpenStaticPaths = {"/api/ping",
                                                               "/api/releases/downloads",
                                                               "/api/config/features",
                                                               "/api/models/discover",
                                                               "/api/media/device-pack-policy",
                                                               "/api/media/model-pack-policy",
                                                               "/api/mesh/pair/connect",
                                                               "/api/mesh/pair/account",
                                                               "/files",
                                                               "/filesystem.html"};
constexpr std::array<std::string_view, 12> kOpenStaticPrefixes = {
    "/discovery/",     "/assets/",      "/sprites/",       "/showcase/",
    "/media/outputs/", "/api/uploads/", "/uploads/",       "/files/studio-artifacts/",
    "/.well-known/",   "/ws/",          "/swarm/preview/", "/swarm.html"};
// Outside the open paths, a path that begins with one of these needs a credential for every method;
// any other path needs one for every method but GET and HEAD.
constexpr std::array<std::string_view, 17> kProtectedPrefixes = {
    "/api/",      "/files",  "/swarm",    "/chat",         "/accounts",  "/kb/",
    "/tools/",    "/system", "/settings", "/org-brain",    "/orgs",      "/workspaces",
    "/worktrees", "/v1/",    "/jobs",     "/sub-accounts", "/coordinate"};
// Paths no route of this build serves that pass while the database runs in memory.
constexpr std::array<std::string_view, 2> kStaticRepairPaths = {"/api/database/retry-open",
                                                                "/api/self_update/install"};

bool starts_with_any(std::string_view path, const auto& prefixes) {
  for (auto p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

bool needs_no_credential(RouteAccess access) {
  return access == RouteAccess::public_ || access == RouteAccess::local_key;
}

bool static_path_admits(std::string_view method, std::string_view path) {
  if (path == "/api/feature-flags") return method == "GET";
  if (std::ranges::find(kOpenStaticPaths, path) != kOpenStaticPaths.end() ||
      starts_with_any(path, kOpenStaticPrefixes))
    return true;
  if (method != "GET" && method != "HEAD") return false;
  return !starts_with_any(path, kProtectedPrefixes);
}

}  // namespace

bool admits_without_credential(std::string_view method, std::string_view path, const RouteLookup& route) {
  if (method == "OPTIONS") return true;
  if (route.route) return needs_no_credential(route.route->access);
  // A method the path has no route for gets its 405 where a route of the path is open.
  if (route.path_open) return true;
  return static_path_admits(method, path);
}

bool logs_fast_success(std::string_view path) {
  // The UI polls these every few seconds: their fast answers would bury every other line.
  constexpr std::array<std::string_view, 5> kPollingPaths = {"/api/operator/status", "/api/proactive/recent",
                                                             "/api/notifications", "/api/mesh/devices",
                                                             "/api/models/active"};
  if (std::ranges::find(kPollingPaths, path) != kPollingPaths.end() || path.ends_with("/operator-sessions"))
    return false;
  return path.starts_with("/api/") || path.starts_with("/chat/");
}

bool passes_while_database_ephemeral(std::string_view method, std::string_view path,
                                     const RouteLookup& route) {
  if (method == "OPTIONS" || method == "GET" || method == "HEAD") return true;
  if (route.route) return route.route->repair;
  if (route.path_repair) return true;
  return std::ranges::find(kStaticRepairPaths, path) != kStaticRepairPaths.end();
}

}  // namespace sivo::server
