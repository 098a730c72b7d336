// The negative prompt of one image request: the user's (else the stored settings') text, or a
// default, followed by the phrase lists for the risks the positive prompt shows (a second person
// creeping in, fake text on a product, a monochrome anime page).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::media {

// `qwen` for either Qwen graph (which ignores the settings text); `lower` is the ASCII-lower-cased
// positive prompt. Blank texts count as absent.
std::string build_image_negative_prompt(bool qwen, const std::optional<std::string>& user,
                                        const std::optional<std::string>& settings, std::string_view lower);

}  // namespace sivo::media
