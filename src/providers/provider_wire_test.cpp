// The tool wires of the four provider kinds: the run's transcript (its kernel's blocks and its
// execute phase's OpenAI-form turns, tools in both forms, a forced call) sent through the
// operator's provider attempts to a stand-in of each kind that refuses what that kind's server
// refuses, and the call each answers with read back into the run's reply; and the converters'
// own cases.
#include "providers/provider_wire.h"

#include <gtest/gtest.h>

#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "providers/provider_attempts.h"
#include "providers/testing/provider_fixtures.h"
#include "providers/testing/wire_refusals.h"

namespace sivo::providers {
namespace {

using namespace testing;

// A run's request as the kernel and the execute phase write it.
json run_request() {
  const json write_schema = {
      {"type", "object"},
      {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
      {"required", json::array({"path", "content"})},
      {"additionalProperties", false}};
  return {
      {"messages",
       json::array({
           {{"role", "system"}, {"content", "You are the operator."}},
           {{"role", "user"}, {"content", "make a page"}},
           {{"role", "assistant"},
            {"content", json::array({{{"type", "text"}, {"text", "Reading first."}},
                                     {{"type", "tool_use"},
                                      {"id", "c1"},
                                      {"name", "read_file"},
                                      {"input", {{"path", "index.html"}}}}})}},
           {{"role", "user"},
            {"content",
             json::array({{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "no such file"}},
                          {{"type", "text"}, {"text", "[system note] keep going"}}})}},
           {{"role", "assistant"},
            {"content", ""},
            {"tool_calls",
             json::array({{{"id", "c2"},
                           {"type", "function"},
                           {"function", {{"name", "list_dir"}, {"arguments", R"({"path":"."})"}}}}})}},
           {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "(empty)"}},
       })},
      {"tools",
       json::array(
           {{{"name", "write_file"}, {"description", "Write a file."}, {"input_schema", write_schema}},
            {{"name", "task_complete"},
             {"description", "Finish."},
             {"input_schema", {{"type", "object"}, {"properties", json::object()}}}},
            {{"type", "function"},
             {"function",
              {{"name", "read_file"},
               {"description", "Read a file."},
               {"parameters", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}}}})},
      {"tool_choice", {{"type", "any"}}}};
}

const json kCallArgs = {{"path", "index.html"}, {"content", "<p>hi</p>"}};

struct Wire {
  std::string type;
  std::function<std::optional<WireRefusal>(const json&)> refusal;
  std::string answer;  // the kind's whole answer making the call write_file(kCallArgs)
  // What the request carried: the tools offered and the transcript's two answered calls.
  std::function<void(const json& sent)> check_sent;
};

std::vector<Wire> wires() {
  const std::string args = kCallArgs.dump();
  return {
      {"openai-compat", openai_wire_refusal,
       json{{"choices",
             json::array(
                 {{{"message",
                    {{"role", "assistant"},
                     {"content", nullptr},
                     {"tool_calls",
                      json::array({{{"id", "w1"},
                                    {"type", "function"},
                                    {"function", {{"name", "write_file"}, {"arguments", args}}}}})}}}}})}}
           .dump(),
       [](const json& sent) {
         EXPECT_EQ(sent["tools"][0]["function"]["name"], "write_file");
         EXPECT_EQ(sent["tools"][0]["function"]["parameters"]["required"], json::array({"path", "content"}));
         EXPECT_EQ(sent["tool_choice"], "required");
         EXPECT_EQ(sent["messages"][2]["tool_calls"][0]["function"]["arguments"], R"({"path":"index.html"})");
         EXPECT_EQ(sent["messages"][3],
                   json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "no such file"}}));
       }},
      {"anthropic", anthropic_wire_refusal,
       json{{"content",
             json::array(
                 {{{"type", "text"}, {"text", "Writing."}},
                  {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "write_file"}, {"input", kCallArgs}}})},
            {"stop_reason", "tool_use"}}
           .dump(),
       [](const json& sent) {
         EXPECT_EQ(sent["system"][0]["text"], "You are the operator.");
         EXPECT_EQ(sent["tools"][2],
                   json({{"name", "read_file"},
                         {"description", "Read a file."},
                         {"input_schema",
                          {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}));
         EXPECT_EQ(sent["tool_choice"], json({{"type", "any"}}));
         EXPECT_EQ(sent["messages"].back()["content"][0],
                   json({{"type", "tool_result"}, {"tool_use_id", "c2"}, {"content", "(empty)"}}));
       }},
      {"google", google_wire_refusal,
       json{{"candidates",
             json::array(
                 {{{"content",
                    {{"role", "model"},
                     {"parts", json::array({{{"functionCall", {{"name", "write_file"}, {"args", kCallArgs}}},
                                             {"thoughtSignature", "sig"}}})}}}}})}}
           .dump(),
       [](const json& sent) {
         const json declared = sent["tools"][0]["functionDeclarations"];
         ASSERT_EQ(declared.size(), 3u) << sent.dump();
         EXPECT_FALSE(declared[0]["parameters"].contains("additionalProperties"));
         EXPECT_FALSE(declared[1].contains("parameters")) << "a tool without arguments declares none";
         EXPECT_EQ(sent["toolConfig"], json({{"functionCallingConfig", {{"mode", "ANY"}}}}));
         EXPECT_EQ(sent["contents"][2]["parts"][0],
                   json({{"functionResponse",
                          {{"name", "read_file"}, {"response", {{"content", "no such file"}}}}}}));
         EXPECT_EQ(sent["contents"].back()["parts"][0]["functionResponse"]["name"], "list_dir");
       }},
      {"ollama", ollama_wire_refusal,
       json{{"message",
             {{"role", "assistant"},
              {"content", ""},
              {"tool_calls",
               json::array({{{"function", {{"name", "write_file"}, {"arguments", kCallArgs}}}}})}}},
            {"done", true}}
           .dump(),
       [](const json& sent) {
         EXPECT_EQ(sent["tools"][0]["function"]["name"], "write_file");
         EXPECT_EQ(sent["messages"][2]["tool_calls"][0]["function"]["arguments"],
                   json({{"path", "index.html"}}));
         EXPECT_EQ(sent["messages"][3],
                   json({{"role", "tool"}, {"content", "no such file"}, {"tool_name", "read_file"}}));
         EXPECT_EQ(sent["messages"].back(),
                   json({{"role", "tool"}, {"content", "(empty)"}, {"tool_name", "list_dir"}}));
       }},
  };
}

