// Account-record figures: 50 threads changing one account's `orgs` document of 1,000
// organisations at once under the key's lock (every change must survive; changes per second, and
// p50/p99 of one change's own read-change-write and of its wait plus work), once with a
// checkpointer thread as the running node has and once with commits that checkpoint themselves;
// and token checks per second with and without the audience check, interleaved in one run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/keyed_locks.h"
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

// How commits reach the database file: each commit that leaves a long log copies it back itself
// (the database's own arrangement while no checkpointer runs), or a checkpointer thread does it as
// the running node's checkpoint task does (woken at the checkpoint size, holding the writer only
// when the log has grown to twice that).
enum class Checkpoints { by_the_commit, by_a_checkpointer };

class Checkpointer {
 public:
  explicit Checkpointer(sivo::db::Database& db) : db_(db) {
    db_.set_wal_commit_listener([this](int count) {
      frames_.store(count);
      if (count < sivo::db::kWalCheckpointFrames) return;
      std::lock_guard lock(mutex_);
      woken_ = true;
      wake_.notify_one();
    });
    thread_ = std::thread([this] { run(); });
  }
  ~Checkpointer() {
    db_.set_wal_commit_listener({});
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_.notify_one();
    }
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return woken_ || stop_; });
      if (stop_) return;
      woken_ = false;
      lock.unlock();
      const bool hold_writer = frames_.load() >= 2 * sivo::db::kWalCheckpointFrames;
      if (auto done = db_.checkpoint_wal_passive(hold_writer);
          done && done->log_frames >= 0 && done->checkpointed_frames == done->log_frames) {
        int seen = done->log_frames;
        frames_.compare_exchange_strong(seen, 0);
      }
      lock.lock();
    }
  }

  sivo::db::Database& db_;
  std::atomic<int> frames_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;
};

void bench_org_writers(sivo::db::Database& db, Checkpoints checkpoints) {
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
  std::optional<Checkpointer> checkpointer;
  if (checkpoints == Checkpoints::by_a_checkpointer) checkpointer.emplace(db);

  // Each writer first takes a gate of the key that only this bench uses, so one change's own time
  // runs from the moment it holds the gate (no waiting for the others) to its committed row: the
  // read, the change, the write. The change itself runs through update_setting_document under the
  // one lock table every writer shares, as the node's routes share theirs, so a change finds the
  // document the previous one wrote still parsed; behind the gate its own lock is always free.
  sivo::KeyedLocks<sivo::db::SettingsKeyLocks::Key> gate;
  std::vector<std::vector<double>> own(kWriters), total(kWriters), read(kWriters), written(kWriters);
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int c = 0; c < kChangesPerWriter; ++c) {
        const auto asked = Clock::now();
        Clock::time_point began, changed;
        {
          const auto held = gate.lock({1, "orgs"});
          began = Clock::now();
          (void)sivo::db::update_setting_document(
              db, locks, 1, "orgs", [&](nlohmann::json& doc) -> sivo::Status {
                read[w].push_back(ms(Clock::now() - began));
                doc[static_cast<size_t>((w * kChangesPerWriter + c) % kOrganisations)]["members"].push_back(
                    {{"username", "w" + std::to_string(w) + "c" + std::to_string(c)}, {"role", "member"}});
                changed = Clock::now();
                return {};
              });
        }
        const auto done = Clock::now();
        own[w].push_back(ms(done - began));
        written[w].push_back(ms(done - changed));
        total[w].push_back(ms(done - asked));
      }
    });
  }
  for (auto& t : writers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  checkpointer.reset();

  const auto doc = sivo::db::read_setting_document(db, 1, "orgs");
  size_t kept = 0;
  for (const auto& org : doc) kept += org["members"].size() - 1;
  const auto all = [](const std::vector<std::vector<double>>& per_writer) {
    std::vector<double> out;
    for (const auto& samples : per_writer) out.insert(out.end(), samples.begin(), samples.end());
    return out;
  };
  const int changes = kWriters * kChangesPerWriter;
  sivo::log::out(std::string("orgs document, ") + std::to_string(kWriters) + " writers, " +
                 (checkpoints == Checkpoints::by_a_checkpointer ? "a checkpointer thread (as the node)"
                                                                : "each commit checkpoints itself") +
                 ": " + std::to_string(kept) + " of " + std::to_string(changes) + " changes kept, " +
                 std::to_string(changes / seconds) + " changes/s");
  sivo::log::out("  one change's own read-change-write: " + quantiles(all(own)));
  sivo::log::out("    of which the read: " + quantiles(all(read)) +
                 "; the write and commit: " + quantiles(all(written)));
  sivo::log::out("  wait plus change: " + quantiles(all(total)));
}

void bench_token_checks(sivo::db::Database& db) {
  constexpr std::string_view kSecret = "bench-secret-0123456789abcdef";
  const int64_t now = sivo::unix_seconds(sivo::SystemClock::instance().system_now());
  const std::string token =
      sivo::server::auth::issue_device_grant_token(db, nullptr, kSecret, {"owner", "", "app", "bench"}, now);
  constexpr int kRounds = 21;
  constexpr int kPerRound = 5'000;
  // Each round times both ways back to back, the way that goes first taking turns; the median
  // round of each way is reported, so a round that the machine's other work slowed down moves
  // neither figure.
  std::vector<double> with_audience, without_audience;
  const auto checked = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i)
      (void)sivo::server::auth::verify_token_claims(db, kSecret, token, now);
    with_audience.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  };
  // The same steps without the audience: signature and expiry, version, grant.
  const auto unchecked = [&] {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      auto claims = sivo::server::auth::decode_access_token(token, kSecret, now);
      if (claims && claims->value("tv", int64_t{0}) == sivo::server::auth::current_token_version(db))
        (void)sivo::server::auth::check_device_grant(db, *claims, now);
    }
    without_audience.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  };
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      checked();
      unchecked();
    } else {
      unchecked();
      checked();
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double a = kPerRound / median(with_audience), b = kPerRound / median(without_audience);
  sivo::log::out("token checks/s with the audience check " + std::to_string(a) + ", without " +
                 std::to_string(b) + " (" + std::to_string(100.0 * (b - a) / b) + " % apart; median of " +
                 std::to_string(kRounds) + " rounds)");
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
    bench_org_writers(**db, Checkpoints::by_a_checkpointer);
  }
  {
    auto db = sivo::db::Database::open((folder / "bench-inline.db").string());
    if (!db) {
      sivo::log::err("cannot open the bench database: " + db.error().message);
      return 1;
    }
    bench_org_writers(**db, Checkpoints::by_the_commit);
    bench_token_checks(**db);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
