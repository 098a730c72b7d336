// The chat tool executor over a real state and database: each tool's main path and failure
// texts, the unknown-name escalation, timers stored as reminders, the newest unfinished operator
// run, confinement of the source reader, the local-only screen of the live audit (and one real
// audit in headless Chromium), and the web lookup against a stand-in engine.
#include "chat/tools/chat_tool_executor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>

#include "chat/tools/live_ui_audit.h"
#include "chat/tools/model_status.h"
#include "core/testing/installed.h"
#include "core/testing/source_paths.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/testing/temp_home.h"
#include "core/testing/write_file.h"
#include "core/user_folders.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/users.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat::tools {
namespace {

using sivo::testing::run_awaitable;

class ChatToolExecutorTest : public ::testing::Test {
 protected:
  ChatToolExecutorTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    state_ = server::testing::make_state(server::testing::open_db((dir_.path() / "sivora.db").string()));
    // The device owner is account 1, as on a node after its first sign-in.
    EXPECT_EQ(db::get_or_create_user_id(*state_->database, "owner").value(), 1);
  }

  ChatToolResult call(std::string name, nlohmann::json args, int64_t user = 1) {
    ChatToolContext context{.app = *state_,
                            .user_id = user,
                            .operator_work = work_,
                            .clock = clock_,
                            .env = *env_,
                            .source_root = source_root_,
                            .watch = watch_};
    return run_awaitable(run_chat_tool(ChatToolCall{std::move(name), std::move(args)}, context));
  }

  sivo::testing::TempDir dir_;
  const Env* env_ = &ProcessEnv::instance();
  std::shared_ptr<server::AppState> state_;
  std::vector<std::string> work_;
  ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{1704067200}}};  // 2024-01-01
  std::optional<std::filesystem::path> source_root_;
  media::WatchServices watch_;
};

// A watch that could not be made names the source as given, quoted, and why.
TEST_F(ChatToolExecutorTest, AVideoThatCannotBeWatchedIsNamedInTheFailure) {
  watch_.describe_frames = [](std::vector<std::filesystem::path>, std::string) -> boost::asio::awaitable<Result<std::string>> {
    co_return std::string("a frame");
  };
  const std::string missing = (dir_.path() / "no such clip.mp4").string();
  const auto result = call("watch_video", {{"song", missing}});
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.display.has_value());
  EXPECT_TRUE(result.text.starts_with("could not watch \"" + missing + "\": ")) << result.text;
  EXPECT_GT(result.text.size(), missing.size() + 20) << "the reason follows the source";
}

struct ToolCase {
  const char* name;
  const char* args;
  bool ok;
  const char* text;
};

