#include "operator/jobs/verification_agent.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/testing/run_awaitable.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// A scripted model: each call takes the next reply text; the requests it saw are kept.
struct ScriptedAgent {
  std::deque<std::string> replies;
  std::vector<json> requests;
  std::vector<std::pair<std::string, json>> tool_calls;
  std::map<std::string, std::string> files;
  std::vector<std::pair<std::string, std::string>> refusals;  // (command, reason) told for the audit

  // The node as the agent reaches it: the scripted model, tools that answer "output of <tool>", and
  // the files of `files`.
  struct Services : VerificationServices {
    ScriptedAgent& a;
    Services(ScriptedAgent& agent, std::string model_name) : a(agent) { model = std::move(model_name); }
    boost::asio::awaitable<void> audit_refusal(std::string command, std::string reason) override {
      a.refusals.emplace_back(std::move(command), std::move(reason));
      co_return;
    }
    boost::asio::awaitable<Result<json>> call_model(json body) override {
      a.requests.push_back(body);
      if (a.replies.empty()) co_return fail("no more replies");
      std::string text = a.replies.front();
      a.replies.pop_front();
      co_return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
    }
    boost::asio::awaitable<std::string> run_tool(std::string tool, json args) override {
      a.tool_calls.emplace_back(tool, args);
      co_return "output of " + tool;
    }
    Result<std::string> read_file(const std::string& path) override {
      auto it = a.files.find(path);
      if (it == a.files.end()) return fail("No such file or directory");
      return it->second;
    }
  };
  Services services(std::string model = "tiny") { return Services(*this, std::move(model)); }
  std::string run(Services s, std::string task, uint32_t limit = 7) {
    return sivo::testing::run_awaitable(run_verification_agent(s, std::move(task), {"a.txt"}, limit));
  }
};

TEST(VerificationAgent, AnExactContentTaskIsAnsweredFromTheFileWithoutTheModel) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* starts;
  };
  const std::string task = "Verify that /srv/notes.txt exists and contains exactly this content: hello there";
  const std::vector<Case> cases = {
      {"holds it", {{"/srv/notes.txt", "say hello there!"}}, "VERDICT: PASS — /srv/notes.txt contains"},
      {"holds something else",
       {{"/srv/notes.txt", "goodbye"}},
       "VERDICT: FAIL — /srv/notes.txt does not contain"},
      {"missing", {}, "VERDICT: FAIL — could not read /srv/notes.txt: No such file"},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent;
    agent.files = c.files;
    const std::string verdict = agent.run(agent.services(), task);
    EXPECT_TRUE(verdict.starts_with(c.starts)) << c.name << ": " << verdict;
    EXPECT_TRUE(agent.requests.empty()) << c.name;
  }
  // A "~/" path is read, and named in the verdict, as the home folder's file.
  ScriptedAgent agent;
  agent.files = {{"/home/pat/notes.txt", "hello there"}};
  auto services = agent.services();
  services.home = "/home/pat";
  EXPECT_EQ(agent.run(services, "verify that ~/notes.txt exists and contains exactly this content: hello there"),
            "VERDICT: PASS — /home/pat/notes.txt contains the expected text.");
}

TEST(VerificationAgent, OutsideContentReachesTheModelFencedAsData) {
  ScriptedAgent agent;
  agent.replies = {R"(<tool_call>{"name":"web_search","args":{"query":"x"}}</tool_call>)"
                   R"(<tool_call>{"name":"read_file","args":{"path":"a.txt"}}</tool_call>)",
                   "VERDICT: PASS — fine"};
  ASSERT_EQ(agent.run(agent.services(), "check a.txt"), "VERDICT: PASS — fine");
  ASSERT_EQ(agent.requests.size(), 2u);
  const std::string results = agent.requests[1]["messages"].back()["content"];
  const size_t search = results.find("[web_search]");
  const size_t begin = results.find("<<<<<UNTRUSTED_DATA");
  const size_t data = results.find("output of web_search");
  const size_t end = results.find(">>>>>END_UNTRUSTED_DATA");
  ASSERT_NE(end, std::string::npos) << results;
  EXPECT_TRUE(search < begin && begin < data && data < end) << results;
  EXPECT_NE(results.find("\n---\n[read_file] output of read_file"), std::string::npos) << results;
}

