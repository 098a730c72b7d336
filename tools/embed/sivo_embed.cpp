// sivo-embed: turns one text into one sentence embedding with a GGUF model, on the CPU.
//
//   sivo-embed -e cpu --model M.gguf --vocab V --seq-len N --batch 1 --text -
//   sivo-embed -e cpu --model M.gguf --vocab V --seq-len N --batch 1 --serve
//
// The text comes from standard input ("--text -") or from the argument itself. The answer is one
// line of JSON on standard output, {"embedding":[...]}: the mean of the token states of the first
// N tokens, scaled to unit length. The caller checks the width itself. A GGUF file carries its own
// tokenizer, so VOCAB may name the model file; it must exist all the same, since the caller's
// settings name it.
//
// With --serve the model is loaded once and texts are read one after another until standard input
// ends: each is a line holding its length in bytes, then that many bytes. Each gets one answer line,
// the embedding or {"error":"..."}; a frame that cannot be read ends the program with code 1. The
// memory store keeps one such program running, so a question is embedded without loading the model.
// A serving program says on standard error, once its context is made, how many threads it embeds
// with: the cores this process may use (its CPU affinity and its cgroup's quota), at most four.
//
// Exit codes: 0 with the JSON (or at the end of the input with --serve), 1 when the model or the
// text could not be used, 2 for a command line we do not take (among them "-e qnn": this build has
// no NPU execution provider). Each failure writes one line to standard error.
#include <llama.h>

#include "core/usable_cores.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
  std::string provider;
  std::string model;
  std::string vocab;
  long seq_len = 0;
  long batch = 0;
  std::optional<std::string> text;
  bool serve = false;
};

// The largest text a --serve frame may carry.
constexpr size_t kMaxFrameBytes = 1 << 20;

int fail(int code, const std::string& line) {
  std::fprintf(stderr, "sivo-embed: %s\n", line.c_str());
  return code;
}

std::optional<long> positive_number(std::string_view s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const long n = std::strtol(std::string(s).c_str(), nullptr, 10);
  if (n <= 0) return std::nullopt;
  return n;
}

// Reads the command line; on a bad one, returns the line to print.
std::optional<std::string> parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--serve") {
      o.serve = true;
      continue;
    }
    if (i + 1 >= argc) return "missing value for " + std::string(flag);
    const std::string value = argv[++i];
    if (flag == "-e") {
      o.provider = value;
    } else if (flag == "--model") {
      o.model = value;
    } else if (flag == "--vocab") {
      o.vocab = value;
    } else if (flag == "--seq-len") {
      auto n = positive_number(value);
      if (!n || *n > 8192) return "--seq-len takes a whole number from 1 to 8192";
      o.seq_len = *n;
    } else if (flag == "--batch") {
      auto n = positive_number(value);
      if (!n || *n != 1) return "--batch takes 1 (one text per run)";
      o.batch = *n;
    } else if (flag == "--text") {
      o.text = value;
    } else {
      return "unknown option " + std::string(flag);
    }
  }
  if (o.provider.empty() || o.model.empty() || o.vocab.empty() || o.seq_len == 0 || o.serve == o.text.has_value())
    return "usage: sivo-embed -e cpu --model M --vocab V --seq-len N --batch 1 --text -|TEXT|--serve";
  if (o.provider == "qnn") return "the qnn execution provider is not part of this build; use -e cpu";
  if (o.provider != "cpu") return "unknown execution provider " + o.provider + "; use -e cpu";
  return std::nullopt;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The engine's own log lines would bury our one-line error; keep only what it calls errors.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, long limit) {
  std::vector<llama_token> tokens(std::max<size_t>(16, text.size() + 8));
  int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                             static_cast<int32_t>(tokens.size()), true, false);
  if (n < 0) {
    tokens.resize(static_cast<size_t>(-n));
    n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                       static_cast<int32_t>(tokens.size()), true, false);
  }
  if (n < 0) return {};
  tokens.resize(static_cast<size_t>(std::min<long>(n, limit)));
  return tokens;
}

struct ModelGuard {
  llama_model* model = nullptr;
  ~ModelGuard() {
    if (model) llama_model_free(model);
    llama_backend_free();
  }
};

// The embedding of one text as its answer line, or the reason it has none.
struct Answer {
  std::string line;   // {"embedding":[...]} and a newline
  std::string error;  // set when there is no embedding
};

// The engine's threads for one short sequence: more than four gain nothing, and more than the cores
// this process may use only wait for each other (a program pinned to two cores of fifteen with
// fifteen threads embeds several times slower than with two).
int embedding_threads() { return static_cast<int>(sivo::usable_cores_up_to(4)); }

// A context for `window` tokens that pools the mean of one sequence's token states.
llama_context* embedding_context(llama_model* model, uint32_t window, int threads) {
  llama_context_params cp = llama_context_default_params();
  // The whole sequence must sit in one micro-batch for the pooled state to cover every token.
  window = std::max<uint32_t>(window, 8);
  cp.n_ctx = window;
  cp.n_batch = window;
  cp.n_ubatch = window;
  cp.n_seq_max = 1;
  cp.embeddings = true;
  cp.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  cp.n_threads = threads;
  cp.n_threads_batch = threads;
  return llama_init_from_model(model, cp);
}

