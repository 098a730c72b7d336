// The quick read of the server-sent-events turn and the late routes it drives, with scripted lane
// answers (a hang, a transport failure, a non-JSON answer are what the real lane cannot give on
// demand): the request it sends, its readings and log lines, the telemetry note, media, device and
// workspace routes and their order.
#include "chat/turn/sse_quick_read.h"

#include <gtest/gtest.h>

#include "chat/turn/turn_request.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using sivo::testing::run_awaitable;

json lane_answer(const std::string& content) {
  return json{
      {"choices", json::array({json{{"message", json{{"role", "assistant"}, {"content", content}}}}})}};
}

std::string phone_read_json(const std::string& media, bool machine, const std::string& work,
                            std::optional<std::string> device = std::nullopt) {
  return json{{"makes_media", media},     {"asks_about_this_machine", machine},
              {"work_kind", work},        {"device_action", device ? json(*device) : json(nullptr)},
              {"device_target", nullptr}, {"device_argument", device ? json("Maps") : json(nullptr)}}
      .dump();
}

struct QuickReadRig {
  SseTurnRequest req;
  context::MessageList list;
  std::vector<json> bodies;
  std::vector<DeviceAction> routed;
  std::vector<MediaKind> media_asked;
  size_t workspace_asked = 0;
  // What the node knows of the device and what it noticed.
  std::optional<std::string> world = "this device: online, memory fine";
  std::vector<std::string> noticed;
  std::optional<MessageSignals> finished;  // the pre-think read's signals, once it finished
  LateRouteServices services;

  explicit QuickReadRig(QuickReadReply reply);
  QuickReadRig(const QuickReadRig&) = delete;  // its routes point back at it
  LateRouteOutcome run() { return run_awaitable(run_quick_read_and_late_routes(req, list, services)); }
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.value("content", ""));
    return out;
  }
};

// The lane answers the read with the rig's reply; the rest is the rig's record of the node.
class RigRoutes final : public LateRoutes {
 public:
  RigRoutes(QuickReadRig& rig, QuickReadReply reply) : rig_(rig), reply_(std::move(reply)) {}
  asio::awaitable<QuickReadReply> post_read(uint16_t port, json body,
                                            std::chrono::milliseconds limit) override {
    EXPECT_EQ(port, 18080);
    EXPECT_EQ(limit, rig_.services.limit);
    rig_.bodies.push_back(std::move(body));
    co_return reply_;
  }
  asio::awaitable<std::string> fallback_model() override { co_return "tiny-llama.gguf"; }
  uint32_t chat_slots() override { return 3; }
  std::optional<MessageSignals> finished_signals() override { return rig_.finished; }
  std::optional<std::string> world_sense() override { return rig_.world; }
  std::vector<std::string> situation_memories() override { return rig_.noticed; }
  asio::awaitable<std::optional<std::string>> route_device(DeviceAction call, DeviceAbilities, std::string,
                                                           int64_t) override {
    rig_.routed.push_back(call);
    co_return describe_ability_call(call, "this device");
  }
  asio::awaitable<std::optional<std::string>> dispatch_media(MediaKind kind, std::string) override {
    rig_.media_asked.push_back(kind);
    if (kind == MediaKind::image) co_return std::string("[media job 4 started]");
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<std::pair<int64_t, std::string>>> dispatch_workspace(std::string) override {
    ++rig_.workspace_asked;
    co_return std::nullopt;
  }

 private:
  QuickReadRig& rig_;
  QuickReadReply reply_;
};

QuickReadRig::QuickReadRig(QuickReadReply reply) {
  req.user_text = "What is my GPU doing?";
  req.conversation_id = 9;
  req.lane_port = 18080;
  req.model_spec = "tiny-llama.gguf";
  list = {json{{"role", "system"}, {"content", "sys"}}, json{{"role", "user"}, {"content", req.user_text}}};
  services.routes = std::make_shared<RigRoutes>(*this, std::move(reply));
}

QuickReadReply answered(const std::string& content) {
  return QuickReadReply{.body = lane_answer(content).dump()};
}

TEST(SseQuickRead, ALimitAndASlotGivenToTheReadAreTheOnesItTakes) {
  QuickReadRig rig(QuickReadReply{.timed_out = true});
  rig.services.limit = std::chrono::milliseconds(250);
  // A read beside the answer takes the lane's decision slot, not the conversation's.
  rig.services.pinned_slot = 2;
  log::Capture capture;
  (void)rig.run();
  ASSERT_EQ(rig.bodies.size(), 1u);
  EXPECT_EQ(rig.bodies[0]["id_slot"], 2);
  EXPECT_TRUE(capture.contains("[Signals] sse read on the prompt ran out of its 250ms"));
}

TEST(SseQuickRead, TheLimitSettingIsHeldToItsRange) {
  struct Case {
    std::optional<std::string> value;
    int64_t ms;
  };
  const Case cases[] = {{std::nullopt, 1500}, {"60000", 60000}, {" 800 ", 800}, {"5", 100},
                        {"999999", 120000},   {"soon", 1500},   {"-3", 1500}};
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_CHAT_QUICK_READ_MS", *c.value);
    EXPECT_EQ(quick_read_limit(env).count(), c.ms) << c.value.value_or("unset");
  }
}

