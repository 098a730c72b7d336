// The node's one client of the node-graph image server: its base addresses (loopback only), the
// upload of one input image (only a file of the node's media folders), the queue of one workflow
// graph and the wait for its output file, which the server writes into the media outputs folder
// and which is found there on disk, never downloaded. The client neither starts nor stops the
// server. Every request goes through the node's HTTP client, never through a proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// A loopback base ("http://127.0.0.1:" or "http://localhost:" and more), trimmed, without its
// trailing "/"; `fallback` for any other value or none.
std::string loopback_image_server_base(const std::optional<std::string>& value, std::string_view fallback);
// The default image server: SIVO_COMFYUI_HOST by that rule, else "http://127.0.0.1:8188".
std::string default_image_server_base_url(const Env& env);
// The Qwen image server: SIVO_QWEN_COMFYUI_HOST by that rule, else "http://127.0.0.1:8189".
std::string image_server_base_url(const Env& env);

// Where output files are looked for: the media outputs folder alone.
std::vector<std::filesystem::path> media_output_search_dirs(const server::AppState& state);
// The first existing output file of a history entry: its outputs' nodes in the text order of their
// ids, each node's "images", "gifs" and "videos" (only "images" with `images_only`), each element's
// subfolder and file name under each search folder. A name or subfolder that would leave the
// folder is never looked at.
std::optional<std::filesystem::path> find_history_output_file(const nlohmann::json& entry,
                                                              const std::vector<std::filesystem::path>& dirs,
                                                              bool images_only = false);

// POST base/prompt: the server's answer holding a text "prompt_id", or why not.
boost::asio::awaitable<Result<nlohmann::json>> queue_image_workflow(server::AppState& state, std::string base,
                                                                    nlohmann::json workflow,
                                                                    std::chrono::seconds limit);
// Polls base/history/<id> (at once, then after 1, 2, 3, 4 and then every 5 seconds) until the
// output file is found, the run failed, or `limit` has passed.
boost::asio::awaitable<Result<std::filesystem::path>> wait_for_image_server_output(
    server::AppState& state, std::string base, std::string prompt_id, std::chrono::seconds limit);
// One GET of base/history/<id>: the answer, or why there was none (transport or JSON).
boost::asio::awaitable<Result<nlohmann::json>> fetch_image_server_history(server::AppState& state,
                                                                          std::string base,
                                                                          std::string prompt_id);
// Uploads the media file `image` names (a media URL or a path the media rule of `account` admits)
// as the multipart part "image" of base/upload/image; the name the server stored it under.
boost::asio::awaitable<Result<std::string>> upload_image_to_image_server(server::AppState& state,
                                                                         std::string base, std::string image,
                                                                         int64_t account = kOwnerAccountId);
boost::asio::awaitable<Result<std::string>> upload_reference_to_default_image_server(
    server::AppState& state, std::string image, int64_t account = kOwnerAccountId);

}  // namespace sivo::media
