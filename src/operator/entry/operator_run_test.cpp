// One operator run in process, from `start_operator_run` to its closing: the node's state with a
// temporary data folder and database, the lane probe against a scripted lane on a real loopback
// socket, and stand-ins only for the node's seams: the decision lane, the model call (which drives
// the real build's kernel: a write, then completion), the tool executor (which writes), the
// browser checks and the browser verifier. Shown: the events of a page request in order, the
// artifact folder in the private temporary folder, the final status decision, the notes file, the
// session row closed on a full channel, a dead lane, the refusals, and the release of every
// record when the build throws; what only a build's word decides (every status word, a write-less
// "done", a play-test's repairs) is shown at the closing funnel with that word as its input.
#include "operator/entry/operator_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/env.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "db/statement.h"
#include "db/stores/operator_events.h"
#include "gitops/testing/git_fixture.h"
#include "core/testing/png_bytes.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/testing/temp_home.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_resume_states.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/testing/lane_test_ports.h"
#include "operator/builder/artifact_build.h"
#include "operator/entry/final_status_rules.h"
#include "operator/entry/page_check_phase.h"
#include "operator/entry/play_test_redrive.h"
#include "operator/entry/run_closing.h"
#include "operator/kernel/file_sort.h"
#include "operator/model/operator_state.h"
#include "operator/run/node_reach.h"
#include "operator/run/build_names.h"
#include "operator/run/delegation.h"
#include "operator/run/interactive_outcome.h"
#include "operator/run/learning_store.h"
#include "operator/run/lesson_feed.h"
#include "operator/run/lesson_record.h"
#include "operator/run/pre_read.h"
#include "operator/run/run_notes.h"
#include "operator/run/starter_breakdown.h"
#include "operator/run/task_hash.h"
#include "operator/testing/operator_fixtures.h"
#include "operator/testing/scripted_browser_checks.h"
#include "operator/testing/scripted_final_status_checks.h"
#include "operator/testing/scripted_model_turns.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kPageRequest = "Make me an interactive todo list page with drag and drop";

std::string read_text(const fs::path& p) { return read_whole_file(p).value_or(""); }

std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

// The browser verifier after a build as a test scripts it: the page check and its probe answer as
// the test says (no browser could look, when it says nothing), its records are the store it gives.
struct StandInPageVerifier final : PageVerifier {
  std::function<PageQualityLook(const fs::path&, std::string_view)> look;
  std::function<verify::PageQualityReport(const fs::path&)> probe;
  std::function<verify::RenderProbeOutcome(const fs::path&)> render;
  verify::SiteFinalizeStore* store = nullptr;

  PageQualityLook check_page_quality(const fs::path& page, std::string_view request) override {
    return look ? look(page, request) : PageQualityLook{.report = {.unavailable = "no browser in this test"}};
  }
  verify::PageQualityReport probe_page_quality(const fs::path& page) override {
    return probe ? probe(page) : verify::PageQualityReport{.unavailable = "no browser in this test"};
  }
  verify::RenderProbeOutcome render_page(const fs::path& page, bool, std::string_view) override {
    return render ? render(page) : verify::render_probe_unavailable("no browser in this test");
  }
  verify::BrowserProbes* probes() override { return nullptr; }
  verify::SiteFinalizeStore* finalize_store() override { return store; }
  std::vector<json> gameplay_evidence(const std::vector<std::string>&) override { return {}; }
  bool shut_down_service() override { return false; }
};

class OperatorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AppStateInit init;
    init.database = server::testing::open_db(dir_.file("sivora.db"));
    init.lanes =
        std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 0, .operator_lane = lane_.port()});
    state_ = std::make_shared<server::AppState>(std::move(init));
    OperatorServices services = operator_entry_services();
    services.data_dir = dir_.path();
    // The configured lane is the run's: no search over the machine's other lanes.
    models_->resolve_on_lanes = false;
    models_->model = [](const RunContext&) { return std::string(kModel); };
    services.models = models_;
    services.decisions = decisions_;
    decisions_->ask = [this](LaneDecisionAsk ask) -> boost::asio::awaitable<Result<std::string>> {
      // The desktop-route question is answered apart (the task does not drive the computer), so
      // that the asks counted are the request reads.
      if (ask.messages.dump().find("REQUIRES DRIVING THAT COMPUTER") != std::string::npos) {
        route_asks_.push_back(ask);
        co_return std::string(R"({"drive_the_computer":false,"deliverable":"action"})");
      }
      asks_.push_back(ask);
      co_return read_reply_;
    };
    services.calls = calls_;
    calls_->model = [this](std::shared_ptr<RunContext> run,
                           json body) -> boost::asio::awaitable<Result<json>> {
      server::AppState& state = *state_;
      model_bodies_.push_back(body);
      if (body.contains("tools") && !body["tools"].empty()) {
        boost::asio::awaitable<Result<json>> turn = build_turn(state, std::move(run), body);
        co_return co_await std::move(turn);
      }
      const bool starter = body.dump().find("about to start a task") != std::string::npos;
      // The run's checkpoint as the run sees it while it works, once it has claimed it.
      if (starter && state.database && run)
        checkpoints_.push_back(db::load_operator_resume_state(
            *state.database, operator_resume_key(run->account_id, run->core_request)));
      co_return json{{"message", {{"role", "assistant"}, {"content", starter ? starter_reply_ : "ok"}}}};
    };
    calls_->tool = [this](std::shared_ptr<RunContext> call_run, std::string tool,
                          json args) -> boost::asio::awaitable<std::string> {
      tools_.push_back(tool);
      // A write is made and recorded on the call's run, as the node's executor does.
      if (tool == "write_file") {
        const std::string path = args.value("path", "");
        std::ofstream(path) << args.value("content", "");
        call_run->written_files.add(path);
        co_return "OK - wrote " + path;
      }
      // A picture is made where it is asked for, as the node's image tool answers a success.
      if (tool == "generate_image") {
        const std::string path = args.value("output_path", "");
        std::ofstream(path, std::ios::binary) << sivo::testing::one_shade_png(4, 4);
        co_return "OK generated image asset: " + path;
      }
      co_return "OK - ran " + tool;
    };
    // The browser checks the builds run: the kernel's page check at completion, which passes.
    services.browser_checks = operator_::testing::page_check_only(
        [this](fs::path page, std::string, std::string) -> boost::asio::awaitable<kernel::PageCheckVerdict> {
          checked_pages_.push_back(page);
          co_return kernel::PageCheckVerdict{.outcome = kernel::PageCheckVerdict::Outcome::passed};
        });
    services.stores = stores_;
    stores_->learn = [this](std::string category, std::string line) {
      learned_.emplace_back(std::move(category), std::move(line));
    };
    install_operator_services(*state_, std::move(services));
  }

  // One turn of a build's kernel at the model seam. Its first turn is where the test sees the
  // build start (its run, model, folder and goal, the run's saved state), and writes the page the
  // kernel is locked to into the run's folder unless the build writes nothing; every later turn
  // calls task_complete with the build's summary (the kernel refuses the first as unchecked). A
  // build that fails answers its first turn with a model failure.
  boost::asio::awaitable<Result<json>> build_turn(server::AppState& state, std::shared_ptr<RunContext> run,
                                                  const json& body) {
    const size_t turn = operator_::testing::assistant_turns(body);
    if (turn == 0) {
      std::string goal;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "user" && m["content"].is_string()) {
          goal = m["content"].get<std::string>();
          break;
        }
      const fs::path target = locked_target(goal, run->project_folder);
      builds_.push_back(SeenBuild{.run = run,
                                  .model = body.value("model", ""),
                                  .build_dir = run->project_folder,
                                  .goal = goal,
                                  .target = target});
      const size_t seen = builds_.size();
      priors_.push_back(run->prior_resume_state);
      if (on_build_start_) {
        boost::asio::awaitable<void> hook = on_build_start_(state, run);
        co_await std::move(hook);
      }
      build_summary_ = "Built the todo page.";
      if (!build_summaries_.empty()) {
        build_summary_ = build_summaries_.front();
        build_summaries_.erase(build_summaries_.begin());
      }
      if (build_throws_) throw std::runtime_error("the builder fell over");
      if (build_fails_) co_return fail("the model lane refused the request");
      if (build_writes_)
        co_return operator_::testing::tool_call_reply(
            "w" + std::to_string(seen), "write_file",
            {{"path", target.string()}, {"content", page_content_}});
    }
    // The other files the request names, one a turn, in the run's folder.
    if (build_writes_ && turn >= 1 && turn <= also_writes_.size())
      co_return operator_::testing::tool_call_reply(
          "w" + std::to_string(turn), "write_file",
          {{"path", (run->project_folder / also_writes_[turn - 1]).string()}, {"content", "notes\n"}});
    co_return operator_::testing::tool_call_reply("d" + std::to_string(turn), "task_complete",
                                                  {{"summary", build_summary_}});
  }

  // The file a kernel's goal locks it to: the place its goal says to write the result, else the
  // request's own absolute path of the name its target line gives (index.html when none), else that
  // name in the run's folder.
  static fs::path locked_target(const std::string& goal, const fs::path& folder) {
    constexpr std::string_view kWriteTo = "Write the result to: ";
    if (const size_t at = goal.find(kWriteTo); at != std::string::npos) {
      const size_t from = at + kWriteTo.size();
      return goal.substr(from, goal.find('\n', from) - from);
    }
    std::string name = "index.html";
    const size_t at = goal.find("TARGET STATE");
    const size_t colon = at == std::string::npos ? at : goal.find(": ", at);
    const size_t end = colon == std::string::npos ? colon : goal.find(' ', colon + 2);
    if (end != std::string::npos)
      name = fs::path(goal.substr(colon + 2, end - colon - 2)).filename().string();
    const std::string request = goal.substr(0, goal.find("\n\nCURRENT SITUATION"));
    for (size_t slash = request.find(" /"); slash != std::string::npos;
         slash = request.find(" /", slash + 1)) {
      const size_t stop = request.find_first_of(" \n", slash + 1);
      const fs::path named = request.substr(slash + 1, stop == std::string::npos ? stop : stop - slash - 1);
      if (named.filename() == name) return named;
    }
    return folder / name;
  }

  // The model of a code task's execute phase: with the tools offered it reads `file`, writes
  // `content` to it, then calls task_complete; the phase's calls go through the node's own tool
  // executor. Everything else (the starter, the research) answers as the fixture does.
  void script_code_task(const fs::path& file, std::string content) {
    auto standing = calls_->model;
    calls_->model = [this, standing, file, content](std::shared_ptr<RunContext> run,
                                                    json body) -> boost::asio::awaitable<Result<json>> {
      if (!body.contains("tools")) co_return co_await standing(std::move(run), std::move(body));
      model_bodies_.push_back(body);
      size_t turn = 0;
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "assistant" && m.contains("tool_calls")) ++turn;
      const std::string id = "c" + std::to_string(turn);
      if (turn == 0)
        co_return operator_::testing::tool_call_reply(id, "read_file", {{"path", file.string()}});
      if (turn == 1)
        co_return operator_::testing::tool_call_reply(id, "write_file",
                                                      {{"path", file.string()}, {"content", content}});
      co_return operator_::testing::tool_call_reply(
          id, "task_complete", {{"summary", "Changed " + file.filename().string() + "."}});
    };
  }

  // The node's browser verifier for the run's closing steps, put in the services table on first use.
  StandInPageVerifier& page_verifier() {
    if (!page_verifier_) {
      page_verifier_ = std::make_shared<StandInPageVerifier>();
      operator_services(*state_)->page_verifier = page_verifier_;
    }
    return *page_verifier_;
  }

  // The owner and a chat of theirs, as the node has them before a run; `conversation` is the
  // chat's id.
  void owner_chat(int64_t& conversation) {
    db::Database& db = *state_->database;
    ASSERT_TRUE(db::get_or_create_user_id(db, "owner"));
    const auto made = db::insert_conversation_row(db, nullptr, "chat");
    ASSERT_TRUE(made) << made.error().message;
    conversation = *made;
  }
  // The page request of a run in operator session `session` of a new chat of the owner's, the
  // session's row made as the node makes it before the run.
  void session_page_request(const std::string& session, OperatorRunRequest& request) {
    int64_t conversation = 0;
    ASSERT_NO_FATAL_FAILURE(owner_chat(conversation));
    ASSERT_TRUE(db::create_operator_session(*state_->database, session, conversation, "run", "dev"));
    request = page_request();
    request.conversation_id = conversation;
    request.session_id = session;
  }
  // Holds each build `hold` at its start, so builds at the same time overlap there: `running`
  // counts the builds under way, `most` the most at once, and `runs`, when given, keeps each
  // build's run.
  void hold_builds(std::chrono::milliseconds hold, std::atomic<int>& running, std::atomic<int>& most,
                   std::vector<std::shared_ptr<RunContext>>* runs = nullptr) {
    on_build_start_ = [this, hold, &running, &most, runs](
                          server::AppState&,
                          std::shared_ptr<RunContext> run) -> boost::asio::awaitable<void> {
      if (runs) {
        std::lock_guard lock(held_runs_mutex_);
        runs->push_back(run);
      }
      most = std::max(most.load(), ++running);
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, hold);
      co_await wait.async_wait(boost::asio::use_awaitable);
      --running;
    };
  }
  OperatorRunRequest page_request() {
    OperatorRunRequest r;
    r.account_id = 1;
    r.request = kPageRequest;
    r.events = events_;
    r.llama_port = lane_.port();
    return r;
  }

  // A run as the closing funnel meets it once its build has ended: its context, with the request
  // read by the run's own pre-read over the decision lane, its events and its folder.
  std::shared_ptr<RunContext> funnel_run(const std::string& request, const fs::path& folder) {
    std::shared_ptr<RunContext> ctx = make_run_context(1, request);
    ctx->events = events_;
    ctx->project_folder = folder;
    const std::shared_ptr<OperatorServices> services = operator_services(*state_);
    ctx->set_request_read(sivo::testing::run_awaitable(
        pre_read_request(*services, operator_runs(*state_), request, lane_.port())));
    // Its build task admitted it to the evidence watch before the build.
    operator_runs(*state_).evidence.admit(ctx->run_id);
    return ctx;
  }
  // The inputs of the run's final status decision, as the build task makes them.
  FinalStatusInputs status_inputs(const RunContext& ctx, const fs::path& notes) {
    return FinalStatusInputs{.core_request = ctx.core_request,
                             .request = ctx.request,
                             .read_file_sort = &kernel::file_sort_reader(),
                             .watch = &operator_runs(*state_).evidence,
                             .run_id = ctx.run_id,
                             .notes = notes,
                             .requested_files = requested_output_names(ctx.core_request, ctx.request_read())};
  }

  OperatorResult run(OperatorRunRequest request) {
    return sivo::testing::run_awaitable(start_operator_run(*state_, std::move(request)));
  }

  // The run reads the process's environment: what it keeps under the home (the skill a clean code
  // run learns) stays with the test.
  sivo::testing::TempHome home_;
  sivo::testing::TempDir dir_;
  sivo::testing::TempDir work_;  // code projects, outside the data folder the file tools never touch
  ScriptedOperatorLane lane_{kModel, {}};
  std::shared_ptr<server::AppState> state_;
  std::shared_ptr<RunEventSender> events_ = std::make_shared<RunEventSender>();
  std::shared_ptr<StandInPageVerifier> page_verifier_;
  // The scripted seams of the node the fixture's runs reach.
  std::shared_ptr<operator_::testing::ScriptedRunCalls> calls_ =
      std::make_shared<operator_::testing::ScriptedRunCalls>();
  std::shared_ptr<operator_::testing::ScriptedModelChoice> models_ =
      std::make_shared<operator_::testing::ScriptedModelChoice>();
  std::shared_ptr<operator_::testing::ScriptedDecisionLane> decisions_ =
      std::make_shared<operator_::testing::ScriptedDecisionLane>();
  std::shared_ptr<operator_::testing::ScriptedRunStores> stores_ =
      std::make_shared<operator_::testing::ScriptedRunStores>();
  std::vector<LaneDecisionAsk> asks_;
  std::vector<LaneDecisionAsk> route_asks_;
  std::vector<json> model_bodies_;
  std::string starter_reply_ = "ok";  // what the model says to the run's starter breakdown
  // How the lane reads the request before the run.
  std::string read_reply_ =
      R"({"makes":"web_page","interactive":true,"real_time_3d":false,"changes_files":true,"how_much":"feature"})";
  std::vector<std::string> tools_;
  // A build as the node's seams saw it start: the run the kernel's model call went for, the model
  // it asked, the run's folder, the kernel's goal and the file it was locked to.
  struct SeenBuild {
    std::shared_ptr<RunContext> run;
    std::string model;
    fs::path build_dir;
    std::string goal;
    fs::path target;
  };
  std::vector<SeenBuild> builds_;
  std::vector<fs::path> checked_pages_;  // the pages the kernel's page check looked at
  std::vector<std::optional<nlohmann::ordered_json>> checkpoints_;  // each run's view of its checkpoint
  std::vector<std::optional<PriorResumeState>> priors_;  // what each build's run read before its save
  std::vector<std::pair<std::string, std::string>> learned_;
  // A page the site check finds nothing in to hand to a repair build: a title, a description, one h1.
  std::string page_content_ =
      "<!doctype html><html lang=\"en\"><title>Todo</title><meta name=\"description\" content=\"My todo "
      "list\"><h1>Todo</h1></html>";
  // The summary each build's completion gives in turn, before the default one.
  std::vector<std::string> build_summaries_;
  std::string build_summary_;
  bool build_writes_ = true;
  std::vector<std::string> also_writes_;  // the files a build writes after its page
  bool build_throws_ = false;
  bool build_fails_ = false;
  // What the test does when a build starts, before the kernel's first turn is answered.
  std::function<boost::asio::awaitable<void>(server::AppState&, std::shared_ptr<RunContext>)> on_build_start_;
  std::mutex held_runs_mutex_;
};

