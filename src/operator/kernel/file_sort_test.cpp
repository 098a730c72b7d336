// Direct file-sort requests: the plan read from the request's words (verb, kind, source and
// destination), and its carrying out on a real folder tree (moved or copied, a taken name renamed
// on arrival, files already in the destination left alone, seven levels deep at most).
#include "operator/kernel/file_sort.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/put_file.h"
#include "operator/testing/scripted_kernel_ports.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& p, const std::string& text = "x") { operator_::testing::put_file(p, text); }

// A run of the request from the origin, whose read says whether it changes files.
std::shared_ptr<RunContext> file_run(const std::string& goal, RunOrigin origin, Tristate changes_files) {
  auto run = make_run_context(kOwnerAccountId, goal);
  run->origin = origin;
  RequestRead read;
  read.changes_files = changes_files;
  run->set_request_read(read);
  return run;
}

class FileSort : public ::testing::Test {
 protected:
  sivo::testing::TempDir dir;
  fs::path in = dir.path() / "Inbox";
  fs::path out = dir.path() / "Archive";
  // The photo copy from the inbox to the archive that the kernel tests ask for.
  std::string photo_copy_goal() const {
    return "copy the photos from " + in.string() + " to " + out.string();
  }
  // The ports of a kernel run with an empty environment.
  MapEnv env;
  KernelPorts ports = [this] {
    KernelPorts p;
    p.env = &env;
    return p;
  }();
  operator_::testing::KernelScript& scripted = operator_::testing::script_kernel_ports(ports);
  void SetUp() override {
    fs::create_directories(in);
    fs::create_directories(out);
  }
};

TEST_F(FileSort, ThePlanReadsTheVerbTheKindAndBothFolders) {
  auto plan =
      plan_file_sort_effect("Gather all the .pdf files from " + in.string() + " into " + out.string() + ".");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->kind, "pdf") << "named by its extension";
  EXPECT_EQ(plan->extensions, std::vector<std::string>{"pdf"});
  EXPECT_FALSE(plan->move) << "gather copies";
  EXPECT_EQ(plan->source, in) << "the folder's case is kept";
  EXPECT_EQ(plan->destination, out);

  plan = plan_file_sort_effect("Please move my videos in " + in.string() + " into a Clips folder");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->kind, "video");
  EXPECT_TRUE(plan->move);
  EXPECT_EQ(plan->destination, in / "clips") << "a folder to make under the source";
  fs::create_directories(in / "Old Clips");
  plan = plan_file_sort_effect("Please move my videos in " + in.string() + " into a Clips folder");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->destination, in / "Old Clips") << "an existing sub-folder whose name holds it";

  // Without a sort verb, a kind, or an existing source folder there is no plan.
  EXPECT_FALSE(plan_file_sort_effect("organise my videos in " + in.string()));
  EXPECT_FALSE(plan_file_sort_effect("move the things in " + in.string() + " into " + out.string()));
  EXPECT_FALSE(plan_file_sort_effect("move the photos into " + (dir.path() / "nowhere").string()));
  // A line that is a path names the destination; a sentence that mentions one does not.
  plan = plan_file_sort_effect("copy the photos from " + in.string() + " over here:\n" + out.string() +
                               "/Best\n");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->destination, out / "Best");
  // A destination word before a word without a separator names no destination: the last folder wins.
  plan = plan_file_sort_effect("copy photos from " + in.string() + " to there, " + out.string());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->destination, out);
}

TEST_F(FileSort, FilesArePlacedRenamedOnArrivalAndTheDestinationIsNotSortedAgain) {
  make_file(in / "a.mp4", "first");
  make_file(in / "deep" / "b.MOV");
  make_file(in / "notes.txt");
  make_file(out / "a.mp4", "already there");
  const FileSortPlan plan{
      .source = in, .destination = out, .extensions = {"mp4", "mov"}, .kind = "video", .move = true};
  const auto result = run_direct_file_sort(plan);
  ASSERT_TRUE(result);
  EXPECT_FALSE(fs::exists(in / "a.mp4"));
  EXPECT_FALSE(fs::exists(in / "deep" / "b.MOV"));
  EXPECT_TRUE(fs::exists(in / "notes.txt"));
  EXPECT_TRUE(fs::exists(out / "b.MOV"));
  std::ifstream renamed(out / "a (2).mp4");
  std::string text((std::istreambuf_iterator<char>(renamed)), {});
  EXPECT_EQ(text, "first");
  const std::string where = fs::canonical(out).string();
  EXPECT_EQ(result->summary,
            "moved 2 video into " + where +
                ": a.mp4, b.MOV\nrenamed on arrival: a.mp4 -> a (2).mp4 (a file with that name was "
                "already there)");
  EXPECT_EQ(result->placed.size(), 2u);
  // Nothing left to sort: no direct result, and the files in the destination stay put.
  EXPECT_FALSE(run_direct_file_sort(plan));
  EXPECT_TRUE(fs::exists(out / "a.mp4"));
}

