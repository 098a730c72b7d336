// The chat system prompt: the user's name from real rows, the stable paragraphs without the clock
// time, the block's order and ending, and a whole build on a real state with the probes closed.
#include "chat/prompt/chat_system_prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "chat/prompt/capability_section.h"
#include "chat/prompt/self_model.h"
#include "chat/prompt/user_display_name.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/statement.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::chat {
namespace {

std::shared_ptr<db::Database> open_db(const testing::TempDir& dir) {
  auto db = db::Database::open(dir.file("p.db"));
  if (!db) throw std::runtime_error(db.error().message);
  return *db;
}

void add_user(db::Database& db, int64_t id, const std::string& name) {
  auto guard = db.lock_database_connection();
  auto st = db::Statement::prepare_cached(guard, "INSERT INTO users (id, username) VALUES (?1, ?2)");
  ASSERT_TRUE(st.has_value());
  st->bind(1, id).bind(2, std::string_view(name));
  ASSERT_TRUE(st->run().has_value());
}

TEST(CurrentUserDisplayName, RowsFallbacksAndPlaceholders) {
  testing::TempDir dir;
  auto db = open_db(dir);
  EXPECT_EQ(current_user_display_name(*db, 1), std::nullopt);  // no users at all
  add_user(*db, 3, "  Grace  ");
  add_user(*db, 5, "test_runner");
  EXPECT_EQ(current_user_display_name(*db, 3), "Grace");
  EXPECT_EQ(current_user_display_name(*db, 9), "Grace");       // no row: the lowest id's name
  EXPECT_EQ(current_user_display_name(*db, 5), std::nullopt);  // a placeholder
}

StableParagraphInputs stable_inputs(std::string name) {
  StableParagraphInputs in;
  in.user_name = std::move(name);
  in.date = "Monday, March  2, 2026";
  in.time = "09:41 AM UTC";
  in.hardware_line = "This device: hardware details unavailable - if asked.";
  return in;
}

TEST(StableParagraphs, OrderNameRuleAndNoClockTime) {
  const std::string s = build_stable_paragraphs(stable_inputs("Ada"));
  EXPECT_TRUE(s.starts_with("You are Sivo, a private on-device AI assistant."));
  EXPECT_NE(s.find("\n\nUser: Ada. That is the ONLY name"), std::string::npos);
  EXPECT_EQ(s.find("09:41"), std::string::npos);
  EXPECT_TRUE(s.ends_with(
      "This device: hardware details unavailable - if asked.\n\nRespond in the same language the user writes "
      "in.\n\nToday is Monday, March  2, 2026."));
  EXPECT_EQ(s.find("Capabilities:"), std::string::npos);

  auto in = stable_inputs("User");
  in.web_search_capability = true;
  in.self_model = "### Self-model — x\nYou ARE this application.";
  const std::string u = build_stable_paragraphs(in);
  EXPECT_NE(u.find("\n\nUser: (name unknown - do not address them by any name at all."), std::string::npos);
  EXPECT_NE(u.find("\n\nCapabilities: Web search is available.\n\n### Self-model"), std::string::npos);
}

TEST(UserNameRule, NamedAndUnknown) {
  EXPECT_EQ(user_name_rule("Ada"),
            "User: Ada. That is the ONLY name you may address them by; any other name appearing in earlier "
            "assistant messages was an error - never repeat it.");
  for (const char* n : {"", "  ", "USER", "user"})
    EXPECT_TRUE(user_name_rule(n).starts_with("User: (name unknown"));
}

TEST(AssembleChatPrompt, BlockOrderAndEnding) {
  ChatPromptPieces p;
  p.identity = "  ";
  p.preamble = "PERSONA";
  p.guardian = "GUARD";
  p.stable = "STABLE ONE\n\nToday is Monday.\n\nSTABLE TWO";
  p.capability = "CAPS";
  assemble_chat_prompt(p, false);
  EXPECT_EQ(p.session, "Session started. Previous context and memories are available.");
  EXPECT_TRUE(
      p.block.starts_with("PERSONA\n\nGUARD\n\nSession started. Previous context and memories are "
                          "available.\n\nBlocks wrapped in <system-reminder> tags"));
  EXPECT_TRUE(p.block.ends_with("described.\n\nSTABLE ONE\n\nSTABLE TWO\n\nCAPS\n\nToday is Monday."));
  EXPECT_FALSE(p.compact);
  assemble_chat_prompt(p, true);
  EXPECT_TRUE(p.block.ends_with(std::string("Today is Monday.") + std::string(mid_answer_search_text())));
}

ChatPromptPieces build(server::AppState& state, const ChatPromptSeams& seams, ChatPromptOptions options) {
  return sivo::testing::run_awaitable(
      build_chat_system_prompt(state, *state.http_client, nullptr, seams, options));
}

// The guardian text alone: no local policy, no model phrases, no MCP servers.
class FixedSources final : public ChatPromptSources {
 public:
  std::string security_contract_text() const override { return "SECURITY CONTRACT"; }
  std::string local_policy_text() const override { return {}; }
  std::vector<std::string> answering_model_phrases(int64_t) const override { return {}; }
  std::vector<std::string> mcp_server_names() const override { return {}; }
};

// A prompt build with a fixed environment and clock, the image runtime answering as `media` says
// and one screen; each node is a state of its own with the owner "Ada".
struct PromptBuild {
  PromptBuild() {
    std::ofstream(ui.path() / "index.html") << "x";
    options.env = &env;
    options.clock = &clock;
    options.vision_port = 1;  // nothing listens there
    options.searxng_marker = dir.path() / "absent";
    options.ui_folders = {ui.path()};
    seams.sources = std::make_shared<FixedSources>();
    seams.media_runtime_available = [this] { return media; };
  }
  // `main_lane`: the main lane's port, none by default (nothing on this machine is asked).
  std::shared_ptr<server::AppState> node(uint16_t main_lane = 0) {
    server::AppStateInit init;
    init.database = open_db(*dbs.emplace_back(std::make_unique<testing::TempDir>()));
    init.lanes =
        std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = main_lane, .operator_lane = 0});
    add_user(*init.database, 1, "Ada");
    return std::make_shared<server::AppState>(std::move(init));
  }
  ChatPromptPieces run(server::AppState& state) { return build(state, seams, options); }

  testing::TempDir dir, ui;
  std::vector<std::unique_ptr<testing::TempDir>> dbs;
  MapEnv env{{"SIVO_SEARCH_DISABLED", "1"}, {"SIVO_CHAT_TOOL_LOOP", "0"}};
  ManualClock clock;
  ChatPromptOptions options;
  bool media = true;
  ChatPromptSeams seams;
};

