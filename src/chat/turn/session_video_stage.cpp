// The socket chat turn's videos: a clip rendered by the node's video job, and a music video made
// from an attached song or revised from one an earlier reply named.
#include <nlohmann/json.hpp>

#include "chat/local/local_answer.h"
#include "chat/turn/image_description.h"
#include "chat/turn/music_video_turn.h"
#include "chat/turn/off_io.h"
#include "chat/turn/session_media_stage.h"
#include "chat/turn/turn_routing.h"
#include "chat/turn/video_turn.h"
#include "core/http_reason.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/messages.h"
#include "media/image/media_state.h"
#include "media/image/prompt_tests.h"
#include "media/music/plan/create_project.h"
#include "media/music/revise/revise_route.h"
#include "media/video/native_video_plan.h"
#include "media/video/video_engines.h"
#include "media/video/video_job.h"
#include "media/video/video_settings.h"
#include "operator/door/run.h"
#include "operator/door/steer.h"
#include "server/app_state.h"

namespace sivo::chat::socket_turn {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// The job id of the music video an earlier message of the conversation named (the newest 120
// messages, newest first).
asio::awaitable<std::optional<std::string>> music_video_project_of_conversation(const SessionTurnView& m) {
  const int64_t cid = m.start.conversation_id;
  if (cid < 1 || !m.session.app->database) co_return std::nullopt;
  std::function<std::optional<std::string>()> find = [app = m.session.app,
                                                      cid]() -> std::optional<std::string> {
    auto rows = db::recent_messages(*app->database, cid, 120);
    if (!rows || !rows->is_array()) return std::nullopt;
    std::vector<std::string> contents;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
        contents.push_back((*it)["content"].get<std::string>());
    return find_music_video_job_id(contents);
  };
  co_return co_await off_io(m.session.app, std::move(find));
}

// A music video from the message: the song and the words after "Lyrics:" go to the create
// operation as this account's request; one "done" carries the reply and its answer. Without
// the song or the words the turn asks for them and starts nothing.
asio::awaitable<void> answer_music_video_creation(const SessionTurnView& m) {
  ChatTurnStart& start = m.start;
  const MusicVideoInputs in = music_video_inputs(m.user_text, m.frame.attachments);
  ordered done;
  done["type"] = "done";
  if (auto ask = music_video_missing_inputs_reply(in)) {
    done["content"] = *ask;
    co_await send_media_done(m, start, done);
    co_return;
  }
  co_await m.send(response_status_event(m.route));
  const json answer = co_await media::music::create_music_video_project(
      *m.session.app, m.session.ctx.account_id, music_video_creation_body(m.user_text, in));
  done["content"] = music_video_creation_reply(answer);
  done["music_video_project"] = answer;
  co_await send_media_done(m, start, done);
}

// A revision of that project: the shots the message names and its performer words go to the
// revise operation as this account's request; one "done" carries the reply and its answer.
asio::awaitable<void> answer_music_video_revision(const SessionTurnView& m, const std::string& project) {
  ChatTurnStart& start = m.start;
  co_await m.send(response_status_event(m.route));
  const media::music::CandidateChecks checks = media::music::node_candidate_checks(*m.session.app);
  const media::music::ProjectAnswer revised = co_await media::music::revise_music_video_project(
      *m.session.app, m.session.ctx.account_id, project, music_video_revision_body(m.user_text), &checks);
  // The operation answers like its route; a status without a JSON object is named as such.
  const json answer =
      revised.body.is_object()
          ? revised.body
          : json{{"error", "Music-video revision controller returned " + std::to_string(revised.status) +
                               " " + std::string(http_reason_phrase(revised.status))}};
  ordered done;
  done["type"] = "done";
  done["content"] = music_video_revision_reply(project, answer, m.user_text);
  done["music_video_project"] = answer;
  co_await send_media_done(m, start, done);
}

// A render's place with the node's work broker, taken when the turn asks for its clip and given
// back when the turn ends however it ends.
class RenderPlace {
 public:
  explicit RenderPlace(operator_::WorkBroker& broker)
      : broker_(broker), placed_(broker.request("a video render", operator_::Qos::background)) {}
  ~RenderPlace() { broker_.release(placed_.first); }
  RenderPlace(const RenderPlace&) = delete;
  RenderPlace& operator=(const RenderPlace&) = delete;
  const operator_::BrokerDecision& decision() const { return placed_.second; }

