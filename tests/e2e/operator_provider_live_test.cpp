// A real llama-server registered as the operator's OpenAI-compatible provider: an operator run's
// requests are all taken, and the tool call the engine returns (held to a call by the request's
// tool choice; the tiny model's arguments are nonsense) comes back into the run and reaches the
// executor. This checks the wire both ways, not the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "lanes/testing/llama_assets.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A chat template that offers the tools and writes a call as a bare JSON object, so the engine
// reads tool calls with it and holds a forced one to its grammar.
constexpr const char* kToolTemplate =
    "{%- if tools %}tools: {{ tools | tojson }}\n{% endif %}"
    "{%- for message in messages %}"
    "{%- if message.role == 'assistant' and message.tool_calls %}assistant: "
    "{% for tc in message.tool_calls %}{\"name\": \"{{ tc.function.name }}\", \"arguments\": "
    "{% if tc.function.arguments is string %}{{ tc.function.arguments }}{% else %}"
    "{{ tc.function.arguments | tojson }}{% endif %}}{% endfor %}\n"
    "{% else %}{{ message.role }}: {{ message.content }}\n{% endif %}"
    "{%- endfor %}";

// The tiny model's vocabulary: its byte tokens (ids 3 to 258) would spell broken UTF-8 inside a
// call's JSON, which the engine then cannot answer; the pieces that open a call and close a text
// are made likely, so a random model reaches and ends its call within a few hundred tokens.
struct Piece {
  std::string text;
  int id;
};
const std::vector<Piece> kFavoured = {{"a{", 29912}, {"a \"", 376}, {"a\"", 29908}, {"a {", 426}};

std::vector<std::string> engine_command(uint16_t port, const fs::path& tpl) {
  std::vector<std::string> cmd = {lanes::lane_assets::llama_server_for_tests().string(),
                                  "-m",
                                  lanes::lane_assets::tiny_model_for_tests().string(),
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(port),
                                  "-t",
                                  "1",
                                  "-tb",
                                  "1",
                                  "-np",
                                  "1",
                                  "-c",
                                  "32768",
                                  "--alias",
                                  "tiny",
                                  "--chat-template-file",
                                  tpl.string()};
  std::string biases;
  for (int id = 3; id <= 258; ++id) biases += std::to_string(id) + "-inf,";
  for (const auto& p : kFavoured) biases += std::to_string(p.id) + "+8,";
  biases.pop_back();
  // The node sends a request without a length as the run asked it; a random model would write
  // such a reply to the end of its window, so the engine stops every reply at 2,048 tokens.
  cmd.insert(cmd.end(), {"--logit-bias", biases, "-n", "2048"});
  return cmd;
}

// The last token id of the text in the engine's vocabulary; -1 when it does not answer.
int last_token(uint16_t port, const std::string& text) {
  auto reply = http_send(port, "POST", "/tokenize", {{"Content-Type", "application/json"}},
                         json{{"content", text}}.dump());
  if (!reply || reply->status != 200) return -1;
  const json tokens = json::parse(reply->body, nullptr, false).value("tokens", json::array());
  return tokens.empty() ? -1 : tokens.back().get<int>();
}

// The engine's lines that refused a request: every answer it could not give that was not the
// random model's own output failing to read as a call.
// The lines holding `mark`, but for those where the engine could not read the random model's own
// output as a call ("does not match the expected" format): that is one more failed sample of the
// model, which the test samples again, not a request the engine refused.
std::vector<std::string> lines_but_model_output_faults(const std::string& output, std::string_view mark) {
  std::vector<std::string> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find(mark) != std::string::npos && line.find("does not match the expected") == std::string::npos)
      out.push_back(line);
  return out;
}

std::vector<std::string> refused_lines(const std::string& output) {
  return lines_but_model_output_faults(output, "got exception");
}

TEST(OperatorOverARealEngine, ARealLlamaServerAsTheProviderTakesTheRunsRequestsAndItsCallReachesTheExecutor) {
  SIVO_REQUIRE_LLAMA_ASSETS();
  TempDir work;
  const fs::path tpl = work.path() / "tools.jinja";
  std::ofstream(tpl) << kToolTemplate;
  const uint16_t engine_port = free_port();
  NodeProcess engine({}, work.path(), engine_command(engine_port, tpl));
  ASSERT_TRUE(engine.wait_for_line("listening on", 60s)) << engine.output();
  for (const auto& p : kFavoured)
    ASSERT_EQ(last_token(engine_port, p.text), p.id) << p.text << " in " << engine.output();

  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  // The node's own lanes are ports where nothing answers: only the provider serves the run.
  NodeProcess node(operator_node_env(data, port, free_port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto saved = n.call("POST", "/api/providers", tokens.owner,
                            json{{"id", "remote"},
                                 {"name", "Remote engine"},
                                 {"api_url", "http://127.0.0.1:" + std::to_string(engine_port) + "/v1"},
                                 {"api_key", ""},
                                 {"provider_type", "openai-compat"},
                                 {"enabled", true},
                                 {"models", {"tiny"}}}
                                .dump());
  ASSERT_EQ(saved.first, 200) << saved.second;

  // A call the engine made goes to the executor (its tool_call event), which answers it.
  std::string executed;
  const auto call_answered = [&] {
    std::set<std::string> called;
    for (const auto& row :
         read_node_column(data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id")) {
      const json e = json::parse(row, nullptr, false);
      if (!e.is_object()) continue;
      const std::string tool = e.value("tool", "");
      if (e.value("type", "") == "tool_call") called.insert(tool);
      if (e.value("type", "") == "tool_result" && called.contains(tool)) {
        executed = tool;
        return true;
      }
    }
    return false;
  };
  // The random model's calls can all fail the run's screens (an empty path, a placeholder) until
  // the run ends honestly without progress; each such run is one more sample of the engine's
  // output, so another run is queued until one call reaches the executor. The real engine writes
  // its calls on the CPU: on a machine busy with the other tests that takes minutes, not the
  // seconds it takes alone.
  const auto deadline = std::chrono::steady_clock::now() + 400s;
  bool answered = false;
  json queued;
  std::string session;
  for (int attempt = 1; !answered && std::chrono::steady_clock::now() < deadline; ++attempt) {
    session = "live" + std::to_string(attempt);
    const auto asked =
        n.call("POST", "/api/operator", tokens.owner,
               json{{"task", kPageTask}, {"model", "remote/tiny"}, {"session_id", session}}.dump());
    ASSERT_EQ(asked.first, 200) << asked.second;
    queued = asked.second;
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    bool ended = false;
    (void)wait_until(
        [&] {
          answered = call_answered();
          if (!answered) ended = n.wait_job_end(queued, tokens.owner, 0s).first;
          return answered || ended;
        },
        std::max(left, std::chrono::seconds(1)));
    // A run still going at the deadline is not sampled again.
    if (!ended) break;
  }
  // What the provider answered before the cancel: the cancel itself ends the call in flight.
  const std::string before_cancel = node.output();
  (void)n.call("POST", "/api/operator/sessions/" + session + "/cancel", tokens.owner);
  (void)n.wait_job_end(queued, tokens.owner, 60s);
  ASSERT_TRUE(answered) << node.output() << "\n--- engine ---\n" << engine.output();
  EXPECT_FALSE(executed.empty());
  EXPECT_EQ(refused_lines(engine.output()), std::vector<std::string>{});
  EXPECT_EQ(lines_but_model_output_faults(before_cancel, "[OperatorProviderError]"), std::vector<std::string>{})
      << before_cancel;
}

}  // namespace
}  // namespace sivo::e2e
