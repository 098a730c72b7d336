// The operator's describe_image: one picture file (PNG, JPG, GIF, WEBP or BMP; 100 bytes to 16 MiB)
// sent with a question to the local vision lane, and one text back: what the model saw, or a plain
// sentence on why nothing could be seen (no vision model, or a render holding the vision slot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "operator/tools/tool_node.h"

namespace sivo::operator_ {

inline constexpr uint64_t kDescribeImageMaxBytes = 16777216;

// The content type of a picture the vision lane reads (PNG, JPG, GIF, WEBP, BMP), by the file's
// extension; none for any other file.
std::optional<std::string> vision_image_mime(const std::filesystem::path& path);

// `shown` is the path as the call named it; `path` the file it resolved to. The node gives the
// vision lane (none: nothing here can see), `http` carries the request (none: neither).
std::string see_image(ToolNode& node, HttpClient* http, const std::string& shown,
                      const std::filesystem::path& path, const std::string& question);

// What the vision model said in a see_image answer; none for an answer that says why nothing was
// seen.
std::optional<std::string> seen_text(std::string_view answer);

// The reply's text without its thinking blocks (an unclosed one runs to the end), trimmed.
std::string without_thinking(std::string text);

}  // namespace sivo::operator_
