// Memory embeddings: whether entries carry a 384-wide unit vector, how it is computed (the
// built-in hashing scheme "cpu-hash-384-v1", or our embedding program run with the text on its
// standard input), how it is stored beside the entry and how two are compared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "db/memory/memory_access.h"

namespace sivo::db {

inline constexpr size_t kEmbeddingDim = 384;
inline constexpr size_t kEmbeddingBlobBytes = kEmbeddingDim * 4;
inline constexpr std::string_view kCpuHashModelId = "cpu-hash-384-v1";
// How long the embedding program may take for one text (SIVORA_MEMORY_EMBEDDING_TIMEOUT_MS, 10 s):
// it is killed then, and the text gets no embedding.
std::chrono::milliseconds embedding_program_limit(const Env& env);

enum class MemoryEmbeddingMode { NpuCommand, CpuHash, Off };

struct MemoryEmbedding {
  std::string model_id;
  std::vector<float> vector;  // kEmbeddingDim components of unit length
};

// Trimmed and ASCII-lower-cased: exactly "1", "true", "yes", "on" or "enabled".
bool parse_switch_value(std::string_view value);
// SIVORA_MEMORY_EMBEDDINGS decides alone when set; else the device-wide setting
// "memory_embeddings_enabled", read with a try-lock and cached for five seconds; without that
// setting, on when an embedding program is found (embedding_program: the configured one, or the
// set-up's sivo-embed and sentence model), else off.
bool memory_embeddings_on(const MemoryAccess& m);
// "auto", "npu" or "cpu" (SIVORA_MEMORY_EMBEDDING_BACKEND; anything else is "auto").
std::string memory_embedding_backend(const Env& env);
MemoryEmbeddingMode memory_embedding_mode(const MemoryAccess& m);

// Sequence length (48 when unset or not a number) and provider ("cpu" or "qnn", default "qnn").
uint32_t memory_embedding_seq_len(const Env& env);
std::string memory_embedding_provider(const Env& env);
// The embedding program, its model and how it reads a text.
struct EmbeddingProgram {
  std::string command;
  std::string model;
  std::string vocab;
  uint32_t seq_len = 48;
  std::string provider;
};
// Where scripts/setup installs our embedding program and the sentence-embedding model
// (all-MiniLM-L6-v2, 384 wide), inside the engine cache folder.
inline constexpr std::string_view kDefaultEmbeddingProgram = "bin/sivo-embed";
inline constexpr std::string_view kDefaultEmbeddingModel = "models/all-minilm-l6-v2-f16.gguf";
// The program SIVORA_MEMORY_EMBEDDING_CMD, _MODEL and _VOCAB name when all three are set; else, when
// scripts/setup has installed both under HOME's engine cache, sivo-embed with the sentence-embedding
// model on the CPU (the model file carries its own vocabulary); else nothing.
std::optional<EmbeddingProgram> embedding_program(const Env& env);
// The program as the SIVORA_MEMORY_EMBEDDING_* settings alone describe it, set or not.
EmbeddingProgram configured_embedding_program(const Env& env);
// The argument vector given to the program, the text itself coming on standard input.
std::vector<std::string> embedding_program_args(const EmbeddingProgram& program);
// "npu-minilm-qnn:" + model file name + ":seq" + length + ":" + provider: the key stored vectors
// are kept under (never shown as the model's name: it names an NPU whatever the program runs on,
// and changing it would orphan every stored vector).
std::string embedding_program_model_id(const EmbeddingProgram& program);
// Where the program runs: "cpu", or "npu" for the QNN provider.
std::string_view embedding_program_device(const EmbeddingProgram& program);
// What a person is shown: "<model file> on the CPU with <program>" (or "on the NPU (QNN)").
std::string describe_embedding_program(const EmbeddingProgram& program);
// The two above for the configured program.
std::vector<std::string> embedding_program_args(const Env& env);
std::string embedding_program_model_id(const Env& env);

class WarmEmbedder;
// The embedding of a text in the given mode; nothing for a blank text, mode Off or any failure.
// With `warm`, our embedding program answers from its running copy when it can.
std::optional<MemoryEmbedding> embed_memory_text(MemoryEmbeddingMode mode, std::string_view text,
                                                 const Env& env = ProcessEnv::instance(),
                                                 WarmEmbedder* warm = nullptr);
// The built-in hashing scheme alone.
std::optional<MemoryEmbedding> cpu_hash_embedding(std::string_view text);
// The terms the hashing scheme embeds.
std::vector<std::string> embedding_terms(std::string_view text);

// Scales to unit length in double precision; false (vector unchanged) unless it has exactly
// kEmbeddingDim finite components and a norm above 2^-52.
bool normalize_embedding_384(std::vector<float>& vector);
// Little-endian f32 bytes, and back (nothing unless exactly kEmbeddingBlobBytes and normalisable).
std::string embedding_to_blob(std::span<const float> vector);
std::optional<std::vector<float>> embedding_from_blob(std::string_view blob);
// Dot product of two unit vectors in double precision; 0 unless both have kEmbeddingDim parts.
double embedding_cosine(std::span<const float> a, std::span<const float> b);
// A query vector prepared for many dot products: its non-zero components in index order. A
// hashed query has only a few; the zero ones add nothing to a finite sum, so the dot product
// over these alone equals embedding_cosine bit for bit.
struct EmbeddingQueryTerms {
  std::vector<uint16_t> index;
  std::vector<double> value;
  bool valid = false;  // the query had kEmbeddingDim parts
};
EmbeddingQueryTerms embedding_query_terms(std::span<const float> query);
// embedding_cosine(stored, query) for a stored vector of finite components.
double embedding_cosine(std::span<const float> stored, const EmbeddingQueryTerms& query);

// Computes (without any lock) and stores the embedding of one entry: the text is the trimmed key,
// a line feed and the trimmed value. Every failure is silent; an older row stays as it was.
void insert_memory_embedding(const MemoryAccess& m, int64_t account_id, std::string_view agent_id,
                             int64_t memory_id, std::string_view key, std::string_view value);
// Stores a computed embedding for one entry (the write half of the above).
void store_memory_embedding(Database& db, int64_t account_id, std::string_view agent_id, int64_t memory_id,
                            const MemoryEmbedding& embedding, std::string_view embedded_text);
// The text an entry is embedded as.
std::string memory_embedding_text(std::string_view key, std::string_view value);

}  // namespace sivo::db
