#include "operator/jobs/job_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sqlite3.h>
#include <stdexcept>
#include <thread>

#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "core/testing/temp_home.h"
#include "core/time.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/operator_events.h"
#include "db/stores/users.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/named_sessions.h"
#include "operator/run/operator_services.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"
#include "server/swarm_job_file.h"
#include "server/task_runner.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A node's operator jobs with a stand-in operator entry: the state's tasks run on a private
// io_context, the job table is saved to a file of the temp folder.
class JobPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AppStateInit init;
    init.database = server::testing::open_db(dir_.file("sivora.db"));
    init.swarm_job_saver = std::make_shared<server::SwarmJobSaver>(dir_.file("swarm_jobs.json"));
    state_ = std::make_shared<server::AppState>(std::move(init));
    ASSERT_EQ(db::get_or_create_user_id(*state_->database, "owner").value_or(0), 1);
    state_->start_task.write([this](std::function<bool(server::BackgroundTask)>& start) {
      start = [this](server::BackgroundTask task) {
        started_tasks_.push_back(task.name);
        auto scope = std::make_shared<server::TaskScope>(task.name, task.owner, SystemClock::instance(),
                                                         asio::make_strand(io_));
        asio::co_spawn(io_, task.body(state_, *scope), [scope](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
        return true;
      };
    });
  }

  // Starts the named session "s1" ("build it") on the running io context and waits for its answer.
  SessionAnswer start_session_s1() {
    std::promise<SessionAnswer> answered;
    asio::co_spawn(
        io_, start_named_operator_session(*state_, NamedSessionStart{.session_id = "s1", .task = "build it"}),
        [&](std::exception_ptr, SessionAnswer a) { answered.set_value(std::move(a)); });
    return answered.get_future().get();
  }

  void install_entry(
      std::function<asio::awaitable<OperatorResult>(server::AppState&, OperatorRunRequest)> entry,
      std::shared_ptr<DecisionLane> decisions = nullptr) {
    OperatorServices services = default_operator_services();
    services.data_dir = dir_.path();
    if (decisions) services.decisions = std::move(decisions);
    testing::script_starter(services).start = std::move(entry);
    install_operator_services(*state_, std::move(services));
  }

  json job_json(uint64_t id) {
    return state_->swarm_jobs.read([&](const auto& jobs) { return jobs.at(id); });
  }
  std::vector<std::string> job_event_types(uint64_t id) {
    std::vector<std::string> out;
    const json job = job_json(id);
    for (const auto& e : job["events"]) out.push_back(e["event_type"]);
    return out;
  }
  std::vector<std::string> stored_types(int64_t conversation, const std::string& session) {
    std::vector<std::string> out;
    const json events =
        db::get_operator_events(*state_->database, conversation, session).value_or(json::array());
    for (const auto& e : events) out.push_back(e["event_type"]);
    return out;
  }

  // A finished job's files are copied under the user data folder, which the process's environment
  // names: the test's own.
  sivo::testing::TempHome home_;
  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
  asio::io_context io_;
  std::vector<std::string> started_tasks_;
  std::vector<OperatorRunRequest> runs_;
};

