#include "chat/turn/video_watch_services.h"

#include <fmt/format.h>

#include <algorithm>

#include "chat/prompt/prompt_sources.h"
#include "chat/state/engine_turn_wait.h"
#include "chat/turn/image_description.h"
#include "chat/turn/off_io.h"
#include "chat/turn/voice_transcription.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "http/async_fetch.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "skills/skill_files.h"
#include "skills/video_skill.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The procedure the operator's model distils from what was seen and said, as a candidate skill;
// its text, or the failure with the step it failed at.
asio::awaitable<Result<std::string>> distil_video_skill(server::AppState& state, std::string source,
                                                        uint32_t moments) {
  media::WatchRequest request{.source = source, .moments = moments, .keep_frames = false};
  const media::WatchServices services = node_watch_services(state);
  auto watching = media::watch_video(state, std::move(request), services);
  const Result<media::VideoWatchReport> report = co_await std::move(watching);
  if (!report) co_return fail("resolve/download: " + report.error().message);
  const std::string title = report->title.value_or("");
  log::out(fmt::format("[learn_skill] resolved title=\"{}\" frames={}", title, report->frames_sampled));
  // The sampler's own reason (the watch keeps it as why nothing was seen).
  if (report->frames_sampled == 0)
    co_return fail("extract_frames: " +
                   report->vision_failure.value_or("no frames could be extracted from the video"));
  // A skill is never distilled from the narration alone.
  if (!report->description)
    co_return fail("watch_frames(vision): " +
                   report->vision_failure.value_or("the frames were not described"));
  log::out(fmt::format("[learn_skill] visual_len={} transcript_len={}", report->description->size(),
                       report->transcript.size()));
  const std::string lower = text::ascii_lower(source);
  const std::string page_url =
      lower.starts_with("http://") || lower.starts_with("https://") ? source : std::string();
  const json body = skills::video_skill_request(skills::video_skill_prompt(
      title, page_url, *report->description, skills::video_narration(report->transcript)));
  auto distilling = distil_skill_on_operator_lane(state, body);
  Result<std::string> distilled = co_await std::move(distilling);
  co_return distilled;
}

}  // namespace

asio::awaitable<Result<std::string>> distil_skill_on_operator_lane(server::AppState& state, json body,
                                                                   std::chrono::milliseconds limit) {
  if (!state.http_client || !state.lanes) co_return fail("skill-distill request failed: no model client");
  const uint16_t port = state.lanes->ports.operator_lane;
  std::string text = dump_json(body);
  // On the main lane, whose engine takes one prompt per slot, the request waits its turn within
  // its limit and holds it until the answer is read.
  const Clock& clock = state.http_client->clock();
  const auto until = clock.steady_now() + limit;
  auto waiting = await_turn_for_body(lanes::GatedPort{&state.lanes->turn_gates, state.lanes->ports.main}, port,
                                     text, {}, [&clock, until] { return clock.steady_now() >= until; });
  const std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  if (!turn) {
    const std::string failure =
        fmt::format("the model lane on port {} gave no turn within {} ms", port, limit.count());
    log::out("[learn_skill] " + failure);
    co_return fail("skill-distill request failed: " + failure);
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  HttpRequest post =
      lanes::engine_chat_request(lanes::EngineDialect::openai, fmt::format("http://127.0.0.1:{}", port),
                                 &state.lanes->api_keys, port, std::move(text), left);
  auto asking = fetch_awaitable(*state.http_client, std::move(post));
  const auto response = co_await std::move(asking);
  if (!response) co_return fail("skill-distill request failed: " + response.error().message);
  const json reply = parse_json_or_discarded(response->body);
  if (reply.is_discarded()) co_return fail("skill-distill bad response: the answer is not JSON");
  Result<std::string> distilled = skills::distilled_skill_text(skills::video_skill_answer_text(reply));
  if (!distilled) co_return fail("distill: " + distilled.error().message);
  log::out(fmt::format("[learn_skill] skill_md_len={}", distilled->size()));
  co_return std::move(*distilled);
}

json video_frames_request_body(const std::vector<std::string>& jpeg_frames, std::string_view title) {
  json content = json::array();
  content.push_back(
      {{"type", "text"},
       {"text",
        fmt::format("These are {} frames sampled in order from a video{}. Describe what happens in the video "
                    "across these frames \u2014 the scene, the subjects, the actions, and any visible text "
                    "\u2014 in 3-5 sentences. Speak as though you watched it.",
                    jpeg_frames.size(),
                    title.empty() ? std::string() : fmt::format(" titled \"{}\"", title))}});
  for (const std::string& frame : jpeg_frames)
    content.push_back(
        {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + base64_encode(frame)}}}});
  return lanes::engine_chat_body({.model = "vl",
                                  .messages = json::array({json{{"role", "user"}, {"content", std::move(content)}}}),
                                  .temperature = 0.3,
                                  .max_tokens = 320});
}