TEST_F(ChatToolExecutorTest, AnswersEachToolWithItsTextsAndFailures) {
  const ToolCase cases[] = {
      {"calculate", R"({"expression":" 1,000 × 3 "})", true, "1,000 × 3 = 3000"},
      {"calculate", R"({"expression":"48.50*0.20"})", true, "48.50*0.20 = 9.7"},
      {"calculate", R"({"expression":"1/0"})", false,
       "calculate could not evaluate \"1/0\": the result is not a finite number (division by zero?)"},
      {"calculate", R"({"expression":"  "})", false, "calculate needs an `expression`, e.g. \"48.50*0.20\"."},
      {"date_offset", R"({"days":"-1"})", true,
       "today is 2024-01-01 (Monday); -1 days from today is 2023-12-31 (Sunday)"},
      {"date_offset", R"({"days":1.6})", true,
       "today is 2024-01-01 (Monday); 2 days from today is 2024-01-03 (Wednesday)"},
      {"date_offset", R"({"days":"soon"})", false, "date_offset needs `days`, a whole number (0 is today)."},
      {"date_offset", R"({"days":9000000000})", false, "9000000000 days is out of range"},
      {"remember_fact", R"({"fact":"   "})", false, "remember_fact needs a non-empty `fact`."},
      {"recall_memory", R"({"query":"tea"})", true, "nothing remembered about that"},
      {"set_timer", R"({"label":"tea","due_in_secs":0})", false,
       "set_timer needs due_in_secs > 0 or at as YYYY-MM-DD HH:MM - work the moment out from the message and "
       "the "
       "current time"},
      {"set_timer", R"({"label":"tea","due_in_secs":600.5})", false,
       "set_timer needs `due_in_secs` (a number of seconds) or `at` (YYYY-MM-DD HH:MM)."},
      {"set_timer", R"({"due_in_secs":600})", false, "a timer needs a label"},
      {"set_timer", R"({"label":"tea","at":"someday"})", false,
       "set_timer needs due_in_secs > 0 or at as YYYY-MM-DD HH:MM - work the moment out from the message and "
       "the "
       "current time"},
      {"web_search", R"({"query":""})", false, "web_search needs a non-empty `query`."},
      {"generate_image", R"({"prompt":" "})", false,
       "generate_image needs a non-empty `prompt` you compose from the request."},
      // A node without a media runtime or model says what is missing.
      {"generate_image", R"({"prompt":"a red fox"})", false,
       "image generation failed: No local image runtime is ready. Install the Sivo sd-server runtime and a supported "
       "media model before generating locally."},
      {"watch_video", R"({"song":"Some Song"})", false, "watching video is unavailable in this context"},
      {"watch_video", R"({})", false,
       "watch_video needs a `source`: a video link, or the title to search for."},
      {"read_self_source", R"({"path":""})", false, "read_self_source needs a `path` or topic."},
      {"read_self_source", R"({"path":"src/../x"})", false, "path traversal is not allowed"},
      {"audit_live_ui", R"({"url":"https://127.0.0.1:18000"})", false,
       "audit_live_ui only opens local surfaces (127.0.0.1, localhost or file://)."},
      {"record_capability_gap", R"({"app":"notes"})", false,
       "say which part of Sivo is missing what, in a few plain words"},
      {"operator_status", R"({})", true, "no operator run is active"},
  };
  for (const auto& c : cases) {
    auto result = call(c.name, nlohmann::json::parse(c.args));
    EXPECT_EQ(result.ok, c.ok) << c.name << " " << c.args << ": " << result.text;
    EXPECT_EQ(result.text, c.text) << c.name << " " << c.args;
    if (!result.ok) {
      EXPECT_FALSE(result.display.has_value()) << c.name;
    }
  }
  EXPECT_TRUE(work_.empty());
}

// Facts the person states are kept apart, recalled for their account only.
TEST_F(ChatToolExecutorTest, RememberedFactsAreKeptApartAndRecalledPerAccount) {
  const int64_t other = db::get_or_create_user_id(*state_->database, "other").value();
  auto first = call("remember_fact", {{"fact", " I drink green tea every morning "}});
  EXPECT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, "remembered: I drink green tea every morning");
  EXPECT_EQ(first.display, "Remembered — I drink green tea every morning");
  EXPECT_TRUE(call("remember_fact", {{"fact", "My sister lives in Lisbon"}}).ok);

  auto recalled = call("recall_memory", {{"query", "green tea"}});
  EXPECT_TRUE(recalled.ok);
  EXPECT_NE(recalled.text.find("I drink green tea every morning"), std::string::npos) << recalled.text;
  auto sister = call("recall_memory", {{"query", "sister Lisbon"}});
  EXPECT_NE(sister.text.find("My sister lives in Lisbon"), std::string::npos) << sister.text;
  // Both facts are stored, each under its own key.
  {
    auto reader = state_->database->lock_database_connection();
    auto keys =
        db::Statement::prepare(reader.get(),
                               "SELECT COUNT(DISTINCT key) FROM memory WHERE user_id = 1 AND value IN "
                               "('I drink green tea every morning', 'My sister lives in Lisbon')");
    ASSERT_TRUE(keys.has_value());
    auto row = keys->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(keys->column_int64(0), 2);
  }

  auto others = call("recall_memory", {{"query", "green tea"}}, other);
  EXPECT_TRUE(others.ok);
  EXPECT_EQ(others.text, "nothing remembered about that");
}

TEST_F(ChatToolExecutorTest, UnknownNamesBecomeOperatorWorkEvenWhenOnlyTheCaseDiffers) {
  auto result = call("System_Status", {{"x", 1}});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "recorded as work for the operator");
  EXPECT_EQ(result.display, "That needs the Operator \u2014 say the word and I'll start it.");
  EXPECT_EQ(work_, std::vector<std::string>({"System_Status({\"x\":1})"}));
}

