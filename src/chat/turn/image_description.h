// Pictures attached to a socket chat message are read before the answer: each one is found inside
// the media folders, checked and fitted to 1024 pixels, and described by the local vision lane;
// each description is wrapped in a perception note (what was looked at, who read it, the limits of
// the look), and the turn's model answers the message from those notes instead of the bare text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/local/local_fetch.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/off_io.h"
#include "chat/turn/picture_fit.h"
#include "core/http_client.h"
#include "core/request_context.h"
#include "core/user_folders.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr std::string_view kNoImageQuestion = "Describe and comment on the attached image(s).";
inline constexpr uint32_t kVisionMaxTokens = 380;
inline constexpr std::chrono::seconds kVisionCallLimit{120};
// How long a picture waits for the chat lane's engine to finish what it is answering
// (SIVO_VISION_TURN_WAIT_MS).
inline constexpr std::chrono::milliseconds kVisionTurnWait{120000};
// What the person is told of a picture that went unread: the chat lane's engine stayed busy, or
// the vision lane read nothing within its limit.
inline constexpr std::string_view kPictureLaneBusyText =
    "The picture could not be read: the chat model kept this device busy. Send it again in a moment.";
inline constexpr std::string_view kPictureTooSlowText =
    "The picture could not be read in time: this device is busy with other work. Send it again in a moment.";

// The vision lane's limit for reading one picture: SIVO_VISION_CALL_LIMIT_MS, else kVisionCallLimit.
std::chrono::milliseconds vision_call_limit(const Env& env);
// Logs that the vision lane on `port` read nothing within `limit`.
void log_picture_unread_in_time(uint16_t port, std::chrono::milliseconds limit);

// An attachment is a picture by its kind ("category" or "kind" "image"), its MIME type ("image/")
// or its file extension (png, jpg, jpeg, webp, gif, bmp, tif, tiff).
bool attachment_is_image(const nlohmann::json& attachment);
// The references ("path") of the pictures among a frame's attachments, in order.
std::vector<std::string> image_references(const nlohmann::json& attachments);

// The instruction the vision lane reads beside the picture.
std::string vision_prompt(std::string_view message);
// The vision request: one user message with the instruction and the picture as a PNG data URL.
nlohmann::json vision_request_body(std::string_view prompt, std::string_view picture_bytes);
// The message the model answers: the perception notes, then how to answer from them.
std::string perceived_message(const std::vector<std::string>& notes, std::string_view message);

// The picture a reference of `account` names: resolved inside that account's media folders, at
// most the byte limit, and fitted for the vision lane; none otherwise. Blocking.
std::optional<FittedPicture> read_media_picture(std::string_view reference, const MediaFolderRoots& roots,
                                                int64_t account = kOwnerAccountId);

// The vision lane a picture is read on, and the local time a look is stamped with.
class VisionLane {
 public:
  virtual ~VisionLane() = default;
  // The vision lane's port once it answers; none when it cannot run. Blocking.
  virtual std::optional<uint16_t> ensure_started() const = 0;
  // The local time of a look, "%H:%M".
  virtual std::string time_of_day() const = 0;
};

struct ImageDescriptionServices {
  HttpClient* http = nullptr;
  std::function<std::string(uint16_t port)> base_url = loopback_url;
  std::shared_ptr<const lanes::LaneApiKeys> api_keys;
  // The media folders a picture's reference is resolved in, inside its account's own.
  MediaFolderRoots media_roots;
  // Whose pictures the references are: a chat frame's attachments are its account's.
  int64_t account_id = kOwnerAccountId;
  // The node's own chat lane, whose engine shares the device's cores with the vision lane: a
  // picture is read while that engine answers nothing else (no chat work starts meanwhile), after
  // waiting at most `chat_lane_wait` for it to finish what it is answering. Two engines answering
  // at once on the same cores each ran many times slower than alone, past the vision call's limit.
  lanes::GatedPort chat_lane;
  std::chrono::milliseconds chat_lane_wait = kVisionTurnWait;
  // How long the vision lane has to read one picture (SIVO_VISION_CALL_LIMIT_MS): another
  // program's engine on the same cores, which no turn of this node waits for, can slow a read
  // many times over; past the limit the person is told the picture could not be read in time.
  std::chrono::milliseconds call_limit = kVisionCallLimit;
  // The clock the wait is counted on (the node's; the system's when none is given).
  const Clock* clock = nullptr;
  // None: no picture is described.
  std::shared_ptr<const VisionLane> vision;
  // Runs a blocking step on the node's blocking pool; none: inline.
  BlockingSteps off_io;
};

ImageDescriptionServices node_image_description_services(server::AppState& state);

// Describes the message's pictures: the message the model is to answer, or none when no picture
// could be described (the turn then answers the message as it was written). A picture the chat
// lane's engine stayed too busy for, or that the vision lane did not read within its limit, is
// told to the person in an "info" event.
boost::asio::awaitable<std::optional<std::string>> describe_attached_images(std::string message,
                                                                            std::vector<std::string> references,
                                                                            const ImageDescriptionServices& services,
                                                                            TurnEventSend send);

// One picture (a reference inside the media folders) described by the vision lane with `prompt`,
// logged as a perception record; none without a readable picture, a vision lane or an answer.
boost::asio::awaitable<std::optional<std::string>> describe_picture(std::string reference, std::string prompt,
                                                                    const ImageDescriptionServices& services);

// Replaces the text of the last user message of the list.
void set_last_user_message(std::vector<nlohmann::json>& messages, std::string content);

}  // namespace sivo::chat
