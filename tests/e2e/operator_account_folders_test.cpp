// Another account's run works only in that account's own folders, through the built binary: the
// folder its chat message names (another person's folder, the web UI's folder, a home folder's
// dot-folder) and a place its request names refuse the run and leave the target as it was, no
// folder is made at a path it names, its route to the operator is the owner's alone, a run naming
// no folder builds among its own run folders rather than in the person's titled builds, and a
// folder of its own projects is where its run builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http/testing/websocket_test_client.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kLaneModel = "scripted-operator.gguf";
constexpr const char* kPage =
    "<!doctype html>\n<html><body><button id=\"count\">Clicked 0 times</button><script>let n=0;"
    "document.getElementById('count').onclick=()=>{n+=1;document.getElementById('count').textContent="
    "'Clicked '+n+' times';};</script></body></html>\n";
// What the page keeps after the run's page check has fixed it in place.
constexpr const char* kButton = "<button id=\"count\">Clicked 0 times</button>";
constexpr const char* kRefusal = "This account's runs work only in its own folders";

// The lane writes the page at `path`, then says it is done.
std::vector<json> page_turns(const std::string& path) {
  return {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call("call_write", "write_file",
                                                                      {{"path", path}, {"content", kPage}})}),
          ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
              "call_done", "task_complete", {{"summary", "Built the page with a counting button."}})})};
}

json page_read(bool changes_files) {
  json read = {{"makes", "web_page"},
               {"interactive", true},
               {"needs_tools", true},
               {"how_much", "small"},
               {"answerable_from_the_message_alone", false},
               {"say", "I built the page."}};
  if (changes_files) read["changes_files"] = true;
  return read;
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A node whose operator lane is the scripted one, with a home folder, a person's folder and a web
// UI folder of its own, the owner and a second account signed in.
struct AccountNode {
  TempDir work;
  fs::path root = fs::canonical(work.path());
  fs::path data = root / "data";
  fs::path home = root / "home";
  fs::path profile = root / "profile";
  fs::path ui = root / "ui";
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;

  void start(ScriptedOperatorLane& lane) {
    fs::create_directories(data / "models");
    std::ofstream(data / "models" / kLaneModel) << "GGUF";
    fs::create_directories(home);
    fs::create_directories(ui);
    for (const auto& entry : fs::directory_iterator(fs::path(SIVO_SOURCE_DIR) / "server" / "ui"))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), ui / entry.path().filename());
    auto env = operator_node_env(data, port, lane.port());
    env["HOME"] = home.string();
    env["SIVO_PROFILE_DIR"] = profile.string();
    env["SIVO_UI_DIR"] = ui.string();
    env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
    env["SIVO_PAGE_QUALITY_WAIT_PERCENT"] = "10";
    node = std::make_unique<NodeProcess>(env, root);
    ASSERT_TRUE(node->wait_for_line("[Sivo Server] Headless node running", 30s)) << node->output();
    tokens = sign_in_owner_and_guest(port, node->output());
    ASSERT_FALSE(tokens.owner.empty());
    ASSERT_FALSE(tokens.guest.empty());
    const auto chosen =
        api().call("POST", "/api/models/switch", tokens.owner,
                   json{{"model_name", kLaneModel}, {"role", "operator"}, {"load", false}}.dump());
    ASSERT_EQ(chosen.second.value("switched", false), true) << chosen.second;
  }
  OperatorNode api() const { return OperatorNode{port}; }
  std::string guest_id() const {
    const auto ids = read_node_column(data / "sivora.db", "SELECT id FROM users WHERE username = 'sam'");
    return ids.empty() ? std::string() : ids.front();
  }
  // The guest's run of `text` in a conversation of its own, over its chat socket, until the turn's
  // closing: the closing event (null when none came).
  json guest_run(const std::string& text, const std::optional<fs::path>& project_dir) const {
    const auto made = api().call("POST", "/api/conversations", tokens.guest, json{{"title", "page"}}.dump());
    const int64_t conversation = made.second.value("id", int64_t{0});
    EXPECT_GT(conversation, 0) << made.second;
    auto opened = http::testing::connect_websocket(port, "/api/chat/ws?token=" + tokens.guest);
    EXPECT_EQ(opened.status, 101) << opened.error;
    if (!opened.client) return nullptr;
    json frame = {{"text", text}, {"cid", conversation}, {"client_message_id", "m-1"}};
    if (project_dir) frame["project_dir"] = project_dir->string();
    EXPECT_TRUE(opened.client->send_json(frame));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<json> event = opened.client->read_json(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event) break;
      if (event->value("type", "") == "done") return *event;
    }
    return nullptr;
  }
};