TEST_F(ChatToolExecutorTest, SystemStatusNamesTheAnsweringModel) {
  auto& db = *state_->database;
  auto first = call("system_status", {});
  EXPECT_TRUE(first.text.starts_with("no model is recorded as loaded\nplatform linux, ")) << first.text;
  ASSERT_TRUE(db::upsert_setting(db, nullptr, 1, "active_model", "tiny.gguf").has_value());
  ASSERT_TRUE(
      db::upsert_setting(db, nullptr, 1, "agents",
                         R"([{"id":"other","online_model":"x"},{"id":"sivo","online_model":"cloud-1"}])")
          .has_value());
  EXPECT_EQ(
      describe_model_status(db, 1),
      std::vector<std::string>({"answering with cloud-1 (the cloud model this account is set to)",
                                "falls back to tiny.gguf on this device with no internet or no quota"}));
  ASSERT_TRUE(db::upsert_setting(db, nullptr, 1, "cloud_out_of_credit", "quota spent").has_value());
  EXPECT_EQ(
      describe_model_status(db, 1),
      std::vector<std::string>({"answering with tiny.gguf, on this device",
                                "cloud-1 is set for this account but cannot answer right now: quota spent"}));
  EXPECT_EQ(model_status_lines({.cloud_model = "c", .cloud_reason = "r"}).front(),
            "answering with the model on this device");
}

TEST_F(ChatToolExecutorTest, RandomNumbersStayWithinTheOrderedBoundsAndReachBothEnds) {
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) {
    auto r = call("random_number", {{"min", 6}, {"max", "1"}});
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.text.starts_with("random number between 1 and 6: ")) << r.text;
    seen.insert(r.text.substr(r.text.size() - 1));
  }
  EXPECT_EQ(seen, std::set<std::string>({"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(call("random_number", {{"min", 7}, {"max", 7}}).text, "random number between 7 and 7: 7");
  const auto full = call("random_number", {{"min", INT64_MIN}, {"max", INT64_MAX}});
  EXPECT_TRUE(full.ok) << full.text;
  EXPECT_TRUE(call("random_number", {}).text.starts_with("random number between 1 and 100: "));
}

TEST_F(ChatToolExecutorTest, IntegerArgumentsReadAsTheyAreDocumented) {
  const nlohmann::json values[] = {5, 2.5, -2.5, "  42 ", "4x", true, nullptr, 1e300, std::nan("")};
  const int64_t expected[] = {5, 3, -3, 42, 9, 9, 9, INT64_MAX, 0};
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(read_int_arg(&values[i], 9), expected[i]) << values[i];
  EXPECT_EQ(read_int_arg(nullptr, 9), 9);
}

TEST_F(ChatToolExecutorTest, TimersAreStoredAsTheAccountsReminders) {
  auto delay = call("set_timer", {{"label", "tea"}, {"due_in_secs", "600"}});
  ASSERT_TRUE(delay.ok) << delay.text;
  EXPECT_EQ(delay.text, "timer set: tea at unix 1704067800");
  EXPECT_EQ(delay.display, "tea - 2024-01-01 00:10");
  auto named = call("set_timer", {{"label", "call mum"}, {"at", "2024-02-03 09:30"}});
  ASSERT_TRUE(named.ok) << named.text;
  EXPECT_EQ(named.display, "call mum - 2024-02-03 09:30");
  auto guard = state_->database->lock_database_connection();
  auto stmt = db::Statement::prepare(guard.get(), "SELECT COUNT(*) FROM reminders");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0), 2);
}

TEST_F(ChatToolExecutorTest, OperatorStatusReportsTheAccountsNewestUnfinishedRun) {
  auto& db = *state_->database;
  RequestContext owner;
  owner.account_id = db::get_or_create_user_id(db, "owner").value();
  RequestContext other;
  other.account_id = db::get_or_create_user_id(db, "other").value();
  auto conv = db::insert_conversation_row(db, &owner, "work");
  ASSERT_TRUE(conv.has_value()) << conv.error().message;
  auto other_conv = db::insert_conversation_row(db, &other, "theirs");
  ASSERT_TRUE(other_conv.has_value());
  ASSERT_TRUE(db::create_operator_session(db, "run-old", *conv, "Old build", "local").has_value());
  ASSERT_TRUE(db::create_operator_session(db, "run-new", *conv, "Newer build", "local").has_value());
  ASSERT_TRUE(db::create_operator_session(db, "run-done", *conv, "Finished", "local").has_value());
  ASSERT_TRUE(db::finish_operator_session(db, "run-done", "Completed", "ok").has_value());
  ASSERT_TRUE(db::create_operator_session(db, "run-theirs", *other_conv, "Their build", "local").has_value());
  auto status = call("operator_status", {{"run_id", "ignored"}}, owner.account_id);
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.text, "an operator run is in progress: Newer build (run run-new, status running)");
  ASSERT_TRUE(db::finish_operator_session(db, "run-new", "failed", "").has_value());
  ASSERT_TRUE(db::finish_operator_session(db, "run-old", "cancelled", "").has_value());
  EXPECT_EQ(call("operator_status", {}, owner.account_id).text, "no operator run is active");
  EXPECT_EQ(call("operator_status", {}, other.account_id).text,
            "an operator run is in progress: Their build (run run-theirs, status running)");
}