TEST_F(FileSort, CopiesStopSevenLevelsDownAndLeaveTheSources) {
  fs::path deep = in;
  for (int i = 1; i <= 8; ++i) {
    deep /= "d" + std::to_string(i);
    make_file(deep / ("p" + std::to_string(i) + ".jpg"));
  }
  const FileSortPlan plan{
      .source = in, .destination = out, .extensions = {"jpg"}, .kind = "photo", .move = false};
  const auto result = run_direct_file_sort(plan);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->placed.size(), 7u);
  EXPECT_TRUE(fs::exists(out / "p7.jpg"));
  EXPECT_FALSE(fs::exists(out / "p8.jpg")) << "the eighth level is not entered";
  EXPECT_TRUE(fs::exists(in / "d1" / "p1.jpg")) << "copied, not moved";
}

TEST_F(FileSort, TheCheckSaysWhatHasNotArrivedAndForAMoveWhatIsStillInTheSource) {
  make_file(in / "a.mp4");
  make_file(in / "B.MOV");
  make_file(out / "a.mp4");
  // A named extension decides, whatever category words the request also holds.
  const std::string named = "Move the .mp4 videos from " + in.string() + " to " + out.string();
  auto check = parse_file_sort_request(named);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kinds, "mp4");
  EXPECT_EQ(check->source, in.string());
  EXPECT_EQ(check->destination, out.string());
  EXPECT_EQ(check->expected, std::vector<std::string>{"a.mp4"});
  EXPECT_EQ(check->missing, std::vector<std::string>{"a.mp4 (still in the source too)"});

  // The kinds come from the category word when no extension is named.
  check = parse_file_sort_request("Move the clips from " + in.string() + " to " + out.string());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kinds, "mp4/mov/mkv/avi/webm/m4v");
  EXPECT_EQ(check->expected, (std::vector<std::string>{"B.MOV", "a.mp4"}));
  EXPECT_EQ(check->missing, (std::vector<std::string>{"B.MOV", "a.mp4 (still in the source too)"}));
  EXPECT_EQ(file_sort_progress_text("Move the clips", *check),
            "in Archive: 0 of 2 videos\nstill only in Inbox: B.MOV\nin both Archive and Inbox: a.mp4");
  // A copy leaves the sources where they are.
  check = parse_file_sort_request("Copy the clips from " + in.string() + " to " + out.string());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->missing, std::vector<std::string>{"B.MOV"});
  // A brief above the request's heading names other folders and words; only the request is read.
  check = parse_file_sort_request("Workspace: " + (in / "nowhere").string() +
                                  " (copy nothing here)\n\n## Operator request\nMove the clips from " +
                                  in.string() + " to " + out.string());
  ASSERT_TRUE(check);
  EXPECT_EQ(check->source, in.string());
  EXPECT_EQ(check->destination, out.string());
  // No verb, or nothing of the kind in the source: nothing to check.
  EXPECT_FALSE(parse_file_sort_request("Show the clips in " + in.string() + " and " + out.string()));
  EXPECT_FALSE(parse_file_sort_request("Copy the songs from " + in.string() + " to " + out.string()));
}

