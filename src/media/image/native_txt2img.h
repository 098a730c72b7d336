// The native text-to-image lane: one request to the media runtime's small Stable Diffusion web
// API, adapted to the model it has loaded, its answer checked as a real PNG (size read from the
// header within the pixel budget before any decode) and saved in the media outputs folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/http_client.h"
#include "core/result.h"
#include "media/image/image_plan.h"
#include "media/ops/media_files.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// The one client of the media runtime's HTTP API: loopback, never proxied, on the node's client.
class MediaClient {
 public:
  MediaClient(HttpClient& client, uint16_t port) : client_(client), port_(port) {}
  std::expected<HttpResponse, HttpError> get(std::string_view path, std::chrono::milliseconds limit);
  std::expected<HttpResponse, HttpError> post_json(std::string_view path, const nlohmann::json& body,
                                                   std::chrono::milliseconds limit);

 private:
  HttpRequest request(std::string method, std::string_view path, std::chrono::milliseconds limit) const;
  HttpClient& client_;
  uint16_t port_;
};

struct RuntimeUnavailable {};
using NativeOutcome = std::variant<nlohmann::json, RuntimeUnavailable, std::string>;

// The loaded model's name from an options answer: "sd_model_checkpoint", "model" or "model_path".
std::string loaded_model_name(const nlohmann::json& options);
// The first image of a render answer ("txt2img" or "img2img") as PNG bytes, or why there is none.
Result<std::string> png_from_render_answer(const HttpResponse& answer, std::string_view word);

// What image-to-image starts from: the reference as base64, how much may change, for a regional
// inpaint the mask (base64) of the part that may, and where the result is written (none: the
// shared outputs folder).
struct NativeInit {
  std::string image_base64;
  double strength = 0.45;
  std::optional<std::string> mask_base64;
  std::optional<MediaOutputPlace> place;
};

// One render on the runtime: text to image, or image to image from `init`.
boost::asio::awaitable<NativeOutcome> run_native_render(server::AppState& state, const ImagePlan& plan,
                                                        std::string prompt, std::optional<NativeInit> init);
boost::asio::awaitable<NativeOutcome> run_native_txt2img(server::AppState& state, const ImagePlan& plan,
                                                         std::string prompt);

}  // namespace sivo::media
