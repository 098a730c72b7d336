// The learning store at its full size: 500 lessons of realistic size (a dozen tools, a few error
// classes, a command, twenty credits each) in the owner's row of a real database file. Prints the
// p50 and p99 in milliseconds of one load (as a prompt's lesson feed reads it) and of one run-end
// save (load under the row's lock, record the run's lesson, credit the lessons it was given, write
// back), over 200 rounds each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/settings_document.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "operator/run/learning_store.h"
#include "operator/run/lesson_record.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace op = sivo::operator_;
constexpr size_t kLessons = 500;
constexpr int kRounds = 200;
constexpr uint64_t kNow = 1'800'000'000;

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

op::SessionLearning lesson(size_t i) {
  const std::string task =
      "Write the report generator number " + std::to_string(i) + " with its tests and a README";
  std::vector<std::string> tools;
  for (const char* t : {"list_files", "read_file", "write_file", "bash", "read_file", "edit_file", "bash",
                        "read_file", "bash", "write_file", "bash", "task_complete"})
    tools.emplace_back(t);
  op::SessionLearning e = op::distill_lesson(
      task, i % 3 == 0 ? "failure" : "success", tools,
      i % 3 == 0 ? std::vector<std::string>{"bash: not found", "edit_file: failed", "bash: timeout"}
                 : std::vector<std::string>{},
      kNow - i);
  e.id = "sl_" + std::to_string(kNow) + "_" + std::to_string(i);
  e.entry_version_id = op::lesson_fingerprint(e.learned_pattern);
  e.success_commands = {"python3 -m pytest -q"};
  e.duration_ms = 42'000;
  for (uint64_t c = 0; c < 20; ++c)
    e.credits.push_back({.key = "run_run_17000000" + std::to_string(c) + "|" + e.entry_version_id,
                         .revision = 0,
                         .kind = c % 2 ? "win" : "loss",
                         .at = kNow - c});
  return e;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("sivo-learning-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto opened = sivo::db::Database::open((dir / "sivora.db").string());
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  sivo::db::Database& db = **opened;
  (void)sivo::db::get_or_create_user_id(db, "owner");
  op::LearningStore store;
  for (size_t i = 0; i < kLessons; ++i) store.learnings.push_back(lesson(i));
  const std::string text = op::learning_store_to_json(store).dump();
  if (auto saved = sivo::db::upsert_setting(db, nullptr, 1, op::kLearningStoreRow, text); !saved) {
    std::fprintf(stderr, "seed failed: %s\n", saved.error().message.c_str());
    return 1;
  }

  std::vector<double> loads;
  size_t loaded = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    loaded = op::load_learning_store(db).learnings.size();
    loads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  sivo::db::SettingsKeyLocks locks;
  std::vector<double> saves;
  for (int i = 0; i < kRounds; ++i) {
    const op::RunLessonFacts facts{
        .task = "Write the report generator number " + std::to_string(i % 50),
        .final_status = i % 2 ? "done" : "error",
        .tools = {"read_file", "bash", "write_file"},
        .errors = {"bash: not found"},
        .duration_ms = 12'000,
        .injected_ids = {"sl_" + std::to_string(kNow) + "_" + std::to_string(i % 50)},
        .run_key = "run_bench_" + std::to_string(i)};
    const auto start = Clock::now();
    const auto saved = op::change_learning_store(
        db, locks, [&facts](op::LearningStore& s) { op::record_run_lesson_into(s, facts, kNow); });
    saves.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().message.c_str());
      return 1;
    }
  }
  std::printf(
      "learning store of %zu lessons (%zu KiB): load p50 %.2f ms, p99 %.2f ms; run-end save p50 %.2f ms, "
      "p99 %.2f ms\n",
      loaded, text.size() / 1024, percentile(loads, 0.5), percentile(loads, 0.99), percentile(saves, 0.5),
      percentile(saves, 0.99));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
