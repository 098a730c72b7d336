// The Image Studio's one endpoint, three roads chosen by the request: save a PNG the page made into
// the outputs folder; a plain-language edit of a media picture by the edit script of ours
// (scripts/sivora_nl_edit.py, run with the system's Python); or an image-to-image or masked
// inpaint render on the media runtime under the VRAM swap. Every answer is an object: the new
// file, or {"error"} (with the swap's report when a render was attempted).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// The payload of the first of `keys` that holds a string: trimmed; a "data:" head up to the
// first comma is cut off; trimmed again; none when empty.
std::optional<std::string> data_url_payload(const nlohmann::json& body, const std::vector<std::string_view>& keys);
// The mask of an edit: data_url_payload of mask_data, mask_data_url, mask_image, mask.
std::optional<std::string> mask_payload(const nlohmann::json& body);

// The prompt and strength a native edit defaults to for its action ("upscale", "style",
// "inpaint", anything else: the plan's own strength, given).
struct EditDefaults {
  std::string prompt;
  double strength = 0;
};
EditDefaults edit_defaults_for(std::string_view action, double plan_strength);

struct ImageEditRequest {
  nlohmann::json body;  // after the phone profile was applied
  int64_t account_id = 1;
  std::shared_ptr<CancelToken> cancel;
};

// The whole request, run as a task of its own so that a client that goes away does not cut off
// the swap's tail.
boost::asio::awaitable<nlohmann::json> run_image_edit(server::AppState& state, ImageEditRequest request);

}  // namespace sivo::media
