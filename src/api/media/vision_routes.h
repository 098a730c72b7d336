// A question about one picture, answered by the local vision lane: POST /api/vision/describe takes
// the picture as base64 text or as a file of the media folders, brings the vision lane up (or
// reuses it), sends it one chat request with the picture as a data URL and answers with the
// model's text. Nothing is stored. Every answer is HTTP 200 with {"ok": true, ...} or {"error": ...}.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "server/route_table.h"

namespace sivo::api::media_routes {

inline constexpr std::string_view kDefaultVisionQuestion = "Describe what you see in this image.";
inline constexpr uint32_t kVisionDescribeMaxTokens = 320;

// Where the picture comes from: `image_b64` when it is a string (trimmed; even when empty), else
// `image_path` when it is a string, else nowhere.
struct PictureText {
  std::string base64;
};
struct PicturePath {
  std::string reference;
};
struct NoPicture {};
using PictureSource = std::variant<PictureText, PicturePath, NoPicture>;
PictureSource vision_picture_source(const nlohmann::json& body);

// The question: `prompt` when the body holds it (whatever its type), else `question`; the chosen
// member trimmed when it is a string that is not blank, else the default question.
std::string vision_question(const nlohmann::json& body);

// The request to the vision lane: model "vl", at most 320 tokens, one user message holding the
// question and then the picture as a PNG data URL (the engine reads the bytes, whatever they are).
nlohmann::json vision_describe_request(std::string_view question, std::string_view base64);

// The route's answer to the lane's reply (its HTTP status and body), the lane on `port`: the text
// at /choices/0/message/content (empty when the reply has none); an error when the body is not
// JSON, or when the lane refused the request (a status outside 2xx), with the lane's own reason
// when its body gives one: a picture the engine cannot read is a failure, not an empty description.
nlohmann::json vision_describe_answer(int status, std::string_view reply, uint16_t port);

server::RouteTable vision_routes();

}  // namespace sivo::api::media_routes
