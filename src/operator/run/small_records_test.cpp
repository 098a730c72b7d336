// The small records of a run: its status words and result form, the task hashes, the notes file
// and the evidence watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/testing/temp_dir.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_result.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_notes.h"
#include "operator/run/task_hash.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> read_notes(const fs::path& p) {
  std::ifstream in(p);
  std::vector<json> out;
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(RunRecords, TaskHashes) {
  struct Case {
    const char* text;
    const char* task_hash;
    const char* goal_hash;
  };
  const Case cases[] = {{"abc", "d937213dd95c3d53", "ef09e0f4895a251d"}};
  for (const auto& c : cases) {
    EXPECT_EQ(compute_task_hash(c.text), c.task_hash);
    EXPECT_EQ(goal_root_hash(c.text), c.goal_hash);
  }
  // No zero padding: some text hashes below 2^60 and is written with fewer than 16 digits.
  bool shorter = false;
  for (int i = 0; i < 200 && !shorter; ++i) shorter = goal_root_hash("t" + std::to_string(i)).size() < 16;
  EXPECT_TRUE(shorter);
}

TEST(RunRecords, EveryStatusWordReadsBack) {
  const std::vector<std::string> words = {"done",   "partial", "incomplete", "needs-input", "error",
                                          "failed", "timeout", "cancelled",  "paused"};
  ASSERT_EQ(words.size(), kRunStatusCount);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto status = parse_run_status_word(words[i]);
    ASSERT_TRUE(status) << words[i];
    EXPECT_EQ(static_cast<size_t>(*status), i);
    EXPECT_EQ(run_status_word(*status), words[i]);
  }
  EXPECT_FALSE(parse_run_status_word("Done"));
  EXPECT_FALSE(parse_run_status_word("interrupted"));
}

TEST(RunRecords, ResultFieldsGoOutInTheirOrder) {
  OperatorResult r{.summary = "s", .files_changed = {"a"}, .iterations = 2, .status = "done"};
  EXPECT_EQ(operator_result_json(r).dump(),
            R"({"summary":"s","files_changed":["a"],"iterations":2,"status":"done"})");
  r.verdict = json{{"attempts", 1}};
  EXPECT_EQ(
      operator_result_json(r).dump(),
      R"({"summary":"s","files_changed":["a"],"iterations":2,"status":"done","verdict":{"attempts":1}})");
}

TEST(RunRecords, NotesFileIsKeyedByAccountAndTask) {
  EXPECT_EQ(run_notes_file_name(1, "ab/c"), "1-ab_c.jsonl");
  EXPECT_EQ(run_notes_file_name(7, "///"), "7-run.jsonl");
  EXPECT_NE(run_notes_path("/d", 1, "h"), run_notes_path("/d", 2, "h"));
  EXPECT_EQ(run_notes_file_name(1, std::string(80, 'a')).size(), std::string("1-.jsonl").size() + 64);
}

TEST(RunRecords, NotesAreOneLineEachAndCut) {
  sivo::testing::TempDir dir;
  const fs::path notes = dir.path() / "operator-runs" / "1-x.jsonl";
  EXPECT_FALSE(append_run_note(notes, "goal", "   "));
  EXPECT_TRUE(append_run_note(notes, "goal", "two\nlines"));
  EXPECT_TRUE(append_run_note(notes, "plan", std::string(450, 'p')));
  { std::ofstream(notes, std::ios::app) << R"({"at":1,"kind":"next","text":"cut)"; }
  EXPECT_TRUE(append_run_note(notes, "finished", "done"));
  std::ifstream in(notes);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  const json goal = json::parse(lines[0]);
  EXPECT_EQ(goal["kind"], "goal");
  EXPECT_EQ(goal["text"], "two lines");
  EXPECT_EQ(lines[0].find("{\"at\":"), 0u) << "keys go at, kind, text";
  EXPECT_EQ(json::parse(lines[1])["text"], std::string(400, 'p') + " ...");
  EXPECT_EQ(json::parse(lines[3])["kind"], "finished") << "the unended line was ended first";
}