TEST_F(ChatToolExecutorTest, SourceReadsStayInsideTheSourceTree) {
  const auto root = dir_.path() / "tree";
  std::filesystem::create_directories(root / "src");
  std::filesystem::create_directories(root / ".git");
  std::ofstream(root / "src" / "main.cpp") << std::string(7000, 'x');
  std::ofstream(root / ".git" / "config") << "secret";
  std::ofstream(root / "local_key") << "key";
  std::ofstream(dir_.path() / "outside.cpp") << "outside";
  std::filesystem::create_symlink(dir_.path() / "outside.cpp", root / "src" / "link.cpp");
  std::filesystem::create_symlink(dir_.path(), root / "up");
  source_root_ = root;

  auto read = call("read_self_source", {{"path", "src/main.cpp"}});
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.text, std::string(6000, 'x'));
  const std::pair<const char*, const char*> refused[] = {
      {"src/link.cpp", "that path is outside the app source tree"},
      {"up/outside.cpp", "that path is outside the app source tree"},
      {"/etc/passwd", "that path is outside the app source tree"},
      {".git/config", "hidden files are not readable"},
      {"local_key", "local_key is not a source or text file"},
      {"src/none.cpp", "no such source file: src/none.cpp"},
      {"src/..", "path traversal is not allowed"},
  };
  for (const auto& [path, text] : refused) {
    auto r = call("read_self_source", {{"path", path}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.text, text) << path;
  }
}

TEST(ChatLiveUiAudit, OpensOnlyPlainLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:18000", true},
      {"HTTP://LOCALHOST:18000/app", true},
      {"http://[::1]:8080/", true},
      {"https://127.0.0.1:18000", false},
      {"file:///etc/passwd", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://localhost:80@evil.example/", false},
      {"http://user:pw@127.0.0.1/", false},
      {"http://2130706433/", true},  // the parser reads it as 127.0.0.1
      {"http://0.0.0.0:18000/", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(is_local_audit_url(url), local) << url;
}

// The settle time only shortens: whole milliseconds up to 2500; anything else keeps 2500.
TEST(ChatLiveUiAudit, SettleTimeFollowsItsSetting) {
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 2500}, {"100", 100}, {"0", 0}, {"9000", 2500}, {"soon", 2500}};
  for (const auto& [value, ms] : cases) {
    MapEnv env;
    if (value) env.set("SIVO_LIVE_UI_SETTLE_MS", *value);
    EXPECT_EQ(live_ui_settle(env), std::chrono::milliseconds(ms)) << value.value_or("(unset)");
  }
}

TEST(ChatLiveUiAudit, DescribesTheReportInOrder) {
  const auto report = nlohmann::json::parse(
      R"({"ok":true,"title":"Sivo","blank":true,"buttons":["Send",3,"Stop"],"console_errors":["a","b"],"screenshot":"/t/s.png"})");
  EXPECT_EQ(
      describe_live_ui_report("http://127.0.0.1:1", report),
      "Opened http://127.0.0.1:1 - \"Sivo\". The page rendered BLANK (almost no visible text). Controls "
      "visible: Send, Stop. 2 console error(s): a | b Screenshot: /t/s.png");
  EXPECT_EQ(describe_live_ui_report("u", nlohmann::json::object()),
            "Opened u - \"(no title)\". No console errors.");
}

