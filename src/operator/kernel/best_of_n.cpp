#include "operator/kernel/best_of_n.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/log.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Written through a temporary beside the target and renamed, so a reader never sees half a file.
bool write_whole(const fs::path& path, const std::string& content) {
  const fs::path tmp = path.string() + ".tmp-best";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

}  // namespace

fs::path best_copy_path(const fs::path& artifact) { return fs::path(artifact.string() + ".sivo_best"); }

BestOfN start_best_of_n(uint32_t best_of_n, const std::optional<fs::path>& artifact) {
  BestOfN out;
  out.best_of_n = std::max<uint32_t>(1, best_of_n);
  out.artifact = artifact;
  if (!artifact) return out;
  std::error_code ec;
  out.existed_at_start = fs::is_regular_file(*artifact, ec);
  if (out.existed_at_start) {
    auto content = read_whole(*artifact);
    if (content && !content->empty()) out.baseline = std::move(content);
  }
  const fs::path copy = best_copy_path(*artifact);
  if (fs::remove(copy, ec) && !ec)
    log::out("[agent_kernel] removed a stale best-attempt copy left by an earlier run: " + copy.string());
  return out;
}

bool keep_if_best(BestOfN& attempts, AttemptSnapshot snapshot) {
  if (attempts.best && attempts.best->failures <= snapshot.failures) return false;
  snapshot.attempt = attempts.attempt_number;
  if (attempts.artifact) write_whole(best_copy_path(*attempts.artifact), snapshot.content);
  attempts.best = std::move(snapshot);
  return true;
}

void keep_improved_copy(const BestOfN& attempts, const std::string& content) {
  if (attempts.artifact) write_whole(best_copy_path(*attempts.artifact), content);
}

bool attempts_remain(const BestOfN& attempts) { return attempts.attempt_number < attempts.best_of_n; }

json begin_fresh_attempt(BestOfN& attempts, const std::string& system_text, const std::string& model_goal,
                         const std::string& brief) {
  attempts.attempt_number = std::min(attempts.attempt_number + 1, attempts.best_of_n);
  std::string goal = "Goal:\n" + model_goal + "\n\n" + brief;
  if (attempts.artifact) {
    std::error_code ec;
    if (attempts.baseline) {
      write_whole(*attempts.artifact, *attempts.baseline);
      goal +=
          " NOTE: the artifact file has been RESTORED to its pre-run baseline - it EXISTS and runs. Build ON "
          "it "
          "with targeted edits (read_file the region, then replace_lines); do not assume an empty file and "
          "do "
          "not re-emit the parts that already work.";
    } else if (!attempts.existed_at_start) {
      fs::remove(*attempts.artifact, ec);
    }
  }
  return json::array(
      {json{{"role", "system"}, {"content", system_text}}, json{{"role", "user"}, {"content", goal}}});
}

std::string restore_best_attempt(BestOfN& attempts, uint32_t iteration, const std::string& current_failure) {
  std::string reason = current_failure;
  if (attempts.artifact && attempts.best) {
    if (write_whole(*attempts.artifact, attempts.best->content)) reason = attempts.best->failure;
  }
  discard_best_copy(attempts);
  if (reason.empty()) reason = "behaviour check: did not reach a verified pass";
  log::out(fmt::format("[agent_kernel] iter={} BEST-OF-N: exhausted {} attempt(s) -> shipped best attempt",
                       iteration, attempts.attempt_number));
  return reason;
}

std::string best_attempt_closing(uint32_t iteration, const std::string& failure, bool played,
                                 const std::optional<std::string>& gate_reason) {
  const std::string shipped = "\nshipped: the best state reached";
  const std::string steps = "\nsteps: " + std::to_string(iteration);
  if (played) return "behaviour: passed - the play-test at the ship gate saw the game play" + shipped + steps;
  const bool play_test = gate_reason && gate_reason->starts_with("play-test:");
  return "behaviour: did not pass - " + failure + (play_test ? "\n" + *gate_reason : std::string()) +
         shipped + steps;
}

void discard_best_copy(const BestOfN& attempts) {
  if (!attempts.artifact) return;
  std::error_code ec;
  fs::remove(best_copy_path(*attempts.artifact), ec);
}

}  // namespace sivo::operator_::kernel
