// The operator with its model on a remote OpenAI-compatible provider ("remote/<model>",
// provider_type "openai-compat"), through the built binary: the page task and the code task handed
// over POST /api/operator end "done" as they do on the local lane, against a scripted model on the
// OpenAI wire that refuses every other shape as llama-server does; the code task's patch applies
// and the person's checkout and worktree list are as before, and a code task that does not end
// "done" leaves them so too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "code_task_node.h"
#include "counter_page.h"
#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

// The enabled OpenAI-compatible provider "remote" serving `model` at http://127.0.0.1:<port>/v1.
std::string remote_provider(uint16_t port, const std::string& model) {
  return json{{"id", "remote"},
              {"name", "Remote"},
              {"api_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
              {"api_key", "sk-remote-wire-e2e"},
              {"provider_type", "openai-compat"},
              {"enabled", true},
              {"models", {model}}}
      .dump();
}

// The requests the scripted model was sent as model turns came over the provider road: none bears
// the local lane road's slot and cache keys.
void expect_provider_road(const ScriptedOperatorLane& lane) {
  const std::vector<json> turns = lane.completions();
  ASSERT_FALSE(turns.empty());
  for (const auto& body : turns) {
    EXPECT_FALSE(body.contains("id_slot") || body.contains("cache_prompt")) << body.dump().substr(0, 400);
  }
  EXPECT_EQ(lane.refusals(), std::vector<std::string>{});
}

TEST(OperatorOverAProvider, APageTaskOnARemoteOpenAiProviderIsBuiltAndEndsDone) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane("scripted-operator", counter_page_turns(), counter_page_read());
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  // The node's decisions go to its operator lane, the same scripted model, as on a node whose chat
  // lane has one slot; the run's model turns go to the provider.
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};
  const auto saved =
      n.call("POST", "/api/providers", tokens.owner, remote_provider(lane.port(), "scripted-operator"));
  ASSERT_EQ(saved.first, 200) << saved.second;

  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", kPageTask}, {"model", "remote/scripted-operator"}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 120s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["status"], "done") << done << node.output();
  EXPECT_EQ(done["job_status"], "done") << done;

  // The kernel's two turns (the write and the close) came to the provider in its own wire.
  ASSERT_EQ(lane.completions().size(), 2u) << node.output();
  expect_provider_road(lane);
  const json first = lane.completions().front();
  EXPECT_EQ(first["model"], "scripted-operator");
  EXPECT_EQ(first["tool_choice"], "required");
  const json second = lane.completions().back();
  const auto call =
      std::ranges::find_if(second["messages"], [](const json& m) { return m.contains("tool_calls"); });
  ASSERT_NE(call, second["messages"].end()) << second.dump().substr(0, 2000);
  EXPECT_EQ((*call)["tool_calls"][0]["function"]["name"], "write_file");
  EXPECT_TRUE(std::ranges::any_of(second["messages"], [](const json& m) {
    return m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_write";
  })) << second.dump().substr(0, 2000);

  ASSERT_EQ(done["files_changed"].size(), 1u) << done;
  const fs::path page = done["files_changed"][0].get<std::string>();
  EXPECT_EQ(page.filename(), "index.html");
  EXPECT_NE(read_file_bytes(page).find("clicks += 1;"), std::string::npos);
  EXPECT_EQ(node.output().find("[OperatorProviderError]"), std::string::npos) << node.output();
}

namespace ct = code_task;