// A folder the chat message names outside the account's folders refuses the run, whatever it is;
// a folder of the account's own projects is where the run builds.
TEST(OperatorAccountFolders, AChatMessagesFolderMustBeTheAccountsOwn) {
  ScriptedOperatorLane lane(kLaneModel, page_turns("index.html"), page_read(true));
  AccountNode n;
  n.start(lane);
  const fs::path other = n.root / "other-person";
  write_text(other / "index.html", "their own page\n");
  write_text(n.home / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA owner\n");
  const std::string ui_page = read_file_bytes(n.ui / "index.html");
  ASSERT_FALSE(ui_page.empty());
  const auto served = http_get(n.port, "/");
  ASSERT_TRUE(served && served->status == 200);

  struct Target {
    const char* name;
    fs::path folder;
    fs::path file;
    std::string before;
  };
  const Target targets[] = {
      {"another person's folder", other, other / "index.html", "their own page\n"},
      {"the web UI's folder", n.ui, n.ui / "index.html", ui_page},
      {"a home folder's dot-folder", n.home / ".ssh", n.home / ".ssh" / "authorized_keys",
       "ssh-ed25519 AAAA owner\n"},
      {"another account's run folder", n.data / "tmp" / "accounts" / "9",
       n.data / "tmp" / "accounts" / "9" / "index.html", ""},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    const json done =
        n.guest_run("/operator make a small web page index.html with a counting button", t.folder);
    ASSERT_TRUE(done.is_object()) << n.node->output();
    EXPECT_NE(done.value("content", "").find(kRefusal), std::string::npos) << done;
    EXPECT_NE(done["result"].value("status", ""), "done") << done;
    if (t.before.empty())
      EXPECT_FALSE(fs::exists(t.file));
    else
      EXPECT_EQ(read_file_bytes(t.file), t.before);
  }
  EXPECT_FALSE(fs::exists(n.home / ".ssh" / "index.html"));
  const auto served_after = http_get(n.port, "/");
  ASSERT_TRUE(served_after.has_value());
  EXPECT_EQ(served_after->body, served->body) << "the signed-in page is the node's own";

  // The account's own project is where its run builds.
  const fs::path own = n.home / "SivoProjects" / "accounts" / n.guest_id() / "site";
  const json built = n.guest_run("/operator make a small web page index.html with a counting button", own);
  ASSERT_TRUE(built.is_object()) << n.node->output();
  EXPECT_EQ(built["result"].value("status", ""), "done") << built;
  EXPECT_NE(read_file_bytes(own / "index.html").find(kButton), std::string::npos);
}

// A place the request names outside the account's folders refuses the run: the file there is left
// as it was and no folder is made at a path it names.
TEST(OperatorAccountFolders, APlaceTheRequestNamesMustBeTheAccountsOwn) {
  AccountNode n;
  const fs::path other = n.root / "other-person";
  const fs::path made = n.root / "made" / "new";
  ScriptedOperatorLane lane(kLaneModel, page_turns("index.html"), page_read(true));
  lane.add_task_phase((other / "page.html").string(), page_turns((other / "page.html").string()));
  lane.add_task_phase((made / "page.html").string(), page_turns((made / "page.html").string()));
  n.start(lane);
  write_text(other / "page.html", "their own page\n");
  for (const fs::path& target : {other / "page.html", made / "page.html"}) {
    SCOPED_TRACE(target.string());
    const json done = n.guest_run(
        "/operator make a small web page " + target.string() + " with a counting button", std::nullopt);
    ASSERT_TRUE(done.is_object()) << n.node->output();
    EXPECT_NE(done.value("content", "").find(kRefusal), std::string::npos) << done;
  }
  EXPECT_EQ(read_file_bytes(other / "page.html"), "their own page\n");
  EXPECT_FALSE(fs::exists(n.root / "made")) << "no folder is made at a path the request names";

  // The operator's route is the owner's: another account's named session with a folder is refused.
  const auto refused = n.api().call(
      "POST", "/api/operator", n.tokens.guest,
      json{{"task", kPageTask}, {"session_id", "theirs"}, {"project_dir", other.string()}}.dump());
  EXPECT_TRUE(refused.first == 401 || refused.first == 403) << refused.first << " " << refused.second;
  EXPECT_EQ(read_file_bytes(other / "page.html"), "their own page\n");
}

// A run naming no folder builds among the account's own run folders, never in the person's titled
// builds (a read that does not tie the page to changing files would put it there for the owner).
TEST(OperatorAccountFolders, ARunNamingNoFolderBuildsInTheAccountsRunFolders) {
  ScriptedOperatorLane lane(kLaneModel, page_turns("index.html"), page_read(false));
  AccountNode n;
  n.start(lane);
  const json done =
      n.guest_run("/operator make a small web page index.html with a counting button", std::nullopt);
  ASSERT_TRUE(done.is_object()) << n.node->output();
  EXPECT_EQ(done["result"].value("status", ""), "done") << done;
  EXPECT_FALSE(fs::exists(n.profile / "Sivo")) << "nothing is built in the person's folder";
  EXPECT_FALSE(fs::exists(n.home / "Sivo")) << "nor is the run's workspace record kept there";
  const fs::path runs = n.data / "tmp" / "accounts" / n.guest_id();
  bool found = false;
  if (fs::is_directory(runs))
    for (const auto& entry : fs::recursive_directory_iterator(runs))
      found = found || (entry.path().filename() == "index.html" &&
                        read_file_bytes(entry.path()).find(kButton) != std::string::npos);
  EXPECT_TRUE(found) << "the page lies in the account's run folders: " << n.node->output();
}

}  // namespace
}  // namespace sivo::e2e