TEST_F(OperatorRunTest, PageRequestIsReadDispatchedBuiltInAPrivateFolderAndClosed) {
  log::Capture capture;
  const OperatorResult result = run(page_request());

  ASSERT_EQ(asks_.size(), 1u) << "the request is read once";
  EXPECT_EQ(asks_[0].port, lane_.port());
  // One desktop-route question on the run's lane; its no is the run's verdict.
  ASSERT_EQ(route_asks_.size(), 1u);
  EXPECT_EQ(route_asks_[0].port, lane_.port());
  EXPECT_EQ(route_asks_[0].max_tokens, 60u);
  EXPECT_TRUE(capture.contains("[DesktopRoute] decided=Some(false) in "));
  ASSERT_EQ(builds_.size(), 1u) << "one build";
  // The starter breakdown, then the build's kernel: its write, a completion it refused as unchecked,
  // the completion; then the background skill review of the finished run.
  ASSERT_EQ(model_bodies_.size(), 5u)
      << "the starter breakdown, then the build, then the background skill review reached the model";
  EXPECT_TRUE(model_bodies_[4]["messages"][0]["content"].get<std::string>().starts_with(
      "You are Sivo' background skill reviewer."))
      << model_bodies_[4];
  EXPECT_NE(model_bodies_[0].dump().find("about to start a task"), std::string::npos) << model_bodies_[0];
  EXPECT_EQ(model_bodies_[0]["messages"][1]["content"], std::string("Task:\n") + kPageRequest);
  EXPECT_TRUE(builds_[0].goal.starts_with(std::string("Goal:\n") + kPageRequest)) << builds_[0].goal;
  EXPECT_EQ(tools_, std::vector<std::string>{"write_file"}) << "and the tools";

  const fs::path artifacts = dir_.path() / "tmp" / "sivo-artifacts";
  EXPECT_EQ(builds_[0].build_dir.parent_path(), artifacts);
  // Named by the task's words.
  EXPECT_EQ(builds_[0].build_dir.filename(), artifact_slug(kPageRequest)) << builds_[0].build_dir;
  EXPECT_EQ(builds_[0].model, kModel);
  // The build's kernel was locked to the page, which its page check looked at.
  EXPECT_EQ(checked_pages_, std::vector<fs::path>{builds_[0].build_dir / "index.html"});

  EXPECT_EQ(result.status, "done");
  EXPECT_EQ(result.files_changed, std::vector<std::string>{(builds_[0].build_dir / "index.html").string()});
  // The build's closing text (the kernel's account of its checks) is the reply's.
  EXPECT_NE(result.summary.find("render: passed - opens with no errors"), std::string::npos)
      << result.summary;

  const auto events = events_->drain();
  const auto types = types_of(events);
  const std::vector<std::string> opening(types.begin(), types.begin() + 6);
  EXPECT_EQ(opening, (std::vector<std::string>{"op_panel_open", "op_thinking", "op_run_plan",
                                               "op_step_progress", "op_spec", "op_thinking"}));
  EXPECT_EQ(events[0]["task"], kPageRequest);
  EXPECT_EQ(events[5]["stage"], "html_dispatch_classification");
  EXPECT_EQ(events[5]["complexity"], "complex");
  // One interactive page: written whole in one pass (the next label), the clean build loop being on,
  // by the route and with the acceptance criteria the run chose.
  EXPECT_EQ(events[5]["builder_path"], "interactive_web_builder");
  EXPECT_FALSE(events[4]["acceptance"].empty()) << events[4];
  // A standalone app, not a trivial page: the panel hears it is built and tested step by step.
  EXPECT_EQ(events[6]["label"], "interactive app: building it step by step and testing each step");
  EXPECT_EQ(events[6]["fast_path"], "not_trivial_html");
  EXPECT_EQ(events[6]["complexity"], "complex");
  EXPECT_EQ(events[7]["label"], "Building it in " + builds_[0].build_dir.string());
  EXPECT_EQ(events[8]["label"],
            "Writing the app now, then opening it in a real browser to make sure it works...");
  EXPECT_EQ(types.back(), "op_panel_done");
  EXPECT_EQ(events.back()["summary"], result.summary);
  EXPECT_TRUE(events.back()["finalized"].get<bool>());
  EXPECT_TRUE(events_->closed()) << "the funnel closed the sender";

  const fs::path notes = run_notes_path(dir_.path(), 1, compute_task_hash(kPageRequest));
  const std::string text = read_text(notes);
  EXPECT_NE(text.find("\"kind\":\"goal\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"kind\":\"handle\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"kind\":\"finished\",\"text\":\"done\""), std::string::npos) << text;
  EXPECT_TRUE(capture.contains("[RequestRead] by=MainModel makes=Some(WebPage)"));
  EXPECT_TRUE(capture.contains(
      "[Operator] html_dispatch complexity=complex reason=\"universal kernel handles all builds\""));

  ASSERT_EQ(learned_.size(), 1u);
  EXPECT_EQ(learned_[0].first, "solutions");
  EXPECT_EQ(
      learned_[0].second.rfind("Successful operator pattern for 'Make me an interactive todo list page", 0),
      0u);
  EXPECT_NE(learned_[0].second.find("tool chain [model_interactive_web_full_file]"), std::string::npos)
      << learned_[0].second;

  // Released: the same task may run again.
  events_ = std::make_shared<RunEventSender>();
  EXPECT_EQ(run(page_request()).status, "done");
}

// Every run shows its starter breakdown before the dispatch; only a request that makes something
// keeps its plan and features for the build, and a later run of the same request replaces them.
// The background review of a finished run writes the skill it learned where the node keeps learned
// skills, by the node's own settings, not the process's.
TEST_F(OperatorRunTest, TheReviewsSkillGoesToTheNodesLearnedSkillsFolder) {
  sivo::testing::TempDir skills;
  MapEnv env{{"SIVO_LEARNED_SKILLS_DIR", skills.path().string()}, {"HOME", skills.path().string()}};
  OperatorServices services = *operator_services(*state_);
  services.env = &env;
  install_operator_services(*state_, std::move(services));
  auto standing = calls_->model;
  calls_->model = [standing](std::shared_ptr<RunContext> run, json body) -> boost::asio::awaitable<Result<json>> {
    if (body["messages"][0].value("content", "").starts_with("You are Sivo' background skill reviewer."))
      co_return json{{"message",
                      {{"role", "assistant"},
                       {"content",
                        "<skill_name>todo-page-build</skill_name>\n<skill_content>\n---\nname: "
                        "todo-page-build\ndescription: Build a todo page.\n---\n\n## When to use\nA todo "
                        "page.\n</skill_content>"}}}};
    auto answering = standing(std::move(run), std::move(body));
    co_return co_await std::move(answering);
  };
  const OperatorResult result = run(page_request());
  ASSERT_EQ(result.status, "done") << result.summary;
  EXPECT_TRUE(fs::exists(skills.path() / "todo-page-build" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(home_.path() / ".sivo" / "learned-skills" / "todo-page-build"))
      << "the process's own folder is not the node's";
}

TEST_F(OperatorRunTest, TheStarterBreakdownIsShownBeforeDispatchAndKeptOnlyForADeliverable) {
  const std::string key = text::ascii_lower(kPageRequest);
  const StarterStores& stores = operator_runs(*state_).starter;
  auto lists = [&stores](const std::string& k) {
    return stores.get(kOwnerAccountId, k).value_or(StarterLists{});
  };
  struct Case {
    std::string request, reply;
    std::vector<std::string> plan, features;  // what the stores hold for the request afterwards
  };
  const std::string fix = "Fix index.html so its add button adds one item";
  for (const Case& c : {
           Case{kPageRequest,
                R"({"understood":"A todo page.","plan":["Lay out the list","Wire drag and drop"],)"
                R"("expected_features":["drag an item to reorder it."]})",
                {"Lay out the list", "Wire drag and drop"},
                {"drag an item to reorder it"}},
           Case{kPageRequest,
                R"({"understood":"A todo page.","plan":["Draw the list"]})",
                {"Draw the list"},
                {"drag an item to reorder it"}},
           Case{fix,
                R"({"understood":"Fix the add button.","plan":["Read the page"],)"
                R"("expected_features":["add an item"]})",
                {},
                {}},
       }) {
    SCOPED_TRACE(c.request + " " + c.reply);
    events_ = std::make_shared<RunEventSender>();
    starter_reply_ = c.reply;
    OperatorRunRequest request = page_request();
    request.request = c.request;
    run(request);
    const auto events = events_->drain();
    const auto types = types_of(events);
    const auto shown = std::find(types.begin(), types.end(), "op_starter_breakdown");
    ASSERT_NE(shown, types.end());
    EXPECT_LT(shown - types.begin(), std::find(types.begin(), types.end(), "op_spec") - types.begin());
    EXPECT_EQ(events[shown - types.begin()]["brief"], c.request);
    const std::string k = text::ascii_lower(c.request);
    EXPECT_EQ(lists(k).plan, c.plan);
    EXPECT_EQ(lists(k).expected_features, c.features);
  }
  // The page request's lists were not touched by the fix request's run, and are the owner's alone:
  // another account's identical request finds nothing.
  EXPECT_EQ(lists(key).plan, std::vector<std::string>{"Draw the list"});
  EXPECT_FALSE(stores.get(2, key));
}

// A build that says "done" but wrote nothing ends the run "partial", as the closing funnel decides it.
TEST_F(OperatorRunTest, AWriteLessDoneEndsPartial) {
  std::shared_ptr<RunContext> ctx = funnel_run(kPageRequest, work_.path());
  RunClosing closing(*state_, ctx);
  OperatorResult built;
  built.status = "done";
  built.summary = "Built the todo page.";
  built.iterations = 3;
  finalize_run_status(status_inputs(*ctx, work_.path() / "notes.jsonl"), built);
  const OperatorResult result = closing.finish(built);
  EXPECT_EQ(result.status, "partial");
  EXPECT_NE(result.summary.find("I cannot show that this is finished"), std::string::npos) << result.summary;
  const auto events = events_->drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "op_error");
  EXPECT_EQ(events.back()["status"], "partial");
  // A whole run whose build writes nothing does not end "done" either.
  build_writes_ = false;
  events_ = std::make_shared<RunEventSender>();
  EXPECT_NE(run(page_request()).status, "done");
  EXPECT_NE(events_->drain().back()["type"], "op_panel_done");
}

// A standalone build the request read does not tie to changing files goes where the person finds
// it: a folder named by what it makes in the "Sivo" folder of their home, the next free name once
// a build has filled it. A read that says files change, or a request naming a folder of its own,
// keeps the reserved folder of the private temporary folder.
TEST_F(OperatorRunTest, AStandaloneBuildTheReadDoesNotTieToFilesIsMadeInATitledFolderOfTheHome) {
  const fs::path home = dir_.path() / "home";
  const fs::path mine = dir_.path() / "mine";
  fs::create_directories(mine);
  {
    OperatorServices services = *operator_services(*state_);
    services.profile_dir = home;
    install_operator_services(*state_, std::move(services));
  }
  const std::string unread =
      R"({"makes":"web_page","interactive":true,"real_time_3d":false,"how_much":"feature"})";
  const std::string changes = read_reply_;
  const fs::path titled = home / "Sivo" / "Interactive Todo List Page";
  const fs::path reserved = dir_.path() / "tmp" / "sivo-artifacts";
  struct Case {
    std::string read, request;
    fs::path parent;
    std::string name;  // empty: the slug of the run
  } const cases[] = {
      {unread, kPageRequest, titled.parent_path(), titled.filename().string()},
      {unread, kPageRequest, titled.parent_path(), titled.filename().string() + " 2"},
      {changes, kPageRequest, reserved, ""},
      {unread, std::string(kPageRequest) + " and keep a copy in " + mine.string(), reserved, ""},
  };
  for (const Case& c : cases) {
    read_reply_ = c.read;
    events_ = std::make_shared<RunEventSender>();
    builds_.clear();
    const OperatorResult result = run([&] {
      OperatorRunRequest r = page_request();
      r.request = c.request;
      return r;
    }());
    ASSERT_EQ(builds_.size(), 1u) << c.request;
    const fs::path folder = builds_[0].build_dir;
    EXPECT_EQ(folder.parent_path(), c.parent) << c.request;
    // A reserved folder is named by the task's words; a later run of the same words takes the next
    // free name.
    if (c.name.empty())
      EXPECT_TRUE(folder.filename().string().starts_with(artifact_slug(c.request))) << folder;
    else
      EXPECT_EQ(folder.filename(), c.name);
    EXPECT_EQ(result.files_changed, std::vector<std::string>{(folder / "index.html").string()});
    const auto events = events_->drain();
    EXPECT_TRUE(std::ranges::any_of(
        events, [&](const json& e) { return e.value("label", "") == "Building it in " + folder.string(); }));
  }
}

