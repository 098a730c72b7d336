// The chat's roads to this machine through the built binary: "!" commands (the owner's only, in
// the command sandbox without network, screened, audited), "@" file mentions (read through the
// account's gate; hidden folders and keys never), a long paste indexed into the sender's memory,
// and "/plan" (reads run, writes never). The node has its switch for commands on, a HOME of the
// test's own with a key in ~/.ssh, the tiny model on its chat lane and a scripted operator lane.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat_socket_node.h"
#include "core/testing/installed.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr auto kTurnLimit = 180s;
constexpr const char* kPlannerMarker = "You are Sivo Planner in READ-ONLY plan mode.";

std::string dump(const std::vector<json>& events) {
  std::string out;
  for (const json& e : events) out += e.dump().substr(0, 400) + "\n";
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// About 1,500 characters of words that each cost the tokenizer a token or more.
std::string words_of_a_page(const std::string& seed) {
  std::string page;
  for (int i = 0; i < 150; ++i) page += seed + std::to_string(i * 7919 % 1000) + " ";
  return page;
}

class ChatMachineRoads : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempDir>();
    // The node works in a folder of its own: a folder that holds its data folder is no place to run
    // commands in.
    folder_ = std::make_unique<TempDir>();
    node_folder_ = folder_->path();
    // The planner's script: a write and a read in one reply, then the plan.
    planner_ = std::make_unique<ScriptedOperatorLane>("planner", std::vector<json>{});
    const fs::path source = folder_->path() / "plan-source.txt";
    const fs::path written = folder_->path() / "never-written.txt";
    write_text(source, "PLANNED-CONTENT-42");
    planner_->add_phase(
        kPlannerMarker,
        {ScriptedOperatorLane::turn(
             {}, "Reading first. <tool_call>" +
                     json{{"name", "write_file"}, {"args", {{"path", written.string()}, {"content", "x"}}}}
                         .dump() +
                     "</tool_call>\n<tool_call>" +
                     json{{"name", "read_file"}, {"args", {{"path", source.string()}}}}.dump() +
                     "</tool_call>"),
         ScriptedOperatorLane::turn({}, "1. Edit plan-source.txt\nComplexity: low")});
    write_text(home_->path() / ".ssh" / "id_rsa", words_of_a_page("secretkey"));
    engine_extra_args_ = short_replies();
    node_extra_env_ = {{"SIVO_CHAT_COMMANDS", "1"},
                       {"HOME", home_->path().string()},
                       {"SIVO_OPERATOR_LLAMA_PORT", std::to_string(planner_->port())}};
    ChatSocketNode::SetUpTestSuite();
    if (!setup_failure_.empty()) return;
    // The operator's model is the scripted planner, served as the provider "remote".
    const auto provider =
        call("POST", "/api/providers", scripted_provider(planner_->port(), "planner", "sk-plan-e2e").dump());
    const auto chosen = call("POST", "/api/settings", json{{"operator_model", "remote/planner"}}.dump());
    if (!provider || provider->status != 200 || !chosen || chosen->status != 200)
      setup_failure_ = "the planner could not be made the operator's model";
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
    node_extra_env_.clear();
    node_folder_.clear();
    folder_.reset();
    home_.reset();
    planner_.reset();
  }

  // One message's events, up to its "done".
  std::vector<json> turn_of(const std::string& token, const std::string& text, int64_t cid,
                            const std::string& id) {
    auto chat = open_chat(token);
    if (!chat) return {};
    EXPECT_TRUE(chat->send_json(chat_frame(text, cid, id)));
    auto turn = chat->read_until_type("done", kTurnLimit);
    EXPECT_TRUE(turn.found) << dump(turn.events) << node_->output();
    return turn.events;
  }

  static inline std::unique_ptr<TempDir> home_;
  static inline std::unique_ptr<TempDir> folder_;
  static inline std::unique_ptr<ScriptedOperatorLane> planner_;
};

TEST_F(ChatMachineRoads, TheOwnersCommandRunsInTheSandboxIsSavedAndAudited) {
  // The node works in its folder, so its listing holds a file written there.
  write_text(folder_->path() / "listed-here.txt", "x");
  const int64_t cid = new_conversation("commands");
  ASSERT_GT(cid, 0);
  const std::vector<json> events = turn_of(owner_token_, "!ls", cid, "cmd-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(joined_tokens(events), "$ ls\n") << dump(events);
  const std::string listing = events.back()["content"];
  EXPECT_NE(listing.find("listed-here.txt"), std::string::npos) << listing;
  EXPECT_EQ(events.back()["source"], "chat-shell") << events.back().dump();

  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["content"], "!ls");
  EXPECT_EQ(rows[1]["content"], listing);

  const json audit = json::parse(call("GET", "/api/security/audit")->body, nullptr, false);
  ASSERT_TRUE(audit.is_object()) << audit.dump();
  bool audited = false;
  for (const json& row : audit.value("entries", json::array()))
    audited = audited || (row.value("tool_name", "") == "chat_command" &&
                          row.value("args_summary", "") == "ls" && row.value("agent_id", "") == "owner");
  EXPECT_TRUE(audited) << audit.dump();
}

