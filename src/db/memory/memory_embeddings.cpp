#include "db/memory/memory_embeddings.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/engine_cache.h"
#include "core/hash.h"
#include "core/json_depth.h"
#include "core/process.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_model.h"
#include "db/memory/warm_embedder.h"
#include "db/schema.h"
#include "db/statement.h"

namespace sivo::db {
namespace {

constexpr int64_t kSwitchCacheMs = 5001;
constexpr uint64_t kGoldenStep = 0x9e3779b97f4a7c15ULL;

std::optional<std::string> env_text(const Env& env, std::string_view name) { return env.get(name); }

// The program's answer, {"embedding":[...]}, as a unit vector of the expected width.
std::optional<MemoryEmbedding> embedding_from_answer(std::string_view answer, const EmbeddingProgram& program) {
  nlohmann::json doc = parse_json_or_discarded(answer);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("embedding");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<float> vector;
  vector.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number()) return std::nullopt;
    vector.push_back(static_cast<float>(v.get<double>()));
  }
  if (!normalize_embedding_384(vector)) return std::nullopt;
  return MemoryEmbedding{embedding_program_model_id(program), std::move(vector)};
}

std::optional<MemoryEmbedding> program_embedding(std::string_view text, const Env& env, WarmEmbedder* warm) {
  const auto program = embedding_program(env);
  if (!program) return std::nullopt;
  if (warm) {
    if (auto line = warm->answer_line(*program, text, embedding_program_limit(env)))
      return embedding_from_answer(*line, *program);
  }
  ProcessSpec spec;
  spec.program = program->command;
  spec.args = embedding_program_args(*program);
  // The text travels on standard input: it never shows in the process list.
  spec.stdin_text = std::string(text);
  spec.time_limit = embedding_program_limit(env);
  spec.kill_grace = std::chrono::milliseconds(200);
  spec.stderr_cap = 64 * 1024;
  auto outcome = run_process(spec);
  if (!outcome || outcome->timed_out || outcome->exit_code != 0) return std::nullopt;
  return embedding_from_answer(outcome->out, *program);
}

}  // namespace

std::chrono::milliseconds embedding_program_limit(const Env& env) {
  return std::chrono::milliseconds(env::clamped_int(env, "SIVORA_MEMORY_EMBEDDING_TIMEOUT_MS", 10000, 100, 120000));
}

bool parse_switch_value(std::string_view value) {
  const std::string v = text::ascii_lower(text::trim(value));
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "enabled";
}

bool memory_embeddings_on(const MemoryAccess& m) {
  if (auto forced = m.env->get("SIVORA_MEMORY_EMBEDDINGS")) return parse_switch_value(*forced);
  auto& cache = m.db.memory_embeddings_switch();
  const int64_t now = unix_millis(m.clock->system_now());
  {
    std::lock_guard lock(cache.mutex);
    if (cache.answer && now - cache.read_at_ms < kSwitchCacheMs) return *cache.answer;
  }
  auto writer = m.db.try_lock_database_connection();
  if (!writer || writer->slot().poisoned.load()) {
    std::lock_guard lock(cache.mutex);
    return cache.answer.value_or(false);
  }
  std::optional<bool> setting;
  if (auto read =
          Statement::prepare(writer->get(), "SELECT value FROM settings WHERE user_id = 1 AND key = ?1")) {
    read->bind(1, std::string_view("memory_embeddings_enabled"));
    auto row = read->step();
    if (row && *row) setting = parse_switch_value(read->column_text(0));
  }
  // Without a word from the owner, memory is embedded whenever a program can embed it by meaning:
  // the set-up installs one, and a node that has it should not recall by shared words alone.
  const bool answer = setting.value_or(embedding_program(*m.env).has_value());
  std::lock_guard lock(cache.mutex);
  cache.answer = answer;
  cache.read_at_ms = now;
  return answer;
}

std::string memory_embedding_backend(const Env& env) {
  const std::string v =
      text::ascii_lower(text::trim(env.get("SIVORA_MEMORY_EMBEDDING_BACKEND").value_or("")));
  if (v == "npu" || v == "cpu") return v;
  return "auto";
}

MemoryEmbeddingMode memory_embedding_mode(const MemoryAccess& m) {
  if (!memory_embeddings_on(m)) return MemoryEmbeddingMode::Off;
  if (memory_embedding_backend(*m.env) == "cpu") return MemoryEmbeddingMode::CpuHash;
  if (embedding_program(*m.env)) return MemoryEmbeddingMode::NpuCommand;
  return MemoryEmbeddingMode::Off;
}

