#include "db/memory/query_embeddings.h"

#include <algorithm>
#include <filesystem>

#include "core/text_scan.h"
#include "db/memory/memory_turn_recall.h"
#include "db/memory/warm_embedder.h"

namespace sivo::db {
namespace {

std::string change_time_of(const std::string& path) {
  std::error_code ec;
  const auto changed = std::filesystem::last_write_time(path, ec);
  return ec ? std::string() : std::to_string(changed.time_since_epoch().count());
}

}  // namespace

QueryEmbeddingCache::QueryEmbeddingCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<MemoryEmbedding> QueryEmbeddingCache::settle(uint64_t id,
                                                          std::promise<std::optional<MemoryEmbedding>>& promise,
                                                          const Compute& compute) {
  std::optional<MemoryEmbedding> computed;
  try {
    computed = compute();
  } catch (...) {
    computed.reset();
  }
  promise.set_value(computed);
  if (!computed) {
    // A failure is not kept: the next question asks the program again.
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }
  return computed;
}

QueryEmbeddingCache::Entry* QueryEmbeddingCache::find(std::string_view model, std::string_view text) {
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.model == model && e.text == text; });
  if (at == entries_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, at);
  return &entries_.front();
}

uint64_t QueryEmbeddingCache::reserve(std::string_view model, std::string_view text, bool early,
                                      std::promise<std::optional<MemoryEmbedding>>& promise) {
  const uint64_t id = ++computations_;
  entries_.push_front(Entry{std::string(model), std::string(text), promise.get_future().share(), early, id});
  if (entries_.size() > capacity_) entries_.pop_back();
  return id;
}

QueryEmbeddingCache::Found QueryEmbeddingCache::get(std::string_view model, std::string_view text,
                                                     const Compute& compute) {
  std::promise<std::optional<MemoryEmbedding>> promise;
  uint64_t id = 0;
  {
    std::unique_lock lock(mutex_);
    if (const Entry* known = find(model, text)) {
      const QueryEmbeddingSource source = known->early ? QueryEmbeddingSource::early : QueryEmbeddingSource::kept;
      const std::shared_future<std::optional<MemoryEmbedding>> value = known->value;
      // Waited for outside the lock: the computing thread takes it again when its answer fails.
      lock.unlock();
      return {value.get(), source};
    }
    id = reserve(model, text, false, promise);
  }
  return {settle(id, promise, compute), QueryEmbeddingSource::computed};
}

size_t QueryEmbeddingCache::prepare(std::string_view model, const std::vector<std::string>& texts,
                                    const std::function<std::optional<MemoryEmbedding>(const std::string&)>& compute) {
  // Every missing text is reserved before the first is computed, so a recall that asks for any
  // of them meanwhile waits for this computation rather than starting its own.
  struct Reserved {
    const std::string* text;
    uint64_t id;
    std::promise<std::optional<MemoryEmbedding>> promise;
  };
  std::vector<Reserved> reserved;
  reserved.reserve(texts.size());
  {
    std::lock_guard lock(mutex_);
    for (const std::string& text : texts) {
      if (find(model, text)) continue;
      reserved.push_back({&text, 0, {}});
      reserved.back().id = reserve(model, text, true, reserved.back().promise);
    }
  }
  for (Reserved& r : reserved) (void)settle(r.id, r.promise, [&] { return compute(*r.text); });
  return reserved.size();
}

size_t QueryEmbeddingCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string query_embedding_model_key(MemoryEmbeddingMode mode, const Env& env) {
  if (mode != MemoryEmbeddingMode::NpuCommand) return {};
  const auto program = embedding_program(env);
  if (!program) return {};
  std::string key = embedding_program_model_id(*program);
  for (const std::string* part : {&program->command, &program->model, &program->vocab}) {
    key += '\n';
    key += *part;
    key += '@';
    key += change_time_of(*part);
  }
  return key;
}

std::optional<MemoryEmbedding> question_embedding(const MemoryAccess& m, std::string_view query,
                                                  QueryEmbeddingCounts* counts) {
  const MemoryEmbeddingMode mode = memory_embedding_mode(m);
  if (mode == MemoryEmbeddingMode::Off || text::is_blank(query)) return std::nullopt;
  auto compute = [&] { return embed_memory_text(mode, query, *m.env, &m.db.warm_embedder()); };
  const std::string model = query_embedding_model_key(mode, *m.env);
  if (model.empty()) {
    if (counts) counts->add(QueryEmbeddingSource::computed);
    return compute();
  }
  QueryEmbeddingCache::Found found = m.db.query_embeddings().get(model, query, compute);
  if (counts) counts->add(found.source);
  return std::move(found.embedding);
}

std::vector<std::string> turn_query_texts(std::string_view message) {
  std::vector<std::string> texts;
  if (!text::is_blank(message)) texts.emplace_back(message);
  for (std::string& term : recall_search_terms(message))
    if (std::find(texts.begin(), texts.end(), term) == texts.end()) texts.push_back(std::move(term));
  return texts;
}

size_t prepare_turn_query_embeddings(const MemoryAccess& m, std::string_view message) {
  const MemoryEmbeddingMode mode = memory_embedding_mode(m);
  const std::string model = query_embedding_model_key(mode, *m.env);
  if (model.empty()) return 0;
  const std::vector<std::string> texts = turn_query_texts(message);
  (void)m.db.query_embeddings().prepare(model, texts, [&](const std::string& t) {
    return embed_memory_text(mode, t, *m.env, &m.db.warm_embedder());
  });
  return texts.size();
}

}  // namespace sivo::db
