// The kept question embeddings: a text asked again under the same model is not embedded again,
// another model or text misses, a failure is not kept, a computation still running is waited for
// rather than repeated, and the least recently used entry gives way. Through the store, a recall's
// searches take the embeddings its turn computed early, and a model changed under the same name
// misses.
#include "db/memory/query_embeddings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_turn_recall.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using sivo::testing::TempDir;

MemoryEmbedding unit_vector(size_t at, std::string model = "m") {
  MemoryEmbedding e{std::move(model), std::vector<float>(kEmbeddingDim, 0.0f)};
  e.vector[at] = 1.0f;
  return e;
}

TEST(QueryEmbeddingCache, KeptByExactTextAndModel) {
  QueryEmbeddingCache cache;
  int calls = 0;
  auto compute_at = [&](size_t at) {
    return [&calls, at]() -> std::optional<MemoryEmbedding> {
      ++calls;
      return unit_vector(at);
    };
  };
  const auto first = cache.get("model-a", "What is my cat called?", compute_at(1));
  ASSERT_TRUE(first.embedding);
  EXPECT_EQ(first.source, QueryEmbeddingSource::computed);
  EXPECT_EQ(calls, 1);

  const struct {
    const char* name;
    const char* model;
    const char* text;
    QueryEmbeddingSource source;
    int calls_after;
  } cases[] = {
      {"the same text and model hit", "model-a", "What is my cat called?", QueryEmbeddingSource::kept, 1},
      {"another model misses", "model-b", "What is my cat called?", QueryEmbeddingSource::computed, 2},
      {"a text differing in case misses", "model-a", "what is my cat called?", QueryEmbeddingSource::computed, 3},
      {"a text differing in space misses", "model-a", "What is my cat called? ", QueryEmbeddingSource::computed, 4},
      {"the other model's entry is kept too", "model-b", "What is my cat called?", QueryEmbeddingSource::kept, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = cache.get(c.model, c.text, compute_at(7));
    ASSERT_TRUE(found.embedding);
    EXPECT_EQ(found.source, c.source);
    EXPECT_EQ(calls, c.calls_after);
  }
  // The kept answer is the first computation's, not the later call's.
  EXPECT_EQ(cache.get("model-a", "What is my cat called?", compute_at(9)).embedding->vector[1], 1.0f);
}

TEST(QueryEmbeddingCache, AFailureIsNotKeptAndTheLeastRecentlyUsedGivesWay) {
  QueryEmbeddingCache cache(2);
  int calls = 0;
  auto failing = [&]() -> std::optional<MemoryEmbedding> {
    ++calls;
    return std::nullopt;
  };
  auto throwing = [&]() -> std::optional<MemoryEmbedding> {
    ++calls;
    throw std::runtime_error("program gone");
  };
  auto working = [&]() -> std::optional<MemoryEmbedding> {
    ++calls;
    return unit_vector(0);
  };
  EXPECT_FALSE(cache.get("m", "q", failing).embedding);
  EXPECT_FALSE(cache.get("m", "q", throwing).embedding);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.get("m", "q", working).embedding);
  EXPECT_EQ(calls, 3);

  (void)cache.get("m", "r", working);                      // q, r kept
  (void)cache.get("m", "q", working);                      // q used last
  (void)cache.get("m", "s", working);                      // r gives way
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(cache.get("m", "q", working).source, QueryEmbeddingSource::kept);
  EXPECT_EQ(cache.get("m", "r", working).source, QueryEmbeddingSource::computed);
  EXPECT_EQ(calls, 6);
}

