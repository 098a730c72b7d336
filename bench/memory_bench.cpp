// Memory store figures at 100,000 memories of one account: the save (embeddings off and with the
// hashing scheme), the turn recall on typical chat messages (embeddings off and with the hashing
// scheme), the embedding backfill rate of the hashing scheme and the start-up consolidation. Prints
// p50/p99 of each; figures for the notes, never a pass/fail test. Recalls in a row reuse the rows
// the last one read; a recall right after a save reads them again and is timed apart. When
// sivo-embed and its model are found (SIVO_EMBED_BIN and SIVO_TINY_EMBED_MODEL, else where
// scripts/setup puts them), a sample of saves, backfills and recalls through the embedding
// program as well: one process per text. Last, recall at 10,000 memories with vectors of the
// sentence-embedding model scripts/setup installs (all-MiniLM-L6-v2), when it is there: the
// question's embedding (one process, and the store's running copy), the search over the stored
// vectors, and a turn's recall with its question embedded by the recall or early by its turn,
// beside the same recall with embeddings off; then the running copy's exchange cost alone.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/log.h"
#include "db/database.h"
#include "db/memory/memory_embeddings.h"
#include "db/memory/warm_embedder.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_term_index.h"
#include "db/memory/memory_turn_recall.h"
#include "db/memory/query_embeddings.h"
#include "db/statement.h"
#include "db/stores/users.h"
#include "db/upgrades.h"

namespace {

using BenchClock = std::chrono::steady_clock;
constexpr int kMemories = 100'000;
constexpr int kVocabulary = 5'000;

std::string bench_word(uint32_t rank) {
  static constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa",
                                               "do", "fi", "gu", "he", "ja", "ko", "lu", "ma", "no", "pe"};
  std::string out;
  do {
    out += kSyllables[rank % 20];
    rank /= 20;
  } while (rank > 0);
  return out + "n";
}

std::string bench_sentence(std::mt19937& rng, int words) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += bench_word(static_cast<uint32_t>(std::pow(u(rng), 3.0) * kVocabulary));
  }
  return s;
}

struct Figures {
  double p50_ms, p99_ms;
};

Figures percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.50), at(0.99)};
}

double elapsed_ms(BenchClock::time_point since) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - since).count();
}

// Processor time of this thread: the recall's own work, apart from waits on a busy machine.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Wall-clock and processor times of a series of turn recalls.
struct RecallTimes {
  std::vector<double> wall, processor;

  void time(const sivo::db::MemoryAccess& m, const std::string& message, bool personal,
            sivo::db::MemoryTermCounting counting) {
    const auto start = BenchClock::now();
    const double cpu_start = thread_cpu_ms();
    (void)sivo::db::recall_memory_for_turn(m, false, 0, message, personal, counting);
    processor.push_back(thread_cpu_ms() - cpu_start);
    wall.push_back(elapsed_ms(start));
  }
  void print(const std::string& label) const {
    const Figures r = percentiles(wall);
    const Figures c = percentiles(processor);
    std::printf(
        "recall_memory_for_turn (%s): p50 %.1f ms, p99 %.1f ms (processor time p50 %.1f ms, p99 %.1f ms)\n",
        label.c_str(), r.p50_ms, r.p99_ms, c.p50_ms, c.p99_ms);
  }
};