class ProviderWireTest : public db::testing::FreshDbTest {
 protected:
  ProviderAttemptsOutcome run(const ModelProvider& provider, const json& body) {
    EXPECT_TRUE(db::upsert_setting(*db_, nullptr, 1, kModelProvidersSetting, dump_provider_list({provider})));
    ProviderCallContext ctx{http_, runtime_, env_, clock_, {}};
    return run_provider_attempts(ctx, *db_, nullptr, provider.id + "/m", body);
  }
  ManualClock clock_;
  HttpClient http_{clock_};
  ProviderRuntime runtime_{2};
  // Without extended thinking, which turns a forced call into a free choice on that wire.
  MapEnv env_{{"SIVO_ANTHROPIC_STREAM", "off"}, {"SIVO_REASONING", "off"}};
};

TEST_F(ProviderWireTest, EachKindTakesTheRunsTranscriptAndItsCallComesBackToTheRun) {
  for (const Wire& wire : wires()) {
    SCOPED_TRACE(wire.type);
    std::vector<std::string> refused;
    StubHttpServer server([&](const StubRequest& req, StubConnection& c) {
      const json body = json::parse(req.body, nullptr, false);
      if (auto refusal = wire.refusal(body)) {
        refused.push_back(refusal->message);
        c.send_response(refusal->status, "application/json",
                        json{{"error", {{"message", refusal->message}}}}.dump());
        return;
      }
      c.send_response(200, "application/json", wire.answer);
    });
    auto out = run({"wire", "Wire", server.url(), "k", wire.type, true, {}}, run_request());
    EXPECT_TRUE(refused.empty()) << refused.front();
    ASSERT_TRUE(out.reply.has_value()) << out.last_error;
    ASSERT_EQ(server.request_count(), 1u);
    wire.check_sent(json::parse(server.requests().back().body));

    // The call reads as every road of the run reads one: the OpenAI form's calls, the kernel's
    // blocks and the text form.
    const json& message = (*out.reply)["message"];
    ASSERT_EQ(message["tool_calls"].size(), 1u) << message.dump();
    EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "write_file");
    EXPECT_EQ(json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>()), kCallArgs);
    const json& use = message["content_blocks"].back();
    EXPECT_EQ(use["type"], "tool_use");
    EXPECT_EQ(use["input"], kCallArgs);
    EXPECT_FALSE(use["id"].get<std::string>().empty());
    EXPECT_EQ(use["id"], message["tool_calls"][0]["id"]);
    EXPECT_NE(message["content"].get<std::string>().find(R"(<tool_call>{"args":)"), std::string::npos);
    EXPECT_EQ((*out.reply)["model"], "wire/m");
  }
}