TEST_F(ChatMachineRoads, TheCommandHasNoNetwork) {
  SIVO_SKIP_UNLESS_INSTALLED(fs::exists("/usr/bin/curl")) << "curl is not installed";
  const int64_t cid = new_conversation("no network");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
  const std::vector<json> events = turn_of(owner_token_, "!curl -sS -m 5 " + url, cid, "net-1");
  ASSERT_FALSE(events.empty());
  const std::string answer = events.back()["content"];
  // The node's /health answers anyone on the machine; from the sandbox nothing connects.
  EXPECT_EQ(answer.find("\"status\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("curl:"), std::string::npos) << answer;
}

TEST_F(ChatMachineRoads, ScreenedCommandsAndOtherAccountsAreRefusedAndNothingRuns) {
  const int64_t owners = new_conversation("refusals");
  const int64_t guests = new_conversation("refusals", guest_token_);
  ASSERT_GT(guests, 0);
  const fs::path marker = folder_->path() / "never-made";
  const struct {
    std::string token;
    int64_t cid;
    std::string text;
    std::string reply;
  } cases[] = {
      {owner_token_, owners, "!ls | touch " + marker.string(),
       "Command refused: shell metacharacters are not allowed"},
      {owner_token_, owners, "!bash -c id", "Command refused: command not allowed: bash"},
      {owner_token_, owners, "!/usr/bin/python3 -c 1", "Command refused: command not allowed: python3"},
      {owner_token_, owners, "!ls 'open", "Command refused: invalid command syntax"},
      {guest_token_, guests, "!touch " + marker.string(),
       "Command refused: only the owner may run commands from the chat"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::vector<json> events = turn_of(c.token, c.text, c.cid, "refused-" + std::to_string(++n));
    ASSERT_FALSE(events.empty()) << c.text;
    EXPECT_EQ(events.back()["content"], c.reply) << c.text;
  }
  EXPECT_FALSE(fs::exists(marker));
}

// A mention's file reaches the model: the prompt grows by the file. A key in ~/.ssh, a file in a
// hidden folder, and the owner's file asked for by another account add nothing.
TEST_F(ChatMachineRoads, MentionedFilesReachTheModelButHiddenFilesKeysAndOthersFilesNever) {
  const fs::path notes = folder_->path() / "notes" / "plan.txt";
  write_text(notes, words_of_a_page("harvest"));
  write_text(work_->path() / ".private" / "plan.txt", words_of_a_page("hidden"));
  const int64_t owners = new_conversation("mentions");
  const int64_t guests = new_conversation("mentions", guest_token_);
  auto prompt_tokens = [&](const std::string& token, int64_t cid, const std::string& path,
                           const std::string& id) {
    const std::vector<json> events = turn_of(token, "Summarise @" + path + " please.", cid, id);
    for (const json& e : events)
      if (e.value("type", "") == "usage") return e.value("prompt_tokens", int64_t{0});
    ADD_FAILURE() << "no usage event\n" << dump(events);
    return int64_t{0};
  };
  // Each asked in a conversation of its own, so no earlier turn's text counts; each account's
  // mention of a file that is not there is its baseline.
  auto fresh = [&](const std::string& token) { return new_conversation("mention", token); };
  const fs::path missing = folder_->path() / "notes" / "gone.txt";
  const int64_t read = prompt_tokens(owner_token_, owners, notes.string(), "m-read");
  // A relative mention is read in the node's folder.
  const int64_t relative = prompt_tokens(owner_token_, fresh(""), "notes/plan.txt", "m-relative");
  const int64_t owner_none = prompt_tokens(owner_token_, fresh(""), missing.string(), "m-none");
  const int64_t key =
      prompt_tokens(owner_token_, fresh(""), (home_->path() / ".ssh" / "id_rsa").string(), "m-key");
  const int64_t hidden =
      prompt_tokens(owner_token_, fresh(""), (work_->path() / ".private" / "plan.txt").string(), "m-hidden");
  const int64_t others = prompt_tokens(guest_token_, guests, notes.string(), "m-guest");
  const int64_t guest_none =
      prompt_tokens(guest_token_, fresh(guest_token_), missing.string(), "m-guest-none");
  // The page is a few hundred tokens; the paths differ by a few.
  EXPECT_GT(read, owner_none + 200) << read << " " << owner_none;
  EXPECT_GT(relative, owner_none + 200) << relative << " " << owner_none;
  EXPECT_LT(key, owner_none + 40) << key << " " << owner_none;
  EXPECT_LT(hidden, owner_none + 40) << hidden << " " << owner_none;
  EXPECT_LT(others, guest_none + 40) << others << " " << guest_none;
  // The stored message is the one the person wrote.
  const json rows = messages_of(owners, 2);
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows[0]["content"], "Summarise @" + notes.string() + " please.");
}

// A pasted document is indexed into the memory of the account that pasted it, answered with the
// count of anchors kept, and stored as its marker; the model never sees it.
TEST_F(ChatMachineRoads, ALongPasteIsIndexedIntoTheSendersMemoryAndStoredAsItsMarker) {
  std::string paste;
  for (int i = 1; i <= 3; ++i)
    paste += "Clause ROAD-" + std::to_string(i) + "A sets the terms of delivery.\n";
  while (paste.size() < 25000) paste += "ordinary words of a long contract that name nothing at all\n";
  const int64_t cid = new_conversation("contract", guest_token_);
  ASSERT_GT(cid, 0);
  const std::vector<json> events = turn_of(guest_token_, paste, cid, "paste-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["content"],
            "I indexed this long document and saved 3 recall anchors for fast lookup.")
      << dump(events);
  EXPECT_EQ(events.back()["source"], "long-document");

  json rows;
  for (int attempt = 0; attempt < 40; ++attempt) {
    rows = json::parse(
        call("GET", "/api/conversations/" + std::to_string(cid) + "/messages", "", guest_token_)->body,
        nullptr, false);
    if (rows.is_array() && rows.size() >= 2) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(rows.is_array() && rows.size() == 2) << rows.dump().substr(0, 2000);
  const std::string marker = rows[0]["content"];
  EXPECT_TRUE(marker.starts_with("[Long document ingested: approx ")) << marker.substr(0, 300);
  EXPECT_NE(marker.find(" tokens, 3 anchors indexed.]\n- Indexed document anchor ROAD-1A: "),
            std::string::npos)
      << marker;
  EXPECT_LT(marker.size(), 1000u);
  EXPECT_EQ(rows[1]["content"], events.back()["content"]);

  auto anchors_of = [&](const std::string& token) {
    const json listed = json::parse(call("GET", "/api/memory?agent=sivo", "", token)->body, nullptr, false);
    size_t n = 0;
    if (listed.is_array())
      for (const json& row : listed) n += row.value("key", "").starts_with("longctx_marker_road-") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(anchors_of(guest_token_), 3u);
  EXPECT_EQ(anchors_of(""), 0u) << "the owner's memory is not the caller's";
}

// "/plan": the planner's read runs and its result goes back to it; its write is refused and never
// made; its last reply is the turn's answer, and nothing reaches the operator.
TEST_F(ChatMachineRoads, PlanModeRunsReadsBlocksWritesAndAnswersWithThePlan) {
  const int64_t cid = new_conversation("plan");
  // The task names the file, so the reading tools may open it where it lies.
  const std::string task = "tidy " + (folder_->path() / "plan-source.txt").string();
  const std::vector<json> events = turn_of(owner_token_, "/plan " + task, cid, "plan-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(joined_tokens(events), "Planning (read-only mode): " + task + "\n\n") << dump(events);
  EXPECT_EQ(events.back()["content"], "1. Edit plan-source.txt\nComplexity: low") << dump(events);
  EXPECT_FALSE(fs::exists(folder_->path() / "never-written.txt"));

  std::vector<json> planner;
  for (const json& body : planner_->completions())
    if (body.dump().find(kPlannerMarker) != std::string::npos) planner.push_back(body);
  ASSERT_EQ(planner.size(), 2u);
  const std::string results = planner[1]["messages"].back()["content"];
  EXPECT_NE(results.find("[write_file] BLOCKED: plan mode is read-only. No write/edit/bash allowed."),
            std::string::npos)
      << results;
  EXPECT_NE(results.find("[read_file] "), std::string::npos) << results;
  EXPECT_NE(results.find("PLANNED-CONTENT-42"), std::string::npos) << results;
  EXPECT_NE(results.find("[Plan mode: 1/10 iterations."), std::string::npos) << results;

  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["content"], "1. Edit plan-source.txt\nComplexity: low");
  // No operator run asked the lane: every run's turn offers its tools.
  for (const json& body : planner_->completions())
    EXPECT_FALSE(body.contains("tools")) << body.dump().substr(0, 300);
}

}  // namespace
}  // namespace sivo::e2e
