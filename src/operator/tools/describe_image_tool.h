// The operator's describe_image: one picture file (PNG, JPG, GIF, WEBP or BMP; 100 bytes to 16 MiB)
// sent with a question to the local vision lane, and one text back: what the model saw, or a plain
// sentence on why nothing could be seen (no vision model, or a render holding the vision slot).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/http_client.h"

namespace sivo::operator_ {

inline constexpr uint64_t kDescribeImageMaxBytes = 16777216;

struct VisionLaneServices {
  HttpClient* http = nullptr;
  // The vision lane's port once it answers; none when it cannot run. Blocking.
  std::function<std::optional<uint16_t>()> ensure_lane;
  // The request for the lane on `port` carrying `body` (its key, its address).
  std::function<HttpRequest(uint16_t port, std::string body)> request;
  // A native media render holds the render lock in this process.
  std::function<bool()> render_active;
};

// `shown` is the path as the call named it; `path` the file it resolved to.
std::string see_image(const VisionLaneServices& services, const std::string& shown,
                      const std::filesystem::path& path, const std::string& question);

// The reply's text without its thinking blocks (an unclosed one runs to the end), trimmed.
std::string without_thinking(std::string text);

}  // namespace sivo::operator_