TEST_F(OperatorRunTest, AKernelVerdictKeepsADoneFromClosingThePanelAsDone) {
  // The run's kernel verdict says the page does not load; its build handed the funnel a "done".
  std::shared_ptr<RunContext> ctx = funnel_run(kPageRequest, work_.path());
  publish_ship_verdict(ctx.get(), {"incomplete", "the page does not load", nlohmann::json::object()});
  RunClosing closing(*state_, ctx);
  OperatorResult built;
  built.status = "done";
  built.summary = "Built the todo page.";
  const OperatorResult result = closing.finish(built);
  EXPECT_EQ(result.status, "done") << "the result keeps its word";
  const auto events = events_->drain();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "op_error");
  EXPECT_EQ(events.back()["status"], "partial");
}

// The final report is asked as the panel closes: a run that is not done, or whose "done" the
// kernel's verdict does not bear out, still needs what its summary says.
TEST(RunReportAsk, StillNeededFollowsTheClosingStatus) {
  struct Case {
    const char* status;
    const char* honest;
    bool still_needed;
    const char* hint;
  };
  const Case cases[] = {{"done", "done", false, "done"},
                        {"done", "incomplete", true, "partial"},
                        {"partial", "done", true, "partial"},
                        {"failed", "incomplete", true, "failed"}};
  for (const Case& c : cases) {
    OperatorResult result;
    result.status = c.status;
    result.summary = "The page does not load yet.";
    result.files_changed = {"/tmp/page/index.html"};
    const FinalReportAsk ask = closing_report_ask(nullptr, "make a page", result, 1, c.honest);
    EXPECT_EQ(ask.issue_lines, c.still_needed ? std::vector<std::string>{result.summary}
                                              : std::vector<std::string>{})
        << c.status << "/" << c.honest;
    EXPECT_EQ(ask.status_hint, std::optional<std::string>(c.hint)) << c.status << "/" << c.honest;
    EXPECT_EQ(ask.changed_paths, result.files_changed);
  }
}

// Every status word a build can end with passes the closing funnel as the interactive page build
// hands it on: the run's result, its terminal event, its closed sender and its session row.
TEST_F(OperatorRunTest, EveryStatusWordEndsThroughTheFunnel) {
  db::Database& db = *state_->database;
  int64_t conversation = 0;
  ASSERT_NO_FATAL_FAILURE(owner_chat(conversation));
  int n = 0;
  for (const char* status : {"done", "partial", "incomplete", "needs-input", "error", "failed", "timeout",
                             "cancelled", "paused"}) {
    SCOPED_TRACE(status);
    const std::string session = "sess-status-" + std::to_string(++n);
    ASSERT_TRUE(db::create_operator_session(db, session, conversation, "run", "dev"));
    events_ = std::make_shared<RunEventSender>();
    std::shared_ptr<RunContext> ctx =
        make_run_context(1, std::string(kPageRequest) + " " + std::to_string(n));
    ctx->events = events_;
    ctx->conversation_id = conversation;
    ctx->session_key = session;
    RunClosing closing(*state_, ctx);
    closing.set_session(session, conversation);
    // What the interactive page's build ended with, as the build route hands it to the funnel.
    OperatorResult built;
    built.status = status;
    built.summary = "Built the todo page.";
    built.iterations = 3;
    settle_interactive_build_failure(built);
    const OperatorResult result = closing.finish(built);
    // The interactive page's builder failing ends the run "incomplete", saying the page was not built.
    const bool builder_failed = std::string(status) == "error" || std::string(status) == "failed";
    const std::string ended = builder_failed ? "incomplete" : status;
    EXPECT_EQ(result.status, ended);
    if (builder_failed) {
      EXPECT_NE(result.summary.find("the interactive browser artifact was not built: Built the todo page."),
                std::string::npos)
          << result.summary;
    }
    const auto events = events_->drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], std::string(status) == "done" ? "op_panel_done" : "op_error");
    EXPECT_EQ(events.back()["status"], ended);
    EXPECT_TRUE(events_->closed());
    EXPECT_EQ(
        db::testing::query_text(db, "SELECT status FROM operator_sessions WHERE id = '" + session + "'"),
        ended);
  }
  // A whole run reaches the funnel the same way, with the word its build ended with.
  const std::string session = "sess-status-run";
  ASSERT_TRUE(db::create_operator_session(db, session, conversation, "run", "dev"));
  events_ = std::make_shared<RunEventSender>();
  OperatorRunRequest request = page_request();
  request.conversation_id = conversation;
  request.session_id = session;
  EXPECT_EQ(run(request).status, "done");
  EXPECT_EQ(events_->drain().back()["type"], "op_panel_done");
  EXPECT_EQ(db::testing::query_text(db, "SELECT status FROM operator_sessions WHERE id = '" + session + "'"),
            "done");
}

TEST_F(OperatorRunTest, TheSessionRowClosesOnAFullChannel) {
  db::Database& db = *state_->database;
  events_ = std::make_shared<RunEventSender>(2);
  OperatorRunRequest request;
  ASSERT_NO_FATAL_FAILURE(session_page_request("sess-1", request));
  request.session_id = " sess-1 ";
  const OperatorResult result = run(request);
  EXPECT_EQ(result.status, "done");
  EXPECT_EQ(db::testing::query_text(db, "SELECT status FROM operator_sessions WHERE id = 'sess-1'"), "done");
  const auto events = events_->drain();
  ASSERT_EQ(events.size(), 3u) << "two events, then the terminal one past the full channel";
  EXPECT_EQ(events.back()["type"], "op_panel_done");
}

TEST_F(OperatorRunTest, ADeadLaneCannotStart) {
  OperatorRunRequest request = page_request();
  const lanes::test_ports::RefusingPort refusing;
  const uint16_t dead = refusing.port();
  request.llama_port = dead;
  const OperatorResult result = run(request);
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.summary.rfind(
                "could not start: nothing is listening on the model lane port " + std::to_string(dead), 0),
            0u)
      << result.summary;
  EXPECT_TRUE(builds_.empty());
  const auto events = events_->drain();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["type"], "op_error");
  EXPECT_EQ(events.back()["type"], "op_error");
  EXPECT_EQ(events.back()["status"], "error");
}

// On the node's main lane the build's probe is sent only in its turn on the engine: while other work
// holds the engine past the probe's limit nothing is sent and the lane fails with that reason, and
// once the engine is free the lane answers.
TEST_F(OperatorRunTest, TheLaneProbeWaitsItsTurnOnTheMainLane) {
  state_->lanes->ports.main = lane_.port();
  const NodeReach node = node_reach(*state_);
  lanes::EngineTurnGate& gate = *state_->lanes->turn_gates.gate(lane_.port());
  {
    const std::optional<lanes::EngineTurn> busy = gate.try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    const std::string failure =
        "the model lane on port " + std::to_string(lane_.port()) + " gave no turn within 30 ms";
    EXPECT_EQ(probe_model_lane(node, lane_.port(), kModel, std::chrono::milliseconds(30)), failure);
    EXPECT_TRUE(capture.contains("[Operator] " + failure));
    EXPECT_TRUE(lane_.side_requests().empty()) << "no prompt reaches an engine that is taken";
  }
  EXPECT_EQ(probe_model_lane(node, lane_.port(), kModel), std::nullopt);
  EXPECT_EQ(lane_.side_requests().size(), 1u);
  EXPECT_EQ(gate.holding(), 0u) << "the turn is given back once the answer is read";
}

TEST_F(OperatorRunTest, TheNotesAndLogsKeepNoSecretOfTheRequest) {
  OperatorRunRequest request = page_request();
  request.request = "Make me a status page; the api_key sk-live0123456789abcdef goes in its header";
  log::Capture capture;
  run(request);
  EXPECT_TRUE(capture.contains("[RequestRead] by=MainModel"));
  EXPECT_FALSE(capture.contains("sk-live0123456789abcdef")) << "no log line shows it either";
  const std::string notes = read_text(run_notes_path(dir_.path(), 1, compute_task_hash(request.request)));
  EXPECT_NE(notes.find("\"kind\":\"goal\""), std::string::npos) << notes;
  EXPECT_EQ(notes.find("sk-live0123456789abcdef"), std::string::npos) << notes;
}

// Without the clean build loop a request read as a small static page is built at once by the
// trivial page builder, in the project folder; a page there that holds content is left alone and
// the new one built in a folder of its own in the private temporary folder; one the builder could
// not fully verify ends the run "incomplete".
TEST_F(OperatorRunTest, ATrivialPageIsBuiltAtOnceAndNeverOverAPageThatHoldsContent) {
  read_reply_ =
      R"({"makes":"web_page","interactive":false,"real_time_3d":false,"keeps_moving_on_its_own":false,)"
      R"("needs_a_server":false,"changes_files":true,"how_much":"small"})";
  MapEnv env{{"SIVO_CLEAN_BUILD_LOOP", "off"}};
  std::vector<TrivialPageRequest> asked;
  bool verified = true;
  OperatorServices services = *operator_services(*state_);
  services.env = &env;
  auto routes = std::make_shared<operator_::testing::ScriptedNodeRoutes>();
  services.routes = routes;
  routes->trivial_page = [&](TrivialPageRequest request) -> boost::asio::awaitable<TrivialPageOutcome> {
    asked.push_back(request);
    fs::create_directories(request.target.parent_path());
    std::ofstream(request.target) << "<!doctype html><html><body>hello</body></html>";
    co_return TrivialPageOutcome{
        .not_fully_verified = !verified,
        .text = verified ? "Created index.html." : "render verification failed: blank",
        .written = {request.target.string()}};
  };
  install_operator_services(*state_, std::move(services));
  const fs::path site = dir_.path() / "site";
  fs::create_directories(site);
  auto request = [&] {
    OperatorRunRequest r = page_request();
    r.request = "Make a small page that says hello";
    r.project_dir = site.string();
    return r;
  };

  const OperatorResult first = run(request());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, site / "index.html");
  EXPECT_EQ(asked[0].model, kModel);
  EXPECT_TRUE(builds_.empty()) << "no full build";
  EXPECT_EQ(first.status, "done") << first.summary;
  EXPECT_EQ(first.files_changed, std::vector<std::string>{(site / "index.html").string()});
  ASSERT_EQ(learned_.size(), 1u);
  EXPECT_EQ(learned_[0].first, "solutions");
  EXPECT_NE(learned_[0].second.find("tool chain [trivial_html_fast_path]"), std::string::npos)
      << learned_[0].second;
  const auto events = events_->drain();
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("label", "") ==
           "Trivial HTML fast-path selected (single static HTML file) - generating once, then doing one "
           "browser verification pass.";
  }));

  // The page now holds content: the next one is built beside it, in the private temporary folder.
  events_ = std::make_shared<RunEventSender>();
  verified = false;
  const OperatorResult second = run(request());
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].target.filename(), "index.html");
  EXPECT_EQ(asked[1].target.parent_path().parent_path(),
            dir_.path() / "tmp" / "sivo-operator-trivial-artifacts");
  EXPECT_EQ(second.status, "incomplete");
  EXPECT_NE(second.summary.find("render verification failed: blank"), std::string::npos) << second.summary;
  ASSERT_EQ(learned_.size(), 2u);
  EXPECT_EQ(learned_[1].first, "lessons");
  EXPECT_NE(learned_[1].second.find("Avoid repeating trivial_html_fast_path"), std::string::npos)
      << learned_[1].second;
}

// With the operator's debug switch on, the run names its two ports first, and the task only as
// the record keeps it.
TEST_F(OperatorRunTest, TheDebugSwitchNamesTheRunsPortsWithTheTaskRedacted) {
  MapEnv env{{"SIVO_OPERATOR_DEBUG", "1"}};
  OperatorServices services = *operator_services(*state_);
  services.env = &env;
  install_operator_services(*state_, std::move(services));
  OperatorRunRequest request = page_request();
  request.request = "Make me a status page; the api_key sk-live0123456789abcdef goes in its header";
  request.server_port = 4321;
  log::Capture capture;
  run(request);
  EXPECT_TRUE(capture.contains("[OperatorDebug] run_operator ports: llama_port=" +
                               std::to_string(lane_.port()) + " server_port=4321 task="));
  EXPECT_TRUE(capture.contains("[OperatorDebug] Auto-SPEC (clear goal): "));
  EXPECT_TRUE(capture.contains("[Operator] START: task="));
  EXPECT_TRUE(capture.contains(fmt::format(", len={}", request.request.size())));
  EXPECT_FALSE(capture.contains("sk-live0123456789abcdef"));
  env.unset("SIVO_OPERATOR_DEBUG");
  log::Capture quiet;
  events_ = std::make_shared<RunEventSender>();
  run(page_request());
  EXPECT_FALSE(quiet.contains("[OperatorDebug] run_operator ports"));
  EXPECT_FALSE(quiet.contains("[OperatorDebug] Auto-SPEC"));
  EXPECT_TRUE(quiet.contains(fmt::format("[Operator] START: len={}", std::string(kPageRequest).size())));
  EXPECT_FALSE(quiet.contains("[Operator] START: task="));
}

TEST_F(OperatorRunTest, ACodeTaskLeavesItsLedgerRows) {
  const fs::path project = work_.path() / "project";
  fs::create_directories(project);
  std::ofstream(project / "calc.py") << "def half(x):\n    return round(x / 2)\n";
  script_code_task(project / "calc.py", "def half(x):\n    return x / 2\n");
  OperatorRunRequest request = page_request();
  request.request = "Fix the rounding bug in calc.py";
  request.project_dir = project.string();
  const OperatorResult result = run(request);
  EXPECT_TRUE(builds_.empty()) << "code work takes the execute phase, not the artifact build";
  ASSERT_FALSE(model_bodies_.empty()) << "the execute phase reached the model";
  EXPECT_TRUE(std::ranges::any_of(model_bodies_, [&](const json& b) {
    return b.dump().find(project.string()) != std::string::npos;
  })) << "code work is done where the caller said";
  EXPECT_EQ(result.files_changed, std::vector<std::string>{(project / "calc.py").string()});
  EXPECT_EQ(result.status, "done") << result.summary;
  db::Database& db = *state_->database;
  EXPECT_EQ(db::testing::query_int(db, "SELECT COUNT(*) FROM goal_nodes WHERE kind = 'objective'"), 1);
  EXPECT_EQ(db::testing::query_int(db, "SELECT COUNT(*) FROM task_ledger WHERE entry_type = 'file_touched'"),
            1);
  EXPECT_EQ(
      db::testing::query_text(db, "SELECT check_result FROM task_ledger WHERE entry_type = 'check_run'"),
      "done");
}

