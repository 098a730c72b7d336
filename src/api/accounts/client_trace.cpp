#include "api/accounts/client_trace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/json.h"
#include "core/log.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

constexpr std::pair<const char*, const char*> kMembers[] = {
    {"turn_id", "turn="},
    {"conversation_id", "cid="},
    {"transport", "transport="},
    {"attempt", "attempt="},
    {"gesture_to_first_token_ms", "gesture_to_first_token_ms="},
    {"gesture_to_first_paint_ms", "gesture_to_first_paint_ms="},
    {"answer_ms", "answer_ms="},
    {"before_send_ms", "before_send_ms="},
    {"promise_ms", "promise_ms="},
    {"miss", "miss="},
    {"server_ttft_ms", "server_ttft_ms="},
    {"model_ttft_ms", "model_ttft_ms="},
    {"visible", "visible="},
};

std::string escape_controls(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string value_text(const nlohmann::json& body, const char* member) {
  if (!body.is_object()) return "-";
  const auto it = body.find(member);
  if (it == body.end()) return "-";
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return dump_json(*it);
  if (it->is_string()) return escape_controls(it->get<std::string>());
  return "-";
}

uint64_t saturating_millis(double value) {
  if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

std::string client_trace_spans_text(const nlohmann::json& spans) {
  if (!spans.is_object()) return "-";
  std::vector<std::pair<std::string, uint64_t>> kept;
  for (const auto& [key, value] : spans.items()) {
    if (!value.is_number()) continue;
    const double ms = value.get<double>();
    if (!std::isfinite(ms) || ms < 0) continue;
    std::string name;
    for (char c : key) {
      const bool word =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (word && name.size() < 32) name.push_back(c);
    }
    if (name.empty()) continue;
    kept.emplace_back(std::move(name), saturating_millis(ms));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  if (kept.size() > 24) kept.resize(24);
  if (kept.empty()) return "-";
  std::string out;
  uint64_t before = 0;
  for (const auto& [name, ms] : kept) {
    if (!out.empty()) out += ",";
    out += name + "=" + std::to_string(ms > before ? ms - before : 0);
    before = ms;
  }
  return out;
}

std::string client_trace_line(const nlohmann::json& body) {
  std::string line = "[ClientTrace]";
  for (const auto& [member, key] : kMembers) line += std::string(" ") + key + value_text(body, member);
  const auto spans = body.is_object() ? body.find("spans") : body.end();
  line += " spans=" +
          (body.is_object() && spans != body.end() ? client_trace_spans_text(*spans) : std::string("-"));
  return line;
}

namespace {

boost::asio::awaitable<http::Response> post_client_trace(http::Request& request, const AccountsDeps& deps) {
  auto check = [&] { return auth::bearer_token_user(deps.keys(), request.headers).has_value(); };
  auto checking = server::run_blocking_work(deps.blocking_pool, std::move(check));
  const bool signed_in = co_await std::move(checking);
  if (!signed_in) co_return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) co_return bad_json_body_response();
  log::out(client_trace_line(*body));
  co_return json_response(200, {{"ok", true}});
}

}  // namespace

server::RouteTable client_trace_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  return {
      {.method = "POST", .path = "/api/client_trace", .handler = common::with_deps(deps, post_client_trace)}};
}

}  // namespace sivo::api::accounts
