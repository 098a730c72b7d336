// What the picture question reads from its body (the picture's source, the question) and how it
// reads the vision lane's reply.
#include "api/media/vision_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sivo::api::media_routes {
namespace {

using nlohmann::json;

std::string source_text(const PictureSource& source) {
  if (const auto* text = std::get_if<PictureText>(&source)) return "b64:" + text->base64;
  if (const auto* path = std::get_if<PicturePath>(&source)) return "path:" + path->reference;
  return "none";
}

TEST(VisionDescribeBody, PictureSourceAndQuestionFollowTheMembersPresent) {
  const std::string fallback(kDefaultVisionQuestion);
  struct Case {
    const char* body;
    std::string source;
    std::string question;
  } cases[] = {
      {R"({"image_b64": "  QUJD \n", "prompt": " what is it? "})", "b64:QUJD", "what is it?"},
      // The base64 text wins whenever it is a string, even an empty one.
      {R"({"image_b64": "", "image_path": "/media/outputs/a.png"})", "b64:", fallback},
      {R"({"image_b64": 7, "image_path": "/media/outputs/a.png"})", "path:/media/outputs/a.png", fallback},
      {R"({"image_path": ["a.png"]})", "none", fallback},
      {R"({})", "none", fallback},
      // `prompt` decides once it is there, whatever it holds.
      {R"({"prompt": "   ", "question": "what colour is the car?"})", "none", fallback},
      {R"({"prompt": 3, "question": "what colour is the car?"})", "none", fallback},
      {R"({"question": " what colour is the car? "})", "none", "what colour is the car?"},
      {R"([1, 2])", "none", fallback},
  };
  for (const auto& c : cases) {
    const json body = json::parse(c.body);
    EXPECT_EQ(source_text(vision_picture_source(body)), c.source) << c.body;
    EXPECT_EQ(vision_question(body), c.question) << c.body;
  }
}

TEST(VisionDescribeBody, TheRequestHoldsTheQuestionThenThePictureAsADataUrl) {
  const json request = vision_describe_request("what is it?", "QUJD");
  EXPECT_EQ(request["model"], "vl");
  EXPECT_EQ(request["max_tokens"], 320);
  ASSERT_EQ(request["messages"].size(), 1u);
  const json& message = request["messages"][0];
  EXPECT_EQ(message["role"], "user");
  EXPECT_EQ(message["content"], json::parse(R"([{"type": "text", "text": "what is it?"},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,QUJD"}}])"));
}

TEST(VisionDescribeReply, TheAnswerIsTheReplysTextOrWhyThereIsNone) {
  struct Case {
    int status;
    const char* reply;
    json answer;
  } cases[] = {
      {200,
       R"({"choices": [{"message": {"content": "A red circle."}}]})",
       {{"ok", true}, {"description", "A red circle."}, {"engine", "native_vlm"}, {"port", 18099}}},
      {200,
       R"({"choices": []})",
       {{"ok", true}, {"description", ""}, {"engine", "native_vlm"}, {"port", 18099}}},
      {200,
       R"({"choices": [{"message": {"content": null}}]})",
       {{"ok", true}, {"description", ""}, {"engine", "native_vlm"}, {"port", 18099}}},
      // A picture the engine cannot read is refused with a 400 and its reason; it is no description.
      {400,
       R"({"error": {"code": 400, "message": "Failed to load image or audio file", "type": "x"}})",
       {{"error",
         "vision request failed: the vision lane answered HTTP 400: Failed to load image or audio file"}}},
      {503, "Service Unavailable", {{"error", "vision request failed: the vision lane answered HTTP 503"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vision_describe_answer(c.status, c.reply, 18099), c.answer) << c.reply;

  const json unreadable = vision_describe_answer(200, "<html>", 18099);
  ASSERT_TRUE(unreadable.contains("error")) << unreadable.dump();
  EXPECT_TRUE(unreadable["error"].get<std::string>().starts_with("vision response parse failed: "))
      << unreadable.dump();
  EXPECT_FALSE(unreadable.contains("ok"));
}

}  // namespace
}  // namespace sivo::api::media_routes