TEST_F(OperatorRunTest, AFollowUpCodeTaskBringsTheFileAnEarlierRunOfTheChatWrote) {
  int64_t conversation = 0;
  ASSERT_NO_FATAL_FAILURE(owner_chat(conversation));
  const Result<fs::path> temp = ensure_private_temp_root(operator_services(*state_)->data_dir);
  ASSERT_TRUE(temp) << temp.error().message;
  const fs::path earlier = *temp / "sivo-code-task-00000000000000aa" / "game.py";
  fs::create_directories(earlier.parent_path());
  std::ofstream(earlier) << "def score(a, b):\n    return a - b\n";
  ASSERT_TRUE(db::save_operator_event(*state_->database, conversation, "earlier-run",
                                      json{{"type", "op_panel_done"}, {"files_changed", {earlier.string()}}}));
  // The project is no repository, so no worktree takes the task: it is worked where it stands.
  const fs::path project = work_.path() / "project";
  fs::create_directories(project);
  script_code_task(project / "game.py", "def score(a, b):\n    return a + b\n");
  OperatorRunRequest request = page_request();
  request.request = "Fix the scoring in game.py";
  request.project_dir = project.string();
  request.conversation_id = conversation;
  log::Capture capture;
  run(request);
  EXPECT_TRUE(capture.contains("[SandboxContinuity] seeded game.py from " + earlier.string() + " into " +
                               project.string()));
  EXPECT_TRUE(capture.contains("[Operator] edit-baseline re-resolution")) << "the brought file is edited";
  EXPECT_TRUE(fs::is_regular_file(project / "game.py"));
  const auto events = events_->drain();
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("label", "") ==
           "Brought game.py over from the earlier run in this chat so this task can continue from it.";
  }));
  EXPECT_EQ(read_whole_file(earlier).value_or(""), "def score(a, b):\n    return a - b\n")
      << "the earlier run's file stays as it was";
}

TEST_F(OperatorRunTest, ACheckoutAWorktreeWillTakeGetsNothingCarriedOver) {
  int64_t conversation = 0;
  ASSERT_NO_FATAL_FAILURE(owner_chat(conversation));
  const Result<fs::path> temp = ensure_private_temp_root(operator_services(*state_)->data_dir);
  ASSERT_TRUE(temp) << temp.error().message;
  const fs::path earlier = *temp / "sivo-code-task-00000000000000bb" / "game.py";
  fs::create_directories(earlier.parent_path());
  std::ofstream(earlier) << "def score(a, b):\n    return a - b\n";
  ASSERT_TRUE(db::save_operator_event(*state_->database, conversation, "earlier-run",
                                      json{{"type", "op_panel_done"}, {"files_changed", {earlier.string()}}}));
  // A committed repository: the code pipeline works on it in a worktree of its own, so nothing may
  // be written into the person's checkout before that.
  const fs::path project = work_.path() / "checkout";
  gitops::testing::write_text(project / "README.md", "a project\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "-q"}, {"add", "-A"},
                                               {"commit", "-q", "-m", "start"}})
    ASSERT_EQ(gitops::testing::run_real_git(project, args).exit_code, 0);
  script_code_task(project / "game.py", "def score(a, b):\n    return a + b\n");
  OperatorRunRequest request = page_request();
  request.request = "Fix the scoring in game.py";
  request.project_dir = project.string();
  request.conversation_id = conversation;
  log::Capture capture;
  run(request);
  EXPECT_FALSE(capture.contains("[SandboxContinuity]"));
  EXPECT_FALSE(std::ranges::any_of(events_->drain(), [](const json& e) {
    return e.value("label", "").starts_with("Brought ");
  }));
}

TEST_F(OperatorRunTest, AnOutputThatExistsInTheBuildFolderIsEdited) {
  // The build folder is the persisted project folder, found only after the dispatch read the named
  // output as a bare name.
  const fs::path project = work_.path() / "repo";
  fs::create_directories(project);
  std::ofstream(project / "notes.md") << "old notes\n";
  ASSERT_TRUE(db::upsert_setting(*state_->database, nullptr, 1, "project_dir", project.string()));
  script_code_task(project / "notes.md", "new notes\n");
  OperatorRunRequest request = page_request();
  request.request = "Fix the typos in notes.md in the repository";
  log::Capture capture;
  const OperatorResult result = run(request);
  EXPECT_TRUE(builds_.empty()) << "an edit of code work takes the execute phase";
  ASSERT_FALSE(model_bodies_.empty());
  EXPECT_TRUE(std::ranges::any_of(model_bodies_, [&](const json& b) {
    return b.dump().find((project / "notes.md").string()) != std::string::npos;
  })) << "the execute phase is told the named output where it is";
  EXPECT_EQ(result.files_changed, std::vector<std::string>{(project / "notes.md").string()})
      << result.status << ": " << result.summary;
  EXPECT_TRUE(capture.contains("[Operator] edit-baseline re-resolution"));
}

TEST_F(OperatorRunTest, AnOutputPlacedByTheRequestIsBuiltWhereItSaysEvenBeforeItsFolderExists) {
  // The folder is in the temporary folder and is not there before the run: the request still
  // placed the page, so no fresh folder of the run's own takes it.
  const fs::path folder = dir_.path() / "newsite";
  OperatorRunRequest request = page_request();
  request.request = "Make me an interactive todo list page at " + (folder / "todo.html").string();
  run(request);
  ASSERT_EQ(builds_.size(), 1u);
  EXPECT_EQ(builds_[0].target, folder / "todo.html") << "the kernel is locked to the page the request named";
  EXPECT_EQ(checked_pages_, std::vector<fs::path>{folder / "todo.html"});
  EXPECT_EQ(builds_[0].target.parent_path(), folder) << "built where the request placed it";
}

TEST_F(OperatorRunTest, TheThingsThePreReadFoundToPictureOneByOneAreInTheSpec) {
  decisions_->ask = [](LaneDecisionAsk) -> boost::asio::awaitable<Result<std::string>> {
    co_return std::string(
        R"({"makes":"web_page","interactive":true,"changes_files":true,"how_much":"feature",)"
        R"("each_needs_its_own_picture":["the red fox","the grey owl"]})");
  };
  OperatorRunRequest request = page_request();
  request.request = "Make me an interactive page about the red fox and the grey owl with a picture of each";
  run(request);
  ASSERT_EQ(builds_.size(), 1u);
  const auto events = events_->drain();
  const auto spec =
      std::ranges::find_if(events, [](const json& e) { return e.value("type", "") == "op_spec"; });
  ASSERT_NE(spec, events.end()) << "the run's spec";
  const auto acceptance = (*spec)["acceptance"].get<std::vector<std::string>>();
  EXPECT_NE(std::ranges::find(acceptance, "A picture of its own for the red fox, not a copy of another."),
            acceptance.end());
  EXPECT_NE(std::ranges::find(acceptance, "A picture of its own for the grey owl, not a copy of another."),
            acceptance.end());
}

TEST_F(OperatorRunTest, NoPrincipalNoRun) {
  OperatorRunRequest request = page_request();
  request.account_id = 0;
  const OperatorResult result = run(request);
  EXPECT_EQ(result.summary, kNoPrincipalMessage);
  EXPECT_TRUE(asks_.empty());
  EXPECT_TRUE(builds_.empty());
}

// The run's own door (the research phase's shell and the code pipeline's calls go through it)
// refuses an outside origin's shell and desktop tools before any executor sees them; the kernel's
// road, which calls the executor itself, is shown refusing them through the built binary
// (OperatorSandbox: a sub-account's goal, a channel message's run of the owner).
TEST_F(OperatorRunTest, OutsideOriginsGetNoShellOrDesktopWithoutConsent) {
  auto ctx = make_run_context(2, "x");
  ctx->origin = RunOrigin::message;
  for (const char* tool : {"bash", "computer_click", "open_app"}) {
    const std::string answer = sivo::testing::run_awaitable(
        run_operator_tool(operator_services(*state_)->calls, ctx, std::string(tool), json::object()));
    EXPECT_EQ(answer.rfind("NOT RUN: ", 0), 0u) << tool;
  }
  EXPECT_TRUE(tools_.empty());
  EXPECT_EQ(sivo::testing::run_awaitable(
                run_operator_tool(operator_services(*state_)->calls, ctx, "read_file", json::object())),
            "OK - ran read_file");
  ctx->powers_consented = true;
  EXPECT_EQ(sivo::testing::run_awaitable(
                run_operator_tool(operator_services(*state_)->calls, ctx, "bash", json::object())),
            "OK - ran bash");
  auto owner = make_run_context(1, "x");
  EXPECT_EQ(sivo::testing::run_awaitable(
                run_operator_tool(operator_services(*state_)->calls, owner, "bash", json::object())),
            "OK - ran bash");
}

TEST_F(OperatorRunTest, AThrowingBuildReleasesEverything) {
  db::Database& db = *state_->database;
  build_throws_ = true;
  OperatorRunRequest request;
  ASSERT_NO_FATAL_FAILURE(session_page_request("sess-2", request));
  EXPECT_THROW(run(request), std::runtime_error);
  EXPECT_EQ(db::testing::query_text(db, "SELECT status FROM operator_sessions WHERE id = 'sess-2'"),
            "interrupted");
  EXPECT_EQ(
      db::testing::query_int(db, "SELECT COUNT(*) FROM operator_events WHERE event_type = 'op_run_finished'"),
      1);
  const std::string notes = read_text(run_notes_path(dir_.path(), 1, compute_task_hash(kPageRequest)));
  EXPECT_NE(notes.find("\"kind\":\"finished\",\"text\":\"interrupted\""), std::string::npos) << notes;
  OperatorRuns& runs = operator_runs(*state_);
  {
    std::lock_guard lock(runs.mutex);
    EXPECT_TRUE(runs.live_tasks.empty());
    EXPECT_TRUE(runs.notes_paths.empty());
    EXPECT_TRUE(runs.jobs.empty());
  }
  build_throws_ = false;
  events_ = std::make_shared<RunEventSender>();
  EXPECT_EQ(run(page_request()).status, "done") << "the task may run again";
}

// While it works a run has its checkpoint, claimed by its session, and however it ends the
// checkpoint is gone; another account's run of the same task keeps a checkpoint of its own.
TEST_F(OperatorRunTest, TheRunsCheckpointLivesWhileItWorks) {
  db::Database& db = *state_->database;
  ASSERT_TRUE(db::get_or_create_user_id(db, "owner"));
  OperatorRunRequest request = page_request();
  request.session_id = "sess-7";
  EXPECT_EQ(run(request).status, "done");
  ASSERT_EQ(checkpoints_.size(), 1u);
  ASSERT_TRUE(checkpoints_[0].has_value());
  EXPECT_EQ((*checkpoints_[0])["session_id"], "sess-7");
  EXPECT_EQ((*checkpoints_[0])["phase"], "plan");
  EXPECT_EQ((*checkpoints_[0])["status"], "active");
  EXPECT_FALSE(db::load_operator_resume_state(db, operator_resume_key(1, kPageRequest)).has_value());
  EXPECT_NE(operator_resume_key(1, kPageRequest), operator_resume_key(2, kPageRequest));

  build_throws_ = true;
  events_ = std::make_shared<RunEventSender>();
  EXPECT_THROW(run(page_request()), std::runtime_error);
  EXPECT_EQ(checkpoints_.size(), 2u);
  EXPECT_FALSE(db::load_operator_resume_state(db, operator_resume_key(1, kPageRequest)).has_value())
      << "a run that fell over leaves no checkpoint";
}

// What an earlier run of the task left reaches the build as it was saved, status included,
// though the run claims and saves the row first; a state worth resuming keeps its texts in the
// row, a cancelled one is replaced by a fresh plan.
TEST_F(OperatorRunTest, TheStateAnEarlierRunLeftReachesTheBuildAsItWasSaved) {
  db::Database& db = *state_->database;
  ASSERT_TRUE(db::get_or_create_user_id(db, "owner"));
  struct Case {
    std::string status, findings, plan;
    bool kept;
  };
  for (const Case& c : {Case{"interrupted", "wrote half the page", "", true},
                        Case{"done", "", "write the page, then check it", true},
                        Case{"cancelled", "wrote half the page", "a plan", false}}) {
    SCOPED_TRACE(c.status);
    checkpoints_.clear();
    priors_.clear();
    events_ = std::make_shared<RunEventSender>();
    const std::string key = operator_resume_key(1, kPageRequest);
    ASSERT_TRUE(db::save_operator_resume_state(db, {.task_hash = key,
                                                    .task = kPageRequest,
                                                    .phase = "execute",
                                                    .findings = c.findings,
                                                    .plan = c.plan,
                                                    .notes = "turn 3 of the earlier run",
                                                    .status = c.status}));
    OperatorRunRequest request = page_request();
    request.session_id = "sess-9";
    EXPECT_EQ(run(request).status, "done");
    ASSERT_EQ(priors_.size(), 1u);
    ASSERT_TRUE(priors_[0].has_value());
    EXPECT_EQ(priors_[0]->status, c.status);
    EXPECT_EQ(priors_[0]->findings, c.findings);
    EXPECT_EQ(priors_[0]->plan, c.plan);
    EXPECT_EQ(priors_[0]->notes, "turn 3 of the earlier run");
    ASSERT_EQ(checkpoints_.size(), 1u);
    ASSERT_TRUE(checkpoints_[0].has_value());
    EXPECT_EQ((*checkpoints_[0])["status"], "active");
    EXPECT_EQ((*checkpoints_[0])["session_id"], "sess-9");
    EXPECT_EQ((*checkpoints_[0])["plan"], c.kept ? c.plan : "");
    EXPECT_EQ((*checkpoints_[0])["notes"], c.kept ? "turn 3 of the earlier run" : "");
    EXPECT_EQ((*checkpoints_[0])["phase"], c.kept ? "execute" : "plan");
  }
}

TEST_F(OperatorRunTest, OneLiveRunPerTask) {
  // While the build runs, the same task is started again (as a tool of the run could).
  std::optional<OperatorResult> nested;
  on_build_start_ = [&](server::AppState& state,
                        std::shared_ptr<RunContext>) -> boost::asio::awaitable<void> {
    if (nested) co_return;
    OperatorRunRequest again = page_request();
    again.events = std::make_shared<RunEventSender>();
    nested = co_await start_operator_run(state, std::move(again));
  };
  const OperatorResult outer = run(page_request());
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->summary, kTaskAlreadyRunning);
  EXPECT_EQ(outer.status, "done") << outer.summary;
  EXPECT_EQ(builds_.size(), 1u) << "the second run of the task never built";
}