TEST(SseQuickRead, TheRequestItSends) {
  QuickReadRig rig(answered(phone_read_json("none", false, "conversation")));
  log::Capture capture;
  const LateRouteOutcome out = rig.run();
  EXPECT_TRUE(out.read_sent);
  ASSERT_EQ(rig.bodies.size(), 1u);
  const json& body = rig.bodies[0];
  EXPECT_EQ(body["model"], "tiny-llama.gguf");
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_EQ(body["id_slot"], 9 % 2) << "the conversation's slot of three";
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "phone_read");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["required"].size(), 6u);
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["additionalProperties"], false);
  // A local model reads the fitted list itself, the same prompt the reply is generated from.
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][1]["content"], rig.req.user_text);
  EXPECT_TRUE(body["messages"][2]["content"].get<std::string>().starts_with(
      "Before answering, reply with ONLY a JSON object matching the schema, about the message above. "
      "\"makes_media\": what NEW thing the writer asks you to MAKE"));
  bool logged = false;
  for (const auto& l : capture.lines())
    logged |= l.text.starts_with(
        "[Signals] sse read on the prompt: media=none machine=no work=conversation device=none in ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(rig.contents().size(), 2u) << "nothing added for plain conversation";

  QuickReadRig cloud(answered(phone_read_json("none", false, "conversation")));
  cloud.req.model_spec = "openrouter/some-model";
  cloud.req.device_abilities.abilities = json::array({"open_app"});
  log::Capture cloud_capture;
  cloud.run();
  const json& short_prompt = cloud.bodies.at(0)["messages"];
  ASSERT_EQ(short_prompt.size(), 2u);
  EXPECT_TRUE(short_prompt[0]["content"].get<std::string>().starts_with(
      "You classify one message. Reply with ONLY a JSON object matching the schema. \"makes_media\""));
  EXPECT_EQ(short_prompt[1]["content"], cloud.req.user_text);
  bool cloud_logged = false;
  for (const auto& l : cloud_capture.lines())
    cloud_logged |=
        l.text.starts_with("[Signals] sse read on a short prompt (a cloud model answers this turn): ");
  EXPECT_TRUE(cloud_logged);
}

