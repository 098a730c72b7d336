// Account-record figures: 50 threads changing one account's `orgs` document of 1,000
// organisations at once through the keyed settings lock (every change must survive; changes per
// second, and p50/p99 of one change's own read-change-write and of its wait plus work), and
// token checks per second with and without the audience check, interleaved in one run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_document.h"
#include "server/auth/access_token.h"
#include "server/auth/token_checks.h"
#include "server/auth/token_issue.h"
#include "server/auth/token_version.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kOrganisations = 1'000;
constexpr int kWriters = 50;
constexpr int kChangesPerWriter = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string quantiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return "p50 " + std::to_string(at(0.5)) + " ms, p99 " + std::to_string(at(0.99)) + " ms";
}

void bench_org_writers(sivo::db::Database& db) {
  nlohmann::json orgs = nlohmann::json::array();
  for (int i = 0; i < kOrganisations; ++i)
    orgs.push_back({{"id", "org-" + std::to_string(i)},
                    {"name", "Organisation " + std::to_string(i)},
                    {"members", nlohmann::json::array({{{"username", "owner"}, {"role", "owner"}}})}});
  sivo::db::SettingsKeyLocks locks;
  (void)sivo::db::update_setting_document(db, locks, 1, "orgs", [&](nlohmann::json& doc) -> sivo::Status {
    doc = orgs;
    return {};
  });

  std::vector<std::vector<double>> own(kWriters), total(kWriters);
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int c = 0; c < kChangesPerWriter; ++c) {
        const auto asked = Clock::now();
        Clock::time_point began;
        (void)sivo::db::update_setting_document(
            db, locks, 1, "orgs", [&](nlohmann::json& doc) -> sivo::Status {
              began = Clock::now();
              doc[static_cast<size_t>((w * kChangesPerWriter + c) % kOrganisations)]["members"].push_back(
                  {{"username", "w" + std::to_string(w) + "c" + std::to_string(c)}, {"role", "member"}});
              return {};
            });
        const auto done = Clock::now();
        own[w].push_back(ms(done - began));
        total[w].push_back(ms(done - asked));
      }
    });
  }
  for (auto& t : writers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const auto doc = sivo::db::read_setting_document(db, 1, "orgs");
  size_t kept = 0;
  for (const auto& org : doc) kept += org["members"].size() - 1;
  std::vector<double> own_all, total_all;
  for (int w = 0; w < kWriters; ++w) {
    own_all.insert(own_all.end(), own[w].begin(), own[w].end());
    total_all.insert(total_all.end(), total[w].begin(), total[w].end());
  }
  const int changes = kWriters * kChangesPerWriter;
  sivo::log::out("orgs document, " + std::to_string(kWriters) + " writers: " + std::to_string(kept) + " of " +
                 std::to_string(changes) + " changes kept, " + std::to_string(changes / seconds) +
                 " changes/s");
  sivo::log::out("  one change's own read-change-write: " + quantiles(own_all));
  sivo::log::out("  wait plus change: " + quantiles(total_all));
}

void bench_token_checks(sivo::db::Database& db) {
  constexpr std::string_view kSecret = "bench-secret-0123456789abcdef";
  const int64_t now = sivo::unix_seconds(sivo::SystemClock::instance().system_now());
  const std::string token =
      sivo::server::auth::issue_device_grant_token(db, nullptr, kSecret, {"owner", "", "app", "bench"}, now);
  constexpr int kRounds = 10;
  constexpr int kPerRound = 5'000;
  double with_audience = 0, without_audience = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i)
      (void)sivo::server::auth::verify_token_claims(db, kSecret, token, now);
    with_audience += std::chrono::duration<double>(Clock::now() - t0).count();
    // The same steps without the audience: signature and expiry, version, grant.
    t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      auto claims = sivo::server::auth::decode_access_token(token, kSecret, now);
      if (claims && claims->value("tv", int64_t{0}) == sivo::server::auth::current_token_version(db))
        (void)sivo::server::auth::check_device_grant(db, *claims, now);
    }
    without_audience += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double n = kRounds * kPerRound;
  const double a = n / with_audience, b = n / without_audience;
  sivo::log::out("token checks/s with the audience check " + std::to_string(a) + ", without " +
                 std::to_string(b) + " (" + std::to_string(100.0 * (b - a) / b) + " % apart)");
}

}  // namespace

int main() {
  const auto folder =
      std::filesystem::temp_directory_path() / ("sivo-accounts-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    auto db = sivo::db::Database::open((folder / "bench.db").string());
    if (!db) {
      sivo::log::err("cannot open the bench database: " + db.error().message);
      return 1;
    }
    bench_org_writers(**db);
    bench_token_checks(**db);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