// A build that cannot run ends the run with its reason.
TEST_F(OperatorRunTest, ABuildThatCannotRunSaysWhy) {
  operator_services(*state_)->calls = nullptr;
  const OperatorResult result = run(page_request());
  EXPECT_EQ(result.summary, "could not build: the operator's model call and tool executor are not installed");
  EXPECT_TRUE(builds_.empty());
  const auto events = events_->drain();
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("type", "") == "op_error" &&
           e.value("error", "") ==
               "could not build: the operator's model call and tool executor are not installed";
  }));
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

// Sub-operators run as whole runs of the lead's: one level deeper, the lead's account, a flag that
// goes up with the lead's, at the same time, within the caps, inside the lead's broker turn.
TEST_F(OperatorRunTest, DelegatedChildrenRunTogetherWithinTheCapsAsChildrenOfTheLead) {
  db::Database& db = *state_->database;
  ASSERT_TRUE(db::get_or_create_user_id(db, "owner"));
  std::shared_ptr<RunContext> lead = make_run_context(1, "the lead's task");
  lead->events = std::make_shared<RunEventSender>(1024);
  // The lead holds the node's only device: its children must not wait behind it.
  WorkBroker& broker = operator_runs(*state_).broker;
  const uint64_t lead_ticket = broker.request("a build (the lead)", Qos::background).first;
  lead->broker_ticket = lead_ticket;
  std::atomic<int> running{0}, most{0};
  std::vector<std::shared_ptr<RunContext>> child_runs;
  // Each child's build holds its model call a moment, so two at once overlap there.
  hold_builds(std::chrono::milliseconds(100), running, most, &child_runs);
  std::vector<DelegatedChildSpec> children = {
      {.id = "branch-1", .role = "operator", .task = "make page one", .writes = true},
      {.id = "branch-2", .role = "operator", .task = "make page two", .writes = true},
      {.id = "branch-3", .role = "operator", .task = "make page three", .writes = true},
      {.id = "branch-4", .role = "operator", .task = "   "}};
  const auto results = sivo::testing::run_awaitable(run_delegated_children(
      *state_, lead, children, DelegationInputs{.at_a_time = 2, .llama_port = lane_.port()}));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].id, "branch-3");
  EXPECT_EQ(results[0].report,
            "REFUSED: sub-operator fan-out cap reached (requested=3, OPERATOR_MAX_DELEGATION_FANOUT=2).");
  EXPECT_EQ(results[1].report, "REFUSED: delegated child requires a non-empty task.");
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(results[i].status, "done") << results[i].report;
    EXPECT_TRUE(results[i].report.starts_with("depth=1 session=")) << results[i].report;
  }
  EXPECT_EQ(most.load(), 2) << "the two children ran at the same time";
  ASSERT_EQ(child_runs.size(), 2u);
  for (const auto& child : child_runs) {
    EXPECT_EQ(child->depth, 1u);
    EXPECT_EQ(child->account_id, lead->account_id);
    EXPECT_NE(child->request.find("Fresh-context sub-operator task (bounded recursion depth 1)"),
              std::string::npos);
    EXPECT_FALSE(child->is_cancelled());
  }
  lead->cancel();
  for (const auto& child : child_runs)
    EXPECT_TRUE(child->is_cancelled()) << "the lead's cancel reaches its children";
  // Each child kept its own session, its conversation and its events there.
  for (const auto& r : std::vector<DelegatedChildResult>(results.begin() + 2, results.end())) {
    const std::string session = r.report.substr(r.report.find("session=") + 8, 36);
    EXPECT_TRUE(db::operator_session_finished(db, session)) << session;
  }
  const auto labels = lead->events->drain();
  EXPECT_TRUE(std::ranges::any_of(labels, [](const json& e) {
    return e.value("label", "") == "Splitting this into 2 parallel piece(s), 2 at a time.";
  }));
  broker.release(lead_ticket);
  // With the lead gone its count is its own again.
  operator_runs(*state_).delegations.forget(lead->run_id);
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

TEST_F(OperatorRunTest, ASecondBuildWaitsForTheFirstThenStarts) {
  // The runs resume on the blocking pool's threads too: what they record is locked.
  std::mutex lock;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard held(lock);
    order.push_back(std::move(what));
  };
  // Each build holds its first model call a while; the second run must not build meanwhile.
  on_build_start_ = [&](server::AppState&, std::shared_ptr<RunContext> run) -> boost::asio::awaitable<void> {
    const std::string which = run->core_request.find("first") != std::string::npos ? "first" : "second";
    note(which + " started");
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(150));
    co_await wait.async_wait(boost::asio::use_awaitable);
    note(which + " ended");
  };
  auto second_events = std::make_shared<RunEventSender>(1024);
  OperatorRunRequest first = page_request();
  first.request = "Make the first interactive todo list page with drag and drop";
  OperatorRunRequest second = page_request();
  second.request = "Make the second interactive todo list page with drag and drop";
  second.events = second_events;
  std::vector<OperatorResult> results;
  boost::asio::io_context io;
  auto run_one = [&](OperatorRunRequest request,
                     std::chrono::milliseconds after) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer later(io, after);
    co_await later.async_wait(boost::asio::use_awaitable);
    boost::asio::awaitable<OperatorResult> started = start_operator_run(*state_, std::move(request));
    OperatorResult result = co_await std::move(started);
    std::lock_guard held(lock);
    results.push_back(std::move(result));
  };
  // The second arrives while the first is building.
  boost::asio::co_spawn(io, run_one(first, std::chrono::milliseconds(0)), boost::asio::detached);
  boost::asio::co_spawn(io, run_one(second, std::chrono::milliseconds(40)), boost::asio::detached);
  io.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"first started", "first ended", "second started", "second ended"}));
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r.status, "done") << r.summary;
  std::vector<std::string> labels;
  for (const auto& e : second_events->drain()) labels.push_back(e.value("label", ""));
  EXPECT_TRUE(std::ranges::any_of(
      labels, [](const std::string& l) {
        return l ==
               "I'm running a build (Make the first interactive todo list pag) right now, so this one "
               "starts as soon as that finishes.";
      }));
  EXPECT_TRUE(std::ranges::any_of(
      labels, [](const std::string& l) { return l == "The build before this one finished; starting now."; }));
}

// Two runs started under one session: the later one takes the session's entry, so cancelling the
// session stops it alone, and the earlier run's end leaves the later one's entry in place. A run
// started without a session is registered under "legacy-current".
TEST_F(OperatorRunTest, TheLaterRunOfASessionOwnsItsEntryAndTheEarlierRunsEndLeavesIt) {
  OperatorRuns& runs = operator_runs(*state_);
  auto entry = [&runs](const std::string& key) -> std::shared_ptr<RunContext> {
    std::lock_guard held(runs.mutex);
    const auto it = runs.jobs.find(key);
    return it == runs.jobs.end() ? nullptr : it->second.lock();
  };
  for (const bool cancel_session : {true, false}) {
    SCOPED_TRACE(cancel_session ? "the session is cancelled" : "both run to their end");
    std::mutex lock;
    bool first_cancelled = true;
    bool later_owned_entry_while_building = false;
    on_build_start_ = [&](server::AppState&,
                          std::shared_ptr<RunContext> run) -> boost::asio::awaitable<void> {
      const RunContext& owner = owning_run(*run);
      if (owner.core_request.find("first") != std::string::npos) {
        // The later run has registered by now (it starts 40 ms after this one).
        boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                       std::chrono::milliseconds(150));
        co_await wait.async_wait(boost::asio::use_awaitable);
        if (cancel_session) {
          const std::shared_ptr<RunContext> registered = entry("same");
          if (registered && registered.get() != &owner) registered->cancel();
        }
        std::lock_guard held(lock);
        first_cancelled = owner.is_cancelled();
      } else {
        // The earlier run has ended (the broker let this one build after it).
        std::lock_guard held(lock);
        later_owned_entry_while_building = entry("same").get() == &owner;
      }
    };
    OperatorRunRequest first = page_request();
    const std::string variant = cancel_session ? "a" : "b";
    first.request = "Make the first counter page with a reset button " + variant;
    first.session_id = "same";
    OperatorRunRequest later = page_request();
    later.request = "Make the later counter page with a reset button " + variant;
    later.session_id = " same ";
    std::map<std::string, OperatorResult> results;
    boost::asio::io_context io;
    auto run_one = [&](std::string name, OperatorRunRequest request,
                       std::chrono::milliseconds after) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer later_on(io, after);
      co_await later_on.async_wait(boost::asio::use_awaitable);
      boost::asio::awaitable<OperatorResult> started = start_operator_run(*state_, std::move(request));
      OperatorResult result = co_await std::move(started);
      std::lock_guard held(lock);
      results[name] = std::move(result);
    };
    boost::asio::co_spawn(io, run_one("first", first, std::chrono::milliseconds(0)), boost::asio::detached);
    boost::asio::co_spawn(io, run_one("later", later, std::chrono::milliseconds(40)), boost::asio::detached);
    io.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(first_cancelled) << "the session's cancel reached the earlier run";
    EXPECT_EQ(results["first"].status, "done") << results["first"].summary;
    if (cancel_session) {
      EXPECT_NE(results["later"].status, "done") << results["later"].summary;
      EXPECT_FALSE(later_owned_entry_while_building) << "the cancelled run never built";
    } else {
      EXPECT_EQ(results["later"].status, "done") << results["later"].summary;
      EXPECT_TRUE(later_owned_entry_while_building);
    }
    // Both ended: each removed only its own entry.
    EXPECT_EQ(entry("same"), nullptr);
  }
  // No session: the run's entry is "legacy-current" while it builds.
  bool legacy = false;
  on_build_start_ = [&](server::AppState&, std::shared_ptr<RunContext> run) -> boost::asio::awaitable<void> {
    legacy = entry("legacy-current").get() == &owning_run(*run);
    co_return;
  };
  EXPECT_EQ(run(page_request()).status, "done");
  EXPECT_TRUE(legacy);
}

// A run cuts the person's words from its own request once, where it starts: a nested run reads
// its own words, not the run it was started for, and neither reads the chat block that came with
// the request.
TEST_F(OperatorRunTest, ARunReadsThePersonsWordsItCutOnceFromItsOwnRequest) {
  std::vector<std::string> seen;
  on_build_start_ = [&](server::AppState&, std::shared_ptr<RunContext> run) -> boost::asio::awaitable<void> {
    seen.push_back(run->bare_request);
    co_return;
  };
  const std::string with_chat = std::string("Earlier talk\n## Operator request\n") + kPageRequest +
                                "\n\n[Recent chat context]\nmake /tmp/old.html";
  OperatorRunRequest top = page_request();
  top.request = with_chat;
  EXPECT_EQ(run(top).status, "done");
  OperatorRunRequest nested = page_request();
  nested.request = with_chat;
  nested.parent_run = make_run_context(1, "## Operator request\nWrite the parent's notes to /tmp/notes.md");
  run(nested);
  EXPECT_EQ(seen, (std::vector<std::string>{kPageRequest, kPageRequest}));
}

// The run cleans its request once where it starts: its cleaned request (the heading and what came
// before it gone, the chat's blocks kept) and the person's words (those blocks cut too) are what
// its build reads, and the kernel's goal is that cleaned request.
TEST_F(OperatorRunTest, TheRunCleansItsRequestOnceAndItsKernelWorksOnTheCleanedRequest) {
  const std::string chat = "\n\n[Recent chat context]\nuser: make /tmp/old.html";
  struct Case {
    const char* name;
    std::string request;
    std::string cleaned;
  };
  const Case cases[] = {
      {"no heading", kPageRequest, kPageRequest},
      {"earlier text before the heading",
       std::string("Earlier talk\n## Operator request\n  ") + kPageRequest + "  ", kPageRequest},
      {"the chat's block after the words", std::string("## Operator request\n") + kPageRequest + chat,
       kPageRequest + chat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builds_.clear();
    OperatorRunRequest request = page_request();
    request.request = c.request;
    EXPECT_EQ(run(request).status, "done");
    ASSERT_FALSE(builds_.empty());
    const RunContext& built = *builds_.front().run;
    EXPECT_EQ(owning_run(built).core_request, c.cleaned);
    EXPECT_EQ(owning_run(built).bare_request, kPageRequest);
    EXPECT_TRUE(builds_.front().goal.starts_with("Goal:\n" + c.cleaned + "\n")) << builds_.front().goal;
    EXPECT_EQ(builds_.front().goal.find("Earlier talk"), std::string::npos) << builds_.front().goal;
    EXPECT_EQ(builds_.front().goal.find("## Operator request"), std::string::npos) << builds_.front().goal;
  }
}

TEST_F(OperatorRunTest, APlayTestThatCouldNotConfirmTheGamePlaysGetsAtMostTwoRepairPasses) {
  constexpr const char* kUnconfirmed =
      "Built it, but could not confirm it plays: the snake does not move when arrow keys are pressed. Open "
      "it "
      "in a browser to see.";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> replies;
    const char* page;
    size_t builds;
    const char* status;
  };
  const Case cases[] = {
      {"a repair that works ends done",
       {{"partial", kUnconfirmed}, {"done", "Fixed the arrow keys."}},
       "<h1>Snake</h1>",
       2,
       "done"},
      // Each repair leaves a blank in the page, so each decision leaves the run partial.
      {"a repair that does not work is tried once more, then left",
       {{"partial", kUnconfirmed}, {"done", kUnconfirmed}, {"done", kUnconfirmed}, {"done", kUnconfirmed}},
       "<h1>Snake</h1><!-- TODO: wire the keys -->",
       3,
       "partial"},
      {"a partial without the phrase gets no repair",
       {{"partial", "Built most of it."}},
       "<h1>Snake</h1>",
       1,
       "partial"},
  };
  const std::shared_ptr<OperatorServices> services = operator_services(*state_);
  const RequestRead read = sivo::testing::run_awaitable(
      pre_read_request(*services, operator_runs(*state_), kPageRequest, lane_.port()));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    builds_.clear();
    // What the run's build ended with, as the closing funnel is handed it: the game's page in the
    // run's folder, then the word and summary the build gave.
    const fs::path folder = work_.path() / ("game-" + std::to_string(++n));
    fs::create_directories(folder);
    const fs::path page = folder / "index.html";
    std::ofstream(page) << c.page;
    std::shared_ptr<RunContext> ctx = make_run_context(1, kPageRequest);
    ctx->events = events_;
    ctx->project_folder = folder;
    ctx->set_request_read(read);
    OperatorResult result;
    std::tie(result.status, result.summary) = c.replies.front();
    result.files_changed = {page.string()};
    build_summaries_.clear();
    for (size_t i = 1; i < c.replies.size(); ++i) build_summaries_.push_back(c.replies[i].second);
    page_content_ = c.page;
    const FinalStatusInputs inputs{.core_request = ctx->core_request,
                                   .request = ctx->request,
                                   .read_file_sort = &kernel::file_sort_reader(),
                                   .watch = &operator_runs(*state_).evidence,
                                   .run_id = ctx->run_id,
                                   .notes = folder / "notes.jsonl",
                                   .requested_files = {}};
    const FinalStatusChecks no_checks;
    const StatusDecision decide = [&inputs, &no_checks](OperatorResult& decided) {
      return decide_final_status(inputs, no_checks, decided);
    };
    const FinalStatusVerdict verdict = sivo::testing::run_awaitable(decide(result));
    uint8_t repair_passes = 0;
    const PlayTestRedrive how{.run = ctx, .model = kModel, .model_port = lane_.port(), .server_port = 0};
    sivo::testing::run_awaitable(redrive_play_test(*state_, how, decide, verdict, repair_passes, result));
    ASSERT_EQ(builds_.size() + 1, c.builds) << "the run's own build, then its repairs";
    EXPECT_EQ(result.status, c.status) << result.summary;
    if (c.builds < 2) continue;
    const SeenBuild& repair = builds_[0];
    // The repair is a kernel build locked to the page, asked to fix what the play-test found.
    EXPECT_EQ(repair.target, page);
    EXPECT_EQ(checked_pages_.back(), page);
    const std::string task = std::string(kPageRequest) +
                             "\n\nRepair: I opened the page and tried its controls: the snake does not move "
                             "when arrow keys are pressed. Fix that one thing in " +
                             page.string() +
                             " (keep everything else as it is; do not add self-test or verification code), "
                             "then call task_complete.";
    EXPECT_NE(repair.goal.find(task), std::string::npos) << repair.goal;
  }
}

