// A generated picture looked at against the request that asked for it: the local vision lane reads
// its lettering and judges it, and the verdict becomes at most one "image check: " line for the
// reply (the words drawn wrong, garbled lettering, a picture off the request), or a line saying
// nothing could be checked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turn/image_description.h"

namespace sivo::chat {

struct GeneratedImageReview {
  std::string text_seen;  // the lettering read, at most 240 characters
  bool legible = false, matches_intent = false, quality_ok = false;
  std::vector<std::string> issues;
};

// The vision request's prompt for a picture made for `request`.
std::string image_review_prompt(std::string_view request, std::string_view intended);
// The verdict in the lane's reply text (the JSON itself, else the part from the first "{" to the
// last "}"); none when neither parses to an object.
std::optional<GeneratedImageReview> parse_image_review(std::string_view content);
// The words the request wants drawn: a quoted piece (double, then single quotes), else the words
// after "that says", "saying", "with the words", "with the text" or "reads"; 2 to 60 bytes.
std::optional<std::string> expected_image_text(std::string_view request);
// Letters and digits only, ASCII capitals lowered.
std::string normalize_letters(std::string_view text);
// The line for a verdict (none: the fixed "could not be checked" or "not looked at" line); none
// when the picture passes.
std::optional<std::string> image_review_line(const std::optional<GeneratedImageReview>& review,
                                             std::string_view request);

// The vision lane's verdict on the picture at `file`; none when no lane, an unreadable or tiny
// file, or no usable answer.
boost::asio::awaitable<std::optional<GeneratedImageReview>> review_generated_image(
    const ImageDescriptionServices& services, std::filesystem::path file, std::string request,
    std::optional<std::string> intended);
boost::asio::awaitable<std::optional<std::string>> review_generated_image_text(
    const ImageDescriptionServices& services, std::filesystem::path file, std::string request);

}  // namespace sivo::chat