TEST(BuildChatSystemPrompt, WholeBuildAndTheCapabilityCache) {
  PromptBuild b;
  auto state = b.node();

  const ChatPromptPieces first = b.run(*state);
  EXPECT_TRUE(first.preamble.starts_with("You are Sivo, a personal AI assistant for Ada."));
  EXPECT_EQ(first.guardian, "SECURITY CONTRACT");
  ASSERT_TRUE(first.capability.has_value());
  EXPECT_NE(first.capability->find("you generate images yourself"), std::string::npos);
  EXPECT_EQ(first.capability->find("look at images the user sends"), std::string::npos);
  EXPECT_NE(first.capability->find("its screens are chat - you can open"), std::string::npos);
  EXPECT_EQ(first.capability->find("live web results"), std::string::npos);
  EXPECT_TRUE(first.block.ends_with(".") && first.block.rfind("\n\nToday is ") != std::string::npos);
  EXPECT_EQ(first.block.find("MID-ANSWER SEARCH"), std::string::npos);
  EXPECT_EQ(first.stable.find("The current time is"), std::string::npos);
  EXPECT_EQ(first.stable.find("Capabilities:"), std::string::npos);

  b.media = false;  // within 44 s the cached section stands
  b.clock.advance(std::chrono::seconds(44));
  EXPECT_EQ(b.run(*state).capability, first.capability);
  b.clock.advance(std::chrono::seconds(1));
  const ChatPromptPieces later = b.run(*state);
  EXPECT_EQ(later.capability->find("generate images yourself"), std::string::npos);

  // Only "1" turns the search capability on; the marker file does too.
  b.env.set("SIVO_SEARXNG_ENABLED", "true");
  EXPECT_EQ(b.run(*state).stable.find("Capabilities: Web search is available."), std::string::npos);
  b.env.set("SIVO_SEARXNG_ENABLED", "1");
  EXPECT_NE(b.run(*state).stable.find("Capabilities: Web search is available."), std::string::npos);
  b.env.unset("SIVO_SEARXNG_ENABLED");
  std::ofstream(b.options.searxng_marker) << "";
  EXPECT_NE(b.run(*state).stable.find("Capabilities: Web search is available."), std::string::npos);
}

// The prompt offers a web search only where one can run: with no search service configured and
// no search answered, neither the tool, its example call, the capability line nor the mid-answer
// search text is there; a configured service brings all of them back.
TEST(BuildChatSystemPrompt, TheWebSearchIsOfferedOnlyWhereItWorks) {
  PromptBuild b;
  b.env.unset("SIVO_SEARCH_DISABLED");
  b.env.set("SIVO_CHAT_TOOL_LOOP", "1");
  auto state = b.node();
  const ChatPromptPieces without = b.run(*state);
  EXPECT_EQ(without.preamble.find("- web_search:"), std::string::npos) << without.preamble;
  EXPECT_EQ(without.preamble.find("\"web_search\""), std::string::npos);
  EXPECT_NE(without.preamble.find(R"(<tool_call>{"name": "calculate")"), std::string::npos);
  EXPECT_NE(without.preamble.find("- calculate:"), std::string::npos);
  EXPECT_EQ(without.capability->find("live web results"), std::string::npos);
  EXPECT_EQ(without.block.find("MID-ANSWER SEARCH"), std::string::npos);

  b.env.set("SIVO_SEARXNG_URL", "http://127.0.0.1:8888");
  auto configured = b.node();
  const ChatPromptPieces with = b.run(*configured);
  EXPECT_NE(with.preamble.find("- web_search:"), std::string::npos);
  EXPECT_NE(with.preamble.find(R"(<tool_call>{"name": "web_search")"), std::string::npos);
  EXPECT_NE(with.block.find("MID-ANSWER SEARCH"), std::string::npos);
}