// A game the status decision holds "partial" (its page renders, its play-test does not confirm it
// plays) gets the run's two repair passes from the decision's verdict, with no phrase in any
// summary; each pass is decided again, and a game that still does not play stays "partial".
TEST_F(OperatorRunTest, AGameTheGatingHoldsPartialGetsTwoRepairPassesFromItsVerdict) {
  const std::shared_ptr<OperatorServices> services = operator_services(*state_);
  const RequestRead read = sivo::testing::run_awaitable(
      pre_read_request(*services, operator_runs(*state_), kPageRequest, lane_.port()));
  const fs::path folder = work_.path() / "gated-game";
  fs::create_directories(folder);
  const fs::path page = folder / "index.html";
  page_content_ = "<!doctype html><canvas></canvas>";
  std::ofstream(page) << page_content_;
  std::shared_ptr<RunContext> ctx = make_run_context(1, kPageRequest);
  ctx->events = events_;
  ctx->project_folder = folder;
  ctx->set_request_read(read);
  builds_.clear();
  build_summaries_ = {"Rewired the arrow keys.", "Rewired the arrow keys again."};
  operator_::testing::ScriptedFinalStatusChecks checks;
  int plays = 0;
  checks.on_play_test = [&plays](fs::path) -> boost::asio::awaitable<PlayTestVerdict> {
    ++plays;
    co_return PlayTestVerdict{.verdict = verify::Verdict::fail("no input response")};
  };
  checks.on_render = [](fs::path) -> boost::asio::awaitable<verify::Verdict> {
    co_return verify::Verdict::pass();
  };
  const FinalStatusInputs inputs{
      .core_request = ctx->core_request, .request = ctx->request, .makes_game = true};
  const StatusDecision decide = [&inputs, &checks](OperatorResult& decided) {
    return decide_final_status(inputs, checks, decided);
  };
  OperatorResult result{.summary = "Built the game.", .files_changed = {page.string()}, .status = "done"};
  const FinalStatusVerdict verdict = sivo::testing::run_awaitable(decide(result));
  ASSERT_TRUE(verdict.play_test_unconfirmed) << result.summary;
  EXPECT_EQ(result.summary.find("could not confirm it plays: "), std::string::npos) << result.summary;
  uint8_t repair_passes = 0;
  const PlayTestRedrive how{.run = ctx, .model = kModel, .model_port = lane_.port(), .server_port = 0};
  sivo::testing::run_awaitable(redrive_play_test(*state_, how, decide, verdict, repair_passes, result));
  EXPECT_EQ(repair_passes, 2);
  ASSERT_EQ(builds_.size(), 2u) << "two repair builds, no third";
  EXPECT_EQ(plays, 3) << "the first decision and one after each repair";
  EXPECT_EQ(result.status, "partial") << result.summary;
  for (const SeenBuild& repair : builds_) {
    EXPECT_EQ(repair.target, page);
    EXPECT_NE(repair.goal.find("Repair: I opened the page and tried its controls: " +
                               *verdict.play_test_unconfirmed),
              std::string::npos)
        << repair.goal;
  }
}

// The finished page is checked in the browser after the run: its faint text colour rewritten in
// its own style sheet and kept on the re-measure, what remains handed to the run's repair builds
// (two at most), and a note for what is still wrong.
TEST_F(OperatorRunTest, AFinishedPageIsCheckedRepairedAndNotedWithTheRunsRepairPasses) {
  page_content_ = "<!doctype html><style>:root{--muted:#999}</style><p>faint</p>";
  verify::PageDefect faint{
      .path = "index.html", .code = "contrast", .element = "p", .detail = "faint", .fix = "darken it"};
  faint.contrast = verify::ContrastData{
      .fg = {0x99, 0x99, 0x99},
      .bg = {255, 255, 255},
      .need = 45,
      .source = {.kind = "var", .name = "--muted", .value = "#999", .safe = true, .in_html = true}};
  const verify::PageDefect no_alt{.path = "index.html",
                                  .code = "image_alt",
                                  .element = "img.hero",
                                  .detail = "no alt text",
                                  .fix = "describe it"};
  std::vector<verify::PageQualityReport> checks = {{.defects = {faint, no_alt}, .pages = 1},
                                                   {.defects = {no_alt}, .pages = 1},
                                                   {.defects = {no_alt}, .pages = 1}};
  std::vector<std::string> probed;
  {
    page_verifier().look = [&checks](const fs::path&, std::string_view request) {
      EXPECT_EQ(request, kPageRequest);
      PageQualityLook look{.report = checks.front(), .fixed = {}};
      if (checks.size() > 1) checks.erase(checks.begin());
      return look;
    };
    page_verifier().probe = [&probed](const fs::path& page) {
      std::ifstream in(page);
      probed.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return verify::PageQualityReport{.defects = {}, .pages = 1};
    };
  }
  log::Capture capture;
  const OperatorResult result = run(page_request());
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0], "<!doctype html><style>:root{--muted: #757575}</style><p>faint</p>");
  // The first repair build rewrote the page; the second left it as it was, which ends the passes.
  ASSERT_EQ(builds_.size(), 3u);
  const std::string page = builds_[0].build_dir / "index.html";
  EXPECT_NE(
      builds_[1].goal.find(std::string(kPageRequest) +
                           "\n\nRepair: I opened the finished page in a browser and checked it. Fix "
                           "exactly these in " +
                           page +
                           " and change nothing else (do not add self-test or verification code):\n"
                           "1. p - faint. Fix: darken it\n2. img.hero - no alt text. Fix: describe it\n\n"
                           "Then call task_complete."),
      std::string::npos)
      << builds_[1].goal;
  // The repair is a kernel build locked to the page.
  EXPECT_EQ(builds_[1].target, fs::path(page));
  // The page check's note, then the site check's on what the page's markup still misses.
  EXPECT_NE(result.summary.find("\n\nThe page still has an image with no alt text.\n\nStill not right on the "
                                "finished page: the page has no h1, "),
            std::string::npos)
      << result.summary;
  EXPECT_TRUE(capture.contains(
      "[PageCheck] contrast repaired in place on index.html: 1 failing pair(s) -> 0 (--muted "
      "#999999 -> #757575 (1 text run))"));
  EXPECT_TRUE(capture.contains(
      "[PageCheck] index.html: 1 page(s), 2 defect(s) (contrast 1, image_alt 1); fixed in place: "
      "contrast: --muted #999999 -> #757575 (1 text run) (1 failing pair(s) -> 0, re-measured); 2 "
      "handed to repair"));
  EXPECT_TRUE(capture.contains(
      "[PageCheck] repair pass 2 left index.html exactly as it was; stopping rather than asking "
      "again"));
  const auto events = events_->drain();
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("label", "").starts_with("Page check: fixed contrast: --muted #999999 -> #757575");
  }));
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("label", "") == "Fixing what my page check found (2 left)." &&
           e.value("trace_detail", "").starts_with("1. p - faint.");
  }));
}

// The contrast repair writes a new page file over the old one; a page that is a link to a file
// outside the run's folder is not written through (the repair is dropped instead).
TEST_F(OperatorRunTest, TheContrastRepairNeverWritesThroughALink) {
  page_content_ = "<!doctype html><style>:root{--muted:#999}</style><p>faint</p>";
  verify::PageDefect faint{
      .path = "index.html", .code = "contrast", .element = "p", .detail = "faint", .fix = "darken it"};
  faint.contrast = verify::ContrastData{
      .fg = {0x99, 0x99, 0x99},
      .bg = {255, 255, 255},
      .need = 45,
      .source = {.kind = "var", .name = "--muted", .value = "#999", .safe = true, .in_html = true}};
  const fs::path elsewhere = dir_.path() / "elsewhere.html";
  std::vector<verify::PageQualityReport> checks = {{.defects = {faint}, .pages = 1},
                                                   {.defects = {}, .pages = 1}};
  bool linked = false;
  page_verifier().look = [&](const fs::path& page, std::string_view) {
    if (!linked) {
      // The page is swapped for a link to a file outside the run's folder with the same text.
      std::ofstream(elsewhere) << page_content_;
      fs::remove(page);
      fs::create_symlink(elsewhere, page);
      linked = true;
    }
    PageQualityLook look{.report = checks.front(), .fixed = {}};
    if (checks.size() > 1) checks.erase(checks.begin());
    return look;
  };
  page_verifier().probe = [](const fs::path&) { return verify::PageQualityReport{.defects = {}, .pages = 1}; };
  log::Capture capture;
  (void)run(page_request());
  ASSERT_TRUE(linked);
  EXPECT_FALSE(capture.contains("[PageCheck] contrast repaired in place on index.html"));
  std::ifstream outside(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), std::istreambuf_iterator<char>()),
            page_content_)
      << "the file the link named is left as it was";
}

// With no browser to look at the page, the run says so and does not report a clean "done": its
// status is "partial", and a summary that claims it was checked is replaced.
TEST_F(OperatorRunTest, APageNoBrowserCouldCheckIsNotReportedDone) {
  // The kernel takes the build whole and closes with the build's own words, which claim a check.
  MapEnv env{{"SIVO_KERNEL_ALL_BUILDS", "1"}};
  operator_services(*state_)->env = &env;
  build_summaries_ = {"It's done and working."};
  page_verifier().look = [](const fs::path&, std::string_view) {
    return PageQualityLook{.report = {.defects = {}, .unavailable = "no browser on this machine", .pages = 0},
                           .fixed = {}};
  };
  size_t probes = 0;
  page_verifier().render = [&probes](const fs::path&) {
    ++probes;
    return verify::render_probe_unavailable("no browser on this machine");
  };
  log::Capture capture;
  const OperatorResult result = run(page_request());
  EXPECT_EQ(builds_.size(), 1u) << "nothing to repair";
  EXPECT_EQ(probes, 1u) << "the page as it stands was tried once more";
  EXPECT_EQ(result.status, "partial");
  EXPECT_EQ(
      result.summary,
      "Partly done - I built index.html.\n\nI could not run my page check here (no browser on this machine), "
      "so I have not looked at the finished page myself.\n\nI have not checked the finished index.html "
      "myself - my browser check could not run here (no browser on this machine), so I have not seen it "
      "load, "
      "have not seen its links resolve and have not seen it at phone width. Open it and tell me what is "
      "wrong "
      "and I will fix it.");
  EXPECT_TRUE(
      capture.contains("[SiteFinal] index.html: the page is UNCHECKED (no browser on this machine) - not "
                       "reporting a clean done"));
  operator_services(*state_)->env = nullptr;
}

// The site a run finished leaves its names with the conversation; the next run there leaves the
// lines naming it out of what its starter breakdown reads, and says so. Another conversation keeps
// its context whole.
TEST_F(OperatorRunTest, TheNextRunOfAConversationStartsWithoutTheNamesOfTheSiteItFinished) {
  db::Database& db = *state_->database;
  ASSERT_TRUE(db::get_or_create_user_id(db, "owner"));
  const auto conversation = db::insert_conversation_row(db, nullptr, "chat");
  const auto other = db::insert_conversation_row(db, nullptr, "chat");
  ASSERT_TRUE(conversation && other);
  page_verifier().look = [](const fs::path&, std::string_view) {
    return PageQualityLook{.report = {.defects = {}, .unavailable = std::nullopt, .pages = 1}, .fixed = {}};
  };
  page_verifier().probe = [](const fs::path&) {
    return verify::PageQualityReport{.defects = {}, .unavailable = std::nullopt, .pages = 1};
  };
  page_content_ =
      "<!doctype html><html lang=\"en\"><title>Bluebird Bakery | Home</title><h1>Fresh bread</h1></html>";
  OperatorRunRequest first = page_request();
  first.conversation_id = *conversation;
  run(first);
  const std::vector<std::string> names = operator_state(*state_).build_names.of(*conversation);
  EXPECT_NE(std::ranges::find(names, "Bluebird Bakery"), names.end());

  const std::string carried =
      "## Conversation state\nThe user liked the Bluebird Bakery page.\nThey want warm colours.\n\n"
      "## Operator request\nMake me a landing page for Sunrise Cafe";
  OperatorRunRequest second = page_request();
  second.conversation_id = *conversation;
  second.request = "## Earlier\nnothing\n## Operator request\n" + carried;
  model_bodies_.clear();
  events_ = std::make_shared<RunEventSender>();
  log::Capture capture;
  run(second);
  ASSERT_FALSE(model_bodies_.empty());
  const std::string starter = model_bodies_[0]["messages"][1]["content"];
  EXPECT_EQ(starter,
            "Task:\n## Conversation state\nThey want warm colours.\n\n\n## Operator request\nMake me a "
            "landing page for Sunrise Cafe");
  EXPECT_TRUE(
      capture.contains("[Operator] brand reset: dropped earlier build name(s) from this run's "
                       "context: Bluebird Bakery, Bluebird, Bakery"));

  OperatorRunRequest elsewhere = second;
  elsewhere.conversation_id = *other;
  model_bodies_.clear();
  events_ = std::make_shared<RunEventSender>();
  run(elsewhere);
  ASSERT_FALSE(model_bodies_.empty());
  EXPECT_NE(model_bodies_[0]["messages"][1]["content"].get<std::string>().find("Bluebird Bakery"),
            std::string::npos);
}