TEST(VerificationAgent, TheLoopEndsOnAVerdictAReplyWithoutToolsOrItsLimit) {
  {
    ScriptedAgent agent;
    const std::string verdict = agent.run(agent.services(""), "check the page");
    EXPECT_TRUE(verdict.starts_with("VERDICT: FAIL — No Operator model is configured right now.")) << verdict;
    EXPECT_TRUE(agent.requests.empty());
  }
  {
    ScriptedAgent agent;
    const std::string verdict = agent.run(agent.services(), "  check   the\npage ", 0);
    EXPECT_EQ(
        verdict,
        "VERDICT: PASS — verification lane did not find a failing case, but it did not return a detailed "
        "written note. Focus: check the page");
  }
  {
    ScriptedAgent agent;
    agent.replies = {"It looks fine to me."};
    EXPECT_EQ(agent.run(agent.services(), "check"), "It looks fine to me.");
    EXPECT_EQ(verification_verdict_word("It looks fine to me."), "FAIL");
  }
  {
    // A write is refused in the loop, a read runs, a dangerous command never reaches the tools, and
    // the verdict ends the loop.
    ScriptedAgent agent;
    agent.replies = {R"(<tool_call>{"name":"write_file","args":{"path":"a.txt","content":"x"}}</tool_call>)",
                     R"(<tool_call>{"name":"read_file","args":{"path":"a.txt"}}</tool_call>)",
                     R"(<tool_call>{"name":"bash","args":{"command":"rm -rf /"}}</tool_call>)",
                     "VERDICT: FAIL — a.txt is empty"};
    const std::string verdict = agent.run(agent.services(), "check a.txt");
    EXPECT_EQ(verdict, "VERDICT: FAIL — a.txt is empty");
    ASSERT_EQ(agent.requests.size(), 4u);
    ASSERT_EQ(agent.tool_calls.size(), 1u);
    EXPECT_EQ(agent.tool_calls[0].first, "read_file");
    const std::string after_write = agent.requests[1]["messages"].back()["content"];
    EXPECT_NE(after_write.find("[write_file] BLOCKED: verification agent can only read files"),
              std::string::npos);
    EXPECT_NE(after_write.find("[Verification: 1/7 iterations used]"), std::string::npos);
    const std::string after_bash = agent.requests[3]["messages"].back()["content"];
    EXPECT_NE(after_bash.find("[bash] BLOCKED: dangerous command pattern"), std::string::npos) << after_bash;
    ASSERT_EQ(agent.refusals.size(), 1u) << "the refusal is told for the audit log";
    EXPECT_EQ(agent.refusals[0].first, "rm -rf /");
    EXPECT_TRUE(agent.refusals[0].second.starts_with("BLOCKED: dangerous command pattern")) << agent.refusals[0].second;
    EXPECT_EQ(agent.requests[0]["options"]["num_predict"], 4096);
  }
  {
    ScriptedAgent agent;
    const std::string verdict = agent.run(agent.services(), "check");
    EXPECT_TRUE(verdict.starts_with("Verification agent model error: ")) << verdict;
    EXPECT_EQ(verification_verdict_word(verdict), "FAIL");
  }
}

TEST(VerificationAgent, PathsAndExactContentAreReadFromTheTask) {
  EXPECT_EQ(first_path_mention("see https://x.org/a then /api/ping and '~/notes/a.txt'."), "~/notes/a.txt");
  EXPECT_EQ(first_path_mention("nothing here"), std::nullopt);
  EXPECT_EQ(exact_content_asked("write it with exactly this content: \"two words\""), "two words");
  EXPECT_EQ(exact_content_asked("exact content:\n```\nline one\n```"), "line one");
  EXPECT_EQ(exact_content_asked("no marker at all"), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_
