// Direct generation of coding tasks: the copied generation parameters, the acceptability rules of
// full-program answers, the model choice, the repair calls made against a recording lane and the
// real Python compile check.
#include "api/chat/coding_task_direct.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "api/chat/python_compile_check.h"
#include "core/testing/installed.h"
#include "lanes/lane_runtime_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::chat {
namespace {

using nlohmann::json;

const std::string kDirectHead =
    "### Instructions: You are an expert Python programmer. Generate a correct Python program that passes "
    "all "
    "tests.\n";
const std::string kFullTask = kDirectHead + "### Question: add.\n### Answer:\n";
const std::string kInteractiveTask = kDirectHead + "This is an interactive problem.\n### Answer:\n";
const std::string kCompletionTask =
    kDirectHead + "Write the second part of the program.\n```python\ndef f(x):\n```\n### Answer:\n";

std::string lines_of(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

TEST(CodingTaskDirect, CopiesGenerationParameters) {
  const json request = {{"max_completion_tokens", 77}, {"temperature", 0.2}, {"seed", 5}, {"stop", {"x"}},
                        {"user", "ignored"},           {"stream", true}};
  const json body = copy_generation_params(request, json{{"model", "m"}});
  EXPECT_EQ(body, (json{{"max_tokens", 77},
                        {"model", "m"},
                        {"seed", 5},
                        {"stop", {"x"}},
                        {"stream", false},
                        {"temperature", 0.2}}));
  EXPECT_EQ(copy_generation_params(json{{"max_tokens", 300}, {"max_completion_tokens", 9}},
                                   json::object())["max_tokens"],
            300);
  EXPECT_EQ(copy_generation_params(json::object(), json::object())["max_tokens"], 4096);
  EXPECT_EQ(copy_generation_params(json::object(), json::array()), json::array());
}

TEST(CodingTaskDirect, JudgesFullProgramAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    std::string user;
    bool acceptable;
  };
  const Case cases[] = {
      {"plain program", "```python\nimport sys\nprint(sum(map(int, sys.stdin.read().split())))\n```",
       kFullTask, true},
      {"prose before the code", "Here is how we can solve it:\nx = 1", kFullTask, false},
      {"comment first", "# solution\nx = 1", kFullTask, false},
      {"empty", "```python\n```", kFullTask, false},
      {"assignment first", "n = 3\nprint(n)", kFullTask, true},
      {"arrow is not code", "f -> g = 1", kFullTask, false},
      {"40 lines, 25 comments, no output", "x = 1\n" + lines_of("# note", 25) + lines_of("y = 2", 14),
       kFullTask, false},
      {"the same with a print line",
       "x = 1\n" + lines_of("# note", 25) + lines_of("y = 2", 13) + "print(y)\n", kFullTask, true},
      {"interactive with input()", "x = input()\nprint(x)", kInteractiveTask, false},
      {"interactive reading twice", "import sys\na = sys.stdin.read()\nb = sys.stdin.read()",
       kInteractiveTask, false},
      {"interactive, one read", "import sys\nt = sys.stdin.read().split()\nprint(t[0])", kInteractiveTask,
       true},
      {"interactive, unguarded index", "import sys\ns = sys.stdin.read()\nif s[i] == '1': print(1)",
       kInteractiveTask, false},
      {"interactive, guarded index",
       "import sys\ns = sys.stdin.read()\nif i < len(s) and s[i] == '1': print(1)", kInteractiveTask, true},
      {"interactive, binary parse", "import sys\ns = sys.stdin.read()\nprint(int(s, 2))", kInteractiveTask,
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coding_answer_is_acceptable(c.answer, c.user), c.acceptable) << c.name;
}

TEST(CodingTaskDirect, ChoosesTheLocalModel) {
  struct Case {
    std::string requested;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"", "active-model"},          {"  ", "active-model"}, {"ollama/qwen3:8b", "qwen3:8b"},
      {"llama-server/tiny", "tiny"}, {" plain ", "plain"},   {"openai/gpt-4o", std::nullopt},
      {"ollama/", "ollama/"},
  };
  for (const Case& c : cases) {
    Result<std::string> chosen = choose_coding_model(c.requested, "active-model");
    if (c.chosen) {
      ASSERT_TRUE(chosen.has_value()) << c.requested;
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen.has_value()) << c.requested;
      EXPECT_EQ(chosen.error().message, "coding task adapter only handles local model endpoints");
    }
  }
}