// Checkpoints the log as the node does (background/wal_checkpoints): off the writer, once a
// commit leaves 1,000 frames or more, so no timed call pays for copying the log back.
class CheckpointThread {
 public:
  explicit CheckpointThread(sivo::db::Database& db) : db_(db) {
    db_.set_wal_commit_listener([this](int frames) {
      if (frames < sivo::db::kWalCheckpointFrames) return;
      {
        std::lock_guard lock(mutex_);
        due_ = true;
      }
      wake_.notify_one();
    });
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (true) {
        wake_.wait(lock, [this] { return due_ || stop_; });
        if (stop_) return;
        due_ = false;
        lock.unlock();
        (void)db_.checkpoint_wal_passive(false);
        lock.lock();
      }
    });
  }
  ~CheckpointThread() {
    db_.set_wal_commit_listener({});
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  CheckpointThread(const CheckpointThread&) = delete;
  CheckpointThread& operator=(const CheckpointThread&) = delete;

 private:
  sivo::db::Database& db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace

// The embedding program and its model, when this machine has them.
std::optional<std::pair<std::string, std::string>> embed_program_paths() {
  const char* home = std::getenv("HOME");
  const std::filesystem::path cache =
      std::filesystem::path(home ? home : "/root") / ".cache" / "sivora" / "llama-3.22.1";
  const char* bin = std::getenv("SIVO_EMBED_BIN");
  const char* model = std::getenv("SIVO_TINY_EMBED_MODEL");
  const std::string b = bin && *bin ? bin : (cache / "bin" / "sivo-embed").string();
  const std::string m = model && *model ? model : (cache / "models" / "tiny-embed.gguf").string();
  if (!std::filesystem::exists(b) || !std::filesystem::exists(m)) return std::nullopt;
  return std::make_pair(b, m);
}

// What the running copy's exchange costs apart from the model: a stand-in named like our program
// that reads the same frames and answers every one at once with a fixed vector. The exchange is
// the frame out and the line back through the pipes; the parse is the answer read as a vector.
void framing_cost(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder / "framing";
  std::filesystem::create_directories(dir);
  const std::filesystem::path program = dir / "sivo-embed";
  {
    std::FILE* f = std::fopen(program.c_str(), "w");
    if (!f) return;
    std::fputs(
        "#!/usr/bin/env python3\n"
        "import sys\n"
        "line = ('{\"embedding\":[' + ','.join(['0.05'] * 384) + ']}\\n').encode()\n"
        "i, o = sys.stdin.buffer, sys.stdout.buffer\n"
        "while True:\n"
        "    h = i.readline()\n"
        "    if not h: break\n"
        "    i.read(int(h)); o.write(line); o.flush()\n",
        f);
    std::fclose(f);
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string model = (dir / "model.gguf").string();
  if (std::FILE* f = std::fopen(model.c_str(), "w")) std::fclose(f);
  sivo::MapEnv env{{"SIVORA_MEMORY_EMBEDDINGS", "1"},
                   {"SIVORA_MEMORY_EMBEDDING_CMD", program.string()},
                   {"SIVORA_MEMORY_EMBEDDING_MODEL", model},
                   {"SIVORA_MEMORY_EMBEDDING_VOCAB", model},
                   {"SIVORA_MEMORY_EMBEDDING_EP", "cpu"}};
  const auto described = sivo::db::embedding_program(env);
  if (!described) return;
  sivo::db::WarmEmbedder copy;
  std::vector<double> exchanges, whole;
  for (int i = 0; i < 200; ++i) {
    const std::string text = "What is my cat called? " + std::to_string(i);
    const auto t0 = BenchClock::now();
    const auto line = copy.answer_line(*described, text, std::chrono::seconds(5));
    if (!line) {
      std::printf("framing: the stand-in did not answer (python3 missing?)\n");
      return;
    }
    if (i > 0) exchanges.push_back(elapsed_ms(t0));
    const auto t1 = BenchClock::now();
    (void)sivo::db::embed_memory_text(sivo::db::MemoryEmbeddingMode::NpuCommand, text, env, &copy);
    if (i > 0) whole.push_back(elapsed_ms(t1));
  }
  const Figures x = percentiles(exchanges), w = percentiles(whole);
  std::printf("framing: one exchange with a running copy that answers at once: p50 %.3f ms, p99 %.3f ms; with "
              "the answer read as a vector: p50 %.3f ms, p99 %.3f ms\n",
              x.p50_ms, x.p99_ms, w.p50_ms, w.p99_ms);
}

// Recall by meaning at 10,000 memories of one account, in a database of its own. Embedding
// 10,000 texts one process each would take half an hour, so 200 distinct sentences are embedded
// by the real program (eight at a time) and each stored vector is one of them, nudged and scaled
// back to unit length: the search reads and scores as many real-shaped vectors either way.
void real_model_recall(const std::filesystem::path& folder) {
  sivo::MapEnv home{{"HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root"}};
  const auto program = sivo::db::embedding_program(home);
  if (!program || program->model.find("all-minilm") == std::string::npos) {
    std::printf("sentence-embedding model: not found, recall by meaning is skipped (run scripts/setup)\n");
    return;
  }
  sivo::MapEnv env = home;
  env.set("SIVORA_MEMORY_EMBEDDINGS", "1");
  auto opened = sivo::db::Database::open((folder / "meaning.db").string());
  if (!opened) return;
  sivo::db::Database& db = **opened;
  (void)sivo::db::get_or_create_user_id(db, "owner");
  const sivo::db::MemoryAccess m{db, nullptr, &env};
  std::mt19937 rng(11);
  constexpr int kDistinct = 200, kStored = 10'000;
  std::vector<std::string> texts;
  for (int i = 0; i < kDistinct; ++i) texts.push_back(bench_sentence(rng, 10));
  std::vector<std::optional<sivo::db::MemoryEmbedding>> vectors(kDistinct);
  const auto embed_start = BenchClock::now();
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&, w] {
        for (int i = w; i < kDistinct; i += 8)
          vectors[i] = sivo::db::embed_memory_text(sivo::db::MemoryEmbeddingMode::NpuCommand, texts[i], env);
      });
    for (auto& t : workers) t.join();
  }
  std::printf("sivo-embed on all-MiniLM-L6-v2: %d texts in %.0f ms (eight at a time)\n", kDistinct,
              elapsed_ms(embed_start));
  std::normal_distribution<float> nudge(0.0f, 0.01f);
  {
    auto writer = db.lock_database_connection();
    sivo::db::exec_guarded(writer.get(), "BEGIN;");
    auto insert = sivo::db::Statement::prepare(writer.get(),
                                               "INSERT INTO memory (user_id, key, value, type, pinned, "
                                               "updated_at) VALUES (1, ?1, ?2, 'facts', 0, datetime('now'))");
    for (int i = 0; i < kStored; ++i) {
      insert->reset();
      insert->bind(1, "meaning_" + std::to_string(i)).bind(2, texts[i % kDistinct]);
      (void)insert->run();
    }
    sivo::db::exec_guarded(writer.get(), "COMMIT;");
    sivo::db::refresh_memory_term_index(writer, SIZE_MAX);
  }
  for (int i = 0; i < kStored; ++i) {
    const auto& base = vectors[i % kDistinct];
    if (!base) continue;
    sivo::db::MemoryEmbedding e = *base;
    for (float& v : e.vector) v += nudge(rng);
    if (!sivo::db::normalize_embedding_384(e.vector)) continue;
    sivo::db::store_memory_embedding(db, 1, "global", i + 1, e, texts[i % kDistinct]);
  }
  const std::vector<std::string> questions = {"What is my cat called?", "when does the train leave",
                                              "remind me about the dentist", "what did we decide"};
  std::vector<double> embeds, warm_embeds, searches, recalls;
  for (int round = 0; round < 10; ++round)
    for (const std::string& q : questions) {
      const auto t0 = BenchClock::now();
      (void)sivo::db::embed_memory_text(sivo::db::MemoryEmbeddingMode::NpuCommand, q, env);
      embeds.push_back(elapsed_ms(t0));
      // The store's running copy, started on the first question (that first answer is counted too).
      const auto tw = BenchClock::now();
      (void)sivo::db::embed_memory_text(sivo::db::MemoryEmbeddingMode::NpuCommand, q, env, &db.warm_embedder());
      warm_embeds.push_back(elapsed_ms(tw));
      const auto t1 = BenchClock::now();
      (void)sivo::db::search_memories_ranked(m, q);
      searches.push_back(elapsed_ms(t1));
      const auto t2 = BenchClock::now();
      (void)sivo::db::recall_memory_for_turn(m, false, 0, q, true, sivo::db::MemoryTermCounting::Indexed);
      recalls.push_back(elapsed_ms(t2));
    }
  const Figures e = percentiles(embeds), w = percentiles(warm_embeds), s = percentiles(searches),
                r = percentiles(recalls);
  std::printf("question embedding (all-MiniLM-L6-v2), one process per question: p50 %.1f ms, p99 %.1f ms\n",
              e.p50_ms, e.p99_ms);
  std::printf("question embedding (all-MiniLM-L6-v2), the store's running copy: p50 %.1f ms, p99 %.1f ms\n",
              w.p50_ms, w.p99_ms);
  std::printf(
      "search_memories_ranked at %d real-model vectors (the same four questions again and again, their "
      "embeddings kept after the first): p50 %.1f ms, p99 %.1f ms\n",
      kStored, s.p50_ms, s.p99_ms);
  std::printf("recall_memory_for_turn at %d real-model vectors (the same): p50 %.1f ms, p99 %.1f ms\n", kStored,
              r.p50_ms, r.p99_ms);
  // Where a turn's recall spends its time with the real model: the same recall with its question
  // embeddings computed by the recall itself (each question new to the store), and with them
  // computed ahead, as a chat turn does from the moment it knows its message (timed apart); beside
  // it the recall with embeddings off. Every question differs from every other by one word, so no
  // recall finds another's embeddings kept.
  sivo::MapEnv off_env = home;
  off_env.set("SIVORA_MEMORY_EMBEDDINGS", "0");
  const sivo::db::MemoryAccess off{db, nullptr, &off_env};
  std::vector<double> cold, warm, ahead, no_model;
  size_t early_texts = 0, turns = 0;
  uint32_t fresh = 1000;
  for (int round = 0; round < 10; ++round)
    for (const std::string& q : questions) {
      const std::string asked = q + " " + bench_word(fresh++);
      const auto t0 = BenchClock::now();
      (void)sivo::db::recall_memory_for_turn(m, false, 0, asked, true, sivo::db::MemoryTermCounting::Indexed);
      cold.push_back(elapsed_ms(t0));
      const std::string prepared = q + " " + bench_word(fresh++);
      const auto t1 = BenchClock::now();
      early_texts += sivo::db::prepare_turn_query_embeddings(m, prepared);
      ++turns;
      ahead.push_back(elapsed_ms(t1));
      const auto t2 = BenchClock::now();
      (void)sivo::db::recall_memory_for_turn(m, false, 0, prepared, true, sivo::db::MemoryTermCounting::Indexed);
      warm.push_back(elapsed_ms(t2));
      const auto t3 = BenchClock::now();
      (void)sivo::db::recall_memory_for_turn(off, false, 0, prepared, true, sivo::db::MemoryTermCounting::Indexed);
      no_model.push_back(elapsed_ms(t3));
    }
  const Figures c = percentiles(cold), wq = percentiles(warm), a = percentiles(ahead), n = percentiles(no_model);
  std::printf("recall_memory_for_turn at %d real-model vectors, question embedded by the recall: p50 %.1f ms, "
              "p99 %.1f ms\n",
              kStored, c.p50_ms, c.p99_ms);
  std::printf("recall_memory_for_turn at %d real-model vectors, question embedded early by its turn: p50 %.1f ms, "
              "p99 %.1f ms (goal: under 10 ms)\n",
              kStored, wq.p50_ms, wq.p99_ms);
  std::printf("  the turn's early embedding, off the recall's path: p50 %.1f ms, p99 %.1f ms (%.1f texts a turn)\n",
              a.p50_ms, a.p99_ms, static_cast<double>(early_texts) / static_cast<double>(std::max<size_t>(turns, 1)));
  std::printf("recall_memory_for_turn at %d memories, embeddings off: p50 %.1f ms, p99 %.1f ms\n", kStored,
              n.p50_ms, n.p99_ms);
  framing_cost(folder);

}

