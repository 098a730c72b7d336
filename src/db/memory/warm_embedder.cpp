#include "db/memory/warm_embedder.h"

#include <signal.h>

#include <filesystem>

#include "core/child_spawner.h"
#include "core/line_child.h"
#include "db/memory/memory_embeddings.h"

namespace sivo::db {
namespace {

// What identifies one running copy: the program, its arguments and the program file's change time
// (a program installed again over the old one is started afresh).
std::vector<std::string> copy_key(const EmbeddingProgram& program) {
  std::vector<std::string> key = serving_embedding_args(program);
  key.insert(key.begin(), program.command);
  std::error_code ec;
  const auto changed = std::filesystem::last_write_time(program.command, ec);
  key.push_back(ec ? "" : std::to_string(changed.time_since_epoch().count()));
  return key;
}

}  // namespace

bool embedding_program_serves(const EmbeddingProgram& program) {
  return std::filesystem::path(program.command).filename() == "sivo-embed";
}

std::vector<std::string> serving_embedding_args(const EmbeddingProgram& program) {
  std::vector<std::string> args = embedding_program_args(program);
  // The one-text arguments end in "--text -".
  if (args.size() >= 2 && args[args.size() - 2] == "--text") args.resize(args.size() - 2);
  args.push_back("--serve");
  return args;
}

WarmEmbedder::WarmEmbedder() = default;
WarmEmbedder::~WarmEmbedder() = default;

std::optional<std::string> WarmEmbedder::answer_line(const EmbeddingProgram& program, std::string_view text,
                                                     std::chrono::milliseconds limit) {
  if (!embedding_program_serves(program)) return std::nullopt;
  const std::vector<std::string> key = copy_key(program);
  std::lock_guard lock(mutex_);
  if (key == refused_key_) return std::nullopt;
  if (child_ && (!child_->usable() || key != running_key_)) child_.reset();
  const bool fresh = !child_;
  if (fresh) {
    if (!spawner_) spawner_ = std::make_unique<ChildSpawner>();
    ChildSpec spec;
    spec.program = program.command;
    spec.args = serving_embedding_args(program);
    // Nothing of our environment but the allow-listed variables: keys and settings stay here.
    spec.allow_listed_env = true;
    spec.parent_death_signal = SIGKILL;
    auto started = LineChild::start(spec, spawner_.get());
    if (!started) {
      refused_key_ = key;
      return std::nullopt;
    }
    child_ = std::move(*started);
    running_key_ = key;
  }
  auto line = child_->exchange(std::to_string(text.size()) + "\n" + std::string(text), limit);
  if (line) return std::move(*line);
  // A copy that ends on its very first text does not serve (an older build of the program, a model
  // it cannot load): the one-text runs take over until the program file changes. One that stalled
  // is started again next time.
  if (fresh && child_->ended()) refused_key_ = key;
  child_.reset();
  return std::nullopt;
}

std::optional<int> WarmEmbedder::running_pid() {
  std::lock_guard lock(mutex_);
  if (!child_ || !child_->usable()) return std::nullopt;
  return child_->pid();
}

}  // namespace sivo::db