asio::awaitable<void> wait_ms(int ms) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer t(executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(JobPumpTest, QueuedJobRunsObservablyAndCloses) {
  install_entry([this](server::AppState&, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
    runs_.push_back(request);
    request.events->emit(json{{"type", "op_todo_update"}, {"items", json::array()}});
    co_await wait_ms(120);  // past a few polls: the pump forwards while the run is going
    request.events->emit_terminal(json{{"type", "op_panel_done"}, {"finalized", true}, {"status", "done"}});
    request.events->close();
    OperatorResult result;
    result.summary = "Wrote the page.";
    result.files_changed = {"/tmp/x/index.html"};
    result.status = "done";
    result.iterations = 2;
    co_return result;
  });
  const uint64_t first = launch_operator_job(*state_, "make a small web page", "operator", "queued", "m1");
  const uint64_t second = launch_operator_job(*state_, "another page", "operator", "queued");
  EXPECT_EQ(operator_queue_position(*state_, second), 2u);
  kick_operator_job_pump(*state_);
  kick_operator_job_pump(*state_);  // one pump only
  io_.run();

  ASSERT_EQ(runs_.size(), 2u) << "the pump took both jobs in one pass";
  EXPECT_EQ(started_tasks_.size(), 1u);
  EXPECT_FALSE(operator_jobs(*state_).pump_running.load());
  EXPECT_EQ(runs_[0].request, "make a small web page");
  EXPECT_EQ(runs_[0].model_override, std::optional<std::string>("m1"));
  EXPECT_EQ(runs_[0].account_id, 1);
  ASSERT_TRUE(runs_[0].conversation_id.has_value());
  const int64_t conversation = *runs_[0].conversation_id;
  const std::string session = *runs_[0].session_id;

  const json job = job_json(first);
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job_event_types(first),
            (std::vector<std::string>{"start", "start", "op_todo_update", "op_panel_done", "done"}));
  const json done = json::parse(job["events"].back()["data"].get<std::string>());
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["rarerorid_url"], "/rarerorid.html?job=" + std::to_string(first));

  EXPECT_EQ(
      stored_types(conversation, session),
      (std::vector<std::string>{"op_run_started", "op_todo_update", "op_panel_done", "op_run_finished"}));
  const json stored =
      db::get_operator_events(*state_->database, conversation, session).value_or(json::array());
  ASSERT_GE(stored.size(), 2u);
  const json forwarded = stored[1]["payload"];
  EXPECT_EQ(forwarded["job_id"], first);
  EXPECT_EQ(forwarded["conversation_id"], conversation);
  EXPECT_EQ(forwarded["task_id"], session);

  const json messages = *db::recent_messages(*state_->database, conversation, -1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "Wrote the page.");
  EXPECT_NE(messages[0]["attachments"].get<std::string>().find("operator_result"), std::string::npos);

  const auto live = operator_jobs(*state_).live.snapshot();
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(is_terminal_run_status(live->status));

  state_->swarm_job_saver->flush();
  const std::string saved = sivo::testing::read_file(dir_.file("swarm_jobs.json"));
  EXPECT_NE(saved.find("Wrote the page."), std::string::npos) << "the one saver wrote the closed jobs";
}

// A run whose kernel has sent its final event but whose finalize hangs holds its job only for the
// finalize grace (set to one second here): the kernel's result is kept, the run is stopped, and the
// next job starts.
TEST_F(JobPumpTest, AFinalizeThatHangsPastTheGraceKeepsTheKernelsResult) {
  std::atomic<bool> stopped{false};
  install_entry([&](server::AppState& state, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
    runs_.push_back(request);
    auto ctx = make_run_context(request.account_id, request.request);
    {
      OperatorRuns& runs = operator_runs(state);
      std::lock_guard lock(runs.mutex);
      runs.jobs[*request.session_id] = ctx;
    }
    request.events->emit(json{{"type", "op_run_finished"},
                              {"scope", "model_directed_build_loop"},
                              {"status", "done"},
                              {"summary", "Made the page."},
                              {"turns", 3},
                              {"files_changed", json::array({"/tmp/x/index.html"})}});
    // The finalize hangs until the run is stopped (or, without a grace, for 20 s and then fails).
    for (int i = 0; i < 2000 && !ctx->is_cancelled(); ++i) co_await wait_ms(10);
    stopped = ctx->is_cancelled();
    OperatorResult failed;
    failed.status = "error";
    failed.summary = "the finalize never answered";
    co_return failed;
  });
  struct ShortGrace : Env {
    std::optional<std::string> read(std::string_view name) const override {
      if (name == "SIVO_OPERATOR_FINALIZE_GRACE_SECS") return "1";
      return std::nullopt;
    }
  } static const short_grace;
  operator_services(*state_)->env = &short_grace;
  const uint64_t first = launch_operator_job(*state_, "make a small web page", "operator", "queued");
  const uint64_t second = launch_operator_job(*state_, "another page", "operator", "queued");
  const auto started = std::chrono::steady_clock::now();
  kick_operator_job_pump(*state_);
  io_.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  EXPECT_TRUE(stopped.load()) << "the hung finalize was stopped";
  ASSERT_EQ(runs_.size(), 2u) << "the next job ran";
  const json job = job_json(first);
  EXPECT_EQ(job["status"], "done") << job.dump();
  const json done = json::parse(job["events"].back()["data"].get<std::string>());
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["summary"], "Made the page.");
  EXPECT_EQ(done["files_changed"], json::array({"/tmp/x/index.html"}));
  EXPECT_EQ(job_json(second)["status"], "done");
}