// A lane that answers from a script and records every call.
struct RecordingLane {
  std::vector<LocalLlamaCall> calls;
  std::vector<Result<std::string>> answers;
  std::vector<std::string> compiled;
  std::optional<std::string> compile_error;

  std::shared_ptr<ChatRouteServices> services() {
    auto s = std::make_shared<ChatRouteServices>(*default_chat_route_services());
    s->resolve_active_model = [](server::AppState&) -> boost::asio::awaitable<std::string> {
      co_return "active";
    };
    s->answer_with_local_llama =
        [this](server::AppState&, const LocalLlamaCall& call) -> boost::asio::awaitable<Result<std::string>> {
      calls.push_back(call);
      const size_t i = calls.size() - 1;
      co_return i < answers.size() ? answers[i] : fail("no more answers");
    };
    s->python_compile_error = [this](std::string_view source) {
      compiled.emplace_back(source);
      return compile_error;
    };
    return s;
  }
};

struct DirectFixture {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db(dir.file("sivora.db")));
  RecordingLane lane;

  Result<CodingAnswer> run(const json& body, CodingTaskKind kind, const std::string& user) {
    auto services = lane.services();
    const json prepared = json::array({json{{"content", user}, {"role", "user"}}});
    return sivo::testing::run_awaitable(
        answer_coding_task_directly(*state, *services, prepared, body, kind, user));
  }
};

TEST(CodingTaskDirect, RepairsInvalidAndUncompilableAnswers) {
  struct Case {
    std::string name;
    json body;
    std::vector<Result<std::string>> answers;
    std::optional<std::string> compile_error;
    size_t calls;
    std::string final_answer;
    std::vector<uint64_t> max_tokens;
  };
  const Case cases[] = {
      {"good answer, compiles", {{"max_tokens", 300}}, {"x = 1"}, std::nullopt, 1, "x = 1", {300}},
      {"prose is repaired",
       {{"max_tokens", 300}},
       {"Let me think:", "y = 2"},
       std::nullopt,
       2,
       "y = 2",
       {300, 300}},
      {"compile error is repaired",
       {{"max_tokens", 8000}},
       {"x = (", "x = 3"},
       "SyntaxError",
       2,
       "x = 3",
       {8000, 2048}},
      {"both repairs",
       json::object(),
       {"Thinking:", "x = (", "x = 4"},
       "SyntaxError",
       3,
       "x = 4",
       {4096, 2048, 2048}},
      {"failed repair keeps the answer",
       json::object(),
       {"Thinking:", fail("lane down")},
       std::nullopt,
       2,
       "Thinking:",
       {4096, 2048}},
  };
  for (const Case& c : cases) {
    DirectFixture f;
    f.lane.answers = c.answers;
    f.lane.compile_error = c.compile_error;
    Result<CodingAnswer> answer = f.run(c.body, CodingTaskKind::kFullProgram, kFullTask);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->text, c.final_answer) << c.name;
    EXPECT_EQ(answer->model, "active") << c.name;
    ASSERT_EQ(f.lane.calls.size(), c.calls) << c.name;
    for (size_t i = 0; i < c.calls; ++i) {
      EXPECT_EQ(f.lane.calls[i].body["max_tokens"], c.max_tokens[i]) << c.name << " call " << i;
      EXPECT_EQ(f.lane.calls[i].body["cache_prompt"], true);
      EXPECT_EQ(f.lane.calls[i].body["stream"], false);
      EXPECT_EQ(f.lane.calls[i].attempts, i == 0 ? 3u : 2u);
      EXPECT_EQ(f.lane.calls[i].port, f.state->lanes->ports.main);
    }
    if (c.calls > 1) {
      const json& repair = f.lane.calls[1].body["messages"];
      ASSERT_EQ(repair.size(), 3u);
      EXPECT_EQ(repair[1]["role"], "assistant");
      EXPECT_EQ(repair[1]["content"], c.answers[0].value());
      EXPECT_EQ(repair[2]["role"], "user");
    }
  }
}

