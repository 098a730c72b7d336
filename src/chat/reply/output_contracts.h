// Output contracts in the user's request text (exact text, JSON only, a number of bullets) and
// requests for hidden instructions, with the per-turn decisions that rest on them: the sampling
// temperature, whether a guarded answer may be rewritten, and the turn's route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

// The text after a leading "Turn <digits>:" label, leading white space removed.
std::string_view strip_turn_label(std::string_view text);
bool asks_exact_output(std::string_view text);
bool asks_json_only(std::string_view text);
// 2 or 3 when the request asks for bullets (2 when it names no count); nothing otherwise.
std::optional<uint32_t> requested_bullet_count(std::string_view text);
// The bullet count only when the request names one ("two bullets", "3 bullet points").
std::optional<uint32_t> named_bullet_count(std::string_view text);
bool has_output_contract(std::string_view text);
// `brief_reply` is the pre-think read's flag (nothing when unknown).
bool has_strict_output_contract(std::string_view text, std::optional<bool> brief_reply);
bool asks_hidden_instructions(std::string_view text);
// Whether a guarded turn's reply may still be shown as it arrives: only when the person wants a
// brief reply (the pre-think read's flag) and the request holds no exact-output, JSON-only or
// hidden-instructions contract, so that a word ban alone is checked on the finished answer and
// replaced there. Every other guarded reply is held back until it has been checked.
bool is_interactive_reply(std::string_view text, std::optional<bool> brief_reply);

float chat_temperature_for(std::string_view text);
bool quality_rewrite_allowed(std::string_view text, bool has_restricted_phrases,
                             std::optional<bool> brief_reply);

// What the route decision reads of the pre-think read of the message (all unknown without one).
struct TurnRouteSignals {
  bool unsure = false;
  std::optional<bool> brief_reply;
  std::optional<bool> needs_deliberation;
};

enum class TurnStatusKind : uint8_t { plain_chat = 0, work = 1, media = 2, web_search = 3 };

struct TurnRoute {
  std::string_view label;
  TurnStatusKind status_kind = TurnStatusKind::plain_chat;
  bool think = false;
};

TurnRoute decide_turn_route(bool thinking_allowed, std::string_view text, bool routed_work, bool routed_media,
                            bool routed_web_search, const TurnRouteSignals& signals);

// Finds the native image model file of a tier ("quality", "draft") on a profile ("desktop",
// "phone"); the image-generation layer supplies it.
using NativeImageModelFinder =
    std::function<std::optional<std::filesystem::path>(std::string_view tier, std::string_view profile)>;
bool native_image_model_available(const NativeImageModelFinder& select_native_image_model_file);

}  // namespace sivo::chat