// A visual page that needs pictures, which the interactive build does not take (the clean build loop
// off): the builder aims at the page alone, told to write it whole, and the run remembers how it was
// built; a builder that fails ends the run incomplete, saying the visual page was not completed.
TEST_F(OperatorRunTest, AVisualPageIsHandedToTheBuilderAsItsOnePage) {
  read_reply_ = R"({"makes":"image","interactive":false,"real_time_3d":false,"changes_files":true,)"
                R"("needs_generated_pictures":true,"how_much":"feature"})";
  std::shared_ptr<OperatorServices> services = operator_services(*state_);
  MapEnv env{{"SIVO_CLEAN_BUILD_LOOP", "0"}};
  services->env = &env;
  struct Case {
    const char* status;
    bool fails;  // the build's model call fails, which ends its kernel "error"
    const char* ended;
    const char* summary_start;
    const char* remembered;
  };
  const Case cases[] = {
      {"done", false, "done", "render: passed - opens with no errors", "tool chain [visual_asset_full_file]"},
      {"error", true, "incomplete",
       "the visual single-page build was not completed: agent kernel model call failed: the model lane "
       "refused the request",
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    builds_.clear();
    learned_.clear();
    tools_.clear();
    build_fails_ = c.fails;
    events_ = std::make_shared<RunEventSender>();
    OperatorRunRequest request = page_request();
    request.request = "Make a landing page with a generated picture of a red fox " + std::to_string(++n);
    const OperatorResult result = run(request);
    ASSERT_EQ(builds_.size(), 1u) << c.status;
    EXPECT_EQ(builds_[0].target, builds_[0].build_dir / "index.html") << "the kernel is locked to the page";
    EXPECT_EQ(result.status, c.ended);
    EXPECT_NE(result.summary.find(c.summary_start), std::string::npos) << result.summary;
    // The page's required picture was made beside it before the kernel's first turn, and leads the
    // build's files.
    EXPECT_EQ(tools_.front(), "generate_image") << c.status;
    ASSERT_FALSE(result.files_changed.empty()) << c.status;
    EXPECT_EQ(result.files_changed.front(), (builds_[0].build_dir / "images/hero-background.png").string());
    const auto events = events_->drain();
    EXPECT_NE(
        std::find_if(events.begin(), events.end(),
                     [](const json& e) {
                       return e.value("label", "") ==
                              "Fresh visual single-page build - authoring the complete file in one large "
                              "pass, then verifying the artifact...";
                     }),
        events.end())
        << c.status;
    ASSERT_FALSE(learned_.empty());
    if (c.remembered) {
      EXPECT_EQ(learned_.back().first, "solutions");
      EXPECT_NE(learned_.back().second.find(c.remembered), std::string::npos) << learned_.back().second;
    } else {
      EXPECT_EQ(learned_.back().first, "lessons") << "a page that was not built is no pattern to repeat";
    }
  }
  services->env = nullptr;
  build_fails_ = false;
}

// A build request that names a Node server project by its files is handed to the direct project
// build with its files and todo items, and its result closes the run, remembered under the route's
// label; with the project routes switched off the pipeline takes it (a service is no page).
TEST_F(OperatorRunTest, ANamedNodeProjectIsHandedToTheDirectProjectBuild) {
  read_reply_ = R"({"makes":"service","interactive":false,"real_time_3d":false,"changes_files":true,)"
                R"("how_much":"feature"})";
  std::vector<NodeProjectRequest> handed;
  std::shared_ptr<OperatorServices> services = operator_services(*state_);
  auto routes = std::make_shared<operator_::testing::ScriptedNodeRoutes>();
  services->routes = routes;
  routes->node_project = [&handed](NodeProjectRequest request) -> boost::asio::awaitable<OperatorResult> {
    handed.push_back(request);
    for (const auto& file : request.files) std::ofstream(file) << "{}\n";
    OperatorResult result;
    result.status = "done";
    result.summary = "Created package.json, server.js as one coherent Node project.";
    result.files_changed = request.files;
    result.iterations = 1;
    co_return result;
  };
  MapEnv env;
  services->env = &env;
  OperatorRunRequest request = page_request();
  request.request = "Create an express server as two files, server.js and package.json, that answers GET /health";
  const OperatorResult result = run(request);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(builds_.empty()) << "the general build is not asked";
  const fs::path folder = handed[0].build_dir;
  EXPECT_EQ(handed[0].files,
            (std::vector<std::string>{(folder / "package.json").string(), (folder / "server.js").string()}));
  EXPECT_EQ(handed[0].todo.size(), 2u) << "the run's todo items go with it";
  EXPECT_EQ(handed[0].model, kModel);
  EXPECT_EQ(result.status, "done");
  EXPECT_NE(result.summary.find("as one coherent Node project"), std::string::npos) << result.summary;
  const auto events = events_->drain();
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const json& e) {
                           return e.value("label", "") ==
                                  "Building one coherent Node project with shared context (2 files).";
                         }),
            events.end());
  ASSERT_FALSE(learned_.empty());
  EXPECT_NE(learned_.back().second.find("tool chain [multi_node_direct]"), std::string::npos)
      << learned_.back().second;

  env.set("SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "off");
  events_ = std::make_shared<RunEventSender>();
  request.request += " now";
  (void)run(request);
  EXPECT_EQ(handed.size(), 1u) << "switched off, the project route takes nothing";
  // A service is no page: the pipeline researches it, then works to the code plan (its files are
  // source files).
  ASSERT_EQ(builds_.size(), 2u);
  EXPECT_NE(builds_[0].goal.find("Start by researching what's needed."), std::string::npos) << builds_[0].goal;
  EXPECT_NE(builds_[1].goal.find("Start by locating the relevant module/test files."), std::string::npos)
      << builds_[1].goal;
  services->env = nullptr;
}

TEST_F(OperatorRunTest, TheLessonsItsPromptsWereGivenAreCreditedWithTheRunsOutcomeOnce) {
  // A lesson of an earlier run, which this run's build puts into its prompt.
  SessionLearning earlier;
  earlier.id = "sl_1700000000_1";
  earlier.task_description = "Make a shopping list page";
  earlier.learned_pattern = "Task type 'Make a shopping list page' completed without tools";
  earlier.outcome = "success";
  earlier.entry_version_id = lesson_fingerprint(earlier.learned_pattern);
  // The build is no single interactive page, so the builder's own word is the run's outcome. The
  // notes are put into the file: a request that says "write" would be written by the direct
  // single-file step before the kernel.
  constexpr const char* kNotesRequest = "Put my todo notes into todo.md";
  // The kernel takes the build whole, locked to the file the request names.
  MapEnv env{{"SIVO_KERNEL_ALL_BUILDS", "1"}};
  operator_services(*state_)->env = &env;
  read_reply_ =
      R"({"makes":"document","interactive":false,"real_time_3d":false,"changes_files":true,"how_much":"feature"})";
  std::optional<std::string> guard;
  on_build_start_ = [&guard, id = earlier.id](
                        server::AppState&, std::shared_ptr<RunContext> run) -> boost::asio::awaitable<void> {
    remember_injected_lessons(run.get(), {id});
    run->verified_commands->record("make check");
    if (guard) run->record_stall_reason(*guard);
    co_return;
  };
  // The notes are Markdown, as their name promises (a page in a .md file is no finished run).
  page_content_ = "# Todo\n\n- buy milk\n- call the plumber\n";
  // A run a guard stopped counts as a guard kill, not a loss.
  struct Case {
    std::string status;
    std::optional<std::string> guard;
    uint32_t wins, losses, guard_kills;
    size_t credits;
  } cases[] = {{"done", std::nullopt, 1, 0, 0, 1},
               {"partial", std::nullopt, 0, 0, 0, 0},
               {"error", std::nullopt, 0, 1, 0, 1},
               {"error", "runaway_iteration_budget", 0, 0, 1, 1}};
  for (const auto& c : cases) {
    guard = c.guard;
    ASSERT_TRUE(
        change_learning_store(*state_->database, state_->auth.settings_locks, [&](LearningStore& store) {
          store = LearningStore{};
          store.learnings.push_back(earlier);
        }));
    // A build that writes nothing ends "partial"; a failing model call ends it "error".
    build_writes_ = c.status != "partial";
    build_fails_ = c.status == "error";
    events_ = std::make_shared<RunEventSender>();
    OperatorRunRequest notes = page_request();
    notes.request = kNotesRequest;
    const OperatorResult ran = run(notes);
    SCOPED_TRACE(ran.status + ": " + ran.summary);
    const LearningStore store = load_learning_store(*state_->database);
    const auto it = std::ranges::find(store.learnings, earlier.id, &SessionLearning::id);
    ASSERT_NE(it, store.learnings.end()) << c.status;
    EXPECT_EQ(it->wins, c.wins) << c.status;
    EXPECT_EQ(it->losses, c.losses) << c.status;
    EXPECT_EQ(it->guard_kills, c.guard_kills) << c.status;
    ASSERT_EQ(it->credits.size(), c.credits) << c.status;
    if (c.credits == 1) {
      EXPECT_TRUE(it->credits[0].key.starts_with("run_run_")) << it->credits[0].key;
      EXPECT_TRUE(it->credits[0].key.ends_with("|" + earlier.entry_version_id)) << it->credits[0].key;
    }
    if (c.status == "done") {
      // The run's own lesson keeps the command that verified its work.
      const auto own = std::ranges::find_if(
          store.learnings, [&](const SessionLearning& e) { return e.task_description == kNotesRequest; });
      ASSERT_NE(own, store.learnings.end());
      EXPECT_EQ(own->success_commands, std::vector<std::string>{"make check"});
    }
  }
  operator_services(*state_)->env = nullptr;
  build_fails_ = false;
  build_writes_ = true;
}

// The finished page is held against what the run said at its start and the site lint: what they
// find goes to the repair builds the page check left (two here, since no browser could check the
// page), each asked for the numbered items; a build that mends nothing leaves them all for the note.
TEST_F(OperatorRunTest, TheSiteCheckHandsThePlansAndTheLintsFindingsToTheRepairBuildsLeft) {
  page_content_ =
      "<!doctype html><html lang=\"en\"><title>Todo</title><h1>Todo</h1><p>Due 30 February 2031.</p>";
  operator_runs(*state_).starter.update(1, starter_request_key(kPageRequest), [](StarterLists& said) {
    said.plan = {"Show photos of the team"};
    said.pages = {"index.html", "about.html"};
  });
  // The browser finds the page clean each time it looks.
  page_verifier().look = [](const fs::path&, std::string_view) { return PageQualityLook{}; };
  page_verifier().probe = [](const fs::path&) {
    return verify::PageQualityReport{.defects = {}, .pages = 1};
  };
  page_verifier().render = [](const fs::path&) { return verify::RenderProbeOutcome{}; };
  log::Capture capture;
  const OperatorResult result = run(page_request());
  ASSERT_EQ(builds_.size(), 3u) << "the run's build and two site repair builds";
  const std::string page = builds_[0].build_dir / "index.html";
  // The repair pass adds its note to the run's request: the note holds no second copy of it.
  for (const auto& build : {builds_[1], builds_[2]}) {
    EXPECT_EQ(build.goal.find(std::string(kPageRequest) + kPageRequest), std::string::npos) << build.goal;
  }
  EXPECT_NE(
      builds_[1].goal.find(
          std::string(kPageRequest) +
          "\n\nRepair: I checked the finished site against the plan I wrote for it. Fix exactly these in " +
          page +
          " and change nothing else (do not add self-test or verification code, and do not invent "
          "photographs or testimonials):\n1. Your own plan said \"Show photos of the team\" - but the "
          "page has no image element at all. Fix: add the real images the plan promised, or say "
          "plainly on the page that photography is coming.\n2. At the start of this run you said this "
          "site would be index.html, about.html - "),
      std::string::npos)
      << builds_[1].goal;
  EXPECT_NE(
      builds_[1].goal.find("\n3. the page has no meta description, so a search result shows whatever text it "
                           "finds first - add a one-sentence meta description made of the page's own "
                           "words.\n4. the page publishes \"30 February 2031\", which is not a real date - "
                           "correct the date or remove it.\n\nThen call task_complete."),
      std::string::npos)
      << builds_[1].goal;
  EXPECT_TRUE(capture.contains(
      "[SiteFinal] index.html: 2 lint finding(s) (meta_description, date_impossible); this run said it would "
      "write 2 "
      "page file(s) (index.html, about.html) / 1 html file(s) on disk; 4 thing(s) for repair"));
  EXPECT_TRUE(capture.contains("[SiteFinal] repair pass 2/2 on 4 item(s) in index.html"));
  EXPECT_NE(result.summary.find(
                "Still not right on the finished page: the page has no meta description, so a "
                "search result shows whatever text it finds first, the page publishes \"30 February "
                "2031\", which is not a real date, the page has no image element at all, and the "
                "pages you named are sections of one file, not their own pages."),
            std::string::npos)
      << result.summary;
  const auto events = events_->drain();
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("label", "") == "Checking the finished site against my own plan (4 thing(s) to fix)." &&
           e.value("trace_detail", "").starts_with("1. Your own plan said");
  }));
}

TEST_F(OperatorRunTest, FinishingTheSiteReadsWhatTheBuildRecordedOfItsPageAndForgetsItAtTheEnd) {
  verify::SiteFinalizeStore store;
  std::shared_ptr<OperatorServices> services = operator_services(*state_);
  page_verifier().store = &store;
  // The build's checks: its page check passes, and where its ship gate has a browser look, that
  // look finds the page clean and keeps that it checked it.
  auto browser_checks = [&](bool gate_looks) {
    auto checks = std::make_shared<operator_::testing::ScriptedBrowserChecks>();
    checks->page = [](fs::path, std::string,
                      std::string) -> boost::asio::awaitable<kernel::PageCheckVerdict> {
      co_return kernel::PageCheckVerdict{.outcome = kernel::PageCheckVerdict::Outcome::passed};
    };
    if (gate_looks) {
      checks->look_at = [](fs::path,
                           std::shared_ptr<CancelToken>) -> boost::asio::awaitable<kernel::ShipPageLook> {
        co_return kernel::ShipPageLook{};
      };
      checks->finalize = [&store](std::string run_id, std::string_view kind, fs::path page, bool ran) {
        store.record(verify::site_finalize_task_key(run_id), kind, page.string(), ran);
      };
    }
    return std::shared_ptr<const builder::BrowserChecks>(std::move(checks));
  };
  auto no_browser = [](const fs::path&, std::string_view) {
    return PageQualityLook{.report = {.defects = {}, .unavailable = "no browser on this machine", .pages = 0},
                           .fixed = {}};
  };
  auto clean = [](const fs::path&, std::string_view) { return PageQualityLook{}; };
  size_t probes = 0;
  page_verifier().render = [&probes](const fs::path&) {
    ++probes;
    return verify::render_probe_unavailable("no browser on this machine");
  };
  struct Case {
    const char* name;
    bool gate_checked;
    std::function<PageQualityLook(const fs::path&, std::string_view)> look;
    std::string status;
    size_t probes;
  } cases[] = {
      {"the gate checked the page; the run's own check could not run", true, no_browser, "done", 0},
      {"nothing checked the page", false, no_browser, "partial", 1},
      {"the run's own check saw the page as it stands", false, clean, "done", 0},
  };
  for (const auto& c : cases) {
    services->browser_checks = browser_checks(c.gate_checked);
    page_verifier().look = c.look;
    probes = 0;
    events_ = std::make_shared<RunEventSender>();
    log::Capture capture;
    EXPECT_EQ(run(page_request()).status, c.status) << c.name;
    EXPECT_EQ(probes, c.probes) << c.name;
    EXPECT_EQ(capture.contains("nothing has checked the page as it stands"), c.probes > 0) << c.name;
    ASSERT_FALSE(builds_.empty());
    EXPECT_TRUE(store.records_for_task(verify::site_finalize_task_key(builds_.back().run->run_id)).empty())
        << c.name << ": the ended run's records are dropped";
  }
}