// A request the model carries out itself: the claim is refused while a file is not in place, and
// the turn that puts the last one there ends the run.
TEST_F(FileSort, TheKernelRefusesAnEarlyClaimAndFinishesWhenTheFilesAreInPlace) {
  make_file(in / "a.jpg");
  make_file(in / "b.png");
  const std::string goal = photo_copy_goal();
  // Not the owner's run: no direct sort, the model does it.
  auto run = file_run(goal, RunOrigin::account, Tristate::yes);
  run->events = std::make_shared<RunEventSender>(4096);
  std::vector<nlohmann::json> bodies;
  auto call = [](const std::string& id, const std::string& name, const nlohmann::json& args) {
    return nlohmann::json{
        {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  };
  scripted.call_model = [&](nlohmann::json body) -> boost::asio::awaitable<Result<nlohmann::json>> {
    bodies.push_back(body);
    const size_t turn = bodies.size();
    nlohmann::json calls = nlohmann::json::array();
    if (turn == 1) calls.push_back(call("c1", "bash", {{"command", "cp a.jpg out"}}));
    if (turn == 2) calls.push_back(call("d1", "task_complete", {{"summary", "copied"}}));
    if (turn == 3) calls.push_back(call("c2", "bash", {{"command", "cp b.png out"}}));
    co_return nlohmann::json{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}}};
  };
  scripted.execute_tool = [&](std::shared_ptr<RunContext>, std::string,
                              nlohmann::json args) -> boost::asio::awaitable<std::string> {
    const std::string command = args.value("command", "");
    fs::copy_file(in / (command.find("a.jpg") != std::string::npos ? "a.jpg" : "b.png"),
                  out / (command.find("a.jpg") != std::string::npos ? "a.jpg" : "b.png"));
    co_return "(exit code 0)";
  };
  const KernelOutcome outcome =
      sivo::testing::run_awaitable(run_agent_kernel(ports, KernelRequest{.run = run, .raw_goal = goal}));
  EXPECT_EQ(outcome.status, "done");
  EXPECT_EQ(outcome.turns, 3u) << "ended at the turn that placed the last file, with no second claim";
  EXPECT_TRUE(outcome.text.starts_with("copied 2 .jpg/jpeg/png/gif/heic/webp file(s) into " + out.string()))
      << outcome.text;
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[2].dump().find("NOT DONE YET: in Archive: 1 of 2 photos\\nstill only in Inbox: b.png"),
            std::string::npos)
      << bodies[2].dump();
  // The files in place end the run, but nobody checked the work beyond them: the trajectory is
  // kept as done and not verified.
  std::vector<nlohmann::json> trajectories;
  for (auto& e : run->events->drain())
    if (e.value("type", "") == "op_trajectory") trajectories.push_back(e);
  ASSERT_EQ(trajectories.size(), 1u);
  EXPECT_EQ(trajectories[0]["status"], "done");
  EXPECT_EQ(trajectories[0]["verified"], false);
}

// A model that only looks while a file-moving request waits is told to do it with the shell, not
// with a page or a script.
TEST_F(FileSort, AStalledFileMoveIsToldToUseTheShell) {
  make_file(in / "a.jpg");
  const std::string goal = photo_copy_goal();
  auto run = file_run(goal, RunOrigin::account, Tristate::yes);
  std::vector<nlohmann::json> bodies;
  scripted.call_model = [&](nlohmann::json body) -> boost::asio::awaitable<Result<nlohmann::json>> {
    bodies.push_back(body);
    if (bodies.size() > 3) co_return fail("enough");
    const nlohmann::json look = {{"id", "l" + std::to_string(bodies.size())},
                                 {"type", "function"},
                                 {"function", {{"name", "list_files"}, {"arguments", R"({"path":"."})"}}}};
    co_return nlohmann::json{
        {"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", nlohmann::json::array({look})}}}};
  };
  scripted.execute_tool = [](std::shared_ptr<RunContext>, std::string,
                             nlohmann::json) -> boost::asio::awaitable<std::string> { co_return "a.jpg"; };
  (void)sivo::testing::run_awaitable(run_agent_kernel(ports, KernelRequest{.run = run, .raw_goal = goal}));
  ASSERT_GE(bodies.size(), 3u);
  EXPECT_EQ(bodies[1].dump().find("This task changes files on disk"), std::string::npos);
  EXPECT_NE(bodies[2].dump().find("This task changes files on disk, not a page. Do it with the bash tool"),
            std::string::npos)
      << bodies[2].dump();
}

