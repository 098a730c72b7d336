// A chat turn that asks for a picture: the subject read from the message's wording ("make me an
// image of: a red fox." draws a red fox), the main chat lane's rewrite of a short prompt, and the
// replies that show the picture or say why none was made.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/turn/local_lane_services.h"

namespace sivo::chat {

// The subject of an image request: the text after the first of the request phrases ("make me an
// image of", "draw a picture of", ...) that leaves something once trimmed of white space and
// ",-.:;"; else the text after a leading "draw ", "paint " or "illustrate "; else the whole
// trimmed text.
std::string image_request_subject(std::string_view text);

// The prompt composed from a subject: the fixed product scene for a kit of phone, computer and
// server devices; otherwise the subject (an adult outdoors who is not seated becomes a wide
// documentary photograph of one adult) with the framing, setting and photographic additions its
// words call for. Words are matched whole, ignoring case.
std::string compose_image_prompt(std::string_view subject);

// Whether the text holds quoted words (straight or typographic double quotes around non-blank
// text): lettering the picture must show legibly.
bool contains_quoted_text(std::string_view text);

// The text-accurate image models, in the order they are looked for, when lettering is asked for.
inline constexpr std::array<std::string_view, 2> kLetteringImageModels = {"z_image_turbo-Q8_0.gguf",
                                                                          "z_image_turbo-Q5_0.gguf"};

// The request that has the main chat lane enrich a short prompt (its own completion route, a
// ChatML prompt with the rewriting rules as the system text).
nlohmann::json prompt_rewrite_request_body(std::string_view prompt);

// The lane's rewrite when it is usable: the text after any "</think>", trimmed, with no "<" or
// "think", outer double quotes stripped, at most 1,200 bytes and at least 20 bytes longer than the
// prompt, not opening with "i " nor saying "I cannot"; none otherwise.
std::optional<std::string> accepted_prompt_rewrite(std::string_view content, std::string_view prompt);

// A short prompt (1 to 30 words) enriched by the main chat lane within `limit`; none when it is not
// short, the lane does not answer, its text is not usable, or other work held the lane's engine
// (which takes one prompt per slot) for all of the limit. The request waits its turn on the engine
// and holds it until the answer is read.
inline constexpr std::chrono::milliseconds kPromptRewriteLimit = std::chrono::seconds(25);
boost::asio::awaitable<std::optional<std::string>> rewrite_image_prompt_on_lane(
    const LocalLaneServices& lane, std::string prompt, std::chrono::milliseconds limit = kPromptRewriteLimit);

// The reply that shows the picture at `url` and quotes the prompt it was asked with.
std::string image_turn_reply(std::string_view url, std::string_view prompt_source, bool from_reference);

// The reply when the engine failed with `error`.
std::string image_turn_failure(std::string_view error);

}  // namespace sivo::chat