// A turn builds its system prompt side by side with its memory recall, and the recall goes without
// memory whenever the database writer is held: the build reads without the writer, so it answers
// (with the person's name) while another holds it, and never holds it against the recall.
TEST(BuildChatSystemPrompt, TheBuildNeverWaitsForTheDatabaseWriter) {
  PromptBuild b;
  auto state = b.node();
  std::future<ChatPromptPieces> built;
  {
    auto held = state->database->lock_database_connection();
    built = std::async(std::launch::async, [&] { return b.run(*state); });
    ASSERT_EQ(built.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the build waited for the writer";
  }
  EXPECT_TRUE(built.get().preamble.starts_with("You are Sivo, a personal AI assistant for Ada."));
}

// The build refreshes the main lane's cached slot read for the context fit that follows: the first
// build asks the lane, a second one moments later finds the read in the short cache.
TEST(BuildChatSystemPrompt, RefreshesTheMainLaneSlotRead) {
  sivo::testing::StubHttpServer lane(
      [](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& c) {
        if (req.target == "/slots")
          c.send_response(200, "application/json", R"([{"id":0,"n_ctx":8192}])");
        else
          c.send_response(404, "text/plain", "no");
      });
  PromptBuild b;
  auto state = b.node(lane.port());
  (void)b.run(*state);
  auto slot_reads = [&lane] {
    size_t n = 0;
    for (const auto& r : lane.requests()) n += r.target == "/slots";
    return n;
  };
  EXPECT_EQ(slot_reads(), 1u);
  (void)b.run(*state);
  EXPECT_EQ(slot_reads(), 1u);
}

// Two nodes in one process: a capability section measured for one node is not served to the other.
TEST(BuildChatSystemPrompt, CapabilitySectionIsCachedPerNode) {
  PromptBuild b;
  auto first = b.node();
  auto second = b.node();

  const ChatPromptPieces on_first = b.run(*first);
  ASSERT_TRUE(on_first.capability.has_value());
  EXPECT_NE(on_first.capability->find("you generate images yourself"), std::string::npos);

  b.media = false;  // the second node measures its own section at once
  const ChatPromptPieces on_second = b.run(*second);
  ASSERT_TRUE(on_second.capability.has_value());
  EXPECT_EQ(on_second.capability->find("generate images yourself"), std::string::npos);
  EXPECT_EQ(b.run(*first).capability, on_first.capability) << "the first node keeps its own";
}

TEST(SelfModel, CandidatesInOrderAndTheMarkers) {
  testing::TempDir tree;
  const auto root = tree.path() / "checkout";
  for (const char* f : {"CMakeLists.txt", "src/lanes/context_fit.cpp", "src/chat/CMakeLists.txt",
                        "src/server/app_state.h", "src/providers/operator_model_call.cpp"}) {
    std::filesystem::create_directories((root / f).parent_path());
    std::ofstream(root / f) << "x";
  }
  EXPECT_TRUE(is_source_root(root));
  EXPECT_FALSE(is_source_root(tree.path()));

  MapEnv env{{"SIVO_SOURCE_ROOT", ""}, {"SIVO_REPO_ROOT", (tree.path() / "nowhere").string()}};
  const auto candidates = source_root_candidates(env, root / "src" / "chat", tree.path() / "bin" / "sivora");
  ASSERT_GE(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], tree.path() / "nowhere");  // the empty SIVO_SOURCE_ROOT is skipped
  EXPECT_EQ(candidates[1], root / "src" / "chat");
  EXPECT_EQ(candidates[2], root / "src");
  EXPECT_EQ(find_source_root(candidates), root);  // found as an ancestor of the working folder
  EXPECT_EQ(find_source_root({tree.path() / "nowhere"}), std::nullopt);

  const std::string paragraph = self_model_paragraph(root);
  EXPECT_TRUE(
      paragraph.starts_with("### Self-model — your own source is present on this device\nYou ARE this "
                            "application. Source root: " +
                            root.string() + ".\n- "));
  EXPECT_TRUE(paragraph.ends_with("never exfiltrate source or secrets."));
}

}  // namespace
}  // namespace sivo::chat
