// The finishing pass over a node-graph image: prompts that want no text drawn but ask for a
// product, anime, a portrait, a photograph or scenery (or any prompt of the flash and draft tiers)
// have their output sharpened by an embedded imaging script, which replaces the file with one move.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/time.h"
#include "media/image/design_text_kit.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::media {

// "product", "anime", "portrait" (a portrait or a photograph) or "general", for the lower prompt.
std::string clarity_profile_for_prompt(std::string_view lower);
// Whether an image of this lower prompt and quality tier gets the clarity pass.
bool wants_clarity_pass(std::string_view lower, std::string_view quality_tier);
// The interpreter of the imaging scripts: SIVO_MEDIA_PYTHON, else Debian's python3 (which has the
// imaging library), else /usr/local/bin/python3, else python3 on PATH.
std::optional<std::filesystem::path> find_media_python(const Env& env);
// Sharpens the file through "<stem>.clarity_<ext>" moved onto it; why not, when it was not.
// Blocking.
std::optional<std::string> clarify_image_file(const std::filesystem::path& file, std::string_view profile,
                                              const Env& env);
// The server's output once it has stopped growing (polled every 500 ms, two equal sizes in a row,
// 15 s at most, on `clock`), then sharpened; why not, when it was not. Blocking.
std::optional<std::string> settle_and_clarify_image_file(const std::filesystem::path& file,
                                                         std::string_view profile, const Env& env, Clock& clock);
// The pass on a queued prompt: waits (300 s at most) for its output on the default image server,
// then settles and sharpens it; a reason it did not is written to standard error.
boost::asio::awaitable<void> run_image_clarity_pass(server::AppState& state, std::string prompt_id,
                                                    std::string profile);

// Sentences appended to a prompt: the trimmed base, ". " (or " " after a final "."), the non-blank
// clauses joined with ". ".
std::string append_prompt_clauses(std::string_view base, const std::vector<std::string>& clauses);
// Draws the kit onto a copy "<stem>_textfix.<ext>" beside the file; why not, when it did not.
// Blocking.
std::optional<std::string> run_python_text_overlay(const std::filesystem::path& file,
                                                   const DesignTextKit& kit, const Env& env);
// The text fix of a queued prompt that wants legible text: once its image lands (240 polls of the
// default image server, a second apart), landing pages and sign-in forms get the kit drawn on a
// copy; other kinds are rewritten by a queued Qwen Image Edit graph, falling back to the drawing
// when that cannot be queued. Reports nothing.
boost::asio::awaitable<void> run_image_text_fix_pass(server::AppState& state,
                                                     std::optional<DesignTextKit> kit, std::string prompt_id,
                                                     std::string prompt, uint32_t width, uint32_t height);

}  // namespace sivo::media
