#include "chat/turn/image_turn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <vector>

#include "chat/state/engine_turn_wait.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/word_count.h"
#include "http/async_fetch.h"
#include "lanes/engine_client.h"
#include "media/image/prompt_rules.h"
#include "media/image/prompt_tests.h"

namespace sivo::chat {
namespace {

// In the order they are tried.
constexpr std::array<std::string_view, 20> kRequestPhrases = {
    "make me an image of",  "make me a image of", "make an image of",      "make a image of",
    "generate an image of", "generate a image of", "create an image of",   "create a image of",
    "make me a picture of", "make a picture of",  "generate a picture of", "create a picture of",
    "make me a photo of",   "make a photo of",    "generate a photo of",   "create a photo of",
    "draw a picture of",    "draw an image of",   "paint a picture of",    "paint an image of"};

bool edge_character(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == ',' || c == '-' ||
         c == '.' || c == ':' || c == ';';
}

std::string_view trim_edges(std::string_view s) {
  while (!s.empty() && edge_character(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge_character(s.back())) s.remove_suffix(1);
  return s;
}

// The rewriting rules the lane reads.
constexpr std::string_view kRewriteRules =
    "You rewrite short image prompts into one richer prompt for an image generator. Preserve the user's "
    "subject, count, style and any literal text exactly. Add concrete detail in this order: the subject and "
    "its specific features, action or pose, setting and time of day, lighting, camera framing and lens, "
    "materials and textures, mood. Words that must appear in the image stay inside double quotes. Default to "
    "realistic photography unless the user named a style. Write flowing sentences, not tag lists, under 120 "
    "words. Never use the words 8k, 4k, masterpiece, highly detailed, ultra realistic, hyperrealistic, award "
    "winning, trending on artstation, octane render, unreal engine, professional photography. For realism "
    "prefer available light, shallow depth of field, visible skin texture, film grain, 35mm, f/1.8, candid. "
    "Output ONLY the rewritten prompt.";

}  // namespace

std::string image_request_subject(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const std::string lower = text::ascii_lower(trimmed);
  for (std::string_view phrase : kRequestPhrases) {
    const size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    const std::string_view subject = trim_edges(trimmed.substr(at + phrase.size()));
    if (!subject.empty()) return std::string(subject);
  }
  for (std::string_view verb : {"draw ", "paint ", "illustrate "})
    if (lower.starts_with(verb)) return std::string(text::trim(trimmed.substr(verb.size())));
  return std::string(trimmed);
}

namespace {

bool names_any(const std::string& lower, std::initializer_list<std::string_view> terms) {
  return media::prompt_contains_any_term(lower, terms);
}

// A kit of devices: the phrase "local ai edge cluster", a phone with a server or an edge cluster,
// or a phone, a computer and a server together.
bool names_device_kit(const std::string& lower) {
  if (lower.find("local ai edge cluster") != std::string::npos) return true;
  const bool phone = names_any(lower, {"phone", "smartphone", "mobile"});
  if (phone && names_any(lower, {"server", "edge cluster"})) return true;
  const bool computer = names_any(lower, {"laptop", "desktop", "computer", "mini computer", "compact computer"});
  return phone && computer && names_any(lower, {"server", "server boxes", "cluster"});
}

}  // namespace

std::string compose_image_prompt(std::string_view subject) {
  const std::string w = text::ascii_lower(subject);
  if (names_device_kit(w)) return media::build_device_kit_scene_prompt(subject);
  std::string base(text::trim(subject));
  if (media::is_outdoor_person_prompt(w) && !media::is_seated_pose_prompt(w)) {
    const char* who = names_any(w, {"woman", "female", "girl"})  ? "one adult woman"
                      : names_any(w, {"man", "male", "boy"}) ? "one adult man"
                                                             : "one adult person";
    base = std::string("A realistic wide environmental documentary photograph of ") + who +
           " walking naturally on an open park path on a cloudy overcast day, full body visible head to shoes, "
           "centered in the middle third of the frame with clear space around the whole body, neutral muted "
           "greens, soft diffused daylight, real-camera color";
  }
  std::vector<std::string_view> additions;
  if (media::is_portrait_prompt(w))
    additions.push_back(
        "one clear adult human subject, medium portrait framing, head and shoulders with some surrounding context, "
        "natural anatomy, relaxed natural pose, not an extreme close-up");
  // A subject that rules people out ("no people") gets no person's framing.
  else if (!media::excludes_people(w) && names_any(w, {"person", "people", "human", "man", "woman"}))
    additions.push_back(
        "one clear adult human subject, wide environmental photograph, camera pulled back at least five meters, "
        "full-body framing, head to shoes visible, plenty of surrounding place context, subject centered with safe "
        "margins from every edge, subject occupies less than one third of the image, natural anatomy, relaxed "
        "natural pose, hands naturally in pockets or relaxed at sides, avoid tight crop");
  if (names_any(w, {"park", "garden", "field", "grass", "forest", "outside", "outdoor"}))
    additions.push_back(
        "outdoor cloudy open-shade park setting with visible trees, grass, path, natural background, believable "
        "depth, muted realistic greens, even diffused light without glare");
  if (!media::is_photoreal_prompt(w) && (media::is_portrait_prompt(w) || media::is_scenery_prompt(w) ||
                                names_any(w, {"park", "street", "city", "room", "home", "office"})))
    additions.push_back(
        "photorealistic documentary photograph, grounded natural colors, sharp subject, realistic lens perspective");
  if (additions.empty()) return base;
  std::string out(text::trim(base));
  if (!out.ends_with('.')) out += '.';
  out += ' ';
  for (size_t i = 0; i < additions.size(); ++i) out += (i ? ". " : "") + std::string(additions[i]);
  return out;
}

nlohmann::json prompt_rewrite_request_body(std::string_view prompt) {
  const std::string chatml = "<|im_start|>system\n" + std::string(kRewriteRules) + "<|im_end|>\n<|im_start|>user\n" +
                             std::string(prompt) + "<|im_end|>\n<|im_start|>assistant\n";
  return nlohmann::json{{"prompt", chatml},
                        {"n_predict", 220},
                        {"temperature", 0.7},
                        {"stop", nlohmann::json::array({"<|im_end|>", "\n\n\n"})}};
}

std::optional<std::string> accepted_prompt_rewrite(std::string_view content, std::string_view prompt) {
  if (const size_t end = content.find("</think>"); end != std::string_view::npos)
    content = content.substr(end + std::string_view("</think>").size());
  std::string_view text = text::trim(content);
  if (text.empty() || text.find('<') != std::string_view::npos || text.find("think") != std::string_view::npos)
    return std::nullopt;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  text = text::trim(text);
  if (text.size() > 1200 || text.size() < prompt.size() + 20) return std::nullopt;
  if (text::ascii_lower(text).starts_with("i ") || text.find("I cannot") != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

boost::asio::awaitable<std::optional<std::string>> rewrite_image_prompt_on_lane(const LocalLaneServices& lane,
                                                                                std::string prompt,
                                                                                std::chrono::milliseconds limit) {
  const std::string trimmed(text::trim(prompt));
  const size_t words = text::count_words(trimmed);
  if (words < 1 || words > 30 || !lane.http) co_return std::nullopt;
  const uint16_t port = lane.main_lane_port;
  std::string body = dump_json(prompt_rewrite_request_body(trimmed));
  const Clock& clock = lane.http->clock();
  const auto until = clock.steady_now() + limit;
  // Awaited results are named: g++ 12 may destroy a temporary of a co_await expression twice.
  auto waiting = await_turn_for_body(lanes::GatedPort{lane.turn_gates.get(), port}, port, body, {},
                                     [&clock, until] { return clock.steady_now() >= until; });
  const std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  if (!turn) {
    log::out(fmt::format("[Image] the chat lane on port {} gave the prompt rewrite no turn within {} ms", port,
                         limit.count()));
    co_return std::nullopt;
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  HttpRequest post = lanes::lane_post_request(lane.api_keys.get(), port, lanes::kEngineCompletionPath,
                                              std::move(body), std::chrono::duration_cast<std::chrono::milliseconds>(left));
  auto fetching = http::fetch_awaitable(*lane.http, std::move(post));
  const std::expected<HttpResponse, HttpError> response = co_await std::move(fetching);
  if (!response || response->head.status < 200 || response->head.status > 299) co_return std::nullopt;
  const nlohmann::json reply = parse_json_or_discarded(response->body);
  if (!reply.is_object() || !reply.contains("content") || !reply["content"].is_string()) co_return std::nullopt;
  co_return accepted_prompt_rewrite(reply["content"].get<std::string>(), trimmed);
}

bool contains_quoted_text(std::string_view text) {
  // Straight, English, German, French and Japanese quotation marks.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPairs = {
      std::pair{std::string_view("\""), std::string_view("\"")},
      std::pair{std::string_view("\u201c"), std::string_view("\u201d")},
      std::pair{std::string_view("\u201e"), std::string_view("\u201c")},
      std::pair{std::string_view("\u201e"), std::string_view("\u201d")},
      std::pair{std::string_view("\u00ab"), std::string_view("\u00bb")},
      std::pair{std::string_view("\u300c"), std::string_view("\u300d")},
      std::pair{std::string_view("\u300e"), std::string_view("\u300f")}};
  for (const auto& [open, close] : kPairs)
    for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + open.size())) {
      const size_t start = at + open.size();
      const size_t end = text.find(close, start);
      if (end == std::string_view::npos) break;
      if (!text::trim(text.substr(start, end - start)).empty()) return true;
      at = end;
    }
  return false;
}


std::string image_turn_reply(std::string_view url, std::string_view prompt_source, bool from_reference) {
  const std::string done =
      from_reference ? "Done \u2014 here's your reference-based image." : "Done \u2014 here's your image.";
  return done + "\n\n![Generated image](" + std::string(url) + ")\n\nPrompt: " + std::string(prompt_source);
}

std::string image_turn_failure(std::string_view error) {
  // The engine's own failures already open with this sentence; it is said once.
  constexpr std::string_view kOpening = "Native Stable Diffusion image generation failed before any optional";
  if (error.starts_with(kOpening)) return std::string(error);
  return "Native Stable Diffusion image generation failed before any optional expert bridge was used: " +
         std::string(error);
}

}  // namespace sivo::chat