// A recall that asks while its turn's early computation still runs waits for that computation,
// even for a text the early work has not reached yet.
TEST(QueryEmbeddingCache, ARecallWaitsForTheEarlyComputationInsteadOfRepeatingIt) {
  QueryEmbeddingCache cache;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> began;
  std::atomic<int> calls{0};
  std::thread early([&] {
    cache.prepare("m", {"where did I park", "and when"}, [&](const std::string& text) -> std::optional<MemoryEmbedding> {
      ++calls;
      if (text == "where did I park") {
        began.set_value();
        released.wait();
      }
      return unit_vector(3);
    });
  });
  began.get_future().wait();
  // The second text is asked for while the first is still being computed: it is waited for too.
  std::future<QueryEmbeddingCache::Found> recall = std::async(std::launch::async, [&] {
    return cache.get("m", "and when", [&]() -> std::optional<MemoryEmbedding> {
      ++calls;
      return unit_vector(5);
    });
  });
  EXPECT_EQ(recall.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the recall waits while the early computation runs";
  release.set_value();
  const QueryEmbeddingCache::Found found = recall.get();
  early.join();
  ASSERT_TRUE(found.embedding);
  EXPECT_EQ(found.source, QueryEmbeddingSource::early);
  EXPECT_EQ(found.embedding->vector[3], 1.0f);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(cache.get("m", "where did I park", [] { return std::optional<MemoryEmbedding>(); }).source,
            QueryEmbeddingSource::early);
  EXPECT_EQ(calls.load(), 2);
}

TEST(QueryEmbeddingModelKey, NamesTheProgramAndModelFilesAsInstalled) {
  TempDir dir;
  const auto program = dir.write("embed", "#!/bin/sh\n");
  const auto model = dir.write("model-a.gguf", "weights a");
  const auto other = dir.write("model-b.gguf", "weights b");
  MapEnv env{{"SIVORA_MEMORY_EMBEDDING_CMD", program.string()},
             {"SIVORA_MEMORY_EMBEDDING_MODEL", model.string()},
             {"SIVORA_MEMORY_EMBEDDING_VOCAB", model.string()},
             {"SIVORA_MEMORY_EMBEDDING_EP", "cpu"}};
  EXPECT_EQ(query_embedding_model_key(MemoryEmbeddingMode::Off, env), "");
  EXPECT_EQ(query_embedding_model_key(MemoryEmbeddingMode::CpuHash, env), "");
  const std::string first = query_embedding_model_key(MemoryEmbeddingMode::NpuCommand, env);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(query_embedding_model_key(MemoryEmbeddingMode::NpuCommand, env), first);
  // The same file name installed again.
  std::filesystem::last_write_time(model, std::filesystem::last_write_time(model) + std::chrono::seconds(5));
  const std::string reinstalled = query_embedding_model_key(MemoryEmbeddingMode::NpuCommand, env);
  EXPECT_NE(reinstalled, first);
  env.set("SIVORA_MEMORY_EMBEDDING_MODEL", other.string());
  EXPECT_NE(query_embedding_model_key(MemoryEmbeddingMode::NpuCommand, env), reinstalled);
  env.set("SIVORA_MEMORY_EMBEDDING_SEQ_LEN", "16");
  EXPECT_NE(query_embedding_model_key(MemoryEmbeddingMode::NpuCommand, env),
            query_embedding_model_key(MemoryEmbeddingMode::NpuCommand, MapEnv{}));
}

// Through the store, with an embedding program that notes every run: the texts a
// turn computes early are the ones its recall searches with, so the recall runs the program for
// none of them; the next recall of the same message takes the kept ones; a model installed again
// under the same name makes the recall compute afresh.
TEST(QueryEmbeddingsInTheStore, ARecallTakesWhatItsTurnComputedEarly) {
  TempDir dir;
  std::string numbers = "{\"embedding\":[";
  for (size_t i = 0; i < kEmbeddingDim; ++i) numbers += (i ? ",0." : "0.") + std::to_string(i % 7 + 1);
  numbers += "]}";
  const auto program =
      dir.write("embed", "#!/bin/sh\ncat > /dev/null\necho run >> \"$0.runs\"\necho '" + numbers + "'\n");
  ::chmod(program.c_str(), 0755);
  const auto model = dir.write("model.gguf", "weights");
  MapEnv env{{"SIVORA_MEMORY_EMBEDDINGS", "on"},
             {"SIVORA_MEMORY_EMBEDDING_CMD", program.string()},
             {"SIVORA_MEMORY_EMBEDDING_MODEL", model.string()},
             {"SIVORA_MEMORY_EMBEDDING_VOCAB", model.string()},
             {"SIVORA_MEMORY_EMBEDDING_EP", "cpu"}};
  auto db = testing::open_or_die(dir.file("sivora.db"));
  (void)get_or_create_user_id(*db, "owner");
  const MemoryAccess m{*db, nullptr, &env};
  ASSERT_TRUE(save_memory_entry(m, 1, "global", std::nullopt, "My cat is called Tom", "facts", false));
  const auto texts_run = [&] {
    std::ifstream in(program.string() + ".runs");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const size_t after_save = texts_run();
  ASSERT_EQ(after_save, 1u) << "the saved entry was embedded";

  const std::string message = "What is \"my cat\" called?";
  const std::vector<std::string> texts = turn_query_texts(message);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], message);
  EXPECT_EQ(prepare_turn_query_embeddings(m, message), texts.size());
  EXPECT_EQ(texts_run(), after_save + texts.size());
  // Preparing the same message again finds them all kept.
  EXPECT_EQ(prepare_turn_query_embeddings(m, message), texts.size());
  EXPECT_EQ(texts_run(), after_save + texts.size());

  MemoryRecallCache cache;
  for (const std::string& term : recall_search_terms(message))
    ASSERT_TRUE(recall_memories_for_chat(m, 1, term, memory_scopes_with_general("sivo"), &cache));
  EXPECT_EQ(cache.embeddings.computed, 0u);
  EXPECT_EQ(cache.embeddings.kept, 0u);
  EXPECT_EQ(cache.embeddings.early, recall_search_terms(message).size());
  EXPECT_EQ(texts_run(), after_save + texts.size()) << "the recall ran the program for none of its texts";

  // A recall of a text nobody prepared computes it, and keeps it for the next.
  MemoryRecallCache plain;
  ASSERT_TRUE(recall_memories_for_chat(m, 1, "the name of my pet", memory_scopes_with_general("sivo"), &plain));
  ASSERT_TRUE(recall_memories_for_chat(m, 1, "the name of my pet", memory_scopes_with_general("sivo"), &plain));
  EXPECT_EQ(plain.embeddings.computed, 1u);
  EXPECT_EQ(plain.embeddings.kept, 1u);

  // The model file installed again: nothing kept under the old one is taken.
  std::filesystem::last_write_time(model, std::filesystem::last_write_time(model) + std::chrono::seconds(5));
  MemoryRecallCache changed;
  ASSERT_TRUE(recall_memories_for_chat(m, 1, message, memory_scopes_with_general("sivo"), &changed));
  EXPECT_EQ(changed.embeddings.computed, 1u);
  EXPECT_EQ(changed.embeddings.early, 0u);
}

}  // namespace
}  // namespace sivo::db
