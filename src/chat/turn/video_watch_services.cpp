#include "chat/turn/video_watch_services.h"

#include <fmt/format.h>

#include "chat/prompt/prompt_sources.h"
#include "chat/turn/image_description.h"
#include "chat/turn/off_io.h"
#include "chat/turn/voice_transcription.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "http/async_fetch.h"
#include "lanes/engine_client.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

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
  return json{{"model", "vl"},
              {"max_tokens", 320},
              {"temperature", 0.3},
              {"messages", json::array({json{{"role", "user"}, {"content", std::move(content)}}})}};
}

media::WatchServices node_watch_services(server::AppState& state) {
  server::AppState* app = &state;
  media::WatchServices s;
  s.describe_frames = [app](std::vector<fs::path> frames,
                            std::string title) -> asio::awaitable<Result<std::string>> {
    const ImageDescriptionServices vision = node_image_description_services(*app);
    // The lane is not started while a render holds the media slot (the supervisor's rule).
    std::function<std::optional<uint16_t>()> ensure = [&vision] {
      return vision.ensure_vision_lane ? vision.ensure_vision_lane() : std::nullopt;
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
    const json reply = parse_json_or_discarded(response->body);
    if (reply.is_discarded()) co_return std::unexpected(Error{"vision response was not valid JSON"});
    const std::string text(text::trim(lanes::engine_reply_content(lanes::EngineDialect::openai, reply)));
    if (text.empty()) co_return std::unexpected(Error{"the vision lane returned an empty description"});
    co_return text;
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
                                                     size_t transcript_limit) {
  media::WatchRequest request = media::watch_request_from_args(args);
  const media::WatchServices services = node_watch_services(state);
  auto report = co_await media::watch_video(state, std::move(request), services);
  if (!report) co_return "Could not watch that video: " + report.error().message;
  co_return media::format_video_watch_report(*report, transcript_limit);
}

}  // namespace sivo::chat