// The kernel carries a file-sort request out at set-up, with no model turn, for the owner's run
// whose read says it changes files; another account's run, or a read that does not say so, is
// left to the model (whose file tools pass the executor's screens).
TEST_F(FileSort, TheKernelSortsDirectlyOnlyForTheOwnersRunThatChangesFiles) {
  struct Case {
    const char* label;
    RunOrigin origin;
    Tristate changes_files;
    bool direct;
  };
  const Case cases[] = {{"owner, changes files", RunOrigin::owner, Tristate::yes, true},
                        {"another account", RunOrigin::account, Tristate::yes, false},
                        {"read unknown", RunOrigin::owner, Tristate::unknown, false}};
  for (const auto& c : cases) {
    make_file(in / "a.mp4");
    const std::string goal = "Move all the videos from " + in.string() + " into " + out.string();
    auto run = file_run(goal, c.origin, c.changes_files);
    MapEnv env;
    KernelPorts ports;
    auto& scripted = operator_::testing::script_kernel_ports(ports);
    ports.env = &env;
    size_t model_calls = 0;
    scripted.call_model = [&](nlohmann::json) -> boost::asio::awaitable<Result<nlohmann::json>> {
      ++model_calls;
      co_return fail("no lane here");
    };
    const KernelOutcome outcome =
        sivo::testing::run_awaitable(run_agent_kernel(ports, KernelRequest{.run = run, .raw_goal = goal}));
    EXPECT_EQ(fs::exists(out / "a.mp4"), c.direct) << c.label;
    if (c.direct) {
      EXPECT_EQ(outcome.status, "done") << c.label;
      EXPECT_EQ(outcome.text, "moved 1 video into " + fs::canonical(out).string() + ": a.mp4");
      EXPECT_EQ(model_calls, 0u);
      EXPECT_EQ(outcome.touched_files, std::vector<std::string>{(fs::canonical(out) / "a.mp4").string()});
      fs::remove(out / "a.mp4");
    } else {
      EXPECT_EQ(outcome.status, "error") << c.label;
      EXPECT_GE(model_calls, 1u) << c.label;
      EXPECT_TRUE(fs::exists(in / "a.mp4")) << c.label;
    }
  }
}

// A request written in a script without spaces keeps its English sort verb and kind words: the
// check reads them as words, and finds what has not arrived.
TEST(FileSortWords, ARequestInAnUnspacedScriptIsReadByItsWords) {
  sivo::testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  const fs::path out = dir.path() / "out";
  make_file(in / "a.mp4");
  make_file(in / "b.mp4");
  make_file(out / "a.mp4");
  const std::optional<FileSortCheck> check =
      parse_file_sort_request("请把videos从 " + in.string() + " move到 " + out.string() + " 里");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->expected, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  // Read as a move ("move" is a word of its own), a file left in the source is open too.
  EXPECT_EQ(check->missing, (std::vector<std::string>{"b.mp4", "a.mp4 (still in the source too)"}));
  EXPECT_EQ(path_free_words("move到 videos"), "move videos ");
}

// With one folder named, the check looks where the direct sort puts the files: a folder under the
// source named by the request.
TEST(FileSortWords, ARequestNamingOneFolderIsCheckedWhereTheSortPutsTheFiles) {
  sivo::testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  make_file(in / "a.mp4");
  make_file(in / "clips" / "b.mp4");
  const std::optional<FileSortCheck> check =
      parse_file_sort_request("Please move my videos in " + in.string() + " into a Clips folder");
  ASSERT_TRUE(check);
  EXPECT_EQ(fs::path(check->destination), in / "clips");
  EXPECT_EQ(check->expected, std::vector<std::string>{"a.mp4"});
  EXPECT_EQ(check->missing, std::vector<std::string>{"a.mp4"});
}

// A kind the direct sort does not place itself (.csv) is still checked where the request puts it.
TEST(FileSortWords, AKindTheSortDoesNotPlaceIsCheckedInTheFolderTheRequestNames) {
  sivo::testing::TempDir dir;
  const fs::path in = dir.path() / "in";
  make_file(in / "a.csv");
  make_file(in / "reports" / "b.csv");
  const std::string goal = "Copy the .csv files in " + in.string() + " into a Reports folder";
  ASSERT_FALSE(plan_file_sort_effect(goal));
  const std::optional<FileSortCheck> check = parse_file_sort_request(goal);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kinds, "csv");
  EXPECT_EQ(fs::path(check->destination), in / "reports");
  EXPECT_EQ(check->expected, std::vector<std::string>{"a.csv"});
  EXPECT_EQ(check->missing, std::vector<std::string>{"a.csv"});
}

}  // namespace
}  // namespace sivo::operator_::kernel
