// Keeps our embedding program running between texts, so a question or a saved memory is embedded
// without loading the model each time (loading is most of a one-text run). Only our own program,
// sivo-embed, reads framed texts (--serve); any other program the settings name is run once per
// text as before, and so is ours when its running copy cannot answer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo {
class ChildSpawner;
class LineChild;
}  // namespace sivo

namespace sivo::db {

struct EmbeddingProgram;

// True for our own embedding program, which answers framed texts when started with --serve.
bool embedding_program_serves(const EmbeddingProgram& program);
// The argument vector of a running copy: the one-text arguments with --serve in place of --text -.
std::vector<std::string> serving_embedding_args(const EmbeddingProgram& program);

class WarmEmbedder {
 public:
  WarmEmbedder();
  ~WarmEmbedder();
  WarmEmbedder(const WarmEmbedder&) = delete;
  WarmEmbedder& operator=(const WarmEmbedder&) = delete;

  // The program's answer line for `text` from its running copy (started on first use, and again
  // when the program or its arguments change). Nothing when no running copy can answer: the
  // program does not serve, will not start, has ended, or took longer than `limit` (it is stopped
  // then); a copy that refused to serve is not started again until its file changes.
  std::optional<std::string> answer_line(const EmbeddingProgram& program, std::string_view text,
                                         std::chrono::milliseconds limit);
  // The running copy's process id, when one runs.
  std::optional<int> running_pid();

 private:
  std::mutex mutex_;
  // Children are started from a thread that lives as long as this object: they die with the
  // process, never with a worker thread that happened to start them.
  std::unique_ptr<ChildSpawner> spawner_;
  std::unique_ptr<LineChild> child_;
  std::vector<std::string> running_key_;
  std::vector<std::string> refused_key_;
};

}  // namespace sivo::db