TEST_F(JobPumpTest, HeldRecordEndsThePassBeforeAnythingIsMade) {
  install_entry([this](server::AppState&, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
    runs_.push_back(request);
    co_return OperatorResult{};
  });
  ASSERT_FALSE(claim_operator_record(operator_jobs(*state_), operator_runs(*state_),
                                     OperatorRecord{.session_id = "other", .status = "running"}, false));
  const uint64_t id = launch_operator_job(*state_, "a task", "operator", "queued");
  // The slot counts toward capacity; with two slots the pump gets as far as the claim.
  struct TwoSlots : Env {
    std::optional<std::string> read(std::string_view name) const override {
      if (name == "SIVO_OPERATOR_WORKER_SLOTS") return "2";
      return std::nullopt;
    }
  } static const two;
  std::shared_ptr<OperatorServices> services = operator_services(*state_);
  services->env = &two;
  kick_operator_job_pump(*state_);
  io_.run();
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(job_json(id)["status"], "queued");
  EXPECT_EQ(job_event_types(id), std::vector<std::string>{"start"});
  EXPECT_FALSE(operator_jobs(*state_).pump_running.load());
  // A second claim of a held record fails with the holder's session; a terminal holder is replaced.
  EXPECT_EQ(claim_operator_record(operator_jobs(*state_), operator_runs(*state_),
                                  OperatorRecord{.session_id = "new", .status = "running"}, false),
            std::optional<std::string>("other"));
  operator_jobs(*state_).live.write([](auto& slot) { slot->status = "done"; });
  EXPECT_FALSE(claim_operator_record(operator_jobs(*state_), operator_runs(*state_),
                                     OperatorRecord{.session_id = "new", .status = "running"}, false));
}

// A run that ended without settling its record (its closing is stored, the record still says
// running) holds no slot: the pump reads the stored closing first, and the queued job starts.
TEST_F(JobPumpTest, ARunThatEndedWithoutSettlingItsRecordHoldsNoSlot) {
  install_entry([this](auto&, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
    runs_.push_back(request);
    request.events->close();
    OperatorResult result;
    result.status = "done";
    co_return result;
  });
  db::Database& db = *state_->database;
  const int64_t conversation = db::insert_conversation_row(db, nullptr, "earlier").value_or(0);
  ASSERT_GT(conversation, 0);
  ASSERT_FALSE(claim_operator_record(
      operator_jobs(*state_), operator_runs(*state_),
      OperatorRecord{.session_id = "earlier-run", .status = "running", .conversation_id = conversation},
      false));
  ASSERT_TRUE(db::save_operator_event(
      db, conversation, "earlier-run",
      {{"type", "op_run_finished"}, {"finalized", true}, {"status", "done"}, {"session_id", "earlier-run"}}));
  const uint64_t id = launch_operator_job(*state_, "a task", "operator", "queued");
  kick_operator_job_pump(*state_);
  io_.run();
  ASSERT_EQ(runs_.size(), 1u) << "the ended run's slot was free";
  EXPECT_EQ(job_json(id)["status"], "done");
  EXPECT_FALSE(operator_jobs(*state_).pump_running.load());
}