uint32_t memory_embedding_seq_len(const Env& env) {
  const std::string v = text::trimmed(env.get("SIVORA_MEMORY_EMBEDDING_SEQ_LEN").value_or(""));
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return 48;
  // Leading zeros are part of a decimal number; only a value beyond u32 falls back.
  uint32_t n = 0;
  const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), n);
  return error == std::errc() && end == v.data() + v.size() ? n : 48;
}

std::string memory_embedding_provider(const Env& env) {
  const std::string v = text::ascii_lower(text::trim(env.get("SIVORA_MEMORY_EMBEDDING_EP").value_or("")));
  return v == "cpu" ? "cpu" : "qnn";
}

EmbeddingProgram configured_embedding_program(const Env& env) {
  return {.command = env_text(env, "SIVORA_MEMORY_EMBEDDING_CMD").value_or(""),
          .model = env_text(env, "SIVORA_MEMORY_EMBEDDING_MODEL").value_or(""),
          .vocab = env_text(env, "SIVORA_MEMORY_EMBEDDING_VOCAB").value_or(""),
          .seq_len = memory_embedding_seq_len(env),
          .provider = memory_embedding_provider(env)};
}

std::optional<EmbeddingProgram> embedding_program(const Env& env) {
  if (env_text(env, "SIVORA_MEMORY_EMBEDDING_CMD") && env_text(env, "SIVORA_MEMORY_EMBEDDING_MODEL") &&
      env_text(env, "SIVORA_MEMORY_EMBEDDING_VOCAB"))
    return configured_embedding_program(env);
  const auto cache = engine_cache_dir(env);
  if (!cache) return std::nullopt;
  const std::filesystem::path command = *cache / kDefaultEmbeddingProgram;
  const std::filesystem::path model = *cache / kDefaultEmbeddingModel;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(command, ec) || !std::filesystem::is_regular_file(model, ec))
    return std::nullopt;
  // Our program runs on the CPU only, whatever SIVORA_MEMORY_EMBEDDING_EP says.
  return EmbeddingProgram{.command = command.string(),
                          .model = model.string(),
                          .vocab = model.string(),
                          .seq_len = memory_embedding_seq_len(env),
                          .provider = "cpu"};
}

std::vector<std::string> embedding_program_args(const EmbeddingProgram& program) {
  return {"-e",        program.provider,
          "--model",   program.model,
          "--vocab",   program.vocab,
          "--seq-len", std::to_string(program.seq_len),
          "--batch",   "1",
          "--text",    "-"};
}

std::string embedding_program_model_id(const EmbeddingProgram& program) {
  std::string name = std::filesystem::path(program.model).filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "minilm-qnn";
  return "npu-minilm-qnn:" + name + ":seq" + std::to_string(program.seq_len) + ":" + program.provider;
}

std::string_view embedding_program_device(const EmbeddingProgram& program) {
  return program.provider == "cpu" ? "cpu" : "npu";
}

std::string describe_embedding_program(const EmbeddingProgram& program) {
  const std::string model = std::filesystem::path(program.model).filename().string();
  const std::string command = std::filesystem::path(program.command).filename().string();
  const bool cpu = embedding_program_device(program) == "cpu";
  return (model.empty() ? std::string("the embedding model") : model) + (cpu ? " on the CPU" : " on the NPU (QNN)") +
         (command.empty() ? std::string() : " with " + command);
}

std::vector<std::string> embedding_program_args(const Env& env) {
  return embedding_program_args(configured_embedding_program(env));
}

std::string embedding_program_model_id(const Env& env) {
  return embedding_program_model_id(configured_embedding_program(env));
}

std::vector<std::string> embedding_terms(std::string_view text) {
  // tokenize_memory_terms already keeps terms of 3 characters or more, each once.
  std::vector<std::string> terms = tokenize_memory_terms(text);
  if (!terms.empty()) return terms;
  for (std::string_view word : text::split_whitespace(text)) {
    if (terms.size() == 64) break;
    terms.push_back(text::ascii_lower(text::trim(word)));
  }
  return terms;
}

std::optional<MemoryEmbedding> cpu_hash_embedding(std::string_view text) {
  std::vector<float> vector(kEmbeddingDim, 0.0f);
  for (const std::string& term : embedding_terms(text)) {
    const uint64_t h = hash::fnv1a64(term);
    for (uint64_t k = 0; k < 4; ++k) {
      const uint64_t x = std::rotl(h, static_cast<int>(13 * k)) ^ ((k + 1) * kGoldenStep);
      vector[x % kEmbeddingDim] += (x % 2 == 0) ? 1.0f : -1.0f;
    }
  }
  if (!normalize_embedding_384(vector)) return std::nullopt;
  return MemoryEmbedding{std::string(kCpuHashModelId), std::move(vector)};
}

