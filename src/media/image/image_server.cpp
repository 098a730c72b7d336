#include "media/image/image_server.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/http_client.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/pause_for.h"
#include "core/text.h"
#include "core/time.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "media/image/media_state.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The most a history or queue answer may carry; an upload answer is small too.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;
constexpr std::chrono::seconds kPollRequestLimit{60};

Error error(std::string text) { return Error{std::move(text)}; }

HttpRequest loopback_request(std::string method, std::string url, std::chrono::seconds limit) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.no_proxy = true;
  r.connect_timeout = std::chrono::milliseconds(5000);
  r.total_timeout = limit;
  r.max_body_bytes = kMaxAnswerBytes;
  return r;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> send(server::AppState& state, HttpRequest request) {
  if (!state.http_client) co_return std::unexpected(HttpError{HttpErrorKind::other, "no HTTP client"});
  // (Named, captured by reference: g++ 12 destroys a temporary of a co_await expression twice.)
  auto fetch = [&state, &request] { return state.http_client->fetch(request); };
  co_return co_await server::run_blocking_work(state, fetch);
}

// A component of an output location that stays inside its folder: no root, no parent step.
bool confined_component(const fs::path& p) {
  if (p.empty() || p.is_absolute() || p.has_root_name()) return false;
  for (const fs::path& part : p)
    if (part == "..") return false;
  return true;
}

}  // namespace

std::string loopback_image_server_base(const std::optional<std::string>& value, std::string_view fallback) {
  if (value) {
    std::string base(text::trim(*value));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.starts_with("http://127.0.0.1:") || base.starts_with("http://localhost:")) return base;
  }
  return std::string(fallback);
}

std::string default_image_server_base_url(const Env& env) {
  return loopback_image_server_base(env.get("SIVO_COMFYUI_HOST"), "http://127.0.0.1:8188");
}

std::string image_server_base_url(const Env& env) {
  return loopback_image_server_base(env.get("SIVO_QWEN_COMFYUI_HOST"), "http://127.0.0.1:8189");
}

std::vector<fs::path> media_output_search_dirs(const server::AppState& state) {
  return {media_outputs_dir(media_roots(state))};
}

std::optional<fs::path> find_history_output_file(const json& entry, const std::vector<fs::path>& dirs,
                                                 bool images_only) {
  const auto outputs = entry.is_object() ? entry.find("outputs") : entry.end();
  if (outputs == entry.end() || !outputs->is_object()) return std::nullopt;
  // nlohmann's object keeps its members in the text order of their names.
  for (const auto& [node, value] : outputs->items()) {
    if (!value.is_object()) continue;
    for (const char* kind : {"images", "gifs", "videos"}) {
      if (images_only && std::string_view(kind) != "images") break;
      const auto list = value.find(kind);
      if (list == value.end() || !list->is_array()) continue;
      for (const json& element : *list) {
        if (!element.is_object()) continue;
        const auto name = element.find("filename");
        if (name == element.end() || !name->is_string()) continue;
        const fs::path file(name->get<std::string>());
        if (!confined_component(file) || file.has_parent_path()) continue;
        fs::path sub;
        if (auto s = element.find("subfolder"); s != element.end() && s->is_string())
          sub = s->get<std::string>();
        if (!sub.empty() && !confined_component(sub)) continue;
        for (const fs::path& dir : dirs) {
          const fs::path candidate = sub.empty() ? dir / file : dir / sub / file;
          std::error_code ec;
          if (fs::exists(candidate, ec)) return candidate;
        }
      }
    }
  }
  return std::nullopt;
}

asio::awaitable<Result<json>> queue_image_workflow(server::AppState& state, std::string base, json workflow,
                                                   std::chrono::seconds limit) {
  HttpRequest request = loopback_request("POST", base + "/prompt", limit);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_json(workflow);
  auto answer = co_await send(state, std::move(request));
  if (!answer) co_return std::unexpected(error("ComfyUI unreachable: " + answer.error().message));
  // The answer is read whatever its status: a refusal carries its reasons in the body.
  auto parsed = parse_json(answer->body);
  if (!parsed) co_return std::unexpected(error("ComfyUI response error: " + parsed.error().message));
  if (parsed->is_object())
    if (auto id = parsed->find("prompt_id"); id != parsed->end() && id->is_string())
      co_return std::move(*parsed);
  std::string why = dump_json(*parsed);
  if (parsed->is_object())
    for (const char* key : {"error", "node_errors", "exception_message"})
      if (auto it = parsed->find(key); it != parsed->end()) {
        why = dump_json(*it);
        break;
      }
  co_return std::unexpected(error("ComfyUI rejected the workflow: " + why));
}

