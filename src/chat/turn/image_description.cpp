#include "chat/turn/image_description.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "chat/state/engine_turn_wait.h"
#include "chat/turn/off_io.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"
#include "server/observation_frame.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

constexpr size_t kVisionQuestionChars = 400;
constexpr std::string_view kCappedLimit = "the description was capped at 380 tokens";
constexpr std::string_view kReducedLimit = "the picture was reduced to 1024px on its longest side before it was read";
constexpr std::string_view kAnswerFromSight =
    "\n\nAnswer the user's message from what you saw. You did look, so never say you cannot see images or that you "
    "are unsure the description belongs to them - but the words above are your reading of the picture, not a "
    "measurement of it, so where the picture does not settle a detail, say that plainly rather than choosing one. "
    "User's message: {}";

ordered looking_event(size_t pictures) {
  ordered e;
  e["type"] = "thinking_progress";
  e["message"] = pictures == 1 ? std::string("Looking at your image…") : fmt::format("Looking at your {} images…", pictures);
  e["stage"] = "answer";
  return e;
}

std::string local_time_of_day(const Clock& clock) { return format_local(clock.system_now(), "%H:%M"); }

template <class R>
asio::awaitable<R> blocking(const ImageDescriptionServices& services, std::function<R()> job) {
  R result{};
  std::function<void()> run = [&result, &job] { result = job(); };
  co_await run_step_off_io(services, std::move(run));
  co_return result;
}

// One picture to the vision lane: its description and the reader's name, or none.
struct Reading {
  std::string description;
  std::string reader;
};

asio::awaitable<std::optional<Reading>> ask_vision_lane(const ImageDescriptionServices& services, uint16_t port,
                                                        const std::string& prompt, const FittedPicture& picture,
                                                        bool* timed_out) {
  HttpRequest post =
      lanes::engine_chat_request(lanes::EngineDialect::openai, services.base_url(port), services.api_keys.get(),
                                 port, dump_json(vision_request_body(prompt, picture.bytes)),
                                 std::chrono::duration_cast<Clock::Duration>(services.call_limit));
  auto fetch = fetch_awaitable(*services.http, std::move(post));
  auto response = co_await std::move(fetch);
  if (!response && response.error().is_timeout()) {
    log_picture_unread_in_time(port, services.call_limit);
    if (timed_out) *timed_out = true;
    co_return std::nullopt;
  }
  if (!response) {
    log::out(fmt::format("[Vision] the vision lane on port {} did not answer: {}", port, response.error().message));
    co_return std::nullopt;
  }
  if (response->head.status < 200 || response->head.status > 299) {
    log::out(fmt::format("[Vision] the vision lane on port {} returned {}", port, response->head.status));
    co_return std::nullopt;
  }
  const json reply = parse_json_or_discarded(response->body);
  if (reply.is_discarded() || !reply.is_object()) co_return std::nullopt;
  Reading reading;
  reading.description = std::string(text::trim(lanes::engine_reply_content(lanes::EngineDialect::openai, reply)));
  if (reading.description.empty()) co_return std::nullopt;
  const std::string model = trimmed_text_member(reply, "model");
  reading.reader = !model.empty() && model != "vl" ? model : fmt::format("the local vision lane on port {}", port);
  co_return reading;
}

// One picture to the vision lane with the prompt: its description and its perception note (logged),
// or none without a readable picture, a vision lane or an answer.
struct PictureLook {
  std::string description;
  std::string note;
};

// The chat lane's whole engine for the picture's read, waited for up to the services' bound: an
// empty turn (not held) when no chat lane is guarded, none when the wait ran out.
asio::awaitable<std::optional<lanes::EngineTurn>> chat_lane_quiet(const ImageDescriptionServices& services) {
  if (!services.chat_lane.gates || services.chat_lane.port == 0) co_return lanes::EngineTurn{};
  const Clock& clock = services.clock ? *services.clock : SystemClock::instance();
  const auto until = clock.steady_now() + services.chat_lane_wait;
  auto waiting = await_engine_turn(*services.chat_lane.gates, services.chat_lane.port,
                                   lanes::EngineClaim::whole_port(), {},
                                   [&clock, until] { return clock.steady_now() >= until; });
  std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  co_return turn;
}

// Why a picture went unread, for the person.
struct Unread {
  bool lane_busy = false;  // the chat lane's engine stayed busy past the wait
  bool timed_out = false;  // the vision lane read nothing within its limit
};