// The embedding of one text. `kept` is a context made for `seq_len` tokens that is used again
// (cleared first); without it, a context just large enough is made for this text and freed.
Answer embed_text(const ModelGuard& loaded, llama_context* kept, const std::string& text, long seq_len) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {"", "the text is empty"};
  const llama_vocab* vocab = llama_model_get_vocab(loaded.model);
  std::vector<llama_token> tokens = tokenize(vocab, text, seq_len);
  if (tokens.empty()) return {"", "the text gave no tokens"};

  llama_context* ctx =
      kept ? kept : embedding_context(loaded.model, static_cast<uint32_t>(tokens.size()), embedding_threads());
  if (!ctx) return {"", "could not make a context for the model"};
  if (kept) llama_memory_clear(llama_get_memory(ctx), true);

  llama_batch batch = llama_batch_init(static_cast<int32_t>(tokens.size()), 0, 1);
  for (size_t i = 0; i < tokens.size(); ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = static_cast<llama_pos>(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = 1;
  }
  batch.n_tokens = static_cast<int32_t>(tokens.size());
  const int32_t rc = llama_decode(ctx, batch);
  llama_batch_free(batch);
  const float* pooled = rc == 0 ? llama_get_embeddings_seq(ctx, 0) : nullptr;
  const int32_t width = llama_model_n_embd(loaded.model);
  std::vector<double> vector;
  if (pooled && width > 0) vector.assign(pooled, pooled + width);
  if (!kept) llama_free(ctx);
  if (rc != 0) return {"", "the model could not read the text (code " + std::to_string(rc) + ")"};
  if (vector.empty()) return {"", "the model gave no pooled state"};

  double sum = 0.0;
  for (double v : vector) {
    if (!std::isfinite(v)) return {"", "the model gave a value that is not a number"};
    sum += v * v;
  }
  const double norm = std::sqrt(sum);
  if (!(norm > 0.0)) return {"", "the model gave a zero vector"};

  std::string out = "{\"embedding\":[";
  char cell[32];
  for (size_t i = 0; i < vector.size(); ++i) {
    std::snprintf(cell, sizeof cell, "%s%.9g", i ? "," : "", vector[i] / norm);
    out += cell;
  }
  out += "]}\n";
  return {out, ""};
}

bool write_answer(const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

// Reads frames until standard input ends; each gets its answer line. One context serves them all.
int serve(const ModelGuard& loaded, long seq_len) {
  const int threads = embedding_threads();
  llama_context* ctx = embedding_context(loaded.model, static_cast<uint32_t>(seq_len), threads);
  if (!ctx) return fail(1, "could not make a context for the model");
  std::fprintf(stderr, "sivo-embed: serving with %d thread%s\n", threads, threads == 1 ? "" : "s");
  const auto freed = [ctx](int code) {
    llama_free(ctx);
    return code;
  };
  std::string header;
  while (std::getline(std::cin, header)) {
    const auto size = header == "0" ? std::optional<long>(0) : positive_number(header);
    if (!size || static_cast<size_t>(*size) > kMaxFrameBytes)
      return freed(fail(1, "a frame must start with its length in bytes, at most " + std::to_string(kMaxFrameBytes)));
    std::string text(static_cast<size_t>(*size), '\0');
    if (*size > 0 && !std::cin.read(text.data(), *size)) return freed(fail(1, "the input ended inside a frame"));
    const Answer answer = embed_text(loaded, ctx, text, seq_len);
    // The error text is ours and holds no quote or backslash, so it needs no escaping.
    if (!write_answer(answer.error.empty() ? answer.line : "{\"error\":\"" + answer.error + "\"}\n"))
      return freed(fail(1, std::string("could not write the answer: ") + std::strerror(errno)));
  }
  return freed(0);
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's OpenMP threads spin while they wait for work unless told otherwise; on a busy
  // machine the spinning threads fight the busy ones for the cores, and a 0.2 s embedding takes
  // seconds (past the memory store's time limit). The runtime reads its wait policy once, as it
  // loads before main, so the program starts itself again with the passive policy set. Should that
  // fail it goes on with the spinning default.
  if (!std::getenv("OMP_WAIT_POLICY") && ::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) == 0)
    ::execv("/proc/self/exe", argv);
  Options o;
  if (auto bad = parse_options(argc, argv, o)) return fail(2, *bad);
  if (!is_regular_file(o.model)) return fail(1, "no model file at " + o.model);
  if (!is_regular_file(o.vocab)) return fail(1, "no vocabulary file at " + o.vocab);

  std::string text = o.text.value_or("");
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (!o.serve && text.find_first_not_of(" \t\r\n") == std::string::npos) return fail(1, "the text is empty");

  llama_log_set(quiet_log, nullptr);
  llama_backend_init();
  ModelGuard guard;
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  guard.model = llama_model_load_from_file(o.model.c_str(), mp);
  if (!guard.model) return fail(1, "could not load the model " + o.model);
  if (o.serve) return serve(guard, o.seq_len);

  const Answer answer = embed_text(guard, nullptr, text, o.seq_len);
  if (!answer.error.empty()) return fail(1, answer.error);
  return write_answer(answer.line) ? 0 : fail(1, std::string("could not write the answer: ") + std::strerror(errno));
}
