#include "media/music/render/final_review.h"

#include <fmt/format.h>

#include <cmath>

#include "core/env_table.h"
#include "core/json.h"
#include "core/node_api.h"
#include "core/process.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "media/ops/video_gates.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kProofLimit{300};

// The first present of `keys` as trimmed text; empty when it is no text.
std::string first_present_text(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return "";
  for (const char* key : keys)
    if (auto it = object.find(key); it != object.end())
      return it->is_string() ? std::string(text::trim(it->get_ref<const std::string&>())) : "";
  return "";
}

std::string stderr_head(const std::string& err) {
  return text::utf8_prefix_chars(std::string(text::trim(text::lossy_utf8(err))), 800);
}

Result<json> read_receipt(const fs::path& path, const char* unreadable, const char* invalid) {
  std::error_code ec;
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(Error{fmt::format(
        fmt::runtime(unreadable), fs::exists(path, ec) ? "it could not be read" : "it does not exist")});
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::unexpected(Error{fmt::format(fmt::runtime(invalid), parsed.error().message)});
  return *parsed;
}

std::string limit_words(std::chrono::seconds limit) {
  const auto s = limit.count();
  return s % 60 == 0 ? fmt::format("{} minutes", s / 60) : fmt::format("{} seconds", s);
}

}  // namespace

json final_edit_request(const json& edit_list, const fs::path& song, uint32_t width, uint32_t height,
                        uint32_t frame_rate, std::string_view project_id) {
  const std::string_view tail =
      project_id.size() > 12 ? project_id.substr(project_id.size() - 12) : project_id;
  json clips = json::array();
  if (edit_list.is_array())
    for (const json& entry : edit_list) clips.push_back(entry);
  return json{{"clips", std::move(clips)},
              {"audio_path", song.string()},
              {"transition_mode", "hard_cut"},
              {"transition_overlap", 0.0},
              {"background_mode", "blur"},
              {"width", width},
              {"height", height},
              {"frame_rate", frame_rate},
              {"filename_prefix", "sivo_music_video_" + std::string(tail)},
              {"audio_mix", {{"normalize", true}, {"limit", true}, {"preserve_original_song", true}}}};
}

std::optional<std::string> song_lock_failure(const json& record, const MediaGeometry& probe) {
  const json::json_pointer at("/plan/duration_seconds");
  const double intended =
      record.contains(at) && record.at(at).is_number() ? record.at(at).get<double>() : 0.0;
  const double rendered = probe.duration_seconds;
  // A hair of slack over 0.35 s: the probe's length and the plan's are decimal readings.
  if (intended > 0.5 && probe.has_audio && std::abs(rendered - intended) <= 0.35 + 1e-9) return std::nullopt;
  return fmt::format(
      "Final master failed song-lock verification: intended {:.3f}s, rendered {:.3f}s, audio_present={}.",
      intended, rendered, probe.has_audio);
}

std::string review_brief(const json& request, const json& record) {
  std::string title = first_present_text(request, {"project_name", "song_title", "title"});
  if (title.empty()) title = "the supplied song";
  std::string direction;
  const json::json_pointer at("/plan/creative_direction");
  if (record.contains(at))
    direction =
        record.at(at).is_string() ? std::string(text::trim(record.at(at).get_ref<const std::string&>())) : "";
  else
    direction = first_present_text(request, {"creative_direction"});
  if (direction.empty()) direction = "a coherent, dynamic, cinematic lyric-led music video";
  std::string performer;
  if (const std::string name = first_present_text(request, {"performer_name", "artist_name"}); !name.empty())
    performer = " The recurring performer is " + name +
                "; other people may appear only when the authored story direction calls for them.";
  std::string lyrics;
  if (const std::string words = first_present_text(request, {"timed_lyrics", "lyrics"}); !words.empty())
    lyrics =
        " Its sequence must visibly interpret these supplied lyrics: " + text::utf8_prefix_chars(words, 1200);
  return fmt::format(
      "Complete music video for '{}'. Creative direction: {}.{}{} It must not contain test footage, screen "
      "recordings, unrelated video-game material, obvious loops, repeated filler, frozen-photo animation, "
      "deformed "
      "faces or broken anatomy.",
      title, direction, performer, lyrics);
}

