// An image turn's subject from the message's wording, and its replies.
#include "chat/turn/image_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/word_count.h"
#include "lanes/engine_turn_gate.h"

namespace sivo::chat {
namespace {

TEST(ImageTurn, SubjectFromTheWording) {
  struct Case {
    const char* text;
    const char* subject;
  };
  const std::vector<Case> cases{
      {"make me an image of: a red fox.", "a red fox"},
      {"  Please GENERATE an Image of a Castle at dawn!  ", "a Castle at dawn!"},
      {"could you paint a picture of; the sea -", "the sea"},
      // A phrase that leaves nothing gives way to a later one, then to the whole text.
      {"draw a picture of a cat, make an image of", "a cat, make an image of"},
      {"make an image of.", "make an image of."},
      {"draw a lighthouse", "a lighthouse"},
      {"Illustrate   the moon", "the moon"},
      {"a quiet harbour", "a quiet harbour"},
  };
  for (const Case& c : cases) EXPECT_EQ(image_request_subject(c.text), c.subject) << c.text;
}

TEST(ImageTurn, SubjectRulesComposeThePrompt) {
  const std::string wide = "one clear adult human subject, wide environmental photograph";
  const std::string portrait = "one clear adult human subject, medium portrait framing";
  const std::string park = "outdoor cloudy open-shade park setting";
  const std::string photoreal = "photorealistic documentary photograph, grounded natural colors";
  const std::string documentary = "A realistic wide environmental documentary photograph of ";
  struct Case {
    const char* subject;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"a woman in the park",
       {documentary + "one adult woman walking", ". " + wide, ". " + park, ". " + photoreal},
       {portrait}},
      // Seated: the subject stays the base, the additions still come.
      {"a woman on a bench in the park",
       {"a woman on a bench in the park. " + wide, park, photoreal},
       {documentary}},
      {"a BOY on a mountain trail", {documentary + "one adult man"}, {}},
      {"an adult on the street", {documentary + "one adult person", photoreal}, {park}},
      {"a portrait of a man", {"a portrait of a man. " + portrait, photoreal}, {wide, documentary}},
      {"photo of a castle", {}, {photoreal}},
      {"a castle at dawn", {"a castle at dawn. " + photoreal}, {}},
      // Whole words only: "manor" names no man, "Parkside" no park.
      {"a manor in Parkside", {}, {wide, park, photoreal}},
      {"an uninhabited city street with no people", {photoreal}, {wide, documentary}},
  };
  for (const Case& c : cases) {
    const std::string prompt = compose_image_prompt(c.subject);
    for (const std::string& h : c.has)
      EXPECT_NE(prompt.find(h), std::string::npos) << c.subject << "\n" << prompt;
    for (const std::string& l : c.lacks)
      EXPECT_EQ(prompt.find(l), std::string::npos) << c.subject << "\n" << prompt;
  }
  EXPECT_EQ(compose_image_prompt("a quiet harbour"), "a quiet harbour");
  EXPECT_EQ(compose_image_prompt("a castle."),
            "a castle. " + std::string(photoreal) + ", sharp subject, realistic lens perspective");
  // A kit of phone, computer and server devices is the fixed product scene.
  for (const char* kit :
       {"a phone, a laptop and server boxes", "my local AI edge cluster", "phone and edge cluster"}) {
    const std::string scene = compose_image_prompt(kit);
    EXPECT_TRUE(scene.starts_with(
        "premium 3D product render of a local AI device kit on a plain teal studio background, four clearly "
        "separated hero object groups"))
        << kit;
    EXPECT_TRUE(
        scene.ends_with("crisp contact shadows, blank unbranded surfaces, clean launch-deck negative space"))
        << scene;
  }
  EXPECT_TRUE(
      compose_image_prompt("launch poster: phone with server").ends_with(", subtle gold accent light"));
  EXPECT_EQ(compose_image_prompt("a phone and a laptop"), "a phone and a laptop");
}

TEST(ImageTurn, QuotedWordsAskForLettering) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"a shop sign that says \"OPEN\"", true},
      {"a poster reading \u201cSALE today\u201d", true},
      {"a blank \"  \" sign", false},
      {"one \" quote only", false},
      {"don't forget the cat's hat", false},
      {"ein Schild \u201eOffen\u201c", true},
      {"ein Schild \u201eOffen\u201d", true},
      {"une affiche \u00abSOLDES\u00bb", true},
      {"un cartel \u00ab  \u00bb", false},
      {"\u770b\u677f\u300c\u55b6\u696d\u4e2d\u300d", true},
      {"\u300e\u65b0\u520a\u300f\u306e\u8868\u7d19", true},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(contains_quoted_text(text), quoted) << text;
}

