#include "operator/builder/undo_snapshot.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/node_api.h"
#include "http/async_fetch.h"
#include "operator/model/operator_bearer.h"
#include "operator/model/operator_state.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {

using nlohmann::json;

namespace {
constexpr std::string_view kWarning = "Undo snapshot warning: ";
}

std::optional<std::string> undo_snapshot_line(const std::vector<std::string>& paths,
                                              const std::expected<HttpResponse, HttpError>& answer) {
  if (paths.empty()) return std::nullopt;
  if (!answer) return std::string(kWarning) + "request failed: " + answer.error().message;
  Result<json> body = parse_json(answer->body);
  if (!body) return std::string(kWarning) + "response parse failed: " + body.error().message;
  if (!body->is_object() || body->value("ok", json()) != json(true)) {
    const json error = body->is_object() ? body->value("error", json()) : json();
    return std::string(kWarning) +
           (error.is_string() ? error.get<std::string>() : "snapshot was not accepted");
  }
  const json saved = body->value("saved", json());
  if (saved.is_number_unsigned() && saved.get<uint64_t>() < paths.size())
    return fmt::format("{}only saved {} of {} requested file(s)", kWarning, saved.get<uint64_t>(),
                       paths.size());
  const json depth = body->value("depth", json());
  return fmt::format("Undo snapshot saved for {} file(s), depth={}",
                     saved.is_number_unsigned() ? saved.get<uint64_t>() : paths.size(),
                     depth.is_number_unsigned() ? depth.get<uint64_t>() : 0);
}

boost::asio::awaitable<std::optional<std::string>> take_undo_snapshot(HttpClient& http, uint16_t app_port,
                                                                      std::string authorization,
                                                                      std::vector<std::string> paths) {
  if (paths.empty()) co_return std::nullopt;
  NodeApiCall call{.method = "POST",
                   .path = "/api/undo/snapshot",
                   .headers = {{"Content-Type", "application/json"}},
                   .body = json{{"paths", paths}}.dump(),
                   .limit = std::chrono::seconds(5)};
  if (!authorization.empty()) call.headers.emplace_back("Authorization", std::move(authorization));
  HttpRequest request = node_api_request(app_port, std::move(call));
  request.max_body_bytes = 1 << 20;
  auto fetching = http::fetch_awaitable(http, std::move(request));
  const std::expected<HttpResponse, HttpError> answer = co_await std::move(fetching);
  co_return undo_snapshot_line(paths, answer);
}

bool is_undo_snapshot_warning(std::string_view line, bool matters) {
  return matters && line.starts_with("Undo snapshot warning:");
}

std::function<boost::asio::awaitable<std::optional<std::string>>(std::vector<std::string> paths)>
node_undo_snapshot(const NodeReach& node, std::shared_ptr<RunContext> run, uint16_t server_port) {
  if (!node.http() || server_port == 0 || !run) return {};
  return [node, run = std::move(run),
          server_port](std::vector<std::string> paths) -> boost::asio::awaitable<std::optional<std::string>> {
    // The run's folder is a place its account's undo reaches while the run lives, as for its
    // tool calls.
    if (OperatorState* op = operator_state(node)) op->live_run_roots.enter(run);
    const std::string authorization = operator_bearer_header(node, run->account_id);
    auto saving = take_undo_snapshot(*node.http(), server_port, authorization, std::move(paths));
    std::optional<std::string> line = co_await std::move(saving);
    co_return line;
  };
}

}  // namespace sivo::operator_::builder
