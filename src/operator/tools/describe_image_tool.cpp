#include "operator/tools/describe_image_tool.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "lanes/engine_body.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kDefaultQuestion =
    "Describe this image in detail. If it is a screen or a web page, say what is on it, where the main "
    "elements "
    "are, and read any text you can see.";

constexpr std::string_view kSeenHead = "[the local vision model looked at ";


}  // namespace

std::optional<std::string> seen_text(std::string_view answer) {
  if (!answer.starts_with(kSeenHead)) return std::nullopt;
  const size_t end = answer.find("]\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view text = text::trim(answer.substr(end + 2));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string without_thinking(std::string text) {
  for (size_t open = text.find("<think>"); open != std::string::npos; open = text.find("<think>")) {
    const size_t close = text.find("</think>", open);
    if (close == std::string::npos) {
      text.resize(open);
      break;
    }
    text.erase(open, close + 8 - open);
  }
  return std::string(text::trim(text));
}

std::optional<std::string> vision_image_mime(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  return std::nullopt;
}

std::string see_image(ToolNode& node, HttpClient* http, const std::string& shown, const fs::path& path,
                      const std::string& question) {
  const auto mime = vision_image_mime(path);
  if (!mime)
    return "read_file cannot read " + shown +
           ": it is not a picture format the vision lane reads, not text. describe_image can look at PNG, "
           "JPG, "
           "GIF, WEBP and BMP files; no tool here opens any other binary format, so use one that understands "
           "it "
           "rather than reading the bytes. Do not guess the contents.";
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status))
    return "Cannot look at " + shown + ": " + (ec ? ec.message() : std::string("No such file or directory"));
  if (!fs::is_regular_file(status)) return "Cannot look at " + shown + ": it is not a file.";
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return "Cannot look at " + shown + ": " + ec.message();
  // The size is judged before a byte is read.
  if (size > kDescribeImageMaxBytes)
    return fmt::format(
        "Cannot look at {}: it is {} bytes, over the {}-byte limit for one picture. Capture a smaller region "
        "or "
        "scale it down first.",
        shown, size, kDescribeImageMaxBytes);
  auto bytes = read_file_or_reason(path);
  if (!bytes) return "Cannot look at " + shown + ": " + bytes.error();
  if (bytes->size() < 100)
    return fmt::format(
        "Cannot look at {}: the file is {} bytes, too small to be a real picture. The capture probably "
        "failed - "
        "take it again.",
        shown, bytes->size());
  // Without a lane that answers, or a way to speak to it, nothing here can see the picture.
  const auto unseen = [&node, &shown]() -> std::string {
    if (node.render_active())
      return "Cannot look at " + shown +
             " right now: the vision model shares its slot with the media pipeline, and a render is using "
             "it. Try "
             "again once the render finishes, or carry on with the parts that do not need the picture.";
    return "Cannot look at " + shown +
           ": no vision model is installed on this device, so nothing here can see a picture. Install a "
           "vision model "
           "(a *-VL GGUF plus its mmproj) to give Sivo eyes. Do not guess what the image shows.";
  };
  const std::optional<uint16_t> port = node.vision_lane();
  if (!port || !http) return unseen();
  const std::string asked =
      text::trim(question).empty() ? std::string(kDefaultQuestion) : std::string(text::trim(question));
  const json body = lanes::engine_chat_body(
      {.model = "vl",
       .messages = json::array({json{
           {"role", "user"},
           {"content",
            json::array(
                {json{{"type", "text"}, {"text", asked}},
                 json{{"type", "image_url"},
                      {"image_url", {{"url", "data:" + *mime + ";base64," + base64_encode(*bytes)}}}}})}}}),
       .temperature = 0.2,
       .max_tokens = 512,
       .thinking_off = true});
  std::optional<HttpRequest> request = node.vision_request(*port, dump_json(body));
  if (!request) return unseen();
  auto reply = http->fetch(*request);
  if (!reply) return "Could not reach the vision lane for " + shown + ": " + reply.error().message;
  if (reply->head.status < 200 || reply->head.status > 299)
    return fmt::format(
        "The vision lane refused the request for {} (HTTP {}). The lane is running but could not read this "
        "picture.",
        shown, reply->head.status);
  auto parsed = parse_json(reply->body);
  if (!parsed) return "The vision model answered, but the reply did not parse: " + parsed.error().message;
  std::string text;
  const json::json_pointer at("/choices/0/message/content");
  if (parsed->is_object() && parsed->contains(at) && (*parsed)[at].is_string())
    text = (*parsed)[at].get<std::string>();
  text = without_thinking(std::string(text::trim(text)));
  if (text.empty())
    return "The vision model looked at " + shown +
           " and returned nothing. The picture may be blank or unreadable; capture it again before drawing a "
           "conclusion from it.";
  return std::string(kSeenHead) + shown + " and was asked: " + asked + "]\n" + text;
}

}  // namespace sivo::operator_