TEST(RunRecords, NotesFolderKeepsTheNewestAndTheUnfinished) {
  sivo::testing::TempDir dir;
  const fs::path folder = dir.path() / "operator-runs";
  fs::create_directories(folder);
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(200);
  for (int i = 0; i < 120; ++i) {
    const fs::path p = folder / ("1-" + std::to_string(i) + ".jsonl");
    // The 21 oldest: empty, finished, or still open, by turns.
    if (i < 21 && i % 3 == 0)
      std::ofstream{p};
    else if (i < 21 && i % 3 == 1)
      std::ofstream(p) << R"({"at":1,"kind":"goal","text":"g"})"
                          "\n"
                          R"({"at":2,"kind":"finished","text":"done"})"
                          "\n";
    else
      std::ofstream(p) << R"({"at":1,"kind":"goal","text":"g"})"
                          "\n";
    fs::last_write_time(p, base + std::chrono::hours(i));
  }
  prune_run_notes_folder(folder, folder / "1-new.jsonl");
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(folder)) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 120u - 14u) << "the 7 empty and 7 finished of the 21 oldest go";
  EXPECT_TRUE(fs::exists(folder / "1-2.jsonl")) << "an unfinished old file stays";
  EXPECT_FALSE(fs::exists(folder / "1-1.jsonl"));
}

// The starting run's own notes file is old and its last run finished: pruning leaves it for the
// run to read; the others of any letter case are listed with their times.
TEST(RunRecords, TheCurrentRunsOwnNotesAreNeverPruned) {
  sivo::testing::TempDir dir;
  const fs::path folder = dir.path() / "operator-runs";
  fs::create_directories(folder);
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(300);
  const std::string finished = R"({"at":1,"kind":"goal","text":"g"})"
                               "\n"
                               R"({"at":2,"kind":"finished","text":"done"})"
                               "\n";
  for (int i = 0; i < 101; ++i) {
    const fs::path p = folder / ("1-" + std::to_string(i) + (i == 1 ? ".JSONL" : ".jsonl"));
    std::ofstream(p) << finished;
    fs::last_write_time(p, base + std::chrono::hours(10 + i));
  }
  const fs::path own = folder / "1-own.jsonl";
  std::ofstream(own) << finished;
  fs::last_write_time(own, base);
  std::ofstream(folder / "1-notes.txt") << finished;

  const auto others = list_other_run_logs(folder, own);
  EXPECT_EQ(others.size(), 101u) << "every notes file but the run's own, the upper-case one included";
  EXPECT_TRUE(std::ranges::none_of(others, [&](const auto& o) { return o.first == own; }));
  const auto one =
      std::ranges::find_if(others, [&](const auto& o) { return o.first == folder / "1-5.jsonl"; });
  ASSERT_NE(one, others.end());
  EXPECT_EQ(one->second, base + std::chrono::hours(15));
  EXPECT_EQ(list_other_run_logs(dir.path() / "missing", own).size(), 0u);

  // The own path named through a link into the folder is the same file.
  fs::create_directory_symlink(folder, dir.path() / "linked");
  EXPECT_EQ(list_other_run_logs(folder, dir.path() / "linked" / "1-own.jsonl").size(), 101u);

  prune_run_notes_folder(folder, own);
  EXPECT_TRUE(fs::exists(own)) << "the oldest finished file is the run's own and stays";
  EXPECT_FALSE(fs::exists(folder / "1-0.jsonl")) << "the oldest two others beyond the newest 99 go";
  EXPECT_FALSE(fs::exists(folder / "1-1.JSONL"));
  EXPECT_TRUE(fs::exists(folder / "1-2.jsonl"));
  EXPECT_TRUE(fs::exists(folder / "1-notes.txt")) << "only notes files are pruned";
}

TEST(RunRecords, EvidenceWatchRegistersChecksAndSeals) {
  sivo::testing::TempDir dir;
  const fs::path file = dir.path() / "page.html";
  const fs::path notes = dir.path() / "notes.jsonl";
  std::ofstream(file) << "<h1>hi</h1>";
  EvidenceWatch watch;
  EXPECT_FALSE(watch.recheck("r1")) << "an unknown run is not checked";
  ASSERT_TRUE(watch.admit("r1"));
  ASSERT_TRUE(watch.recheck("r1"));
  EXPECT_NE(watch.recheck("r1")->refusal.find("nothing in this run has been checked"), std::string::npos);

  record_file_handle(watch, "r1", file.string(), notes);
  record_file_handle(watch, "r1", file.string(), notes);
  EXPECT_EQ(read_notes(notes).size(), 1u) << "an unchanged file is registered once";
  EXPECT_TRUE(watch.recheck("r1")->refusal.empty());
  std::ofstream(file) << "<h1>changed</h1>";
  record_file_handle(watch, "r1", file.string(), notes);
  const auto written = read_notes(notes);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[1]["text"].get<std::string>().find(" is now "), std::string::npos);

  fs::remove(file);
  EXPECT_NE(watch.recheck("r1")->refusal.find("nothing this run produced holds up now: "), std::string::npos);
  watch.seal("r1");
  EXPECT_FALSE(watch.recheck("r1"));
  EXPECT_FALSE(watch.refresh("r1", CheckPassedHandle{"t", ""})) << "a sealed run takes no handle";
}

