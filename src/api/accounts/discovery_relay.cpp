#include "api/accounts/discovery_relay.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "api/common/route_rows.h"
#include "core/text.h"
#include "http/async_fetch.h"
#include "http/percent_decode.h"
#include "server/auth/local_key.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

constexpr auto kRelayLimit = std::chrono::seconds(8);

bool is_visible_text(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

struct RelayCall {
  const char* method;
  std::string path;
  bool with_body;
};

boost::asio::awaitable<http::Response> relay_to_local_finder(http::Request& request, const AccountsDeps& deps,
                                                             RelayCall call) {
  HttpRequest out;
  out.method = call.method;
  out.url = "http://127.0.0.1:" + std::to_string(deps.finder_port) + call.path;
  out.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayLimit);
  out.total_timeout = kRelayLimit;
  // The caller's Authorization goes on only when it is not one of this server's own tokens: those
  // are credentials for this device, and the finder has no business seeing them.
  if (auto authorization = request.headers.get("authorization");
      authorization && is_visible_text(*authorization)) {
    auto check_ours = [&] {
      return auth::bearer_token_user(deps.keys(), request.headers, auth::TokenAudience::app_or_peer)
          .has_value();
    };
    auto checking = server::run_blocking_work(deps.blocking_pool, std::move(check_ours));
    const bool ours = co_await std::move(checking);
    if (!ours) out.headers.emplace_back("Authorization", std::string(*authorization));
  }
  if (auto type = request.headers.get("content-type"); type && is_visible_text(*type))
    out.headers.emplace_back("Content-Type", std::string(*type));
  if (call.with_body) out.body = request.body;

  if (!deps.http_client)
    co_return json_response(502, {{"detail", "no HTTP client"}, {"error", "Discovery service unavailable"}});
  auto fetching = http::fetch_awaitable(*deps.http_client, std::move(out));
  auto answer = co_await std::move(fetching);
  if (!answer) {
    const bool read_failed = answer.error().kind == HttpErrorKind::stream_dropped;
    co_return json_response(
        502, {{"detail", answer.error().message},
              {"error", read_failed ? "Discovery response read failed" : "Discovery service unavailable"}});
  }
  http::Response response;
  response.status = answer->head.status;
  std::string type = "application/json";
  if (auto sent = answer->head.header("content-type"); sent && is_visible_text(*sent)) type = *sent;
  response.headers.set("content-type", type);
  response.body = std::move(answer->body);
  co_return response;
}

template <const char* Method, const char* Path, bool WithBody>
boost::asio::awaitable<http::Response> fixed_relay(http::Request& request, const AccountsDeps& deps) {
  auto relaying = relay_to_local_finder(request, deps, RelayCall{Method, Path, WithBody});
  co_return co_await std::move(relaying);
}

boost::asio::awaitable<http::Response> relay_lookup(http::Request& request, const AccountsDeps& deps) {
  const std::string path =
      "/lookup/" + http::percent_encode_component(request.param("username").value_or(""));
  auto relaying = relay_to_local_finder(request, deps, RelayCall{"GET", path, false});
  co_return co_await std::move(relaying);
}

boost::asio::awaitable<http::Response> relay_device_delete(http::Request& request, const AccountsDeps& deps) {
  const std::string path =
      "/device/" + http::percent_encode_component(request.param("device_id").value_or(""));
  auto relaying = relay_to_local_finder(request, deps, RelayCall{"DELETE", path, false});
  co_return co_await std::move(relaying);
}

constexpr char kPost[] = "POST";
constexpr char kGet[] = "GET";
constexpr char kLogin[] = "/login";
constexpr char kRegister[] = "/register";
constexpr char kDevice[] = "/device";
constexpr char kPing[] = "/ping";
constexpr char kHealth[] = "/health";

}  // namespace

server::RouteTable discovery_relay_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using common::with_deps;
  const auto peer = server::RouteAccess::peer;
  const common::PlainRow rows[] = {
      {"POST", "/discovery/login", with_deps(deps, fixed_relay<kPost, kLogin, true>)},
      {"POST", "/discovery/register", with_deps(deps, fixed_relay<kPost, kRegister, true>)},
      {"POST", "/discovery/device", with_deps(deps, fixed_relay<kPost, kDevice, true>)},
      {"POST", "/discovery/ping", with_deps(deps, fixed_relay<kPost, kPing, true>)},
      {"GET", "/discovery/health", with_deps(deps, fixed_relay<kGet, kHealth, false>)},
      {"GET", "/discovery/lookup/{username}", with_deps(deps, relay_lookup)},
      {"DELETE", "/discovery/device/{device_id}", with_deps(deps, relay_device_delete)},
  };
  return common::rows_with_access(peer, rows);
}

}  // namespace sivo::api::accounts