asio::awaitable<std::optional<PictureLook>> look_at_picture(const ImageDescriptionServices& services,
                                                            const std::string& reference, const std::string& prompt,
                                                            Unread* unread = nullptr) {
  if (!services.vision) co_return std::nullopt;
  std::function<std::optional<FittedPicture>()> read = [&services, reference] {
    return read_media_picture(reference, services.media_roots, services.account_id);
  };
  auto reading_file = blocking(services, std::move(read));
  const std::optional<FittedPicture> picture = co_await std::move(reading_file);
  if (!picture) {
    log::out(fmt::format("[Vision] no readable picture at {} inside the media folders", reference));
    co_return std::nullopt;
  }
  std::function<std::optional<uint16_t>()> ensure = [&services] { return services.vision->ensure_started(); };
  auto starting = blocking(services, std::move(ensure));
  const std::optional<uint16_t> port = co_await std::move(starting);
  if (!port) {
    log::out("[Vision] the vision lane is not available - the picture is not described");
    co_return std::nullopt;
  }
  auto quieting = chat_lane_quiet(services);
  std::optional<lanes::EngineTurn> chat_turn = co_await std::move(quieting);
  if (!chat_turn) {
    log::out(fmt::format("[Vision] the chat lane stayed busy for {} ms - the picture is not described",
                         services.chat_lane_wait.count()));
    if (unread) unread->lane_busy = true;
    co_return std::nullopt;
  }
  auto asking = ask_vision_lane(services, *port, prompt, *picture, unread ? &unread->timed_out : nullptr);
  std::optional<Reading> reading = co_await std::move(asking);
  chat_turn->release();
  if (!reading) co_return std::nullopt;
  server::VisualObservation look;
  look.kind = server::ObservationKind::image;
  look.source = reference;
  look.model = reading->reader;
  look.observed_at = services.vision->time_of_day();
  server::add_limitation(look, std::string(kCappedLimit));
  if (picture->reduced) server::add_limitation(look, std::string(kReducedLimit));
  look.text = reading->description;
  look.can_look_again = true;
  std::string note = server::frame_visual_observation(look);
  // The log keeps the look's record, not its note: the description is the person's content.
  log::out(fmt::format("[Perception] {}", server::render_observation_line(look)));
  co_return PictureLook{reading->description, std::move(note)};
}

}  // namespace

bool attachment_is_image(const json& attachment) {
  if (!attachment.is_object()) return false;
  for (const char* key : {"category", "kind"})
    if (text::ascii_lower(trimmed_text_member(attachment, key)) == "image") return true;
  for (const char* key : {"mime", "mime_type"})
    if (text::ascii_lower(trimmed_text_member(attachment, key)).starts_with("image/")) return true;
  // The text after the name's last "." (all of it without one), stray punctuation and blanks cut
  // from both ends: "scan.TIFF " and "photo.png)" are pictures.
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (const char* key : {"path", "name", "file_name"}) {
    const std::string name = text_member_or(attachment, key);
    std::string_view extension = name;
    if (const size_t dot = extension.rfind('.'); dot != std::string_view::npos) extension.remove_prefix(dot + 1);
    while (!extension.empty() && !alnum(extension.front())) extension.remove_prefix(1);
    while (!extension.empty() && !alnum(extension.back())) extension.remove_suffix(1);
    const std::string lower = text::ascii_lower(extension);
    for (const char* picture : {"png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff"})
      if (lower == picture) return true;
  }
  return false;
}

std::vector<std::string> image_references(const json& attachments) {
  std::vector<std::string> references;
  if (!attachments.is_array()) return references;
  for (const json& attachment : attachments) {
    if (!attachment_is_image(attachment)) continue;
    std::string path = trimmed_text_member(attachment, "path");
    if (!path.empty()) references.push_back(std::move(path));
  }
  return references;
}

std::string vision_prompt(std::string_view message) {
  const std::string_view question = text::trim(message);
  if (question.empty())
    return "Describe this image in detail: what it shows, any text/UI visible, and anything notable.";
  return fmt::format(
      "The user sent this image with the message: \"{}\". Describe exactly what the image shows (layout, any "
      "visible text/UI, colours, problems) so it can be discussed.",
      text::utf8_prefix_chars(question, kVisionQuestionChars));
}

json vision_request_body(std::string_view prompt, std::string_view picture_bytes) {
  json text_part = {{"type", "text"}, {"text", prompt}};
  json image_part = {{"type", "image_url"},
                     {"image_url", {{"url", "data:image/png;base64," + base64_encode(picture_bytes)}}}};
  return lanes::engine_chat_body(
      {.model = "vl",
       .messages = json::array({{{"role", "user"}, {"content", json::array({text_part, image_part})}}}),
       .max_tokens = kVisionMaxTokens});
}