// The GPU lane a client chose (the chat socket's "gpu") reaches the run's entry with the run; a
// run without a choice carries none.
TEST_F(JobPumpTest, AnObservedRunCarriesTheClientsGpuChoiceToItsEntry) {
  install_entry([this](server::AppState&, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
    runs_.push_back(request);
    request.events->close();
    co_return OperatorResult{.summary = "ok", .status = "done"};
  });
  for (const std::optional<std::string>& gpu :
       {std::optional<std::string>(" gpu1 "), std::optional<std::string>()}) {
    ObservedRun run{.task = "make a page", .session_id = "s-gpu", .gpu = gpu};
    asio::co_spawn(io_, run_observed_operator(*state_, run), asio::detached);
    io_.restart();
    io_.run();
  }
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[0].gpu_preference, std::optional<std::string>(" gpu1 "));
  EXPECT_EQ(operator_gpu_preference(runs_[0].gpu_preference), std::optional<std::string>("gpu1"));
  EXPECT_EQ(runs_[1].gpu_preference, std::nullopt);
}

// A run its time limit stops is marked timed out before its cancel, so its end counts it a failure;
// a run the person cancels is not.
TEST_F(JobPumpTest, ARunStoppedOnItsTimeLimitIsMarkedTimedOutAndACancelledOneIsNot) {
  std::shared_ptr<RunContext> ran;
  install_entry([&](server::AppState& state, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
    ran = make_run_context(request.account_id, request.request);
    {
      OperatorRuns& runs = operator_runs(state);
      std::lock_guard lock(runs.mutex);
      runs.jobs[*request.session_id] = ran;
    }
    for (int i = 0; i < 2000 && !ran->is_cancelled(); ++i) co_await wait_ms(10);
    request.events->close();
    co_return OperatorResult{.summary = "stopped", .status = "cancelled"};
  });
  struct Case {
    std::chrono::seconds limit;
    bool cancel_first;
    ObservedEnd end;
  } cases[] = {{std::chrono::seconds(1), false, ObservedEnd::timed_out},
               {std::chrono::seconds(0), true, ObservedEnd::cancelled}};
  for (const auto& c : cases) {
    ObservedRun run{.task = "a long task",
                    .session_id = "s-limit",
                    .time_limit = c.limit,
                    .cancel = std::make_shared<CancelToken>()};
    if (c.cancel_first) run.cancel->cancel();
    std::optional<ObservedOutcome> observed;
    auto observe = [&]() -> asio::awaitable<void> {
      observed = co_await run_observed_operator(*state_, run);
    };
    asio::co_spawn(io_, observe(), asio::detached);
    io_.restart();
    io_.run();
    ASSERT_TRUE(observed && ran);
    EXPECT_EQ(observed->end, c.end);
    EXPECT_TRUE(ran->is_cancelled());
    EXPECT_EQ(ran->timed_out.load(), c.end == ObservedEnd::timed_out);
  }
}