// The re-check lists every handle: one that holds by its description (a file that changed since it
// was measured says what it is now and was), one that lapsed by what happened to it.
TEST(RunRecords, ARecheckListsWhatHoldsAndWhatLapsed) {
  sivo::testing::TempDir dir;
  const fs::path kept = dir.path() / "kept.txt", changed = dir.path() / "changed.txt", gone = dir.path() / "gone.txt";
  for (const auto& p : {kept, changed, gone}) std::ofstream(p) << "first words";
  EvidenceWatch watch;
  ASSERT_TRUE(watch.admit("r"));
  for (const auto& p : {kept, changed, gone}) record_file_handle(watch, "r", p.string(), std::nullopt);
  ASSERT_TRUE(watch.refresh("r", CommandExitHandle{"pytest -q", 0}));
  const std::string measured = describe_artifact_handle(*build_file_handle(changed.string()));
  std::ofstream(changed) << "other, longer words";
  fs::remove(gone);

  const std::optional<HandleRecheck> checked = watch.recheck("r");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->refusal, "");
  ASSERT_EQ(checked->holding.size(), 3u);
  EXPECT_EQ(checked->holding[0], describe_artifact_handle(*build_file_handle(kept.string())));
  const std::string was = measured.substr(measured.find(" exists, ") + 9);
  const std::string now = describe_artifact_handle(*build_file_handle(changed.string()));
  EXPECT_EQ(checked->holding[1], changed.string() + " is now " + now.substr(now.find(" exists, ") + 9) +
                                     " - it was " + was + " when this run measured it");
  EXPECT_EQ(checked->holding[2], "exit 0 from `pytest -q`");
  EXPECT_EQ(checked->lapsed, std::vector<std::string>{gone.string() + " is not there any more"});
}

// The re-check measures every file handle again: a file that went, turned into a folder or was
// emptied fails with what happened to it, an empty file its handle expected holds; only when no
// handle holds is "done" refused, with every failure in the reason.
TEST(RunRecords, ARecheckSaysHowEachFileLetTheRunDown) {
  constexpr std::string_view kHint = "Finishing needs one thing I can check myself";
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    bool empty_expected;
    const char* failure;  // nullptr: the handle holds
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, false, nullptr},
      {"rewritten", [](const fs::path& p) { std::ofstream(p) << "other words"; }, false, nullptr},
      {"removed", [](const fs::path& p) { fs::remove(p); }, false, " is not there any more"},
      {"a folder now",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false, " is not there any more"},
      {"emptied", [](const fs::path& p) { std::ofstream(p, std::ios::trunc).flush(); }, false,
       " is there and empty, and nothing this run wrote asked for that"},
      {"emptied as expected", [](const fs::path& p) { std::ofstream(p, std::ios::trunc).flush(); }, true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    const fs::path file = dir.path() / "out.txt";
    std::ofstream(file) << "words";
    EvidenceWatch watch;
    ASSERT_TRUE(watch.admit("r"));
    std::optional<FileHandle> handle = build_file_handle(file.string());
    ASSERT_TRUE(handle);
    handle->empty_expected = c.empty_expected;
    ASSERT_TRUE(watch.refresh("r", *handle));
    c.change(file);
    const std::optional<HandleRecheck> recheck = watch.recheck("r");
    ASSERT_TRUE(recheck);
    if (!c.failure) {
      EXPECT_EQ(recheck->refusal, "");
      continue;
    }
    EXPECT_EQ(recheck->refusal.rfind("nothing this run produced holds up now: " + file.string() + c.failure +
                                         ". " + std::string(kHint),
                                     0),
              0u)
        << recheck->refusal;
  }

  // Two files that both went are both named; a command's exit is enough to hold.
  sivo::testing::TempDir dir;
  EvidenceWatch watch;
  ASSERT_TRUE(watch.admit("r"));
  for (const char* name : {"a.txt", "b.txt"}) {
    std::ofstream(dir.path() / name) << "x";
    record_file_handle(watch, "r", (dir.path() / name).string(), std::nullopt);
    fs::remove(dir.path() / name);
  }
  EXPECT_NE(watch.recheck("r")->refusal.find((dir.path() / "a.txt").string() + " is not there any more; " +
                                             (dir.path() / "b.txt").string() + " is not there any more. "),
            std::string::npos);
  ASSERT_TRUE(watch.refresh("r", CommandExitHandle{"pytest", 0}));
  EXPECT_EQ(watch.recheck("r")->refusal, "");
}

