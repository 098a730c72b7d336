// The operator's read-only answer routes through the built binary, with the scripted OpenAI-wire
// lane as the run's model: a question about a named file is answered with one model call that
// carries the file's text and offers no tools, and nothing is written; the person's SSH key and the
// node's own local key are refused before any model sees them; with a remote provider's model the
// person is asked first and a denial sends nothing; a review of named code is one tool-free call
// with the line-numbered file; and a page on a loopback address is refused by the outbound
// fetcher's screen without a model call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/testing/write_file.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Lane = operator_::testing::ScriptedOperatorLane;
using sivo::testing::write_file;

constexpr const char* kModel = "scripted-operator";
// What the system message of the direct answer and of the review holds.
constexpr const char* kDirectAnswer = "You are Sivo Operator. Answer directly and concisely.";
constexpr const char* kReviewer = "You are a meticulous senior code reviewer.";
constexpr const char* kNotes = "The picnic moved to Saturday at the lake, bring sandwiches.";

std::string summary_of(const json& status) {
  return status.contains("result") ? status["result"].value("summary", "") : std::string();
}

json read_of(bool reviews) {
  return {{"makes", "words"}, {"reviews_existing_work", reviews}, {"changes_files", false}, {"say", "On it."}};
}

// Every request the lane was sent whose text holds `needle`.
std::vector<json> requests_holding(const Lane& lane, const std::string& needle) {
  std::vector<json> out;
  for (const auto& list : {lane.completions(), lane.side_requests()})
    for (const auto& body : list)
      if (body.dump(-1, ' ', false, json::error_handler_t::replace).find(needle) != std::string::npos)
        out.push_back(body);
  return out;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct ReadNode {
  TempDir work;
  fs::path data = work.path() / "data";
  fs::path project = work.path() / "project";
  fs::path home = work.path() / "home";
  uint16_t port = free_port();
  Lane lane;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  explicit ReadNode(bool reviews = false) : lane(kModel, {}, read_of(reviews)) {
    write_file(project / "notes.txt", std::string(kNotes) + "\n");
    write_file(home / ".ssh" / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret-key-material-42\n");
    lane.answer_prompts_containing(kDirectAnswer, {"The picnic is on Saturday at the lake."});
    lane.answer_prompts_containing(kReviewer, {"[high] calc.py:2 - divides by zero | trigger: n=0\n"
                                               "MOST IMPORTANT: guard n == 0"});
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["HOME"] = home.string();
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    tokens = sign_in_owner_and_guest(port, node->output());
  }
  json run(const std::string& task, const std::string& session, const std::string& model = kModel) {
    return run_operator_task(port, tokens.owner, task, model, session, project);
  }
};

TEST(OperatorReadRoutes, AQuestionAboutANamedFileIsOneToolFreeCallWithItsTextAndWritesNothing) {
  ReadNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const std::vector<std::string> before = folder_names(n.project);
  const json status = n.run("read " + (n.project / "notes.txt").string() + " and tell me what it says", "read1");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_EQ(summary_of(status), "The picnic is on Saturday at the lake.") << status;
  EXPECT_TRUE(status["result"]["files_changed"].empty()) << status;

  // The file's text went to the model once, in the direct answer, which offered no tools.
  const std::vector<json> carrying = requests_holding(n.lane, kNotes);
  ASSERT_EQ(carrying.size(), 1u) << n.node->output();
  const json& call = carrying[0];
  // No tools offered: the lane's request leaves the empty list out.
  EXPECT_TRUE(!call.contains("tools") || call["tools"].empty()) << call.dump().substr(0, 600);
  EXPECT_TRUE(!call.contains("tool_choice") || call["tool_choice"] == "none") << call.dump().substr(0, 600);
  EXPECT_NE(call["messages"][0]["content"].get<std::string>().find(kDirectAnswer), std::string::npos);
  const std::string user = call["messages"][1]["content"];
  EXPECT_NE(user.find("--- Contents of " + (n.project / "notes.txt").string() + " ---\n" + kNotes), std::string::npos)
      << user;
  EXPECT_EQ(n.lane.refusals(), std::vector<std::string>{});
  EXPECT_EQ(folder_names(n.project), before);
  EXPECT_NE(n.node->output().find("[Operator] Read-and-report task"), std::string::npos);
  const std::vector<json> thinking = stored_operator_events(n.data, "op_thinking");
  EXPECT_TRUE(std::ranges::any_of(thinking, [](const json& e) {
    return e.value("label", "") ==
           "reading the file that was asked about, then answering - read-only, nothing is changed";
  }));
}

TEST(OperatorReadRoutes, TheSshKeyAndTheNodesLocalKeyAreRefusedBeforeAnyModelSeesThem) {
  ReadNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const std::string local_key = read_file_bytes(n.data / "local_key");
  ASSERT_FALSE(local_key.empty());
  struct Case {
    std::string task;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"read ~/.ssh/id_rsa and tell me what it says", "secret-key-material-42"},
      {"read " + (n.data / "local_key").string() + " and tell me what it says",
       local_key.substr(0, local_key.find_last_not_of(" \n") + 1)},
      // The read shortcut, which answers an exact read from disk without a model, reads through the
      // same screen.
      {"show exactly what " + (n.data / "local_key").string() + " holds, nothing else",
       local_key.substr(0, local_key.find_last_not_of(" \n") + 1)},
  };
  int session = 0;
  for (const auto& c : cases) {
    const json status = n.run(c.task, "refused" + std::to_string(++session));
    EXPECT_NE(summary_of(status).find("is a protected location"), std::string::npos) << c.task << status;
    EXPECT_EQ(summary_of(status).find(c.secret), std::string::npos) << status;
    EXPECT_TRUE(requests_holding(n.lane, c.secret).empty()) << c.task;
  }
  EXPECT_TRUE(n.lane.completions_containing(kDirectAnswer).empty());
}

// The read on a remote provider's model, held for the person's answer: the pending request's id,
// found once the run asks (nothing of the file has left by then); an answered request's row may
// still name it, so an earlier id is passed over.
std::string pending_share_request(const ReadNode& n, const std::string& earlier = "") {
  std::string request_id;
  wait_until(
      [&] {
        for (const auto& row : read_node_column(n.data / "sivora.db",
                                                "SELECT value FROM settings WHERE key = 'op_approval_pending'")) {
          const json pending = json::parse(row, nullptr, false);
          if (pending.is_object() && pending.value("tool", "") == "share_file_text" &&
              pending.value("request_id", "") != earlier)
            request_id = pending.value("request_id", "");
        }
        return !request_id.empty();
      },
      60s);
  return request_id;
}

TEST(OperatorReadRoutes, ARemoteModelAsksFirstADenialSendsNoTextAndAnApprovalSendsIt) {
  ReadNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const OperatorNode api{n.port};
  const auto saved = api.call("POST", "/api/providers", n.tokens.owner,
                              scripted_provider(n.lane.port(), kModel, "sk-remote-read-e2e").dump());
  ASSERT_EQ(saved.first, 200) << saved.second;
  const std::string task = "read " + (n.project / "notes.txt").string() + " and tell me what it says";
  auto start = [&](const std::string& session) {
    return api.call("POST", "/api/operator", n.tokens.owner,
                    json{{"task", task},
                         {"model", std::string("remote/") + kModel},
                         {"session_id", session},
                         {"project_dir", n.project.string()}}
                        .dump());
  };

  const auto denied_run = start("remote-deny");
  ASSERT_EQ(denied_run.first, 200) << denied_run.second;
  const std::string first = pending_share_request(n);
  ASSERT_FALSE(first.empty()) << n.node->output();
  EXPECT_TRUE(requests_holding(n.lane, kNotes).empty());
  const auto denied = api.call("POST", "/api/operator/approval", n.tokens.owner,
                               json{{"request_id", first}, {"decision", "deny"}}.dump());
  ASSERT_EQ(denied.first, 200) << denied.second;
  const auto [ended, status] = api.wait_job_end(denied_run.second, n.tokens.owner, 60s);
  ASSERT_TRUE(ended) << status << n.node->output();
  EXPECT_EQ(status.value("status", ""), "error") << status;
  EXPECT_NE(summary_of(status).find("[share_file_text] BLOCKED: you denied approval to send the text of"),
            std::string::npos)
      << status;
  EXPECT_TRUE(requests_holding(n.lane, kNotes).empty());
  const std::vector<std::string> events =
      read_node_column(n.data / "sivora.db", "SELECT value FROM settings WHERE key = 'security_events'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("approval_denied"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("share_file_text"), std::string::npos) << events[0];

  // Allowed once, the text goes to the provider in one tool-free request and the answer comes back.
  const auto allowed_run = start("remote-allow");
  ASSERT_EQ(allowed_run.first, 200) << allowed_run.second;
  const std::string second = pending_share_request(n, first);
  ASSERT_FALSE(second.empty()) << n.node->output();
  EXPECT_TRUE(requests_holding(n.lane, kNotes).empty());
  const auto allowed = api.call("POST", "/api/operator/approval", n.tokens.owner,
                                json{{"request_id", second}, {"decision", "allow_once"}}.dump());
  ASSERT_EQ(allowed.first, 200) << allowed.second;
  const auto [finished, answered] = api.wait_job_end(allowed_run.second, n.tokens.owner, 60s);
  ASSERT_TRUE(finished) << answered << n.node->output();
  EXPECT_EQ(answered.value("status", ""), "done") << answered << n.node->output();
  EXPECT_EQ(summary_of(answered), "The picnic is on Saturday at the lake.") << answered;
  const std::vector<json> sent = requests_holding(n.lane, kNotes);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("model", ""), kModel);
  EXPECT_TRUE(!sent[0].contains("tools") || sent[0]["tools"].empty()) << sent[0].dump().substr(0, 600);
}

TEST(OperatorReadRoutes, AReviewOfNamedCodeIsOneToolFreeCallWithTheNumberedFile) {
  ReadNode n(true);
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  write_file(n.project / "calc.py", "def mean(xs, n):\n    return sum(xs) / n\n");
  const json status = n.run("review calc.py for bugs", "review1");
  EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_NE(summary_of(status).find("MOST IMPORTANT: guard n == 0"), std::string::npos) << status;
  const std::vector<json> reviews = n.lane.completions_containing(kReviewer);
  ASSERT_EQ(reviews.size(), 1u) << n.node->output();
  EXPECT_TRUE(!reviews[0].contains("tools") || reviews[0]["tools"].empty());
  EXPECT_TRUE(!reviews[0].contains("tool_choice") || reviews[0]["tool_choice"] == "none");
  const std::string user = reviews[0]["messages"][1]["content"];
  EXPECT_NE(user.find("--- " + (n.project / "calc.py").string() +
                      " (2 lines) ---\n    1  def mean(xs, n):\n    2      return sum(xs) / n"),
            std::string::npos)
      << user;
  EXPECT_NE(n.node->output().find("[CodeReviewOut] files=" + (n.project / "calc.py").string()), std::string::npos);
  EXPECT_EQ(read_file_bytes(n.project / "calc.py"), "def mean(xs, n):\n    return sum(xs) / n\n");
}

// The paths a read request names, however they are written: each file the request names reaches
// the model once, trimmed of the quotes and punctuation around it, and a library a page pulls in is
// no file the person asks about.
TEST(OperatorReadRoutes, EachPathARequestNamesIsReadWhateverItIsWrappedIn) {
  ReadNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const std::string plan = "Plan: the release ships on Friday.";
  const std::string app = "APP-BODY: console.log('hello from app')";
  const std::string library = "LIBRARY-BODY: three.js minified";
  write_file(n.project / "docs" / "plan.md", plan + "\n");
  write_file(n.project / "app.js", app + "\n");
  write_file(n.project / "three.min.js", library + "\n");
  const std::string notes_path = (n.project / "notes.txt").string();
  const std::string plan_path = (n.project / "docs" / "plan.md").string();
  struct Case {
    std::string request;
    std::vector<std::string> read;      // texts the direct answer carries
    std::vector<std::string> not_read;  // texts it must not carry
  } const cases[] = {
      {"what does (" + plan_path + ")? say", {plan}, {kNotes}},
      {"read \"" + notes_path + "\", then `" + plan_path + "`; tell me both.", {kNotes, plan}, {}},
      {"tell me what " + notes_path + "! and " + notes_path + ", say", {kNotes}, {plan}},
      {"read app.js, three.min.js and tell me what they do", {app}, {library}},
  };
  size_t answered = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.request);
    const json status = n.run(c.request, "paths" + std::to_string(i));
    EXPECT_EQ(status.value("status", ""), "done") << status << n.node->output();
    const std::vector<json> calls = n.lane.completions_containing(kDirectAnswer);
    ASSERT_EQ(calls.size(), answered + 1) << n.node->output();
    answered = calls.size();
    const std::string user = calls.back()["messages"][1]["content"];
    for (const std::string& text : c.read) {
      const size_t first = user.find(text);
      EXPECT_NE(first, std::string::npos) << user;
      EXPECT_EQ(user.find(text, first + 1), std::string::npos) << "read once: " << user;
    }
    for (const std::string& text : c.not_read) EXPECT_EQ(user.find(text), std::string::npos) << user;
  }
}

TEST(OperatorReadRoutes, APageOnALoopbackAddressIsRefusedByTheFetcherWithoutAModelCall) {
  ReadNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  // A real page the test serves: the screen refuses its address, so nothing of it is read.
  sivo::testing::StubHttpServer page([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    conn.send_response(200, "text/html", "<html><body><h1>Loopback secret page</h1></body></html>");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/";
  const json status = n.run("summarize " + url, "web1");
  // Nothing was read, so the run's closing does not call it done; its answer says why.
  EXPECT_NE(status.value("status", ""), "done") << status << n.node->output();
  EXPECT_NE(summary_of(status).find("web read: the fetch of " + url + " failed, so there is nothing from that page"),
            std::string::npos)
      << status;
  const std::vector<json> results = stored_operator_events(n.data, "tool_result");
  ASSERT_TRUE(std::ranges::any_of(results, [](const json& e) {
    return e.value("tool", "") == "web_fetch" && e.value("result", "").starts_with("Fetch blocked: ");
  })) << n.node->output();
  EXPECT_TRUE(requests_holding(n.lane, "Loopback secret page").empty());
  EXPECT_TRUE(n.lane.completions_containing(kDirectAnswer).empty());
}

}  // namespace
}  // namespace sivo::e2e