TEST(ProviderWire, EachStandInRefusesTheRunsOwnFormAsItsServerDoes) {
  // The request as it went before each kind's converter: the run's forms copied through.
  const json raw = run_request();
  json openai_raw = {{"model", "m"},
                     {"messages", raw["messages"]},
                     {"tools", raw["tools"]},
                     {"tool_choice", raw["tool_choice"]}};
  auto refused = openai_wire_refusal(openai_raw);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_TRUE(refused->message.starts_with("Failed to parse tools: Missing tool type: ")) << refused->message;
  openai_raw["tools"] = openai_wire_tools(raw["tools"]);
  EXPECT_EQ(openai_wire_refusal(openai_raw)->message, "unsupported content[].type");
  openai_raw["messages"] = openai_wire_messages(raw["messages"]);
  EXPECT_EQ(openai_wire_refusal(openai_raw)->message, R"(Invalid value for 'tool_choice': {"type":"any"})");
  // llama-server takes that object as "auto": no refusal, and no forced call either.
  EXPECT_EQ(llama_server_refusal(openai_raw), std::nullopt);
  openai_raw["tool_choice"] = "any";
  EXPECT_EQ(openai_wire_refusal(openai_raw)->message, "Invalid tool_choice: any");
  openai_raw["tool_choice"] = "required";
  EXPECT_EQ(openai_wire_refusal(openai_raw), std::nullopt);

  json anthropic_raw = {
      {"model", "m"}, {"max_tokens", 100}, {"messages", json::array()}, {"tools", raw["tools"]}};
  ASSERT_TRUE(anthropic_wire_refusal(anthropic_raw));
  EXPECT_EQ(
      anthropic_wire_refusal(anthropic_raw)->message,
      "tools.0.type: Input tag '\"function\"' found using 'type' does not match any of the expected tags");
  anthropic_raw["tools"] = anthropic_wire_tools(raw["tools"]);
  anthropic_raw["messages"] = json::array({raw["messages"][1], raw["messages"][4], raw["messages"][5]});
  ASSERT_TRUE(anthropic_wire_refusal(anthropic_raw));
  EXPECT_EQ(anthropic_wire_refusal(anthropic_raw)->message,
            "messages.0.tool_calls: Extra inputs are not permitted");
  anthropic_raw["messages"] = json::array({raw["messages"][1], raw["messages"][2]});
  EXPECT_EQ(anthropic_wire_refusal(anthropic_raw), std::nullopt) << "the kernel's blocks are this wire's own";
  anthropic_raw["messages"].push_back(raw["messages"][0]);
  EXPECT_TRUE(
      anthropic_wire_refusal(anthropic_raw)->message.starts_with("messages: Unexpected role \"system\""));

  // Google's old body: every message as one text part, a call's turn as an empty text.
  const json google_raw = {
      {"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", "hi"}}})}},
                                {{"role", "model"}, {"parts", json::array()}}})},
      {"tools", raw["tools"]}};
  EXPECT_TRUE(google_wire_refusal(google_raw));
  const json google_schema = {
      {"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", "hi"}}})}}})},
      {"tools",
       json::array(
           {{{"functionDeclarations",
              json::array({{{"name", "write_file"}, {"parameters", raw["tools"][0]["input_schema"]}}})}}})}};
  EXPECT_EQ(google_wire_refusal(google_schema)->message,
            "Invalid JSON payload received. Unknown name \"additionalProperties\" at "
            "'tools[0].function_declarations[0].parameters': Cannot find field.");

  const json ollama_raw = {{"model", "m"}, {"messages", raw["messages"]}};
  EXPECT_EQ(ollama_wire_refusal(ollama_raw)->message,
            "json: cannot unmarshal array into Go struct field ChatRequest.messages.content of type string");
  json ollama_args = {{"model", "m"}, {"messages", json::array({raw["messages"][4]})}};
  EXPECT_NE(ollama_wire_refusal(ollama_args)->message.find("cannot unmarshal string"), std::string::npos);
}

