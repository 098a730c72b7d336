// The embeddings of recent questions, kept by their exact text and the model that made them. A
// chat turn knows its message long before its recall runs; the turn asks for the message's
// embeddings at once (beside its other early work), and the recall then finds them here instead
// of waiting on the embedding program itself. A recall that arrives while they are still being
// computed waits for that computation rather than starting a second one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/memory/memory_access.h"
#include "db/memory/memory_embeddings.h"
#include "db/memory/query_embedding_counts.h"

namespace sivo::db {

class QueryEmbeddingCache {
 public:
  static constexpr size_t kDefaultCapacity = 64;
  explicit QueryEmbeddingCache(size_t capacity = kDefaultCapacity);

  using Compute = std::function<std::optional<MemoryEmbedding>()>;
  struct Found {
    std::optional<MemoryEmbedding> embedding;
    QueryEmbeddingSource source = QueryEmbeddingSource::computed;
  };
  // The embedding of `text` under `model`: the kept one, or the one being computed (waited for),
  // else `compute`'s, kept unless it failed.
  Found get(std::string_view model, std::string_view text, const Compute& compute);
  // Computes and keeps, in order, the embeddings of those `texts` neither kept nor being computed,
  // marked as computed ahead of a recall; returns how many it computed.
  size_t prepare(std::string_view model, const std::vector<std::string>& texts,
                 const std::function<std::optional<MemoryEmbedding>(const std::string&)>& compute);
  size_t size();

 private:
  struct Entry {
    std::string model, text;
    std::shared_future<std::optional<MemoryEmbedding>> value;
    bool early = false;
    uint64_t id = 0;  // which computation made it
  };
  // Under the lock: the entry of `text` under `model`, moved to the front, or null.
  Entry* find(std::string_view model, std::string_view text);
  // Under the lock: a new entry at the front whose value `promise` will give; returns its id.
  uint64_t reserve(std::string_view model, std::string_view text, bool early,
                   std::promise<std::optional<MemoryEmbedding>>& promise);
  // Outside the lock: runs `compute`, gives its answer to the waiters and drops a failed entry.
  std::optional<MemoryEmbedding> settle(uint64_t id, std::promise<std::optional<MemoryEmbedding>>& promise,
                                        const Compute& compute);

  std::mutex mutex_;
  size_t capacity_;
  uint64_t computations_ = 0;
  std::list<Entry> entries_;  // most recently used first
};

// What identifies the model a question is embedded with in `mode`: the program, its model file
// (with the file's change time, so a model installed again over the old one misses) and its
// reading settings. Empty when the mode needs no kept embeddings (off, or the hashing scheme,
// which costs less than a look-up).
std::string query_embedding_model_key(MemoryEmbeddingMode mode, const Env& env);

// The embedding a search asks for `query`, through the database's kept question embeddings
// when the mode uses the embedding program. Counts where it came from in `counts`.
std::optional<MemoryEmbedding> question_embedding(const MemoryAccess& m, std::string_view query,
                                                  QueryEmbeddingCounts* counts = nullptr);

// The texts a turn's recall embeds for `message`: the message itself (the store's reach check)
// and each of its recall search terms, once each.
std::vector<std::string> turn_query_texts(std::string_view message);
// Computes and keeps the embeddings of turn_query_texts(message), the message's first; returns
// how many texts it asked for (0 when the mode keeps none). Runs on a blocking thread.
size_t prepare_turn_query_embeddings(const MemoryAccess& m, std::string_view message);

}  // namespace sivo::db