TEST(ChatLiveUiAudit, CopiesTheScreenshotIntoUploadsForThePanel) {
  const sivo::testing::TempDir dir;
  const std::filesystem::path shot = sivo::testing::write_file(dir.path() / "shot.png", "PNG bytes");
  const std::filesystem::path uploads = dir.path() / "uploads";
  struct Case {
    const char* name;
    nlohmann::json report;
    bool taken_before;  // a file of the same name is already in uploads
    std::optional<std::string> panel;
  };
  const Case cases[] = {
      {"copied", {{"screenshot", shot.string()}}, false, "/api/uploads/sivo-look-1700000000123.png"},
      {"no screenshot", nlohmann::json::object(), false, std::nullopt},
      {"screenshot not text", {{"screenshot", 7}}, false, std::nullopt},
      {"screenshot gone", {{"screenshot", (dir.path() / "gone.png").string()}}, false, std::nullopt},
      {"name already taken", {{"screenshot", shot.string()}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(uploads);
    const std::filesystem::path target = uploads / "sivo-look-1700000000123.png";
    if (c.taken_before) sivo::testing::write_file(target, "kept");
    EXPECT_EQ(copy_screenshot_to_uploads(c.report, uploads, 1700000000123), c.panel);
    std::ifstream in(target, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, c.panel ? "PNG bytes" : (c.taken_before ? "kept" : ""));
  }
  EXPECT_EQ(describe_live_ui_report("u", {{"screenshot", "/t/s.png"}}, "/api/uploads/sivo-look-5.png"),
            "Opened u - \"(no title)\". No console errors. Screenshot: /t/s.png Panel: /api/uploads/sivo-look-5.png");
  EXPECT_EQ(describe_live_ui_report("u", nlohmann::json::object(), "/api/uploads/sivo-look-5.png"),
            "Opened u - \"(no title)\". No console errors.");
}

TEST_F(ChatToolExecutorTest, LiveAuditLooksAtARealPageInChromium) {
  const std::filesystem::path source = SIVO_SOURCE_DIR;
  const bool playwright = std::filesystem::exists(source / "node_modules" / "playwright-core" / "package.json");
  SIVO_SKIP_UNLESS_INSTALLED(playwright && std::filesystem::exists("/usr/bin/chromium"))
      << "playwright-core or Chromium is not installed";
  source_root_ = source;
  // Chromium keeps its crash folder and settings under the home it is started with: the test's.
  const sivo::testing::TempHome home;
  // The page below is whole at its load: it is looked at a tenth of a second after it, in place of
  // two and a half.
  const MapEnv settle{{"SIVO_LIVE_UI_SETTLE_MS", "100"}, {"XDG_DATA_HOME", dir_.path().string()}};
  env_ = &settle;
  sivo::testing::StubHttpServer page([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_response(200, "text/html",
                    "<html><head><title>Audit me</title></head><body><h1>Hello there, this page has text</h1>"
                    "<button>Press</button><script>console.error('boom')</script></body></html>");
  });
  auto result = call("audit_live_ui", {{"url", "http://127.0.0.1:" + std::to_string(page.port()) + "/"}});
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_NE(
      result.text.find("- \"Audit me\". Controls visible: Press. 1 console error(s): boom Screenshot: "),
      std::string::npos)
      << result.text;
  // The screenshot is copied where the panel fetches it, and the text names that address.
  const size_t panel = result.text.find(" Panel: /api/uploads/sivo-look-");
  ASSERT_NE(panel, std::string::npos) << result.text;
  const std::string name = result.text.substr(panel + std::string_view(" Panel: /api/uploads/").size());
  EXPECT_TRUE(name.ends_with(".png")) << name;
  EXPECT_GT(std::filesystem::file_size(uploads_dir(media_folder_roots(settle)) / name), 0u);
}

TEST_F(ChatToolExecutorTest, WebSearchHandsBackTheLookupBlock) {
  sivo::testing::StubHttpServer searx([](const sivo::testing::StubRequest&,
                                         sivo::testing::StubConnection& c) {
    c.send_response(
        200, "application/json",
        R"({"results":[{"title":"Snail facts","url":"https://snails.example/","content":"snails sleep"}]})");
  });
  state_->web_search.urls.searxng = "http://127.0.0.1:" + std::to_string(searx.port());
  auto result = call("web_search", {{"query", "snails sleep"}});
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_TRUE(result.text.starts_with(
      "[Web lookup] Searched the web for \"snails sleep\" (via searxng). Results:\n[1] "
      "Snail facts - snails sleep (https://snails.example/)"))
      << result.text;
}

}  // namespace
}  // namespace sivo::chat::tools