TEST(ProviderWire, ToolChoicesOnEachWire) {
  struct Case {
    json choice;
    json openai;
    json anthropic;
    std::optional<json> google_mode;
  };
  const json named_fn = {{"type", "function"}, {"function", {{"name", "x"}}}};
  const std::vector<Case> cases = {
      {{{"type", "any"}}, "required", {{"type", "any"}}, json("ANY")},
      {"required", "required", {{"type", "any"}}, json("ANY")},
      {"any", "required", {{"type", "any"}}, json("ANY")},
      {{{"type", "auto"}}, "auto", {{"type", "auto"}}, json("AUTO")},
      {"auto", "auto", {{"type", "auto"}}, json("AUTO")},
      {{{"type", "none"}}, "none", {{"type", "none"}}, json("NONE")},
      {{{"type", "tool"}, {"name", "x"}}, named_fn, {{"type", "tool"}, {"name", "x"}}, json("ANY")},
      {named_fn, named_fn, {{"type", "tool"}, {"name", "x"}}, json("ANY")},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice.dump());
    EXPECT_EQ(openai_wire_tool_choice(c.choice), c.openai);
    EXPECT_EQ(anthropic_wire_tool_choice(c.choice), c.anthropic);
    const auto config = google_wire_tool_config(c.choice);
    ASSERT_EQ(config.has_value(), c.google_mode.has_value());
    if (config) {
      EXPECT_EQ((*config)["functionCallingConfig"]["mode"], *c.google_mode);
    }
  }
  EXPECT_EQ((*google_wire_tool_config(
                json{{"type", "tool"}, {"name", "x"}}))["functionCallingConfig"]["allowedFunctionNames"],
            json::array({"x"}));
}

TEST(ProviderWire, GoogleKeepsOnlyTheSchemaItKnows) {
  const json tools = json::array(
      {{{"name", "f"},
        {"input_schema",
         {{"type", "object"},
          {"$schema", "x"},
          {"additionalProperties", false},
          {"properties",
           {{"a", {{"type", json::array({"string", "null"})}, {"minLength", 1}}},
            {"b", {{"type", "array"}, {"items", {{"type", "object"}, {"properties", json::object()}}}}},
            {"c", {{"enum", json::array({1, 2})}, {"type", "integer"}}}}},
          {"required", json::array({"a"})}}}}});
  const json declared = google_wire_tools(tools)[0]["functionDeclarations"][0];
  EXPECT_EQ(declared["parameters"], json({{"type", "object"},
                                          {"properties",
                                           {{"a", {{"type", "string"}, {"nullable", true}, {"minLength", 1}}},
                                            {"b", {{"type", "array"}, {"items", {{"type", "object"}}}}},
                                            {"c", {{"type", "integer"}}}}},
                                          {"required", json::array({"a"})}}));
  EXPECT_EQ(google_wire_tools(json::array()), json::array());
}