TEST(SseQuickRead, FailedReadsDecideNothing) {
  struct Case {
    const char* name;
    QuickReadReply reply;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"time-out", QuickReadReply{.timed_out = true},
       "[Signals] sse read on the prompt ran out of its 1500ms - nothing decided by it"},
      {"transport", QuickReadReply{.error = "connection refused"},
       "[Signals] sse read on the prompt failed (connection refused) - nothing decided by it"},
      {"content not JSON", answered("I think it is an image"), std::nullopt},
      {"body not JSON", QuickReadReply{.body = "<html>"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuickReadRig rig(c.reply);
    log::Capture capture;
    const LateRouteOutcome out = rig.run();
    EXPECT_FALSE(out.readings.media.has_value());
    EXPECT_EQ(out.readings.machine, SignalAnswer::unknown);
    EXPECT_EQ(rig.contents().size(), 2u);
    EXPECT_TRUE(rig.routed.empty() && rig.media_asked.empty() && rig.workspace_asked == 0);
    bool any_signals_line = false;
    for (const auto& l : capture.lines()) any_signals_line |= l.text.starts_with("[Signals] sse read");
    if (c.line)
      EXPECT_TRUE(capture.contains(*c.line));
    else
      EXPECT_FALSE(any_signals_line);
  }
}

TEST(SseQuickRead, RoutesFromTheReadings) {
  {
    SCOPED_TRACE("machine question without noticed changes");
    QuickReadRig rig(answered(phone_read_json("none", true, "conversation")));
    const LateRouteOutcome out = rig.run();
    EXPECT_TRUE(out.telemetry_added);
    const auto contents = rig.contents();
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(
        contents[1],
        "LIVE WORLD-SENSE (your own real telemetry, gathered moments ago — answer from THIS, first person, "
        "conversationally; never disclaim access): this device: online, memory fine\nYou have noticed no "
        "notable situation changes recently — if asked whether anything is up, say so plainly and "
        "naturally.");
    EXPECT_EQ(contents.back(), rig.req.user_text) << "the user message stays last";
  }
  {
    SCOPED_TRACE("noticed changes, no world line");
    QuickReadRig rig(answered(phone_read_json("none", true, "conversation")));
    rig.noticed = {"fan got loud", "disk filled up"};
    rig.run();
    EXPECT_NE(rig.contents()[1].find("\nThings you noticed recently:\n- fan got loud\n- disk filled up"),
              std::string::npos);
    QuickReadRig silent(answered(phone_read_json("none", true, "conversation")));
    silent.world = std::nullopt;
    EXPECT_FALSE(silent.run().telemetry_added);
  }
  {
    SCOPED_TRACE("audio has no media job");
    QuickReadRig rig(answered(phone_read_json("audio", false, "conversation")));
    const LateRouteOutcome out = rig.run();
    EXPECT_EQ(rig.media_asked, std::vector<MediaKind>{MediaKind::audio});
    EXPECT_FALSE(out.media_route.has_value());
  }
  {
    SCOPED_TRACE("a device action starts");
    QuickReadRig rig(answered(phone_read_json("none", false, "digital_work", "open_app")));
    const LateRouteOutcome out = rig.run();
    ASSERT_EQ(rig.routed.size(), 1u);
    EXPECT_EQ(rig.routed[0].action, "open_app");
    EXPECT_EQ(rig.routed[0].argument, "Maps");
    EXPECT_TRUE(out.device_action_started);
    EXPECT_TRUE(rig.contents()[1].starts_with(
        "[Internal note - never quote or paraphrase this text to the user.]\n"
        "The person's device is now carrying out what they asked. The facts:\n"
        "ability: open_app\nargument: Maps\ndevice: this device\nReply with TWO"));
    EXPECT_EQ(rig.workspace_asked, 0u) << "a started device action keeps the work from the operator";
  }
  {
    SCOPED_TRACE("an image job keeps the device action back");
    QuickReadRig rig(answered(phone_read_json("image", false, "conversation", "open_app")));
    const LateRouteOutcome out = rig.run();
    EXPECT_EQ(out.media_route, MediaKind::image);
    EXPECT_TRUE(rig.routed.empty());
    EXPECT_EQ(rig.contents()[1], "[media job 4 started]");
  }
  {
    SCOPED_TRACE("work nobody could take");
    QuickReadRig rig(answered(phone_read_json("none", false, "digital_work")));
    rig.req.user_text = std::string(100, 'b');
    log::Capture capture;
    rig.run();
    EXPECT_EQ(rig.workspace_asked, 1u);
    EXPECT_TRUE(capture.contains("[SSE] work the read found NOT dispatched (lane busy or dispatch failed): " +
                                 std::string(80, 'b')));
  }
}

TEST(SseQuickRead, AFinishedPrethinkReadComesFirst) {
  {
    SCOPED_TRACE("the pre-think read named an image");
    QuickReadRig rig(answered(phone_read_json("none", false, "conversation")));
    rig.finished = MessageSignals{};
    rig.finished->ran = true;
    rig.finished->makes_media = MediaKind::image;
    const LateRouteOutcome out = rig.run();
    EXPECT_FALSE(out.read_sent);
    EXPECT_TRUE(rig.bodies.empty());
    EXPECT_EQ(out.media_route, MediaKind::image);
  }
  {
    SCOPED_TRACE("its conversation outweighs the read's work");
    QuickReadRig rig(answered(phone_read_json("none", false, "digital_work")));
    rig.finished = MessageSignals{};
    rig.finished->ran = true;
    rig.finished->work_kind = WorkKind::conversation;
    log::Capture capture;
    rig.run();
    EXPECT_EQ(rig.bodies.size(), 1u) << "no media kind named: the read still runs";
    EXPECT_EQ(rig.workspace_asked, 0u);
    EXPECT_FALSE(capture.contains("[SSE] work the read found"));
  }
}

TEST(SseQuickRead, APictureHandedOnByTagAsksNothingMore) {
  QuickReadRig rig(answered(phone_read_json("image", true, "digital_work", "open_app")));
  rig.req.media_handed_on = true;
  rig.req.operator_job = 5;
  const LateRouteOutcome out = rig.run();
  EXPECT_FALSE(out.read_sent);
  EXPECT_TRUE(rig.bodies.empty());
  EXPECT_FALSE(out.telemetry_added) << "only the pre-think read's own flag asks for telemetry now";
  EXPECT_TRUE(rig.media_asked.empty());
  EXPECT_TRUE(rig.routed.empty());
  EXPECT_EQ(rig.workspace_asked, 0u);
  EXPECT_EQ(rig.list.size(), 2u);

  QuickReadRig flagged(answered(phone_read_json("none", false, "conversation")));
  flagged.req.media_handed_on = true;
  flagged.finished = MessageSignals{};
  flagged.finished->ran = true;
  flagged.finished->asks_about_this_machine = SignalAnswer::yes;
  EXPECT_TRUE(flagged.run().telemetry_added);
  EXPECT_TRUE(flagged.bodies.empty());
}

TEST(SseQuickRead, ReadingsOfTheAnswer) {
  const QuickReadings r = parse_phone_read(R"( {"makes_media":" 3D ","asks_about_this_machine":"yes",
      "work_kind":"Digital_Work","device_action":" torch ","device_target":"Phone","device_argument":null} )");
  EXPECT_EQ(r.media, MediaKind::model_3d);
  EXPECT_EQ(r.machine, SignalAnswer::unknown) << "only a boolean answers";
  EXPECT_FALSE(r.work.has_value()) << "the work kind is compared exactly";
  ASSERT_TRUE(r.device.has_value());
  EXPECT_EQ(r.device->action, "torch");
  EXPECT_EQ(r.device->target, "Phone");
  EXPECT_FALSE(r.device->argument.has_value());
  EXPECT_FALSE(parse_phone_read("[1]").media.has_value());
  EXPECT_FALSE(parse_phone_read(R"({"makes_media":"sculpture"})").media.has_value());
}

}  // namespace
}  // namespace sivo::chat