std::optional<MemoryEmbedding> embed_memory_text(MemoryEmbeddingMode mode, std::string_view text,
                                                 const Env& env, WarmEmbedder* warm) {
  if (text::is_blank(text)) return std::nullopt;
  switch (mode) {
    case MemoryEmbeddingMode::Off:
      return std::nullopt;
    case MemoryEmbeddingMode::CpuHash:
      return cpu_hash_embedding(text);
    case MemoryEmbeddingMode::NpuCommand:
      return program_embedding(text, env, warm);
  }
  return std::nullopt;
}

bool normalize_embedding_384(std::vector<float>& vector) {
  if (vector.size() != kEmbeddingDim) return false;
  double sum = 0.0;
  for (float v : vector) {
    if (!std::isfinite(v)) return false;
    sum += static_cast<double>(v) * static_cast<double>(v);
  }
  const double norm = std::sqrt(sum);
  if (!(norm > 2.220446049250313e-16)) return false;
  for (float& v : vector) v = static_cast<float>(static_cast<double>(v) / norm);
  return true;
}

std::string embedding_to_blob(std::span<const float> vector) {
  std::string blob(vector.size() * 4, '\0');
  for (size_t i = 0; i < vector.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return blob;
}

std::optional<std::vector<float>> embedding_from_blob(std::string_view blob) {
  if (blob.size() != kEmbeddingBlobBytes) return std::nullopt;
  std::vector<float> vector(kEmbeddingDim);
  for (size_t i = 0; i < kEmbeddingDim; ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    vector[i] = std::bit_cast<float>(bits);
  }
  if (!normalize_embedding_384(vector)) return std::nullopt;
  return vector;
}

double embedding_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != kEmbeddingDim || b.size() != kEmbeddingDim) return 0.0;
  double dot = 0.0;
  for (size_t i = 0; i < kEmbeddingDim; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return dot;
}

EmbeddingQueryTerms embedding_query_terms(std::span<const float> query) {
  EmbeddingQueryTerms terms;
  if (query.size() != kEmbeddingDim) return terms;
  terms.valid = true;
  for (size_t i = 0; i < kEmbeddingDim; ++i)
    if (query[i] != 0.0f) {
      terms.index.push_back(static_cast<uint16_t>(i));
      terms.value.push_back(static_cast<double>(query[i]));
    }
  return terms;
}

double embedding_cosine(std::span<const float> stored, const EmbeddingQueryTerms& query) {
  if (!query.valid || stored.size() != kEmbeddingDim) return 0.0;
  // Same products in the same order as the dense sum, less the ones that are exactly zero.
  double dot = 0.0;
  for (size_t k = 0; k < query.index.size(); ++k)
    dot += static_cast<double>(stored[query.index[k]]) * query.value[k];
  return dot;
}

std::string memory_embedding_text(std::string_view key, std::string_view value) {
  return std::string(text::trim(key)) + "\n" + std::string(text::trim(value));
}

void store_memory_embedding(Database& db, int64_t account_id, std::string_view agent_id, int64_t memory_id,
                            const MemoryEmbedding& embedding, std::string_view embedded_text) {
  const std::string blob = embedding_to_blob(embedding.vector);
  const std::string text_hash = hash::fnv1a64_hex(embedded_text);
  auto writer = db.lock_database_connection();
  ensure_memory_embeddings_table(writer);
  auto upsert = Statement::prepare(
      writer.get(),
      "INSERT INTO memory_embeddings (memory_id, user_id, agent_id, model_id, dim, norm, embedding, "
      "text_hash, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1.0, ?6, ?7, datetime('now')) ON CONFLICT(memory_id) DO "
      "UPDATE SET "
      "user_id = ?2, agent_id = ?3, model_id = ?4, dim = ?5, norm = 1.0, embedding = ?6, text_hash = ?7, "
      "updated_at = datetime('now')");
  if (!upsert) return;
  upsert->bind(1, memory_id)
      .bind(2, account_id)
      .bind(3, agent_id)
      .bind(4, std::string_view(embedding.model_id));
  upsert->bind(5, static_cast<int64_t>(kEmbeddingDim));
  upsert->bind_blob(6, blob).bind(7, std::string_view(text_hash));
  (void)upsert->run();
}

void insert_memory_embedding(const MemoryAccess& m, int64_t account_id, std::string_view agent_id,
                             int64_t memory_id, std::string_view key, std::string_view value) {
  const int64_t account = m.resolve(account_id);
  const std::string text = memory_embedding_text(key, value);
  auto embedding = embed_memory_text(memory_embedding_mode(m), text, *m.env, &m.db.warm_embedder());
  if (!embedding) return;
  store_memory_embedding(m.db, account, agent_id, memory_id, *embedding, text);
}

}  // namespace sivo::db