TEST(ProviderWire, ReplyMessagesOfEachKind) {
  // Text alone reads as text; nothing at all is no reply.
  EXPECT_EQ(*provider_reply_message("openai-compat", json{{"choices", {{{"message", {{"content", "hi"}}}}}}}),
            json({{"role", "assistant"}, {"content", "hi"}}));
  EXPECT_FALSE(
      provider_reply_message("openai-compat", json{{"choices", {{{"message", {{"content", ""}}}}}}}));
  EXPECT_FALSE(provider_reply_message("google", json{{"candidates", json::array()}}));
  EXPECT_FALSE(provider_reply_message("ollama", json{{"error", "x"}}));
  // Google's thought parts are not the reply's text; a call keeps its signature for the next turn.
  const json google = {{"candidates",
                        {{{"content",
                           {{"parts", json::array({{{"text", "thinking..."}, {"thought", true}},
                                                   {{"text", "Here."}},
                                                   {{"functionCall", {{"name", "f"}, {"args", {{"a", 1}}}}},
                                                    {"thoughtSignature", "sig"}}})}}}}}}};
  const json message = *provider_reply_message("google", google);
  EXPECT_EQ(message["content_blocks"][0], json({{"type", "text"}, {"text", "Here."}}));
  EXPECT_EQ(message["content_blocks"][1]["thought_signature"], "sig");
  const std::string id = message["content_blocks"][1]["id"];
  EXPECT_TRUE(id.starts_with("call_") && id.size() == 21u) << id;
  // Sent back to Google the signature rides with its call; to Anthropic it does not.
  const json turn = json::array({{{"role", "assistant"}, {"content", message["content_blocks"]}}});
  EXPECT_EQ(google_wire_contents(turn)[0]["parts"][1]["thoughtSignature"], "sig");
  EXPECT_FALSE(anthropic_wire_messages(turn)[0]["content"][1].contains("thought_signature"));
}

TEST(ProviderWire, AnthropicMessagesKeepReasoningFirstAndMergeTurnsOfOneRole) {
  const json messages = json::array(
      {{{"role", "system"}, {"content", "s"}},
       {{"role", "user"}, {"content", "hi"}},
       {{"role", "assistant"},
        {"content",
         json::array({{{"type", "thinking"}, {"thinking", "t"}, {"signature", "z"}},
                      {{"type", "text"}, {"text", ""}},
                      {{"type", "tool_use"}, {"id", "a"}, {"name", "f"}, {"input", json::object()}}})}},
       {{"role", "tool"}, {"tool_call_id", "a"}, {"content", "ok"}},
       {{"role", "user"}, {"content", "more"}},
       {{"role", "assistant"}, {"content", ""}}});
  const json wire = anthropic_wire_messages(messages);
  EXPECT_EQ(
      wire,
      json::array(
          {{{"role", "user"}, {"content", "hi"}},
           {{"role", "assistant"},
            {"content",
             json::array({{{"type", "thinking"}, {"thinking", "t"}, {"signature", "z"}},
                          {{"type", "tool_use"}, {"id", "a"}, {"name", "f"}, {"input", json::object()}}})}},
           {{"role", "user"},
            {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", "ok"}},
                                     {{"type", "text"}, {"text", "more"}}})}}}));
}

}  // namespace
}  // namespace sivo::providers