 private:
  operator_::WorkBroker& broker_;
  std::pair<uint64_t, operator_::BrokerDecision> placed_;
};

// A video turn: where the render stands behind other work, the status line, the render through
// the node's video job, and one "done" that links the clip (or says why none was made), stored as
// the conversation's reply.
asio::awaitable<void> answer_video_turn(const SessionTurnView& m) {
  ChatTurnStart& start = m.start;
  server::AppState& app = *m.session.app;
  VideoTurnInputs in;
  // What the routing read as the clip's subject, else the message itself, as for a picture.
  in.prompt = media::pick_media_prompt_text(&m.route.intent, m.user_text);
  if (m.frame.attachments.is_array())
    for (const json& a : m.frame.attachments) {
      if (!a.is_object()) continue;
      std::string path;
      for (const char* key : {"path", "url"})
        if (auto p = a.find(key); p != a.end() && p->is_string() && path.empty())
          path = p->get<std::string>();
      if (path.empty()) continue;
      const std::string kind =
          text::ascii_lower(a.value("kind", a.value("mime", a.value("type", std::string()))));
      const std::string lower = text::ascii_lower(path);
      const bool video = kind.starts_with("video") || lower.ends_with(".mp4") || lower.ends_with(".mov") ||
                         lower.ends_with(".webm");
      const bool image = kind.starts_with("image") || lower.ends_with(".png") || lower.ends_with(".jpg") ||
                         lower.ends_with(".jpeg") || lower.ends_with(".webp");
      if (video && !in.video_path) in.video_path = path;
      if (image && !video && !in.image_path) in.image_path = path;
    }
  if (m.frame.raw.is_object())
    if (auto policy = m.frame.raw.find("device_policy"); policy != m.frame.raw.end())
      in.device_policy = *policy;
  std::function<bool()> installed = [&app] {
    return media::find_native_video_model_file(media::media_model_dirs(app)).has_value();
  };
  in.native_video_installed = co_await off_io(m.session.app, std::move(installed));
  // The person's stored video defaults, resolved for no request of its own.
  std::function<media::ComfyVideoSettings()> plan = [&app, account = m.session.ctx.account_id] {
    return media::resolve_comfyui_video_settings(media::video_settings_sources(app, account), json::object());
  };
  in.plan = co_await off_io(m.session.app, std::move(plan));
  co_await m.send(response_status_event(m.route));
  // Behind other work on the machine, the person is told what runs and where this clip stands;
  // the render lock of the video job keeps the renders themselves one at a time.
  const RenderPlace place(operator_::operator_runs(app).broker);
  if (place.decision().kind == operator_::BrokerDecision::Kind::wait) {
    ordered info;
    info["type"] = "info";
    info["content"] =
        operator_::describe_operator_queue_position(place.decision().position, place.decision().running) +
        "\n";
    co_await m.send(info);
  }
  ordered status;
  status["type"] = "token";
  status["content"] = video_turn_status(in);
  co_await m.send(status);
  if (in.video_path && !in.image_path) {
    Result<std::string> frame = co_await media::extract_video_continuity_frame(app, *in.video_path);
    if (frame)
      in.continuity_frame = *frame;
    else
      log::err("[Video] chat continuity frame skipped: " + frame.error().message);
  }
  json request = chat_video_request(in);
  json result;
  if (request.value("engine", std::string()) == "none") {
    result =
        json{{"error",
              "Local video generation is paused by this device's current battery or thermal policy. Plug in, "
              "cool the device, or retry when local Creator mode is available."}};
  } else {
    media::VideoRequest video;
    video.body = std::move(request);
    video.account_id = m.session.ctx.account_id;
    video.origin = "chat_session";
    result = co_await media::run_video_request(app, std::move(video));
  }
  const std::string reply = video_turn_reply(in, result);
  ordered done;
  done["type"] = "done";
  done["content"] = reply;
  done["video_url"] = result.is_object() && result.contains("url") && result["url"].is_string()
                          ? result["url"].get<std::string>()
                          : std::string();
  done["engine"] = result.is_object() && result.contains("engine") && result["engine"].is_string()
                       ? result["engine"].get<std::string>()
                       : std::string();
  co_await send_media_done(m, start, done);
}

}  // namespace

asio::awaitable<void> answer_media_turn(const SessionTurnView& m) {
  // A picture is tried first, then a revision of the music video an earlier reply named, then
  // a new music video from an attached song, then a clip.
  if (m.route.media_image_intent) {
    co_await answer_image_turn(m);
    co_return;
  }
  if (m.route.media_reference) {
    const std::optional<std::string> project = co_await music_video_project_of_conversation(m);
    if (project) {
      co_await answer_music_video_revision(m, *project);
      co_return;
    }
  }
  if (m.route.video_with_audio)
    co_await answer_music_video_creation(m);
  else
    co_await answer_video_turn(m);
}

}  // namespace sivo::chat::socket_turn