TEST(CodingTaskDirect, CompletionTasksCompileWithTheirStarter) {
  DirectFixture f;
  f.lane.answers = {"```python\n    return x\n```", "```python\n    return x + 1\n```"};
  f.lane.compile_error = "IndentationError";
  Result<CodingAnswer> answer = f.run(json::object(), CodingTaskKind::kCompletion, kCompletionTask);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(f.lane.compiled.size(), 1u);
  EXPECT_EQ(f.lane.compiled[0], "def f(x):\n    return x");
  ASSERT_EQ(f.lane.calls.size(), 2u);
  const std::string prompt = f.lane.calls[1].body["messages"][2]["content"];
  EXPECT_TRUE(
      prompt.starts_with("The previous answer does not compile under python3 when appended to the provided "
                         "starter code:\nIndentationError\n"))
      << prompt;

  // A starter written with CRLF line ends loses only its trailing line feeds: its last line keeps
  // its carriage return before the joining line feed.
  DirectFixture crlf;
  crlf.lane.answers = {"```python\n    return x\n```"};
  ASSERT_TRUE(crlf.run(json::object(), CodingTaskKind::kCompletion,
                       kDirectHead + "Write the second part of the program.\n```python\ndef f(x):\r\n\n```\n### "
                                     "Answer:\n"));
  ASSERT_EQ(crlf.lane.compiled.size(), 1u);
  EXPECT_EQ(crlf.lane.compiled[0], "def f(x):\r\n    return x");

  // Without a starter block there is nothing to compile against.
  DirectFixture g;
  g.lane.answers = {"return 1"};
  ASSERT_TRUE(g.run(json::object(), CodingTaskKind::kCompletion,
                    kDirectHead + "directly appending your code ### answer"));
  EXPECT_TRUE(g.lane.compiled.empty());
}

TEST(CodingTaskDirect, FailsForOtherProvidersAndFailedFirstAnswers) {
  DirectFixture f;
  Result<CodingAnswer> other = f.run(json{{"model", "openai/gpt"}}, CodingTaskKind::kFullProgram, kFullTask);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "coding task adapter only handles local model endpoints");
  EXPECT_TRUE(f.lane.calls.empty());

  f.lane.answers = {fail("llama-server returned empty content")};
  Result<CodingAnswer> failed = f.run(json{{"model", "ollama/m"}}, CodingTaskKind::kFullProgram, kFullTask);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "llama-server returned empty content");
  EXPECT_EQ(f.lane.calls[0].body["model"], "m");
}

TEST(PythonCompileCheck, ReportsErrorsAndSkipsWithoutPython) {
  MapEnv no_python;
  no_python.set("PATH", "/nonexistent");
  EXPECT_FALSE(is_python_on_path(no_python));
  EXPECT_EQ(python_compile_error("def (", no_python), std::nullopt);

  // The system interpreter when there is one: version-manager shims on PATH start slowly.
  MapEnv system_path;
  system_path.set("PATH", "/usr/bin:/bin");
  const Env& env =
      is_python_on_path(system_path) ? static_cast<const Env&>(system_path) : ProcessEnv::instance();
  SIVO_SKIP_UNLESS_INSTALLED(is_python_on_path(env)) << "no python on PATH";
  EXPECT_EQ(python_compile_error("x = 1\nprint(x)\n", env), std::nullopt);
  const std::optional<std::string> error = python_compile_error("def broken(:\n", env);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("SyntaxError"), std::string::npos) << *error;
}

TEST(PythonCompileCheck, ClipsLongErrorsOnACharacterBoundary) {
  const std::string long_error = "  " + std::string(5000, 'e') + "  ";
  const std::string clipped = clip_compile_error(long_error);
  EXPECT_EQ(clipped, std::string(1200, 'e') + "...");
  const std::string multibyte = std::string(1199, 'a') + "é";  // the two-byte character would pass byte 1200
  EXPECT_EQ(clip_compile_error(multibyte + "tail"), std::string(1199, 'a') + "...");
  EXPECT_EQ(clip_compile_error(" short \n"), "short");
}

}  // namespace
}  // namespace sivo::api::chat