std::string perceived_message(const std::vector<std::string>& notes, std::string_view message) {
  std::string joined;
  for (const std::string& note : notes) {
    if (!joined.empty()) joined += "\n\n";
    joined += note;
  }
  const std::string_view question = text::trim(message);
  return joined + fmt::format(fmt::runtime(kAnswerFromSight), question.empty() ? kNoImageQuestion : message);
}

std::optional<FittedPicture> read_media_picture(std::string_view reference, const MediaFolderRoots& roots,
                                                int64_t account) {
  const std::optional<std::filesystem::path> path = resolve_account_media_file_path(reference, roots, account);
  if (!path) return std::nullopt;
  std::error_code error;
  const auto size = std::filesystem::file_size(*path, error);
  if (error || size == 0 || size > kPictureMaxBytes) return std::nullopt;
  std::optional<std::string> bytes = read_whole_file(*path);
  if (!bytes) return std::nullopt;
  return fit_picture(std::move(*bytes));
}

namespace {

// The node's vision lane, started by its supervisor, and the local time on the node's clock.
class NodeVisionLane final : public VisionLane {
 public:
  explicit NodeVisionLane(server::AppState& state) : app_(&state) {}
  std::optional<uint16_t> ensure_started() const override {
    std::shared_ptr<lanes::LaneSupervisor> supervisor = app_->lanes->supervisor.get();
    if (!supervisor) return std::nullopt;
    return supervisor->ensure_vision_lane();
  }
  std::string time_of_day() const override { return local_time_of_day(*app_->auth.clock); }

 private:
  server::AppState* app_;
};

}  // namespace

std::chrono::milliseconds vision_call_limit(const Env& env) {
  const auto fallback = std::chrono::duration_cast<std::chrono::milliseconds>(kVisionCallLimit).count();
  return std::chrono::milliseconds(env::clamped_int(env, "SIVO_VISION_CALL_LIMIT_MS", fallback, 100, 900000));
}

void log_picture_unread_in_time(uint16_t port, std::chrono::milliseconds limit) {
  log::out(fmt::format("[Vision] the vision lane on port {} read nothing within {} ms (the cores may be busy with "
                       "another program's work) - the picture is not described",
                       port, limit.count()));
}

ImageDescriptionServices node_image_description_services(server::AppState& state) {
  ImageDescriptionServices s;
  s.http = state.http_client.get();
  s.api_keys = std::shared_ptr<const lanes::LaneApiKeys>(state.lanes, &state.lanes->api_keys);
  const Env* env = &ProcessEnv::instance();
  s.media_roots = media_folder_roots(*env);
  s.vision = std::make_shared<NodeVisionLane>(state);
  s.chat_lane = lanes::GatedPort{&state.lanes->turn_gates, state.lanes->ports.main};
  s.clock = state.auth.clock;
  s.chat_lane_wait = std::chrono::milliseconds(
      env::clamped_int(*env, "SIVO_VISION_TURN_WAIT_MS", kVisionTurnWait.count(), 0, 600000));
  s.call_limit = vision_call_limit(*env);
  s.off_io = off_io_runner(&state);
  return s;
}

asio::awaitable<std::optional<std::string>> describe_attached_images(std::string message,
                                                                     std::vector<std::string> references,
                                                                     const ImageDescriptionServices& services,
                                                                     TurnEventSend send) {
  if (references.empty() || services.http == nullptr) co_return std::nullopt;
  const ordered looking = looking_event(references.size());
  if (send) co_await send(looking);

  const std::string prompt = vision_prompt(message);
  std::vector<std::string> notes;
  Unread unread;
  for (const std::string& reference : references) {
    auto reading_one = look_at_picture(services, reference, prompt, &unread);
    std::optional<PictureLook> look = co_await std::move(reading_one);
    if (look) notes.push_back(std::move(look->note));
  }
  if ((unread.lane_busy || unread.timed_out) && send) {
    ordered busy;
    busy["type"] = "info";
    busy["content"] = unread.lane_busy ? std::string(kPictureLaneBusyText) : std::string(kPictureTooSlowText);
    co_await send(busy);
  }
  if (notes.empty()) co_return std::nullopt;
  co_return perceived_message(notes, message);
}

asio::awaitable<std::optional<std::string>> describe_picture(std::string reference, std::string prompt,
                                                            const ImageDescriptionServices& services) {
  if (services.http == nullptr) co_return std::nullopt;
  auto looking = look_at_picture(services, reference, prompt);
  std::optional<PictureLook> look = co_await std::move(looking);
  if (!look) co_return std::nullopt;
  co_return std::move(look->description);
}

void set_last_user_message(std::vector<json>& messages, std::string content) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    (*it)["content"] = std::move(content);
    return;
  }
}

}  // namespace sivo::chat