asio::awaitable<Result<fs::path>> wait_for_image_server_output(server::AppState& state, std::string base,
                                                               std::string prompt_id,
                                                               std::chrono::seconds limit) {
  const Clock& clock = *state.auth.clock;
  const auto deadline = clock.steady_now() + limit;
  const std::vector<fs::path> dirs = media_output_search_dirs(state);
  std::chrono::seconds wait{1};
  for (;;) {
    if (clock.steady_now() > deadline)
      co_return std::unexpected(error("Timed out waiting for ComfyUI output"));
    HttpRequest poll = loopback_request("GET", base + "/history/" + prompt_id, kPollRequestLimit);
    auto answer = co_await send(state, std::move(poll));
    if (!answer)
      co_return std::unexpected(error("Failed to poll ComfyUI history: " + answer.error().message));
    auto history = parse_json(answer->body);
    if (!history)
      co_return std::unexpected(error("Failed to parse ComfyUI history: " + history.error().message));
    const auto entry = history->is_object() ? history->find(prompt_id) : history->end();
    if (entry != history->end()) {
      const json* status = entry->is_object() && entry->contains("status") ? &(*entry)["status"] : nullptr;
      if (status && status->is_object() && status->value("status_str", json()) == "error")
        co_return std::unexpected(error("ComfyUI generation failed"));
      auto found =
          co_await server::run_blocking_work(state, [&] { return find_history_output_file(*entry, dirs); });
      if (found) co_return *found;
    }
    co_await pause_for(wait);
    wait = std::min(wait + std::chrono::seconds(1), std::chrono::seconds(5));
  }
}

asio::awaitable<Result<json>> fetch_image_server_history(server::AppState& state, std::string base,
                                                         std::string prompt_id) {
  HttpRequest poll = loopback_request("GET", base + "/history/" + prompt_id, kPollRequestLimit);
  auto answer = co_await send(state, std::move(poll));
  if (!answer) co_return std::unexpected(error("Failed to poll ComfyUI history: " + answer.error().message));
  auto history = parse_json(answer->body);
  if (!history)
    co_return std::unexpected(error("Failed to parse ComfyUI history: " + history.error().message));
  co_return std::move(*history);
}

asio::awaitable<Result<std::string>> upload_image_to_image_server(server::AppState& state, std::string base,
                                                                  std::string image, int64_t account) {
  // Only a file of the node's own media folders is ever sent: a request cannot make the node
  // hand any other file of this machine to another program.
  const auto path = resolve_account_media_file_path(image, media_roots(state), account);
  if (!path)
    co_return std::unexpected(
        error("Reference image '" + std::string(text::trim(image)) +
              "' must be an existing file inside the Sivo media output/upload folder."));
  auto bytes = co_await server::run_blocking_work(state, [&] { return read_whole_file(*path); });
  if (!bytes)
    co_return std::unexpected(error("Cannot read image '" + image + "'(resolved '" + path->string() +
                                    "'): the file did not read to its end"));
  const std::string file_name = path->filename().string();
  const std::string boundary = "sivo-" + server::auth::uuid_v4_simple();
  std::string body;
  body.reserve(bytes->size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"image\"; filename=\"";
  for (char c : file_name) body += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
  body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += *bytes;
  body += "\r\n--" + boundary + "--\r\n";
  HttpRequest request = loopback_request("POST", base + "/upload/image", std::chrono::seconds(300));
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = std::move(body);
  auto answer = co_await send(state, std::move(request));
  if (!answer)
    co_return std::unexpected(error("Failed to upload image to ComfyUI: " + answer.error().message));
  if (const int status = answer->head.status; status < 200 || status > 299) {
    const std::string_view phrase = http_reason_phrase(status);
    co_return std::unexpected(error(fmt::format("Failed to upload image to ComfyUI: HTTP {}{}{}", status,
                                                phrase.empty() ? "" : " ", phrase)));
  }
  if (auto parsed = parse_json(answer->body); parsed && parsed->is_object())
    if (auto name = parsed->find("name"); name != parsed->end() && name->is_string())
      co_return name->get<std::string>();
  co_return file_name;
}

asio::awaitable<Result<std::string>> upload_reference_to_default_image_server(server::AppState& state,
                                                                              std::string image, int64_t account) {
  const LayeredEnv env = media_env(state);
  std::string base = default_image_server_base_url(env);
  co_return co_await upload_image_to_image_server(state, std::move(base), std::move(image), account);
}

}  // namespace sivo::media