Result<json> run_visual_proof(const fs::path& review_dir, const fs::path& candidate, const std::string& brief,
                              const Env& env, const std::shared_ptr<CancelToken>& cancel) {
  std::error_code ec;
  fs::create_directories(review_dir, ec);
  if (ec) return std::unexpected(Error{"Could not create final-review folder: " + ec.message()});
  const fs::path script = media_scripts_dir() / "sivora_media_proof.py";
  if (!fs::is_regular_file(script, ec))
    return std::unexpected(Error{"Final proof generator is missing: " + script.string()});
  const fs::path png = review_dir / "final-proof.png", receipt = review_dir / "final-proof.json";
  // A proof left by an earlier review must not stand in for this one.
  fs::remove(png, ec);
  fs::remove(receipt, ec);
  auto run = run_media_script(script,
                              {"video", candidate.string(), "--out", png.string(), "--json", receipt.string(),
                               "--label", text::utf8_prefix_chars(brief, 160)},
                              kProofLimit, {}, env, cancel);
  if (!run) return std::unexpected(Error{"Could not start final proof generation: " + run.error().message});
  if (run->timed_out) return std::unexpected(Error{"Final proof generation timed out after 300 seconds"});
  if (run->cancelled) return std::unexpected(Error{"Could not start final proof generation: its job ended"});
  if (run->exit_code != 0 || !fs::is_regular_file(png, ec) || !fs::is_regular_file(receipt, ec))
    return std::unexpected(Error{"Final proof generation failed: " + stderr_head(run->err)});
  auto proof = read_receipt(receipt, "Could not read final proof receipt: {}",
                            "Final proof receipt was invalid JSON: {}");
  if (!proof) return std::unexpected(proof.error());
  const auto count = proof->is_object() ? proof->find("frame_count") : proof->end();
  if (count == proof->end() || !count->is_number_integer() || count->get<int64_t>() != 8)
    return std::unexpected(Error{"Final proof did not contain all eight required evidence frames"});
  (*proof)["path"] = png.string();
  (*proof)["report_path"] = receipt.string();
  return *proof;
}

Result<json> run_whole_video_critic(const fs::path& review_dir, const fs::path& candidate,
                                    const std::string& brief, uint16_t node_port, const Env& env,
                                    const std::shared_ptr<CancelToken>& cancel) {
  std::error_code ec;
  fs::create_directories(review_dir, ec);
  if (ec) return std::unexpected(Error{"Could not create final-review folder: " + ec.message()});
  const fs::path script = media_scripts_dir() / "sivora_video_critic.py";
  if (!fs::is_regular_file(script, ec))
    return std::unexpected(Error{"Whole-video critic is missing: " + script.string()});
  const fs::path receipt = review_dir / "final-whole-work-review.json";
  // A verdict left by an earlier review must not be read as this one's.
  fs::remove(receipt, ec);
  const auto limit = env::seconds(env, "SIVO_WHOLE_VIDEO_CRITIC_MAX_SECS");
  auto run = run_media_script(
      script, {candidate.string(), "--brief", brief, "--json", receipt.string()}, limit,
      {{"SIVO_MEDIA_QC_APP_URL", node_api_request(node_port, NodeApiCall{}).url}}, env, cancel);
  if (!run) return std::unexpected(Error{"Could not start whole-video review: " + run.error().message});
  if (run->timed_out)
    return std::unexpected(Error{"Whole-video review timed out after " + limit_words(limit)});
  if (run->cancelled) return std::unexpected(Error{"Could not start whole-video review: its job ended"});
  if (!fs::is_regular_file(receipt, ec))
    return std::unexpected(
        Error{"Whole-video review produced no machine-readable receipt: " + stderr_head(run->err)});
  auto review = read_receipt(receipt, "Could not read whole-video review: {}",
                             "Whole-video review was invalid JSON: {}");
  if (!review) return std::unexpected(review.error());
  const auto ship = review->is_object() ? review->find("ship") : review->end();
  if (ship == review->end() || !ship->is_boolean())
    return std::unexpected(Error{"Whole-video review omitted its ship decision"});
  if (ship->get<bool>() != (run->exit_code == 0 && run->signal == 0))
    return std::unexpected(Error{"Whole-video reviewer exit status contradicted its receipt"});
  (*review)["report_path"] = receipt.string();
  (*review)["reviewer"] = "sivo_whole_video_critic_v1";
  return *review;
}

}  // namespace sivo::media::music