TEST(PlayTestReason, ReadsWhatThePlayTestFound) {
  EXPECT_EQ(
      play_test_reason("x could not confirm it plays: the snake does not move when arrow keys are pressed. "
                       "Open it in a browser"),
      std::optional<std::string>("the snake does not move when arrow keys are pressed"));
  EXPECT_EQ(play_test_reason("could not confirm it plays: no input response."),
            std::optional<std::string>("no input response"));
  EXPECT_EQ(play_test_reason("could not confirm it plays: ..."), std::nullopt);
  EXPECT_EQ(play_test_reason("could not confirm it plays: " + std::string(301, 'x')), std::nullopt);
  EXPECT_EQ(play_test_reason("play-test: did not confirm it plays - keys"), std::nullopt);
}

// One sub-operator at a time: the child works in its lead's folder, reports its slot and depth,
// and the lead's third child is refused by the fan-out cap before anything starts.
TEST_F(OperatorRunTest, ASingleSubOperatorReportsItsSlotAndDepthAndTheThirdIsRefused) {
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
  std::shared_ptr<RunContext> lead = make_run_context(1, "the lead's task");
  const sivo::testing::TempDir folder;
  auto sub = [&](std::string task) {
    return sivo::testing::run_awaitable(run_sub_operator(
        *state_, lead, std::move(task),
        DelegationInputs{.working_folder = folder.path().string(), .llama_port = lane_.port()}));
  };
  EXPECT_EQ(std::get<std::string>(sub("   ")), "REFUSED: delegate_sub_operator requires a non-empty task.");
  for (uint64_t slot : {1u, 2u}) {
    const auto outcome = sub("make page " + std::to_string(slot));
    ASSERT_TRUE(std::holds_alternative<SubOperatorOutcome>(outcome)) << std::get<std::string>(outcome);
    const SubOperatorOutcome& ran = std::get<SubOperatorOutcome>(outcome);
    EXPECT_EQ(ran.slot, slot) << "a blank task used up no slot";
    EXPECT_EQ(ran.depth, 1u);
    EXPECT_EQ(ran.result.status, "done");
    const std::string line = sub_operator_result_line(ran);
    EXPECT_TRUE(
        line.starts_with("sub_operator_result slot=" + std::to_string(slot) + " depth=1 status=done "))
        << line;
  }
  ASSERT_EQ(builds_.size(), 2u);
  for (const auto& build : builds_) {
    EXPECT_EQ(build.run->depth, 1u);
    EXPECT_EQ(build.run->project_folder, folder.path()) << "a single child works where its lead works";
  }
  EXPECT_EQ(std::get<std::string>(sub("make page 3")),
            "REFUSED: sub-operator fan-out cap reached (requested=3, OPERATOR_MAX_DELEGATION_FANOUT=2).");
  EXPECT_EQ(builds_.size(), 2u) << "a refused child never starts";

  SubOperatorOutcome quiet{.slot = 1, .depth = 1};
  quiet.result.status = "done";
  quiet.result.summary = std::string(700, 'a') + "  \n " + std::string(700, 'b');
  const std::string line = sub_operator_result_line(quiet);
  EXPECT_NE(line.find("files_changed=[no files reported]"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(std::string(700, 'a') + " " + std::string(499, 'b') + "...")) << line;
  operator_runs(*state_).delegations.forget(lead->run_id);
}

// A lead with no conversation of its own gives its sub-operator a fresh one, named for the task.
TEST_F(OperatorRunTest, ASubOperatorOfALeadWithNoConversationGetsOneNamedForItsTask) {
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
  std::shared_ptr<RunContext> lead = make_run_context(1, "the lead's task");
  ASSERT_LE(lead->conversation_id, 0);
  const std::string task = "Say   what\n wordcount.py prints, then " + std::string(120, 'x');
  const auto outcome = sivo::testing::run_awaitable(
      run_sub_operator(*state_, lead, task, DelegationInputs{.llama_port = lane_.port()}));
  ASSERT_TRUE(std::holds_alternative<SubOperatorOutcome>(outcome)) << std::get<std::string>(outcome);
  const std::string expected =
      "Sub-operator: " +
      text::utf8_prefix_chars("Say what wordcount.py prints, then " + std::string(120, 'x'), 96);
  EXPECT_EQ(
      db::testing::query_text(*state_->database, "SELECT title FROM conversations ORDER BY id DESC LIMIT 1"),
      expected);
  operator_runs(*state_).delegations.forget(lead->run_id);
}

// With one slot at a time the children run strictly one after another.
TEST_F(OperatorRunTest, DelegatedChildrenTakeTurnsWhenOneRunsAtATime) {
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
  std::shared_ptr<RunContext> lead = make_run_context(1, "the lead's task");
  lead->events = std::make_shared<RunEventSender>(1024);
  std::atomic<int> running{0}, most{0};
  hold_builds(std::chrono::milliseconds(50), running, most);
  std::vector<DelegatedChildSpec> children = {
      {.id = "branch-1", .role = "operator", .task = "make page one", .writes = true},
      {.id = "branch-2", .role = "operator", .task = "make page two", .writes = true}};
  const auto results = sivo::testing::run_awaitable(run_delegated_children(
      *state_, lead, children, DelegationInputs{.at_a_time = 0, .llama_port = lane_.port()}));
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r.status, "done") << r.report;
  EXPECT_EQ(most.load(), 1) << "0 at a time counts as 1";
  const auto labels = lead->events->drain();
  EXPECT_TRUE(std::ranges::any_of(labels, [](const json& e) {
    return e.value("label", "") == "Splitting this into 2 parallel piece(s), 1 at a time.";
  }));
  operator_runs(*state_).delegations.forget(lead->run_id);
}

// A child whose conversation cannot be made still runs and reports; the log names the child.
TEST_F(OperatorRunTest, AChildWithoutItsConversationStillRunsAndTheLogNamesIt) {
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
  {
    auto writer = state_->database->lock_database_connection();
    ASSERT_TRUE(db::exec_batch(writer.get(), "DROP TABLE IF EXISTS messages; DROP TABLE conversations;"));
  }
  log::Capture capture;
  std::shared_ptr<RunContext> lead = make_run_context(1, "the lead's task");
  lead->events = std::make_shared<RunEventSender>(1024);
  std::vector<DelegatedChildSpec> children = {
      {.id = "branch-1", .role = "operator", .task = "make page one", .writes = true}};
  const auto results = sivo::testing::run_awaitable(
      run_delegated_children(*state_, lead, children, DelegationInputs{.llama_port = lane_.port()}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].report.find("depth=1 session=") != std::string::npos) << results[0].report;
  EXPECT_TRUE(capture.contains(log::Stream::err,
                               "[Operator] Failed to create conversation for delegated child `branch-1`: "));
  operator_runs(*state_).delegations.forget(lead->run_id);
}

// A single sub-operator whose conversation cannot be made still runs and reports; the log says so.
TEST_F(OperatorRunTest, ASubOperatorWithoutItsConversationStillRunsAndTheLogSaysSo) {
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
  {
    auto writer = state_->database->lock_database_connection();
    ASSERT_TRUE(db::exec_batch(writer.get(), "DROP TABLE IF EXISTS messages; DROP TABLE conversations;"));
  }
  log::Capture capture;
  std::shared_ptr<RunContext> lead = make_run_context(1, "the lead's task");
  ASSERT_LE(lead->conversation_id, 0);
  const auto outcome = sivo::testing::run_awaitable(
      run_sub_operator(*state_, lead, "make page one", DelegationInputs{.llama_port = lane_.port()}));
  ASSERT_TRUE(std::holds_alternative<SubOperatorOutcome>(outcome)) << std::get<std::string>(outcome);
  EXPECT_EQ(std::get<SubOperatorOutcome>(outcome).slot, 1u);
  EXPECT_TRUE(capture.contains(log::Stream::err, "[Operator] Failed to create sub-operator conversation: "));
  EXPECT_FALSE(capture.contains(log::Stream::err, "delegated child"));
  operator_runs(*state_).delegations.forget(lead->run_id);
}

// On a device with two worker slots the entry asks whether the goal splits; an accepted split runs
// its pieces as children before the main run, which starts with what they found.
TEST_F(OperatorRunTest, AnAcceptedSplitRunsItsPiecesFirstAndTheMainRunBuildsOnTheirFindings) {
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
  log::Capture capture;
  build_writes_ = false;  // the pieces only look: a write would be a breach of their declaration
  models_->slots = []() { return 2u; };
  auto read_request = decisions_->ask;
  std::vector<std::string> goals;
  decisions_->ask = [&](LaneDecisionAsk ask) -> boost::asio::awaitable<Result<std::string>> {
    if (!ask.schema["properties"].contains("parallel")) {
      boost::asio::awaitable<Result<std::string>> read = read_request(std::move(ask));
      co_return co_await std::move(read);
    }
    const std::string goal = ask.messages[1]["content"];
    goals.push_back(goal);
    EXPECT_EQ(ask.max_tokens, 400u);
    EXPECT_EQ(ask.time_limit_secs, 20u);
    // The pieces themselves stay one job each.
    if (goal.find("Fresh-context sub-operator task") != std::string::npos)
      co_return std::string(R"({"parallel":false,"reason":"a piece","children":[]})");
    co_return std::string(
        R"({"parallel":true,"reason":"independent","children":[)"
        R"({"id":"look","task":"measure how the page loads","deliverables":[],"writes":false},)"
        R"({"id":"copy","task":"collect the product names","deliverables":[],"writes":false}]})");
  };
  run(page_request());
  ASSERT_EQ(builds_.size(), 3u);
  EXPECT_EQ(builds_[0].run->depth, 1u) << "the pieces run before the main run";
  EXPECT_EQ(builds_[1].run->depth, 1u);
  EXPECT_EQ(builds_[2].run->depth, 0u);
  const std::string& findings = builds_[2].run->fan_out_findings;
  EXPECT_TRUE(findings.starts_with(
      "Synthesize these workflow branch results into one deterministic final answer.\nGoal: " +
      std::string(kPageRequest)))
      << findings;
  // Pieces that wrote nothing end partial, never done; partial is no failure.
  EXPECT_NE(findings.find("--- Branch 1: look (researcher, status: partial) ---\ndepth=1 session="),
            std::string::npos)
      << findings;
  EXPECT_NE(findings.find("--- Branch 2: copy (researcher, status: partial) ---"), std::string::npos);
  EXPECT_EQ(findings.find("NOT done"), std::string::npos) << "no piece failed";
  EXPECT_TRUE(capture.contains("[FanOut] splitting into 2 children: look[] | copy[]"));
  EXPECT_TRUE(capture.contains("[FanOut] 2 children finished, 0 failed"));
  EXPECT_EQ(goals.size(), 3u) << "the lead and each piece asked once";
  const auto events = events_->drain();
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("label", "") == "Splitting this into 2 checks that run at once";
  }));
  EXPECT_TRUE(std::ranges::any_of(events, [](const json& e) {
    return e.value("label", "") == "Splitting this into 2 parallel piece(s), 2 at a time.";
  }));
}

// The folder the person points at is known before the goal is weighed for splitting: the fan-out
// question reads the request with the file manager's note.
TEST_F(OperatorRunTest, TheFanOutQuestionReadsTheRequestWithTheOpenFolderNote) {
  const fs::path bin = dir_.path() / "probe-bin";
  fs::create_directories(bin);
  std::ofstream(bin / "powershell") << "#!/bin/sh\nprintf 'file:///C:/Shop%%20Notes\\n'\n";
  fs::permissions(bin / "powershell", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  MapEnv env{{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  OperatorServices services = *operator_services(*state_);
  services.env = &env;
  install_operator_services(*state_, std::move(services));
  models_->slots = []() { return 2u; };
  auto read_request = decisions_->ask;
  std::vector<std::string> goals;
  decisions_->ask = [&](LaneDecisionAsk ask) -> boost::asio::awaitable<Result<std::string>> {
    if (!ask.schema["properties"].contains("parallel")) {
      boost::asio::awaitable<Result<std::string>> read = read_request(std::move(ask));
      co_return co_await std::move(read);
    }
    goals.push_back(ask.messages[1]["content"]);
    co_return std::string(R"({"parallel":false,"reason":"one page","children":[]})");
  };
  OperatorRunRequest r = page_request();
  r.request = "Make a page that lists the files in this folder";
  const fs::path site = dir_.path() / "site";
  fs::create_directories(site);
  r.project_dir = site.string();
  run(std::move(r));
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_NE(goals[0].find("[Desktop context] folders open in the file manager right now (the person means one "
                          "of these): C:\\Shop Notes"),
            std::string::npos)
      << goals[0];
}

TEST_F(OperatorRunTest, OneWorkerSlotAsksNoFanOutQuestion) {
  log::Capture capture;
  models_->slots = []() { return 1u; };
  run(page_request());
  EXPECT_EQ(asks_.size(), 1u) << "only the request read";
  EXPECT_EQ(builds_.size(), 1u);
  EXPECT_TRUE(
      capture.contains("[FanOut] not asked: the device holds 1 operator lane(s) - running as one job"));
}

// A kernel run calls each tool in a scope of its own: the caps still count per run, and the
// children are one level below the run, not below the call.
TEST_F(OperatorRunTest, ToolCallScopesOfOneRunShareItsCapsAndDepth) {
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
  std::shared_ptr<RunContext> lead = make_run_context(1, "the lead's task");
  lead->started_by_entry = true;
  auto sub = [&](std::shared_ptr<RunContext> scope, std::string task) {
    return sivo::testing::run_awaitable(run_sub_operator(*state_, std::move(scope), std::move(task),
                                                         DelegationInputs{.llama_port = lane_.port()}));
  };
  for (const std::string task : {"make page one", "make page two"}) {
    const auto outcome = sub(child_context(lead), task);
    ASSERT_TRUE(std::holds_alternative<SubOperatorOutcome>(outcome)) << std::get<std::string>(outcome);
    EXPECT_EQ(std::get<SubOperatorOutcome>(outcome).depth, 1u);
  }
  ASSERT_EQ(builds_.size(), 2u);
  for (const auto& build : builds_) EXPECT_EQ(build.run->depth, 1u) << "one level below the run";
  EXPECT_EQ(std::get<std::string>(sub(child_context(lead), "make page three")),
            "REFUSED: sub-operator fan-out cap reached (requested=3, OPERATOR_MAX_DELEGATION_FANOUT=2).")
      << "a third call of the same run is refused";
  operator_runs(*state_).delegations.forget(lead->run_id);
}

}  // namespace
}  // namespace sivo::operator_