TEST(ImageTurn, ShortPromptsAreRewrittenAndOnlyUsableRewritesKept) {
  EXPECT_EQ(text::count_words("a red fox"), 3u);
  EXPECT_EQ(text::count_words("  "), 0u);
  EXPECT_EQ(text::count_words("\u72d0\u72f8 in snow"), 4u);  // two ideographs, two words
  const nlohmann::json body = prompt_rewrite_request_body("a red fox");
  EXPECT_EQ(body["n_predict"], 220);
  EXPECT_EQ(body["stop"], (nlohmann::json{"<|im_end|>", "\n\n\n"}));
  const std::string chatml = body["prompt"];
  EXPECT_TRUE(
      chatml.starts_with("<|im_start|>system\nYou rewrite short image prompts into one richer prompt"));
  EXPECT_TRUE(
      chatml.ends_with("Output ONLY the rewritten prompt.<|im_end|>\n<|im_start|>user\na red fox<|im_end|>\n"
                       "<|im_start|>assistant\n"));
  // The rewriting rules are a fixed text of 849 bytes.
  const std::string_view head = "<|im_start|>system\n";
  EXPECT_EQ(chatml.find("<|im_end|>") - head.size(), 849u);

  const std::string prompt = "a red fox";
  const std::string rich = "A red fox trots through fresh snow at dawn, soft light";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"  \"" + rich + "\"  ", rich},
      {"<think>hmm</think>" + rich, rich},
      {"a red fox in snow", std::nullopt},  // not 20 bytes longer
      {"I would draw a red fox trotting through the snow", std::nullopt},
      {"Sorry, I cannot help with a red fox in the snow today", std::nullopt},
      {"a red fox <b>trots</b> through fresh snow at dawn", std::nullopt},
      {"let me think: a red fox trots through fresh snow", std::nullopt},
      {std::string(1300, 'x'), std::nullopt},
  };
  for (const auto& [content, kept] : cases)
    EXPECT_EQ(accepted_prompt_rewrite(content, prompt), kept) << content;
}

TEST(ImageTurn, RepliesShowThePictureOrSayWhyNot) {
  EXPECT_EQ(
      image_turn_reply("/media/outputs/a.png", "make me an image of a fox", false),
      "Done \u2014 here's your image.\n\n![Generated image](/media/outputs/a.png)\n\nPrompt: make me an "
      "image of a fox");
  EXPECT_TRUE(image_turn_reply("/media/outputs/b.png", "x", true)
                  .starts_with("Done \u2014 here's your reference-based image.\n\n"));
  EXPECT_EQ(image_turn_failure("no runtime"),
            "Native Stable Diffusion image generation failed before any optional expert bridge was used: no "
            "runtime");
  const std::string engine =
      "Native Stable Diffusion image generation failed before any optional media bridge was used: bad PNG";
  EXPECT_EQ(image_turn_failure(engine), engine);
}

// The main lane is asked to enrich a short prompt only in its turn on the engine: while other work
// holds the engine past the request's limit nothing is sent and the prompt stays as it is, and once
// the engine is free the lane's rewrite comes back; a long prompt is never sent.
TEST(ImageTurn, ThePromptRewriteWaitsItsTurnOnTheMainLane) {
  const std::string richer = "a red fox in fresh snow at dawn, soft light, shallow depth of field";
  std::atomic<int> asked{0};
  sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    asked.fetch_add(1);
    conn.send_response(200, "application/json", nlohmann::json{{"content", richer}}.dump());
  });
  HttpClient http;
  LocalLaneServices services;
  services.http = &http;
  services.main_lane_port = lane.port();
  lanes::EngineTurnGate& gate = *services.turn_gates->gate(lane.port());
  {
    const std::optional<lanes::EngineTurn> busy = gate.try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    EXPECT_EQ(sivo::testing::run_awaitable(
                  rewrite_image_prompt_on_lane(services, "a red fox", std::chrono::milliseconds(30))),
              std::nullopt);
    EXPECT_TRUE(capture.contains("[Image] the chat lane on port " + std::to_string(lane.port()) +
                                 " gave the prompt rewrite no turn within 30 ms"));
    EXPECT_EQ(asked.load(), 0) << "no prompt reaches an engine that is taken";
  }
  EXPECT_EQ(sivo::testing::run_awaitable(rewrite_image_prompt_on_lane(services, "a red fox")), richer);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(gate.holding(), 0u) << "the turn is given back once the answer is read";
  std::string long_prompt;
  for (int i = 0; i < 31; ++i) long_prompt += "fox ";
  EXPECT_EQ(sivo::testing::run_awaitable(rewrite_image_prompt_on_lane(services, long_prompt)), std::nullopt);
  EXPECT_EQ(asked.load(), 1) << "a prompt of more than 30 words is not sent";
}

}  // namespace
}  // namespace sivo::chat
