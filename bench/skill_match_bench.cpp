// Skill routing figures: match_skill_for_request over the 20 built-in skills and 1,000 stored
// skills (each with three trigger phrases and a ledger row) on a real database file, printing the
// p50 and p99 of one routing in microseconds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/stores/skill_store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStoredSkills = 1000;
constexpr int kRoutings = 400;

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("sivo-skill-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto opened = sivo::db::Database::open((dir / "sivora.db").string());
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  sivo::db::Database& db = **opened;
  sivo::db::ensure_skill_tables(db);
  for (int i = 0; i < kStoredSkills; ++i) {
    sivo::db::Skill skill;
    skill.id = "stored_" + std::to_string(i);
    skill.name = skill.id;
    skill.display_name = "Stored " + std::to_string(i);
    skill.triggers = {"topic " + std::to_string(i), "plan the " + std::to_string(i) + " report", "sort item"};
    skill.success_rate = 1.0F;
    (void)sivo::db::create_skill_checked(db, skill);
    (void)sivo::db::record_skill_run_outcome(db, skill.id, static_cast<uint32_t>(i % 7), 0.8F);
  }
  const std::vector<std::string> requests = {"check server status", "please plan the 512 report by friday",
                                             "translate this letter", "nothing here matches at all"};
  std::vector<double> micros;
  size_t matched = 0;
  for (int i = 0; i < kRoutings; ++i) {
    const auto start = Clock::now();
    const auto skill =
        sivo::db::match_skill_for_request(db, requests[static_cast<size_t>(i) % requests.size()]);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    matched += skill ? 1 : 0;
  }
  std::printf(
      "match_skill_for_request over 20 built-in + %d stored skills: p50 %.0f us, p99 %.0f us (%zu of %d "
      "routed)\n",
      kStoredSkills, percentile(micros, 0.5), percentile(micros, 0.99), matched, kRoutings);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