int main() {
  // The recall logs one line per call; captured here so the figures stay readable.
  sivo::log::Capture quiet_log(true);
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("sivo-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto opened = sivo::db::Database::open((folder / "sivora.db").string());
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  sivo::db::Database& db = **opened;
  std::optional<CheckpointThread> checkpoints(std::in_place, db);
  (void)sivo::db::get_or_create_user_id(db, "owner");
  std::mt19937 rng(7);
  {
    auto writer = db.lock_database_connection();
    sivo::db::exec_guarded(writer.get(), "BEGIN;");
    auto insert = sivo::db::Statement::prepare(
        writer.get(),
        "INSERT INTO memory (user_id, key, value, type, pinned, updated_at) VALUES (1, ?1, ?2, ?3, 0, "
        "datetime('now', ?4))");
    static constexpr const char* kTypes[] = {"facts", "lessons", "solutions", "episodes"};
    for (int i = 0; i < kMemories; ++i) {
      insert->reset();
      insert->bind(1, "bench_" + std::to_string(i)).bind(2, bench_sentence(rng, 12)).bind(3, kTypes[i % 4]);
      insert->bind(4, "-" + std::to_string(i % 900) + " days");
      (void)insert->run();
    }
    sivo::db::exec_guarded(writer.get(), "COMMIT;");
    // The rows went in behind the store's back; the word index takes them in as an upgrade of
    // an older file would.
    const auto start = BenchClock::now();
    sivo::db::refresh_memory_term_index(writer, SIZE_MAX);
    std::printf("word index build: %.0f ms\n", elapsed_ms(start));
    // The node's start-up task reads the counts into the process before the first turn.
    const auto warm = BenchClock::now();
    sivo::db::warm_memory_term_index(writer);
    std::printf("word index warm-up: %.0f ms\n", elapsed_ms(warm));
  }
  std::printf("memories: %d of one account\n", kMemories);

  sivo::MapEnv off_env;
  sivo::MapEnv hash_env{{"SIVORA_MEMORY_EMBEDDINGS", "1"}, {"SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu"}};
  struct Mode {
    const char* name;
    const sivo::Env* env;
  } modes[] = {{"embeddings off", &off_env}, {"cpu-hash-384-v1", &hash_env}};

  for (const Mode& mode : modes) {
    const sivo::db::MemoryAccess m{db, nullptr, mode.env};
    std::vector<double> saves;
    for (int i = 0; i < 300; ++i) {
      const auto start = BenchClock::now();
      (void)sivo::db::save_memory_entry(m, 1, "global", std::nullopt, bench_sentence(rng, 12), "facts",
                                        false);
      saves.push_back(elapsed_ms(start));
    }
    const Figures s = percentiles(saves);
    std::printf("save (%s): p50 %.3f ms, p99 %.3f ms\n", mode.name, s.p50_ms, s.p99_ms);
  }

  // Backfill rate of the hashing scheme: embeddings for rows that have none.
  {
    const sivo::db::MemoryAccess m{db, nullptr, &hash_env};
    std::vector<std::pair<int64_t, std::pair<std::string, std::string>>> rows;
    {
      auto writer = db.lock_database_connection();
      auto read = sivo::db::Statement::prepare(writer.get(),
                                               "SELECT id, key, value FROM memory WHERE id NOT IN (SELECT "
                                               "memory_id FROM memory_embeddings) LIMIT 20000");
      while (read) {
        auto row = read->step();
        if (!row || !*row) break;
        rows.push_back({read->column_int64(0), {read->column_text(1), read->column_text(2)}});
      }
    }
    const auto start = BenchClock::now();
    for (const auto& [id, kv] : rows)
      sivo::db::insert_memory_embedding(m, 1, "global", id, kv.first, kv.second);
    const double ms = elapsed_ms(start);
    std::printf("backfill (cpu-hash-384-v1): %zu rows in %.0f ms, %.0f rows/s\n", rows.size(), ms,
                static_cast<double>(rows.size()) / (ms / 1000.0));
  }

  // The embedding program: a sample only, since each text starts one process that loads the model.
  if (auto program = embed_program_paths()) {
    sivo::MapEnv embed_env{{"SIVORA_MEMORY_EMBEDDINGS", "1"},
                           {"SIVORA_MEMORY_EMBEDDING_CMD", program->first},
                           {"SIVORA_MEMORY_EMBEDDING_MODEL", program->second},
                           {"SIVORA_MEMORY_EMBEDDING_VOCAB", program->second},
                           {"SIVORA_MEMORY_EMBEDDING_EP", "cpu"}};
    const sivo::db::MemoryAccess m{db, nullptr, &embed_env};
    std::vector<double> saves;
    for (int i = 0; i < 20; ++i) {
      const auto start = BenchClock::now();
      (void)sivo::db::save_memory_entry(m, 1, "global", std::nullopt, bench_sentence(rng, 12), "facts",
                                        false);
      saves.push_back(elapsed_ms(start));
    }
    const Figures s = percentiles(saves);
    std::printf("save (sivo-embed, %zu saves): p50 %.1f ms, p99 %.1f ms\n", saves.size(), s.p50_ms, s.p99_ms);
    std::vector<std::pair<int64_t, std::pair<std::string, std::string>>> rows;
    {
      auto writer = db.lock_database_connection();
      auto read = sivo::db::Statement::prepare(writer.get(),
                                               "SELECT id, key, value FROM memory WHERE id NOT IN (SELECT "
                                               "memory_id FROM memory_embeddings) LIMIT 20");
      while (read) {
        auto row = read->step();
        if (!row || !*row) break;
        rows.push_back({read->column_int64(0), {read->column_text(1), read->column_text(2)}});
      }
    }
    const auto start = BenchClock::now();
    for (const auto& [id, kv] : rows)
      sivo::db::insert_memory_embedding(m, 1, "global", id, kv.first, kv.second);
    const double ms = elapsed_ms(start);
    std::printf("backfill (sivo-embed): %zu rows in %.0f ms, %.1f rows/s\n", rows.size(), ms,
                static_cast<double>(rows.size()) / (ms / 1000.0));
    std::vector<double> recalls;
    for (int i = 0; i < 10; ++i) {
      const auto t = BenchClock::now();
      (void)sivo::db::recall_memory_for_turn(m, false, 0, "What is my cat called?", true,
                                             sivo::db::MemoryTermCounting::Indexed);
      recalls.push_back(elapsed_ms(t));
    }
    const Figures r = percentiles(recalls);
    std::printf("recall_memory_for_turn (sivo-embed, 10 recalls): p50 %.1f ms, p99 %.1f ms\n", r.p50_ms,
                r.p99_ms);
  } else {
    std::printf("sivo-embed: not found, its figures are skipped (run scripts/setup)\n");
  }

  const std::vector<std::string> messages = {
      "What is my cat called?", "Can you remind me what we decided about the " + bench_word(40) + " project?",
      "how do I fix the " + bench_word(7) + " error again",
      "Tell me about " + bench_word(300) + " and " + bench_word(12), "thanks, that helps"};
  // Each mode twice: term counts from the word index, then by reading every entry (the plain
  // reading of the filter), which gives the same notes.
  using sivo::db::MemoryTermCounting;
  for (const Mode& mode : modes)
    for (MemoryTermCounting counting : {MemoryTermCounting::Indexed, MemoryTermCounting::Scan}) {
      const sivo::db::MemoryAccess m{db, nullptr, mode.env};
      RecallTimes times;
      const int rounds = counting == MemoryTermCounting::Indexed ? 40 : 2;
      for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < messages.size(); ++i) times.time(m, messages[i], i % 2 == 0, counting);
      times.print(std::string(mode.name) + ", " +
                  (counting == MemoryTermCounting::Indexed ? "indexed" : "scanned") + " counts");
    }

  // A recall right after a save: the rows kept from the last recall no longer hold, so the
  // searches read and prepare the newest rows again (the first turn after "remember that...").
  for (const Mode& mode : modes) {
    const sivo::db::MemoryAccess m{db, nullptr, mode.env};
    RecallTimes times;
    for (int round = 0; round < 40; ++round) {
      (void)sivo::db::save_memory_entry(m, 1, "global", std::nullopt, bench_sentence(rng, 12), "facts",
                                        false);
      const size_t i = static_cast<size_t>(round) % messages.size();
      times.time(m, messages[i], i % 2 == 0, MemoryTermCounting::Indexed);
    }
    times.print(std::string("after a save, ") + mode.name);
  }

  {
    const auto start = BenchClock::now();
    const auto counts = sivo::db::consolidate_memory(db, sivo::SystemClock::instance(), "bench-device");
    std::printf("consolidation: %.0f ms (%d shared-term edges, %d typed edges)\n", elapsed_ms(start),
                counts.shared_term_edges, counts.typed_edges);
  }
  checkpoints.reset();
  opened->reset();
  real_model_recall(folder);
  fs::remove_all(folder);
  return 0;
}
