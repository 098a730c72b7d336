#include "chat/turn/operator_api_handoff.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/turn/off_io.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/node_api.h"
#include "core/request_context.h"
#include "core/text.h"
#include "server/app_state.h"
#include "server/auth/local_key.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr size_t kMediaRequestChars = 500;
constexpr size_t kWorkspaceTaskChars = 2000;

std::string_view media_label(uint8_t kind) {
  switch (kind) {
    case 1:
      return "image";
    case 2:
      return "video";
    case 3:
      return "3D model";
    default:
      return "media";
  }
}

std::optional<json> json_body(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  Result<json> parsed = parse_json(*body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

asio::awaitable<std::optional<std::string>> call(const LocalApi& api, LocalApiCall request) {
  if (!api.exchange) co_return std::nullopt;
  asio::awaitable<std::optional<std::string>> exchanging = api.exchange(std::move(request));
  co_return co_await std::move(exchanging);
}

// The token step: the access token, or none.
asio::awaitable<std::optional<std::string>> local_token(const LocalApi& api) {
  if (api.token_headers.empty()) co_return std::nullopt;
  LocalApiCall request{"GET", "/api/auth/auto", api.token_headers, "", std::chrono::seconds(5)};
  asio::awaitable<std::optional<std::string>> asking = call(api, std::move(request));
  const std::optional<json> answer = json_body(co_await std::move(asking));
  if (!answer || !answer->value("access_token", json()).is_string()) co_return std::nullopt;
  co_return answer->at("access_token").get<std::string>();
}

std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// The job step: the job id of the posted task, or none.
asio::awaitable<std::optional<int64_t>> post_job(const LocalApi& api, const std::string& token,
                                                 const std::string& task, std::chrono::milliseconds limit) {
  auto headers = bearer(token);
  headers.emplace_back("Content-Type", "application/json");
  LocalApiCall request{"POST", "/api/operator", std::move(headers),
                       dump_json(json{{"task", task}, {"auto_accept", true}}), limit};
  asio::awaitable<std::optional<std::string>> posting = call(api, std::move(request));
  const std::optional<json> answer = json_body(co_await std::move(posting));
  if (!answer || !answer->contains("job_id") || !(*answer)["job_id"].is_number_integer())
    co_return std::nullopt;
  co_return (*answer)["job_id"].get<int64_t>();
}

}  // namespace

std::optional<std::string> media_job_task(uint8_t kind, std::string_view request) {
  const std::string cut = text::utf8_prefix_chars(request, kMediaRequestChars);
  switch (kind) {
    case 1:
      return "Generate an image with the generate_image tool and deliver the image file as the artifact. The "
             "request: " +
             cut;
    case 2:
      return "Generate a video with the generate_video tool and deliver the video file as the artifact. The "
             "request: " +
             cut;
    case 3:
      return "Create the 3D asset with the create_3d_asset tool and deliver the file as the artifact. The "
             "request: " +
             cut;
    default:
      return std::nullopt;
  }
}

bool operator_status_is_free(std::string_view status) {
  const std::string lower = text::ascii_lower(status);
  for (std::string_view word : {"idle", "done", "error", "failed", "cancelled"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

asio::awaitable<std::optional<int64_t>> dispatch_media_job_over_local_api(const LocalApi& api, uint8_t kind,
                                                                          std::string request) {
  const std::optional<std::string> task = media_job_task(kind, request);
  if (!task) co_return std::nullopt;
  asio::awaitable<std::optional<std::string>> signing = local_token(api);
  const std::optional<std::string> token = co_await std::move(signing);
  if (!token) co_return std::nullopt;
  asio::awaitable<std::optional<int64_t>> posting = post_job(api, *token, *task, std::chrono::seconds(10));
  co_return co_await std::move(posting);
}

asio::awaitable<std::optional<int64_t>> dispatch_workspace_job_over_local_api(const LocalApi& api,
                                                                              std::string task) {
  asio::awaitable<std::optional<std::string>> signing = local_token(api);
  const std::optional<std::string> token = co_await std::move(signing);
  if (!token) co_return std::nullopt;
  // The job waits for a free operator: a status that names an end (or none at all) lets it post.
  for (uint32_t check = 1; check <= api.busy_checks; ++check) {
    LocalApiCall busy{"GET", "/api/operator/status", bearer(*token), "", std::chrono::seconds(5)};
    asio::awaitable<std::optional<std::string>> asking = call(api, std::move(busy));
    const std::optional<json> answer = json_body(co_await std::move(asking));
    const json status = answer ? answer->value("status", json()) : json();
    if (!status.is_string() || status.get_ref<const std::string&>().empty() ||
        operator_status_is_free(status.get_ref<const std::string&>()))
      break;
    if (check == api.busy_checks || !api.pause) break;
    asio::awaitable<void> waiting = api.pause(api.busy_pause);
    co_await std::move(waiting);
  }
  const std::string cut = text::utf8_prefix_chars(task, kWorkspaceTaskChars);
  asio::awaitable<std::optional<int64_t>> posting = post_job(api, *token, cut, std::chrono::seconds(20));
  co_return co_await std::move(posting);
}

json media_dispatch_note(uint8_t kind, int64_t job_id) {
  const std::string_view label = media_label(kind);
  return json{{"role", "system"},
              {"content",
               fmt::format("You DO have local {} generation. A {}-generation job (#{}) was just dispatched "
                           "for this exact request and is running now; the result will appear in the "
                           "operator/media panel shortly. Tell the user it is underway, in your own "
                           "words - never claim you cannot generate it.",
                           label, label, job_id)}};
}

json workspace_job_note(int64_t job_id) {
  return json{
      {"role", "system"},
      {"content",
       fmt::format(
           "[Internal note \u2014 never quote or paraphrase this text to the user.]\nA workspace job (#{}) "
           "is "
           "now RUNNING on your Operator side for this request. It has not finished, and you cannot see its "
           "files from here.\nReply in your own voice: say briefly what is being done and that it is "
           "underway, then stop. Do not narrate these instructions.\nDo NOT say it is done, created, "
           "written, copied or fixed \u2014 you have not seen the result. Do NOT say you cannot access, "
           "read, write or copy files \u2014 your operator side is doing exactly that right now.",
           job_id)}};
}

LocalApi node_local_api(server::AppState& state, int64_t account_id) {
  LocalApi api;
  server::AppState* app = &state;
  // The node's own bound port: the server the hand-off means is this one, wherever it listens.
  api.exchange = [app](LocalApiCall request) -> asio::awaitable<std::optional<std::string>> {
    if (!app->http_client || app->port == 0) co_return std::nullopt;
    std::function<std::optional<std::string>()> fetch = [app, request = std::move(request)] {
      auto answer = app->http_client->fetch(node_api_request(
          app->port, {.method = request.method,
                      .path = request.path,
                      .headers = request.headers,
                      .body = request.body,
                      .limit = std::chrono::duration_cast<std::chrono::milliseconds>(request.limit)}));
      if (!answer) return std::optional<std::string>();
      return std::optional<std::string>(std::move(answer->body));
    };
    co_return co_await off_io(app, std::move(fetch));
  };
  api.pause = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  if (account_id == kOwnerAccountId && !state.local_key.empty())
    api.token_headers = {{std::string(server::auth::kLocalKeyHeader), state.local_key}};
  return api;
}

}  // namespace sivo::chat