Result<std::string> video_description_from_reply(std::string_view body) {
  const Result<json> reply = parse_json(body);
  if (!reply) return fail("vision response was not valid JSON: " + reply.error().message);
  const std::string text(text::trim(lanes::engine_reply_content(lanes::EngineDialect::openai, *reply)));
  if (text.empty()) return fail("the vision lane returned an empty description");
  return text;
}

media::WatchServices node_watch_services(server::AppState& state) {
  server::AppState* app = &state;
  media::WatchServices s;
  s.describe_frames = [app](std::vector<fs::path> frames,
                            std::string title) -> asio::awaitable<Result<std::string>> {
    const ImageDescriptionServices vision = node_image_description_services(*app);
    // The lane is not started while a render holds the media slot (the supervisor's rule).
    std::function<std::optional<uint16_t>()> ensure = [&vision] {
      return vision.vision ? vision.vision->ensure_started() : std::nullopt;
    };
    const std::optional<uint16_t> port = co_await off_io(app, std::move(ensure));
    if (!port || !vision.http) co_return std::unexpected(Error{"the vision lane is unavailable"});
    std::function<std::optional<std::vector<std::string>>()> read = [&frames] {
      std::vector<std::string> bytes;
      for (const fs::path& f : frames) {
        auto b = read_whole_file(f);
        if (!b) return std::optional<std::vector<std::string>>();
        bytes.push_back(std::move(*b));
      }
      return std::optional<std::vector<std::string>>(std::move(bytes));
    };
    const auto bytes = co_await off_io(app, std::move(read));
    if (!bytes) co_return std::unexpected(Error{"a sampled frame could not be read"});
    HttpRequest post = lanes::engine_chat_request(
        lanes::EngineDialect::openai, vision.base_url(*port), vision.api_keys.get(), *port,
        dump_json(video_frames_request_body(*bytes, title)), std::chrono::seconds(120));
    auto response = co_await fetch_awaitable(*vision.http, std::move(post));
    if (!response) co_return std::unexpected(Error{response.error().message});
    co_return video_description_from_reply(response->body);
  };
  s.transcribe = [app](fs::path audio) -> asio::awaitable<Result<std::string>> {
    const std::optional<fs::path> data = node_data_folder(*app);
    if (!data) co_return std::unexpected(Error{"the node has no data folder"});
    auto root = ensure_private_temp_root(*data);
    if (!root) co_return std::unexpected(root.error());
    auto heard = co_await transcribe_voice_locally(server::blocking_pool_of(*app), std::move(audio), *root);
    if (!heard) co_return std::unexpected(heard.error());
    co_return heard->text;
  };
  return s;
}

asio::awaitable<std::string> watch_video_report_text(server::AppState& state, json args,
                                                     size_t transcript_limit, std::optional<fs::path> workspace) {
  media::WatchRequest request = media::watch_request_from_args(args);
  request.workspace = std::move(workspace);
  const media::WatchServices services = node_watch_services(state);
  auto report = co_await media::watch_video(state, std::move(request), services);
  if (!report) co_return "Could not watch that video: " + report.error().message;
  co_return media::format_video_watch_report(*report, transcript_limit);
}

asio::awaitable<std::string> learn_skill_from_video_text(server::AppState& state, json args) {
  std::string source;
  for (const char* key : {"source", "url", "video", "file", "path", "query"}) {
    const json& value = skills::json_member(args, key);
    if (value.is_string() && !text::trim(value.get<std::string>()).empty()) {
      source = std::string(text::trim(value.get<std::string>()));
      break;
    }
  }
  if (source.empty())
    co_return "learn_skill_from_video needs a `source`: an internet video URL or a path to a video file on this device.";
  const json& asked = skills::json_member(args, "moments");
  const int64_t moments = asked.is_number_integer() ? asked.get<int64_t>() : 0;
  const uint32_t frames = moments <= 0 ? 6u : static_cast<uint32_t>(std::min<int64_t>(moments, 8));
  auto distilling = distil_video_skill(state, source, frames);
  Result<std::string> distilled = co_await std::move(distilling);
  std::string failure;
  if (!distilled) {
    failure = distilled.error().message;
  } else if (Result<skills::VideoSkill> skill = skills::read_video_skill(std::move(*distilled)); !skill) {
    failure = "install: " + skill.error().message;
  } else {
    const Env& env = state.auth.env ? *state.auth.env : ProcessEnv::instance();
    const Result<fs::path> kept = skills::write_skill_candidate(env, skill->id, skill->text);
    if (kept)
      co_return "Distilled a skill candidate '" + skill->name + "' from the video and kept it at " +
          kept->string() +
          " \xE2\x80\x94 future tasks can use it once the device owner promotes it (POST "
          "/api/skills/candidates/" +
          skill->id + "/promote).\nWhat it does: " + skill->description;
    failure = "install: " + kept.error().message;
  }
  log::out("[learn_skill] FAILED: " + failure);
  co_return "Did not create a skill from that video: " + failure;
}

}  // namespace sivo::chat