// The code task's node with the scripted model as the provider "remote", and the person's
// checkout as it was before the run: its files and its worktree list.
struct RemoteCodeNode {
  ScriptedOperatorLane* lane;
  ct::CodeNode node;
  fs::path repo;
  std::map<std::string, std::string> files;
  std::string worktrees;
  explicit RemoteCodeNode(std::unique_ptr<ScriptedOperatorLane> scripted)
      : lane(scripted.get()), node(std::move(scripted)) {}
  bool ready() {
    if (node.owner.empty()) return false;
    const auto saved = node.send("POST", "/api/providers", remote_provider(lane->port(), "scripted"));
    EXPECT_EQ(saved.first, 200) << saved.second;
    repo = ct::make_repo(node.work.path());
    files = ct::snapshot(repo);
    worktrees = ct::git_out(repo, "worktree list --porcelain");
    return saved.first == 200;
  }
  // The code task on the provider's model, to its end: its status and its events.
  std::pair<json, std::vector<json>> run(const std::string& session) const {
    const auto started = node.start(session, ct::kTask, repo, "remote/scripted");
    EXPECT_EQ(started.first, 200) << started.second;
    if (started.first != 200) return {};
    const json status = node.wait_end(session);
    return {status, node.finished_events(started.second["conversation_id"])};
  }
  // The person's checkout and its worktree list are as before, with no branch of the run.
  void expect_checkout_as_before() const {
    EXPECT_EQ(ct::snapshot(repo), files);
    EXPECT_EQ(ct::git_out(repo, "worktree list --porcelain"), worktrees);
    EXPECT_EQ(ct::git_out(repo, "branch --list 'sivo/operator/*'"), "");
  }
};

TEST(OperatorOverAProvider, ACodeTaskOnARemoteOpenAiProviderEndsDoneWithAPatchThatApplies) {
  RemoteCodeNode r(ct::code_lane());
  ASSERT_TRUE(r.ready()) << r.node.node->output();
  const ct::CodeNode& n = r.node;
  const auto [status, events] = r.run("remote1");
  EXPECT_EQ(ct::status_word(status), "done") << status << n.node->output();
  expect_provider_road(*r.lane);
  // Research and execute both asked the provider, and their calls reached the executor.
  EXPECT_FALSE(r.lane->completions_containing(ct::kResearchMarker).empty());
  EXPECT_FALSE(r.lane->completions_containing(ct::kExecuteMarker).empty());
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("type", "") == "tool_call" && e.value("tool", "") == "edit_file";
  }));

  const fs::path store = n.data / "worktree_patches";
  ASSERT_TRUE(fs::is_directory(store)) << n.node->output();
  const fs::path patch = fs::directory_iterator(store)->path();
  EXPECT_EQ(ct::git(r.repo, {"apply", "--check", patch.string()}), 0) << read_file_bytes(patch);
  const fs::path copy = n.work.path() / "copy";
  ASSERT_EQ(ct::git(n.work.path(), {"clone", "-q", r.repo.string(), copy.string()}), 0);
  ASSERT_EQ(ct::git(copy, {"apply", patch.string()}), 0);
  EXPECT_NE(command_output("cd '" + copy.string() +
                           "' && PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q 2>&1")
                .find("1 passed"),
            std::string::npos);
  r.expect_checkout_as_before();
}

TEST(OperatorOverAProvider, ACodeTaskThatDoesNotEndDoneLeavesNoWorktreeOrBranch) {
  // The execute phase answers with talk only: the run ends without the fix.
  RemoteCodeNode r(ct::code_lane({ScriptedOperatorLane::turn({}, "I will look into it.")}));
  ASSERT_TRUE(r.ready()) << r.node.node->output();
  const auto [status, events] = r.run("remote2");
  const std::string word = ct::status_word(status);
  EXPECT_FALSE(word.empty() || word == "done") << status;
  const json* life = ct::first_of(events, "op_worktree_lifecycle");
  ASSERT_TRUE(life) << r.node.node->output();
  EXPECT_EQ((*life)["removed"], true) << life->dump();
  EXPECT_EQ((*life)["reason"], "final_status=" + (*life)["final_status"].get<std::string>());
  EXPECT_FALSE(fs::exists((*life)["worktree_root"].get<std::string>()));
  r.expect_checkout_as_before();
}

}  // namespace
}  // namespace sivo::e2e
