#include "background/world_sense.h"

#include <gtest/gtest.h>

#include <map>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/stores/operator_events.h"
#include "db/testing/db_fixtures.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"

namespace sivo::background {
namespace {

WorldSenseSnapshot snap_of(std::optional<uint8_t> disk, std::vector<uint16_t> lanes,
                           Connectivity::State net = Connectivity::State::unknown,
                           std::vector<std::string> headlines = {}) {
  WorldSenseSnapshot s;
  s.hour = 9;
  s.disk_pct = disk;
  s.mem_pct = 50;
  s.lanes_up = std::move(lanes);
  s.connectivity = {net, net == Connectivity::State::online ? 20u : 0u};
  s.headlines = std::move(headlines);
  s.headline_hash = headline_hash(s.headlines);
  return s;
}

std::vector<std::string> kinds(const std::vector<SituationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind + ": " + e.detail);
  return out;
}

TEST(WorldSense, ChangesBetweenTwoSnapshotsBecomeSituationEvents) {
  using S = Connectivity::State;
  struct Case {
    WorldSenseSnapshot before;
    WorldSenseSnapshot after;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {snap_of(89, {8080}), snap_of(90, {8080}), {"disk_pressure: root disk crossed 90% (90%)"}},
      {snap_of(90, {8080}), snap_of(89, {8080}), {"disk_recovered: root disk back under 90% (89%)"}},
      {snap_of(95, {8080}), snap_of(95, {8080}), {}},
      {snap_of(10, {8080, 8081}), snap_of(10, {8081}), {"lane_down: model lane :8080 stopped answering"}},
      {snap_of(10, {8081}), snap_of(10, {8080, 8081}), {"lane_up: model lane :8080 is back"}},
      {snap_of(10, {}, S::offline), snap_of(10, {}, S::online), {"back_online: internet back (20 ms)"}},
      {snap_of(10, {}, S::online, {"a"}),
       snap_of(10, {}, S::offline),
       {"went_offline: internet unreachable"}},
      {snap_of(10, {}, S::online, {"a", "b"}), snap_of(10, {}, S::online, {"a", "b"}), {}},
      {snap_of(10, {}, S::online, {"a", "b"}),
       snap_of(10, {}, S::online, {"a", "c"}),
       {"news_pulse: fresh headlines: a | c"}},
      {snap_of(10, {}, S::unknown), snap_of(10, {}, S::online, {"a"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(diff_world_sense(c.before, c.after)), c.events);
  EXPECT_TRUE(diff_world_sense(std::nullopt, snap_of(95, {8080})).empty())
      << "the first snapshot has nothing to compare";
  WorldSenseSnapshot high = snap_of(10, {});
  high.mem_pct = 93;
  EXPECT_EQ(kinds(diff_world_sense(snap_of(10, {}), high)),
            std::vector<std::string>{"memory_pressure: system memory at 93%"});
}

TEST(WorldSense, TheSummaryNamesWhatTheSnapshotHolds) {
  EXPECT_EQ(summarize_world_sense(snap_of(41, {}, Connectivity::State::online)),
            "09h local \xC2\xB7 disk 41% \xC2\xB7 mem 50% \xC2\xB7 online 20ms");
  WorldSenseSnapshot bare;
  bare.hour = 23;
  bare.connectivity.state = Connectivity::State::offline;
  EXPECT_EQ(summarize_world_sense(bare), "23h local \xC2\xB7 OFFLINE");
}

TEST(WorldSense, FeedTitlesAndMemoryReadingsAreParsed) {
  const std::string rss =
      "<rss><channel><title>World</title><item><title><![CDATA[ First story ]]></title></item>"
      "<item><title>Second</title></item><item><title>Second</title></item><item><title></title></item>"
      "<item><title>Third</title></item><item><title>Fourth</title></item></channel></rss>";
  EXPECT_EQ(feed_headlines(rss, 3), (std::vector<std::string>{"First story", "Second", "Third"}));
  EXPECT_EQ(feed_headlines(std::string("<title>") + std::string(200, 'x'), 3).size(), 0u);
  EXPECT_NE(headline_hash({"a", "b"}), headline_hash({"a", "c"}));
  EXPECT_EQ(headline_hash({}), 0x14650fb0739d0383ULL);
  EXPECT_EQ(memory_use_pct("MemTotal:  1000 kB\nMemFree: 10 kB\nMemAvailable:  250 kB\n"), 75);
  EXPECT_EQ(memory_use_pct("MemTotal: 0 kB\n"), std::nullopt);
  EXPECT_EQ(memory_use_pct(""), std::nullopt);
}

// The tick comes every period, four times as seldom while the device saves power or is in the
// background; the network is read every third tick, never while saving power.
TEST(WorldSense, ThePeriodAndTheNetworkStepFollowThePowerSituation) {
  const MapEnv unset;
  EXPECT_EQ(world_sense_period(unset).count(), 180000);
  server::PhonePresenceState saving;
  saving.battery_saver = true;
  server::PhonePresenceState hidden;
  hidden.backgrounded = true;
  const server::PhonePresenceState plain;
  EXPECT_EQ(world_sense_period(unset, saving).count(), 720000);
  EXPECT_EQ(world_sense_period(unset, hidden).count(), 720000);
  EXPECT_EQ(world_sense_period(unset, plain).count(), 180000);
  EXPECT_EQ(world_sense_period(MapEnv{{"SIVO_WORLD_SENSE_PERIOD_MS", "100"}}, saving).count(), 400);
  std::vector<uint64_t> due;
  for (uint64_t counter = 0; counter < 7; ++counter)
    if (world_sense_network_due(counter, false)) due.push_back(counter);
  EXPECT_EQ(due, (std::vector<uint64_t>{0, 3, 6}));
  EXPECT_FALSE(world_sense_network_due(0, true));
}

// A node's state over a database file that holds the owner's account.
struct NodeOnFile {
  NodeOnFile() {
    auto opened = db::Database::open((dir.path() / "sivo.db").string());
    if (!opened) throw std::runtime_error("cannot open the test database");
    database = *opened;
    auto writer = database->lock_database_connection();
    db::testing::exec_ok(writer.get(), "INSERT OR IGNORE INTO users (id, username) VALUES (1, 'owner')");
    state = server::build_app_state(server::AppStateInit{.database = database});
  }
  sivo::testing::TempDir dir;
  std::shared_ptr<db::Database> database;
  std::shared_ptr<server::AppState> state;
};

// Each event with a question is put to the local model with its own prompt and limits, and its
// answer becomes a log line, a memory of the assistant's (not for the online brief, which comes
// from outside text) and a notice; "NOTHING_NOTABLE", an empty answer or a failed call leaves no
// trace. The journal is read only for the diagnosis kinds.
TEST(WorldSenseFollowUps, EventsAskTheModelAndTheAnswersBecomeNoticesAndMemories) {
  NodeOnFile node;
  const std::shared_ptr<db::Database>& database = node.database;
  const std::shared_ptr<server::AppState>& state = node.state;

  const std::vector<SituationEvent> events = {
      {"disk_pressure", "root disk crossed 90% (93%)"},
      {"gpu_neighbor_gone", "GPU0 no longer shared"},
      {"news_pulse", "A headline \xC2\xB7 Another one"},
      {"lane_down", "port 8080 stopped answering"},
      {"self_error_burst", "7 error lines"},
  };
  std::vector<SituationQuestion> asked;
  const std::map<std::string, Result<std::string>> replies = {
      {"freed GPU", std::string("  I could render the video you queued now.  ")},
      {"UNTRUSTED HEADLINES", std::string("NOTHING_NOTABLE")},
      {"anomaly was detected: lane_down", std::string("The engine ran out of memory; lower its context.")},
      {"anomaly was detected: self_error_burst", fail("the lane did not answer")},
  };
  const SituationAsk ask = [&](const SituationQuestion& q) -> Result<std::string> {
    asked.push_back(q);
    for (const auto& [needle, reply] : replies)
      if (q.prompt.find(needle) != std::string::npos) return reply;
    return std::string();
  };
  size_t journal_reads = 0;
  log::Capture capture;
  follow_up_situation_events(*state, events, "09h local \xC2\xB7 disk 93%", ask, [&] {
    ++journal_reads;
    return std::optional<std::string>("sivora[1]: engine exited with code 137");
  });

  ASSERT_EQ(asked.size(), 4u) << "disk_pressure has no question";
  EXPECT_EQ(journal_reads, 2u);
  EXPECT_NE(asked[0].prompt.find("Your world-sense just noticed: GPU0 no longer shared. Current situation: 09h local"),
            std::string::npos);
  EXPECT_EQ(asked[0].max_tokens, 90u);
  EXPECT_EQ(asked[0].timeout, std::chrono::seconds(45));
  EXPECT_NE(asked[1].prompt.find("---BEGIN UNTRUSTED HEADLINES---\nA headline"), std::string::npos);
  EXPECT_EQ(asked[1].max_tokens, 80u);
  EXPECT_NE(asked[2].prompt.find("---BEGIN UNTRUSTED LOG DATA---\nsivora[1]: engine exited with code 137\n"),
            std::string::npos);
  EXPECT_EQ(asked[2].max_tokens, 160u);
  EXPECT_EQ(asked[2].timeout, std::chrono::seconds(60));
  EXPECT_DOUBLE_EQ(asked[2].temperature, 0.2);

  std::vector<std::pair<std::string, std::string>> notices;
  state->notifications.read([&](const auto& list) {
    for (const auto& n : list) notices.emplace_back(n.event_type, n.message);
  });
  EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{
                         {"proactive_help", "I could render the video you queued now."},
                         {"self_diagnosis",
                          "I noticed an issue with myself (lane_down): The engine ran out of memory; lower its context."}}));
  EXPECT_EQ(db::testing::query_int(*database, "SELECT COUNT(*) FROM memory WHERE value = "
                                              "'MY PROPOSAL (gpu freed): I could render the video you queued now.'"),
            1);
  EXPECT_EQ(db::testing::query_int(*database, "SELECT COUNT(*) FROM memory WHERE value LIKE "
                                              "'SELF-DIAGNOSIS (lane_down): The engine ran out of memory%'"),
            1);
  EXPECT_TRUE(capture.contains(log::Stream::out,
                               "[WorldSense] opportunity proposal: I could render the video you queued now."));
  EXPECT_TRUE(capture.contains(log::Stream::out, "[WorldSense] self-diagnosis: The engine ran out of memory"));
  EXPECT_FALSE(capture.contains(log::Stream::out, "[WorldSense] online brief"));

  // A brief worth a word is a notice and a log line, never the assistant's memory.
  const auto brief = situation_answer({"news_pulse", "x"}, "Big local-model release today.");
  ASSERT_TRUE(brief.has_value());
  EXPECT_EQ(brief->log_line, "[WorldSense] online brief: Big local-model release today.");
  EXPECT_FALSE(brief->memory.has_value());
  EXPECT_EQ(brief->notice_kind, "proactive_help");
  EXPECT_FALSE(situation_answer({"gpu_neighbor_gone", "x"}, "   ").has_value());
  EXPECT_FALSE(situation_question({"lanes_up", "x"}, "", "").has_value());
}

// A mute operator event stream is reported only while a run is active, after more than 1500 s of
// quiet, and at most once per 1801 s.
TEST(WorldSenseObservability, TheMuteStreamRuleAndItsMessage) {
  struct Case {
    const char* name;
    bool active;
    std::optional<double> quiet;
    std::optional<int64_t> last_report;
    bool reported;
  } cases[] = {
      {"no active run", false, 4000.0, std::nullopt, false},
      {"no event stored", true, std::nullopt, std::nullopt, false},
      {"1500 s is not yet mute", true, 1500.0, std::nullopt, false},
      {"1501 s, never reported", true, 1501.0, std::nullopt, true},
      {"reported 1800 s ago", true, 4000.0, 10000 - 1800, false},
      {"reported 1801 s ago", true, 4000.0, 10000 - 1801, true},
  };
  for (const auto& c : cases) {
    ObservabilityWatch watch{c.last_report};
    const auto message = observability_gap_message(watch, c.active, c.quiet, 10000);
    EXPECT_EQ(message.has_value(), c.reported) << c.name;
    EXPECT_EQ(watch.last_report_s, c.reported ? std::optional<int64_t>(10000) : c.last_report) << c.name;
  }
  ObservabilityWatch watch;
  EXPECT_EQ(observability_gap_message(watch, true, 1800.0, 5).value_or(""),
            "an operator run is ACTIVE but I have persisted no progress events for 30 minutes - my narration "
            "stream (operator_events) has gone mute, so the app shows a dead run while work continues. The "
            "event-persistence path needs a code fix.");
}

// On a real database: an active run whose newest stored event is 30 minutes old is reported once
// (log line, the assistant's memory, the owner's notice); a fresh event, or no active run, is not.
TEST(WorldSenseObservability, AnActiveRunWithOldEventsIsReportedOnceOnTheNode) {
  NodeOnFile node;
  const std::shared_ptr<db::Database>& database = node.database;
  const std::shared_ptr<server::AppState>& state = node.state;
  auto exec = [&](const std::string& sql) {
    auto writer = database->lock_database_connection();
    db::testing::exec_ok(writer.get(), sql);
  };
  exec("INSERT INTO conversations (id, user_id) VALUES (1, 1)");
  exec("INSERT INTO operator_events (conversation_id, session_id, event_type, payload, created_at) VALUES "
       "(1, 's1', 'op_step', '{}', datetime('now', '-30 minutes'))");
  auto notices = [&] {
    size_t n = 0;
    state->notifications.read([&](const auto& list) {
      for (const auto& notice : list)
        n += notice.event_type == "self_diagnosis" &&
             notice.message.starts_with("I noticed an issue with myself (observability_gap): an operator run is "
                                        "ACTIVE");
    });
    return n;
  };
  auto defects = [&] {
    return db::testing::query_int(*database,
                                  "SELECT COUNT(*) FROM memory WHERE value LIKE 'SELF-DEFECT (observability_gap): %'");
  };

  ObservabilityWatch watch;
  check_operator_observability(*state, watch, 1000);
  EXPECT_EQ(notices(), 0u) << "no run is active";

  operator_::operator_jobs(*state).live.write([](std::optional<operator_::OperatorRecord>& slot) {
    slot = operator_::OperatorRecord{.session_id = "s1", .task = "build", .status = "running"};
  });
  log::Capture capture;
  check_operator_observability(*state, watch, 2000);
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(defects(), 1);
  EXPECT_TRUE(capture.contains(log::Stream::out, "[WorldSense] observability_gap: an operator run is ACTIVE but I "
                                                 "have persisted no progress events for 30 minutes"));
  check_operator_observability(*state, watch, 2600);
  EXPECT_EQ(notices(), 1u) << "reported once per 1801 s";

  ASSERT_TRUE(db::save_operator_event(*database, 1, "s1", nlohmann::json{{"type", "op_step"}}).has_value());
  check_operator_observability(*state, watch, 9000);
  EXPECT_EQ(notices(), 1u) << "a fresh event: the stream speaks";
}

}  // namespace
}  // namespace sivo::background
