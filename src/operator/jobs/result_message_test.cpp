#include "operator/jobs/result_message.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/operator_events.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

OperatorResult result_of(std::string summary, std::string status, std::vector<std::string> files = {}) {
  OperatorResult r;
  r.summary = std::move(summary);
  r.status = std::move(status);
  r.files_changed = std::move(files);
  r.iterations = 3;
  return r;
}

TEST(OperatorResultText, SummaryTextFromProseOrOutcomeWords) {
  EXPECT_EQ(result_summary_text(
                result_of(R"([write_file] {"ok":true})", "partial", {"/a/index.html", "/a/app.js"})),
            "partly done: index.html, app.js");
  EXPECT_EQ(result_summary_text(result_of("  Built the page.  ", "done")), "Built the page.");
  EXPECT_EQ(result_summary_text(result_of("{\"a\":1}", "error")), "failed");
  const std::string long_text(1500, 'x');
  EXPECT_EQ(result_summary_text(result_of(long_text, "done")), std::string(1200, 'x') + "\u2026");
  EXPECT_FALSE(plain_summary_text("see <tool_call> here", 100).has_value());
}

TEST(OperatorResultText, SummaryRedactionAndClip) {
  EXPECT_EQ(redact_and_clip_summary("ok\nAuthorization: Bearer abc\nmy_password_field=1"),
            "ok\n[redacted sensitive-looking line]\n[redacted sensitive-looking line]");
  const std::string exact(6000, 'a');
  EXPECT_EQ(redact_and_clip_summary(exact), exact);
  EXPECT_EQ(redact_and_clip_summary(exact + "b"),
            exact + "\n[summary clipped; open Operator trace for full details]");
}

TEST(OperatorResultPayload, EvidenceLinksAndReceipt) {
  json payload = build_operator_result_payload(result_of("[bash] make: all good", "done"), {}, false, 0);
  ASSERT_EQ(payload["evidence"].size(), 1u);
  EXPECT_EQ(payload["evidence"][0]["kind"], "text_output");
  EXPECT_EQ(payload["evidence"][0]["tool"], "bash");
  EXPECT_TRUE(payload["rarerorid_url"].is_null());
  EXPECT_TRUE(payload["open_url"].is_null());
  EXPECT_EQ(payload["status"], "done");

  payload = build_operator_result_payload(result_of("[see the notes] x", "done"), {}, false, 0);
  EXPECT_TRUE(payload["evidence"].empty());

  payload = build_operator_result_payload(
      result_of("Open (https://skipped.test) or https://example.test/page), then", "done", {"/x/a.txt"}), {},
      false, 0);
  EXPECT_EQ(payload["open_url"], "https://example.test/page");
  EXPECT_EQ(payload["rarerorid_url"], "/rarerorid.html");

  std::vector<json> many;
  for (int i = 0; i < 10; ++i)
    many.push_back(json{{"kind", "text_output"}, {"tool", "t" + std::to_string(i)}});
  many.push_back(json{{"kind", "tool_result"}, {"tool", "gameplay_verifier"}});
  payload = build_operator_result_payload(result_of("x", "done"), many, true, 42);
  EXPECT_EQ(payload["evidence"].size(), 8u);
  EXPECT_EQ(payload["receipt"]["evidence_items"], 8);
  EXPECT_EQ(payload["evidence"][0]["tool"], "gameplay_verifier");
  EXPECT_EQ(payload["rarerorid_url"], "/rarerorid.html?job=42");
  EXPECT_EQ(payload["open_url"], "/rarerorid.html?job=42");
}

TEST(OperatorResultPayload, JobScreenshotBesideThePage) {
  sivo::testing::TempDir dir;
  const std::string page = dir.file("index.html");
  std::ofstream(page) << "<html></html>";
  std::ofstream(page + ".shot.png") << "png";
  const json payload = build_operator_result_payload(result_of("built", "done", {page}), {}, true, 42);
  ASSERT_FALSE(payload["evidence"].empty());
  EXPECT_EQ(payload["evidence"][0]["result"]["screenshot_url"],
            "/api/swarm/jobs/42/artifacts/index.html.shot.png");
}

// Without a job, the page's screenshot and the pictures an item's evidence names are copied into
// the node's uploads and shown from there; without a copier they are left out.
TEST(OperatorResultPayload, ARunWithoutAJobShowsItsPicturesFromTheUploads) {
  sivo::testing::TempDir dir;
  const std::string page = dir.file("index.html");
  std::ofstream(page) << "<html></html>";
  std::ofstream(page + ".shot.png") << "page picture";
  std::ofstream(dir.file("play.png")) << "play picture";
  const fs::path uploads = dir.path() / "uploads";
  const ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
  const ResultPictures pictures{.uploads = uploads, .clock = &clock};
  const json played = {{"kind", "tool_result"},
                       {"tool", "gameplay_verifier"},
                       {"result",
                        {{"ok", true},
                         {"evidence",
                          {{"screen", {{"path", dir.file("play.png")}}},
                           {"log", dir.file("missing.png")},
                           {"notes", "no picture"}}}}}};
  const json payload =
      build_operator_result_payload(result_of("built", "done", {page}), {played}, false, 0, &pictures);
  const json& evidence = payload["evidence"];
  ASSERT_EQ(evidence.size(), 2u) << evidence.dump();
  EXPECT_EQ(evidence[0]["tool"], "gameplay_verifier");
  EXPECT_EQ(evidence[0]["result"]["previews"], json::array({{{"url", "/api/uploads/sivo-look-1700000000124.png"}}}))
      << "the page's picture took the millisecond first";
  EXPECT_EQ(evidence[1]["tool"], "render_verify");
  EXPECT_EQ(evidence[1]["result"]["screenshot_url"], "/api/uploads/sivo-look-1700000000123.png");
  EXPECT_EQ(sivo::testing::read_file(uploads / "sivo-look-1700000000123.png"), "page picture");
  EXPECT_EQ(sivo::testing::read_file(uploads / "sivo-look-1700000000124.png"), "play picture");
  EXPECT_EQ(payload["rarerorid_url"], "/rarerorid.html");
  EXPECT_EQ(payload["open_url"], "/api/uploads/sivo-look-1700000000124.png")
      << "a preview's url is a link to open (a screenshot_url is none)";

  const json bare = build_operator_result_payload(result_of("built", "done", {page}), {played}, false, 0);
  ASSERT_EQ(bare["evidence"].size(), 1u) << bare["evidence"].dump();
  EXPECT_FALSE(bare["evidence"][0]["result"].contains("previews"));
}

class PublishResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = server::testing::open_db(dir_.file("sivora.db"));
    ASSERT_EQ(db::get_or_create_user_id(*db_, "owner").value_or(0), 1);
    conversation_ = *db::insert_operator_conversation_row(*db_, 1, "run");
  }
  json stored_types(const std::string& session) {
    json types = json::array();
    const json events = db::get_operator_events(*db_, conversation_, session).value_or(json::array());
    for (const auto& e : events) types.push_back(e["event_type"]);
    return types;
  }
  size_t messages() { return db::recent_messages(*db_, conversation_, -1)->size(); }
  sivo::testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  int64_t conversation_ = 0;
};

TEST_F(PublishResultTest, ClosingMessageCarriesTheCardAndTheEventFollows) {
  const auto event =
      emit_operator_result(*db_, conversation_, " s1 ", result_of("Built it.", "done"), "operator_job", 9);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["job_id"], 9);
  EXPECT_EQ((*event)["finalized"], true);
  EXPECT_EQ(stored_types("s1"), json::array({"op_run_finished"}));
  const json rows = *db::recent_messages(*db_, conversation_, -1);
  ASSERT_EQ(rows.size(), 1u);
  const json attachments = json::parse(rows[0]["attachments"].get<std::string>());
  EXPECT_EQ(attachments["operator_result"]["summary"], "Built it.");
  EXPECT_EQ(attachments["operator_result"]["rarerorid_url"], "/rarerorid.html?job=9");
}

TEST_F(PublishResultTest, WhenNoMessageIsPosted) {
  // A cancel or a time-out closes the session and stores the event, but posts no message.
  EXPECT_TRUE(emit_operator_result(*db_, conversation_, "s2", result_of("", "cancelled"), "x", std::nullopt));
  EXPECT_TRUE(
      emit_operator_result(*db_, conversation_, "s3", result_of("late", "timeout"), "x", std::nullopt));
  EXPECT_EQ(messages(), 0u);
  EXPECT_EQ(stored_types("s2"), json::array({"op_run_finished"}));
  // A continuous mandate on the conversation keeps closing messages out.
  ASSERT_TRUE(
      db::upsert_setting(*db_, nullptr, 1, "continuous_mandate_" + std::to_string(conversation_), "on"));
  EXPECT_TRUE(
      emit_operator_result(*db_, conversation_, "s4", result_of("Built.", "done"), "x", std::nullopt));
  EXPECT_EQ(messages(), 0u);
  // A second account's mandate is read where that account stores it.
  ASSERT_EQ(db::get_or_create_user_id(*db_, "paired").value_or(0), 2);
  const int64_t theirs = *db::insert_operator_conversation_row(*db_, 2, "run");
  ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 2, "continuous_mandate_" + std::to_string(theirs), "on"));
  EXPECT_TRUE(emit_operator_result(*db_, theirs, "s6", result_of("Built.", "done"), "x", std::nullopt));
  EXPECT_EQ(db::recent_messages(*db_, theirs, -1)->size(), 0u);
  EXPECT_EQ(db::get_operator_events(*db_, theirs, "s6").value_or(json::array()).size(), 1u);
  // Conversation 0: nothing at all.
  EXPECT_FALSE(emit_operator_result(*db_, 0, "s5", result_of("Built.", "done"), "x", std::nullopt));
}

// A closing whose session row or event cannot be written still returns its event; the chat relay
// asks for each failed write to be told, the job pump's closing stays silent.
TEST_F(PublishResultTest, FailedWritesAreLoggedOnlyWhenAsked) {
  db::testing::exec_ok(db_->lock_database_connection().get(), "DROP TABLE operator_sessions");
  db::testing::exec_ok(db_->lock_database_connection().get(), "DROP TABLE operator_events");
  const std::string cid = std::to_string(conversation_);
  for (const bool asked : {false, true}) {
    log::Capture capture;
    const auto event = emit_operator_result(*db_, conversation_, "s7", result_of("Built.", "done"), "x",
                                            std::nullopt, std::nullopt, std::nullopt,
                                            ClosingExtras{.log_write_failures = asked});
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["status"], "done");
    EXPECT_EQ(capture.contains(log::Stream::err, "[Operator] Failed to finish session for conversation " + cid + ": "),
              asked);
    EXPECT_EQ(
        capture.contains(log::Stream::err, "[Operator] Failed to save finish event for conversation " + cid + ": "),
        asked);
  }
}

}  // namespace
}  // namespace sivo::operator_