// A file a tool wrote, in whatever scope of the run the tool ran: measured into the watch of the
// run the entry started, with a "done" note only for its first write; a run outside the watch
// and without notes keeps nothing.
TEST(RunRecords, AWrittenFileJoinsTheEntryRunsWatchAndNotes) {
  sivo::testing::TempDir dir;
  server::AppState state{server::AppStateInit{}};
  std::shared_ptr<RunContext> run = make_run_context(1, "write it");
  run->started_by_entry = true;
  const std::shared_ptr<RunContext> call_scope = child_context(run);
  const fs::path notes = dir.path() / "notes.jsonl";
  const std::string file = dir.write("out.txt", "first").string();
  OperatorRuns& runs = operator_runs(state);
  ASSERT_TRUE(runs.evidence.admit(run->run_id));
  runs.notes_paths[run->run_id] = notes;

  record_run_written_file(operator_runs(state), *call_scope, file, true);
  record_run_written_file(operator_runs(state), *call_scope, file, false);  // unchanged: nothing new
  std::ofstream(file) << "second";
  record_run_written_file(operator_runs(state), *call_scope, file, false);
  const std::vector<json> written = read_notes(notes);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]["kind"], "handle");
  EXPECT_EQ(written[0]["text"].get<std::string>().rfind(file + " exists, 5 bytes, sha256 ", 0), 0u);
  EXPECT_EQ(written[1]["kind"], "done");
  EXPECT_EQ(written[1]["text"], "wrote " + file);
  EXPECT_EQ(written[2]["kind"], "handle");
  EXPECT_EQ(written[2]["text"].get<std::string>().rfind(file + " is now 6 bytes, sha256 ", 0), 0u);
  EXPECT_EQ(runs.evidence.recheck(run->run_id)->refusal, "");
  EXPECT_FALSE(runs.evidence.recheck(call_scope->run_id)) << "the scope has no entry of its own";

  std::shared_ptr<RunContext> unwatched = make_run_context(1, "other");
  unwatched->started_by_entry = true;
  record_run_written_file(operator_runs(state), *unwatched, file, true);
  EXPECT_EQ(read_notes(notes).size(), 3u);
  EXPECT_FALSE(runs.evidence.recheck(unwatched->run_id));
}

TEST(RunRecords, EvidenceWatchSlotsGoToSealedRunsFirst) {
  EvidenceWatch watch(2);
  ASSERT_TRUE(watch.admit("a"));
  ASSERT_TRUE(watch.admit("b"));
  EXPECT_FALSE(watch.admit("c")) << "every slot holds an unfinished run";
  watch.seal("a");
  EXPECT_TRUE(watch.admit("c"));
  EXPECT_FALSE(watch.is_watched("a"));
  EXPECT_TRUE(watch.is_watched("b"));
}

TEST(RunRecords, HandleDescriptions) {
  EXPECT_EQ(describe_artifact_handle(CommandExitHandle{"make\ntest", 0}), "exit 0 from `make test`");
  EXPECT_EQ(describe_artifact_handle(HttpStatusHandle{"http://x", 200}), "HTTP 200 from http://x");
  EXPECT_EQ(describe_artifact_handle(FetchedHandle{"http://x", 12}),
            "fetched http://x - 12 characters came back");
  EXPECT_EQ(describe_artifact_handle(CheckPassedHandle{"lint", " "}), "check passed: lint");
  EXPECT_EQ(describe_artifact_handle(FileHandle{"/a", 3, "0123456789abcdef"}),
            "/a exists, 3 bytes, sha256 0123456789abcdef");
}

TEST(RunRecords, LargeFilesAreFingerprintedOverTheirPrefix) {
  sivo::testing::TempDir dir;
  const fs::path big = dir.path() / "big.bin";
  { std::ofstream(big, std::ios::binary) << std::string((5u << 20), 'x'); }
  const auto handle = build_file_handle(big.string());
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->hashed_prefix, std::optional<uint64_t>(kHandleHashLimit));
  EXPECT_NE(describe_artifact_handle(*handle).find("over the first 4194304"), std::string::npos);
  std::ofstream(dir.path() / "empty.txt");
  EXPECT_FALSE(build_file_handle((dir.path() / "empty.txt").string()));
  EXPECT_FALSE(build_file_handle(dir.path().string()));
}

}  // namespace
}  // namespace sivo::operator_
