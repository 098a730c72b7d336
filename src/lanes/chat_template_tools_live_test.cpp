// Our ChatML template as the real engine renders it: the engine trims the line feed after each
// block tag, so a turn's text must still begin on the line after its role, as the models were
// trained to read it. The tiny model's lane is started with the template file the supervisor
// writes, and the engine's own rendering of a conversation is compared with the ChatML text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/json.h"
#include "core/testing/temp_dir.h"
#include "lanes/chat_template_tools.h"
#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "lanes/testing/tiny_model_engine.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string template_engine_log(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ChatmlToolsTemplateLive, EachTurnsTextBeginsOnTheLineAfterItsRole) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  testing::TempDir tmp;
  const fs::path tmpl = tmp.path() / "chatml-tools.jinja";
  std::ofstream(tmpl) << chatml_tools_template();
  const uint16_t port = test_ports::quiet_free_port();
  ASSERT_NE(port, 0);
  auto engine = lane_assets::start_tiny_model_engine(
      port, {"-c", "512", "-t", "2", "--jinja", "--chat-template-file", tmpl.string()}, tmp.path() / "engine.log");
  ASSERT_NE(engine, nullptr) << template_engine_log(tmp.path() / "engine.log");

  HttpClient client;
  auto render = [&](const json& body) -> std::string {
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/apply-template", port);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = dump_json(body);
    req.total_timeout = 30s;
    auto resp = client.fetch_ok(std::move(req));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message);
    if (!resp) return {};
    auto doc = parse_json(resp->body);
    EXPECT_TRUE(doc.has_value()) << resp->body;
    return doc ? doc->value("prompt", "") : "";
  };

  const json call = {{"id", "c1"},
                     {"type", "function"},
                     {"function", {{"name", "get_time"}, {"arguments", R"({"zone":"UTC"})"}}}};
  struct Case {
    const char* name;
    json messages;
    std::string want;
  } cases[] = {
      {"a follow-up after an answer",
       json::array({{{"role", "system"}, {"content", "Be brief."}},
                    {{"role", "user"}, {"content", "Hi"}},
                    {{"role", "assistant"}, {"content", "Hello there."}},
                    {{"role", "user"}, {"content", "And now?"}}}),
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\nHello there.<|im_end|>\n<|im_start|>user\nAnd now?<|im_end|>\n"
       "<|im_start|>assistant\n"},
      {"an answer that calls a tool, and its result",
       json::array({{{"role", "user"}, {"content", "Time?"}},
                    {{"role", "assistant"}, {"content", "Let me look."}, {"tool_calls", json::array({call})}},
                    {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "12:00"}}}),
       "<|im_start|>user\nTime?<|im_end|>\n<|im_start|>assistant\nLet me look.\n<tool_call>\n"
       "{\"name\": \"get_time\", \"arguments\": {\"zone\": \"UTC\"}}\n</tool_call><|im_end|>\n"
       "<|im_start|>user\n<tool_response>\n12:00\n</tool_response><|im_end|>\n<|im_start|>assistant\n"},
      {"a call with no text before it",
       json::array({{{"role", "user"}, {"content", "Time?"}},
                    {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}},
                    {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "12:00"}}}),
       "<|im_start|>user\nTime?<|im_end|>\n<|im_start|>assistant\n<tool_call>\n"
       "{\"name\": \"get_time\", \"arguments\": {\"zone\": \"UTC\"}}\n</tool_call><|im_end|>\n"
       "<|im_start|>user\n<tool_response>\n12:00\n</tool_response><|im_end|>\n<|im_start|>assistant\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(json{{"messages", c.messages}}), c.want);
  }

  // With tools, the system turn lists each tool's JSON on a line of its own between the heading and
  // how to call one.
  auto tool = [](const char* name) {
    return json{{"type", "function"},
                {"function", {{"name", name}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}};
  };
  const std::string with_tools =
      render(json{{"messages", json::array({{{"role", "system"}, {"content", "Be brief."}},
                                            {{"role", "user"}, {"content", "Hi"}}})},
                  {"tools", json::array({tool("first_tool"), tool("second_tool")})}});
  const std::string head = "<|im_start|>system\nBe brief.\n\nFunctions you can call, each described in JSON:\n{";
  const std::string tail =
      "}\n\nTo call one, answer with a JSON object holding its \"name\" and its \"arguments\" between "
      "<tool_call> and </tool_call>:\n<tool_call>\n{\"name\": \"function name\", \"arguments\": "
      "{\"argument\": \"value\"}}\n</tool_call><|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
      "<|im_start|>assistant\n";
  ASSERT_TRUE(with_tools.starts_with(head)) << with_tools;
  ASSERT_TRUE(with_tools.ends_with(tail)) << with_tools;
  const std::string listed = with_tools.substr(head.size() - 1, with_tools.size() - head.size() - tail.size() + 2);
  const auto line_break = listed.find('\n');
  ASSERT_NE(line_break, std::string::npos) << listed;
  EXPECT_EQ(listed.find('\n', line_break + 1), std::string::npos) << listed;
  EXPECT_NE(listed.substr(0, line_break).find("first_tool"), std::string::npos) << listed;
  EXPECT_NE(listed.substr(line_break + 1).find("second_tool"), std::string::npos) << listed;
}

}  // namespace
}  // namespace sivo::lanes