TEST_F(JobPumpTest, CancelledNamedSessionEndsOnceAndFreesItsSlot) {
  std::atomic<bool> run_started{false};
  std::atomic<bool> run_saw_cancel{false};
  install_entry([&](server::AppState& state, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
    // The run registers under its session as the real entry does, and stops at its flag.
    auto ctx = make_run_context(request.account_id, request.request);
    {
      OperatorRuns& runs = operator_runs(state);
      std::lock_guard lock(runs.mutex);
      runs.jobs[*request.session_id] = ctx;
    }
    run_started = true;
    while (!ctx->is_cancelled()) co_await wait_ms(10);
    run_saw_cancel = true;
    request.events->emit_terminal(
        json{{"type", "op_error"}, {"error", "cancelled"}, {"status", "cancelled"}});
    request.events->close();
    OperatorResult result;
    result.status = "cancelled";
    co_return result;
  });
  auto guard = asio::make_work_guard(io_);
  std::thread runner([this] { io_.run(); });

  const SessionAnswer start = start_session_s1();
  ASSERT_EQ(start.status, 200) << start.body.dump();
  EXPECT_EQ(start.body["status"], "started");
  const int64_t conversation = start.body["conversation_id"];
  const std::string task_id = start.body["task_id"];
  while (!run_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Another account cannot see or stop it.
  EXPECT_EQ(cancel_named_operator_session(*state_, 2, "s1").status, 404);
  const SessionAnswer cancel = cancel_named_operator_session(*state_, 1, "s1");
  EXPECT_EQ(cancel.body["status"], "cancelling");

  auto ended = [&] {
    return operator_jobs(*state_).book.read([](const SessionBook& book) {
      return is_terminal_run_status(book.sessions.at("s1").status) && book.cancel_tokens.empty();
    });
  };
  for (int i = 0; i < 400 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  guard.reset();
  runner.join();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(run_saw_cancel.load());
  EXPECT_EQ(operator_jobs(*state_).book.snapshot().sessions.at("s1").status, "cancelled");
  const std::vector<std::string> types = stored_types(conversation, task_id);
  EXPECT_EQ(std::count(types.begin(), types.end(), "op_run_finished"), 1) << "one closing result";
  EXPECT_EQ(std::count(types.begin(), types.end(), "op_cancel_requested"), 1);
  EXPECT_FALSE(operator_jobs_at_capacity(operator_jobs(*state_), 1)) << "the slot is free";
  // A second cancel finds the session ended.
  EXPECT_EQ(cancel_named_operator_session(*state_, 1, "s1").body["status"], "cancelled");
}

// A run that fails as a task (it throws) ends its session "error" through the worker's guard: the
// entry settled, one closing result from the guard, the job closed and the token released, each
// said in a line.
TEST_F(JobPumpTest, ANamedSessionWhoseRunThrowsEndsInErrorByItsGuard) {
  install_entry([](auto&, OperatorRunRequest) -> asio::awaitable<OperatorResult> {
    co_await wait_ms(1);
    throw std::runtime_error("the run broke");
  });
  log::Capture capture;
  auto guard = asio::make_work_guard(io_);
  std::thread runner([this] { io_.run(); });
  const SessionAnswer start = start_session_s1();
  ASSERT_EQ(start.status, 200) << start.body.dump();
  const int64_t conversation = start.body["conversation_id"];
  const std::string task_id = start.body["task_id"];
  auto ended = [&] {
    return operator_jobs(*state_).book.read([](const SessionBook& book) {
      return is_terminal_run_status(book.sessions.at("s1").status) && book.cancel_tokens.empty();
    });
  };
  for (int i = 0; i < 400 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  guard.reset();
  runner.join();
  ASSERT_TRUE(ended());
  const OperatorSessionEntry entry = operator_jobs(*state_).book.snapshot().sessions.at("s1");
  EXPECT_EQ(entry.status, "error");
  ASSERT_TRUE(entry.result.has_value());
  EXPECT_EQ(entry.result->summary, "");
  const json events = db::get_operator_events(*state_->database, conversation, task_id).value_or(json::array());
  size_t closings = 0;
  for (const auto& e : events)
    if (e["event_type"] == "op_run_finished") {
      ++closings;
      EXPECT_NE(e.dump().find("api_operator_session_worker_guard"), std::string::npos) << e.dump();
    }
  EXPECT_EQ(closings, 1u) << events.dump();
  EXPECT_TRUE(capture.contains("[OperatorSession] worker Panicked: session finishes as error"));
  EXPECT_TRUE(capture.contains(log::Stream::err,
                               "[OperatorSession s1] worker Panicked; terminalized task " + task_id + " as error"));
  EXPECT_FALSE(operator_jobs_at_capacity(operator_jobs(*state_), 1)) << "the slot is free";
}

// A decision lane that takes its time and then has no closing line to give.
struct SlowFinishLine final : DecisionLane {
  asio::awaitable<Result<std::string>> ask_decision(LaneDecisionAsk) override {
    co_await wait_ms(300);
    co_return fail("no closing line here");
  }
};

// A named session's job is closed only after the session's closing result is in its conversation:
// whoever sees the job ended finds the closing result stored, however long the closing line takes.
TEST_F(JobPumpTest, ANamedSessionsJobClosesAfterItsClosingResultIsStored) {
  install_entry(
      [](auto&, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
        request.events->close();
        OperatorResult result;
        result.summary = "Wrote the page.";
        result.status = "done";
        co_return result;
      },
      std::make_shared<SlowFinishLine>());
  auto guard = asio::make_work_guard(io_);
  std::thread runner([this] { io_.run(); });
  const SessionAnswer start = start_session_s1();
  ASSERT_EQ(start.status, 200) << start.body.dump();
  const uint64_t job = start.body["job_id"];
  const int64_t conversation = start.body["conversation_id"];
  const std::string task_id = start.body["task_id"];
  bool job_ended = false;
  for (int i = 0; i < 5000 && !job_ended; ++i) {
    const std::string status = job_json(job)["status"];
    job_ended = status != "running" && status != "queued";
    if (job_ended) {
      const std::vector<std::string> types = stored_types(conversation, task_id);
      EXPECT_NE(std::find(types.begin(), types.end(), "op_run_finished"), types.end())
          << "the job read ended before the session's closing result was stored";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(job_ended);
  for (int i = 0; i < 400 && !operator_jobs(*state_).book.snapshot().cancel_tokens.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  guard.reset();
  runner.join();
  EXPECT_EQ(operator_jobs(*state_).book.snapshot().sessions.at("s1").status, "done");
}

// A named session holds its id and a slot while it runs: the same id is refused with the running
// task's id, another session past the slots is refused with both numbers, and once the first has
// ended its id starts again as a new task.
// A session of a conversation is cancelled only once its durable request marker is stored: when
// the marker cannot be stored the cancel is refused with a line and the session, its token and its
// result stay as they were. A session without a conversation needs no marker; a named session
// called "default" is never cancelled here.
TEST_F(JobPumpTest, ACancelWhoseRequestMarkerCannotBeStoredChangesNothing) {
  const int64_t conversation = db::insert_conversation_row(*state_->database, nullptr, "ops").value();
  const OperatorResult kept{.summary = "half way", .status = "running"};
  operator_jobs(*state_).book.write([&](SessionBook& book) {
    for (const auto& [id, conv] : std::vector<std::pair<std::string, int64_t>>{
             {"with-conv", conversation}, {"no-conv", 0}, {"default", 0}}) {
      book.sessions[id] = OperatorSessionEntry{
          .task_id = "t-" + id, .task = "build it", .status = "running", .result = kept, .conversation_id = conv};
      book.cancel_tokens[id] = SessionCancelToken{.task_id = "t-" + id};
    }
    // Sessions whose token entry is missing or names another task: no run this cancel can reach.
    // A session already asked to stop has not ended: a cancel reaches it again.
    book.sessions["asked"] = OperatorSessionEntry{.task_id = "t-asked", .task = "build it", .status = "cancelling"};
    book.cancel_tokens["asked"] = SessionCancelToken{.task_id = "t-asked"};
    for (const std::string id : {"no-token", "other-token"})
      book.sessions[id] =
          OperatorSessionEntry{.task_id = "t-" + id, .task = "build it", .status = "running", .result = kept};
    book.cancel_tokens["other-token"] = SessionCancelToken{.task_id = "t-older"};
  });
  const auto entry = [&](const std::string& id) { return operator_jobs(*state_).book.snapshot().sessions.at(id); };
  const auto token_fired = [&](const std::string& id) {
    return operator_jobs(*state_).book.snapshot().cancel_tokens.at(id).token->is_cancelled();
  };
  {
    auto writer = state_->database->lock_database_connection();
    ASSERT_EQ(sqlite3_exec(writer.get(), "DROP TABLE operator_events", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  log::Capture capture;
  const SessionAnswer refused = cancel_named_operator_session(*state_, 1, "with-conv");
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
  EXPECT_EQ(refused.body["status"], "changed");
  EXPECT_EQ(refused.body["reason"], "the session changed before cancellation; refresh status and retry");
  EXPECT_TRUE(capture.contains(
      log::Stream::err, "[OperatorSession with-conv] refusing cancel because its durable request marker failed: "));
  EXPECT_EQ(entry("with-conv").status, "running");
  ASSERT_TRUE(entry("with-conv").result.has_value());
  EXPECT_EQ(entry("with-conv").result->summary, "half way");
  EXPECT_FALSE(token_fired("with-conv"));

  const SessionAnswer plain = cancel_named_operator_session(*state_, 1, "no-conv");
  EXPECT_EQ(plain.status, 200) << plain.body.dump();
  EXPECT_EQ(plain.body["status"], "cancelled");
  EXPECT_EQ(entry("no-conv").status, "cancelled");
  EXPECT_EQ(entry("no-conv").result->summary, "Operator session cancelled.");
  EXPECT_TRUE(token_fired("no-conv"));

  EXPECT_EQ(cancel_named_operator_session(*state_, 1, "default").body["status"], "changed");
  EXPECT_EQ(entry("default").status, "running");
  EXPECT_FALSE(token_fired("default"));

  for (const std::string id : {"no-token", "other-token"}) {
    const SessionAnswer unreachable = cancel_named_operator_session(*state_, 1, id);
    EXPECT_EQ(unreachable.body["status"], "changed") << id;
    EXPECT_EQ(unreachable.body["task_id"], "t-" + id) << id;
    EXPECT_EQ(entry(id).status, "running") << id;
  }
  EXPECT_FALSE(token_fired("other-token"));

  const SessionAnswer again = cancel_named_operator_session(*state_, 1, "asked");
  EXPECT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["status"], "cancelled");
  EXPECT_EQ(entry("asked").status, "cancelled");
  EXPECT_TRUE(token_fired("asked"));
}

TEST_F(JobPumpTest, ARunningNamedSessionHoldsItsIdAndItsSlot) {
  install_entry([](server::AppState& state, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
    auto ctx = make_run_context(request.account_id, request.request);
    {
      OperatorRuns& runs = operator_runs(state);
      std::lock_guard lock(runs.mutex);
      runs.jobs[*request.session_id] = ctx;
    }
    while (!ctx->is_cancelled()) co_await wait_ms(10);
    request.events->emit_terminal(
        json{{"type", "op_error"}, {"error", "cancelled"}, {"status", "cancelled"}});
    request.events->close();
    OperatorResult result;
    result.status = "cancelled";
    co_return result;
  });
  auto guard = asio::make_work_guard(io_);
  std::thread runner([this] { io_.run(); });
  auto start = [&](std::string session) {
    std::promise<SessionAnswer> answered;
    asio::co_spawn(io_,
                   start_named_operator_session(
                       *state_, NamedSessionStart{.session_id = std::move(session), .task = "build it"}),
                   [&](std::exception_ptr, SessionAnswer a) { answered.set_value(std::move(a)); });
    return answered.get_future().get();
  };

  const SessionAnswer first = start("s1");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const std::string first_task = first.body["task_id"];
  const SessionAnswer again = start("s1");
  EXPECT_EQ(again.status, 409) << again.body.dump();
  EXPECT_EQ(again.body["code"], "operator_session_active");
  EXPECT_EQ(again.body["task_id"], first_task);
  EXPECT_EQ(again.body["status"], "running");
  const SessionAnswer other = start("s2");
  EXPECT_EQ(other.status, 429) << other.body.dump();
  EXPECT_EQ(other.body["code"], "operator_session_capacity");
  EXPECT_EQ(other.body["error"], "too many concurrent operator sessions (max 1)");
  EXPECT_EQ(other.body["limit"], 1);
  EXPECT_EQ(other.body["sessions_active"], 1);
  EXPECT_EQ(other.body["status"], "rejected");

  // A stop decided for another task of the same id (one that has since ended) leaves this one running.
  const SessionAnswer stale = cancel_named_operator_session(*state_, 1, "s1", std::string("an-older-task"));
  EXPECT_EQ(stale.status, 409) << stale.body.dump();
  EXPECT_EQ(stale.body["status"], "changed");
  EXPECT_EQ(operator_jobs(*state_).book.snapshot().sessions.at("s1").status, "running");
  EXPECT_EQ(cancel_named_operator_session(*state_, 1, "s1", first_task).status, 200);
  auto ended = [&] {
    return operator_jobs(*state_).book.read([](const SessionBook& book) {
      return is_terminal_run_status(book.sessions.at("s1").status) && book.cancel_tokens.empty();
    });
  };
  for (int i = 0; i < 400 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ended());
  const SessionAnswer restarted = start("s1");
  EXPECT_EQ(restarted.status, 200) << restarted.body.dump();
  EXPECT_NE(restarted.body["task_id"], first_task) << "an ended session's id starts as a new task";
  EXPECT_EQ(cancel_named_operator_session(*state_, 1, "s1").status, 200);
  for (int i = 0; i < 400 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  guard.reset();
  runner.join();
}

// The stores of a node that keeps which accounts were handed to the librarian.
class FilingStores final : public MemoryRunStores {
 public:
  void ask_memory_filing(const NodeReach&, int64_t account) override { asked.push_back(account); }
  std::vector<int64_t> asked;
};

// A named session whose run ends with its result asks the librarian to file that account's
// memories when the librarian is on, and asks nothing when it is off.
TEST_F(JobPumpTest, AFinishedNamedSessionAsksTheLibrarianOnlyWhenItIsOn) {
  for (const bool librarian : {true, false}) {
    SCOPED_TRACE(librarian);
    MapEnv env({{"SIVO_LIBRARIAN", librarian ? "1" : "0"}});
    auto stores = std::make_shared<FilingStores>();
    OperatorServices services = default_operator_services();
    services.data_dir = dir_.path();
    services.env = &env;
    services.stores = stores;
    testing::script_starter(services).start =
        [](auto&, OperatorRunRequest request) -> asio::awaitable<OperatorResult> {
      request.events->emit_terminal(json{{"type", "op_panel_done"}, {"finalized", true}, {"status", "done"}});
      request.events->close();
      OperatorResult result;
      result.summary = "Kept the note.";
      result.status = "done";
      co_return result;
    };
    install_operator_services(*state_, std::move(services));
    const std::string session = librarian ? "on" : "off";
    std::optional<SessionAnswer> start;
    asio::co_spawn(
        io_,
        start_named_operator_session(*state_, NamedSessionStart{.session_id = session, .task = "note it"}),
        [&](std::exception_ptr, SessionAnswer a) { start = std::move(a); });
    io_.restart();
    io_.run();
    ASSERT_TRUE(start);
    ASSERT_EQ(start->status, 200) << start->body.dump();
    EXPECT_EQ(operator_jobs(*state_).book.snapshot().sessions.at(session).status, "done");
    EXPECT_EQ(stores->asked, librarian ? std::vector<int64_t>{1} : std::vector<int64_t>{});
  }
}

}  // namespace
}  // namespace sivo::operator_
