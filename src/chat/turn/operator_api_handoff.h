// The server-sent-events turn has no operator machinery of its own: a picture, video or 3D model it
// is asked for, or workspace work it finds, goes to the operator through the node's own HTTP API,
// as an outside client's would (a token, then POST /api/operator), and the turn's model is told the
// job is running so that it says the work is underway. Only the owner's turns hand work on: the
// job route is the owner's, and the token step proves the owner's local key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// One exchange with the node's own server: its body, or none when it failed or timed out.
struct LocalApiCall {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds limit{0};
};
struct LocalApi {
  std::function<boost::asio::awaitable<std::optional<std::string>>(LocalApiCall)> exchange;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
  // The headers of the token step (the owner's local key); empty: no token can be had.
  std::vector<std::pair<std::string, std::string>> token_headers;
  uint32_t busy_checks = 90;
  std::chrono::milliseconds busy_pause{std::chrono::seconds(5)};
};

// The operator's task of a media request (kind 1 image, 2 video, 3 3D model); none for another kind.
std::optional<std::string> media_job_task(uint8_t kind, std::string_view request);
// True when a busy check's status lets the workspace job post (the operator is free or ended).
bool operator_status_is_free(std::string_view status);

boost::asio::awaitable<std::optional<int64_t>> dispatch_media_job_over_local_api(const LocalApi& api,
                                                                                 uint8_t kind,
                                                                                 std::string request);
boost::asio::awaitable<std::optional<int64_t>> dispatch_workspace_job_over_local_api(const LocalApi& api,
                                                                                     std::string task);

// The system notes the turn's model reads.
nlohmann::json media_dispatch_note(uint8_t kind, int64_t job_id);
nlohmann::json workspace_job_note(int64_t job_id);

// The node's own server on its bound port, for the account's turn (no token headers unless the
// account is the owner).
LocalApi node_local_api(server::AppState& state, int64_t account_id);

}  // namespace sivo::chat
