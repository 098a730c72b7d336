#include "operator/contracts/contract_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <system_error>

#include "core/confined_path.h"
#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/run/operator_services.h"
#include "operator/run/single_file_fixer.h"
#include "server/app_state.h"

namespace sivo::operator_::contracts {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How often a waiting re-drive looks at its limit and the run's cancel, and how long a cancelled
// one is waited for before the check goes on without it (its child processes watch the same
// cancel and end within a moment; a model call ends on its own cancel).
constexpr auto kRedrivePoll = 50ms;
constexpr auto kRedriveJoinBound = 10s;

bool is_trim_char(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

std::string_view trim_chars(std::string_view token, std::string_view set) {
  while (!token.empty() && is_trim_char(token.front(), set)) token.remove_prefix(1);
  while (!token.empty() && is_trim_char(token.back(), set)) token.remove_suffix(1);
  return token;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The path with every link and ".." resolved as far as it exists.
fs::path settled(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return fs::absolute(path).lexically_normal();
  return out;
}

bool lies_within(const fs::path& folder, const fs::path& path) {
  const fs::path f = settled(folder);
  const fs::path p = settled(path);
  auto fi = f.begin();
  auto pi = p.begin();
  for (; fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *fi != *pi) return false;
  }
  return true;
}

}  // namespace

bool ContractRun::cancelled() const { return run_interrupt_requested(run.get()); }

bool ContractRun::stopped() const { return cancelled() || clock->steady_now() >= deadline; }

std::chrono::milliseconds ContractRun::remaining() const {
  const auto now = clock->steady_now();
  if (now >= deadline) return 0ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

std::chrono::milliseconds ContractRun::within_budget(std::chrono::milliseconds wanted) const {
  return std::min(wanted, remaining());
}

void ContractRun::label(std::string text) const {
  emit_operator_event(run.get(), {{"type", "op_thinking"}, {"label", std::move(text)}});
}

bool always(const ContractRun&) { return true; }
bool code_task_only(const ContractRun& run) { return run.code_task; }

void apply_success_rule(OperatorResult& result, std::string_view verified_line) {
  static constexpr std::string_view kLifted[] = {"error", "needs-input", "incomplete", "timeout"};
  if (std::ranges::find(kLifted, std::string_view(result.status)) == std::end(kLifted)) return;
  result.status = "done";
  result.summary = std::string(verified_line) + "\n\n" + std::string(text::trim(result.summary));
}

void note_changed_file(OperatorResult& result, const fs::path& path) {
  const std::string text = path.string();
  if (std::ranges::find(result.files_changed, text) == result.files_changed.end())
    result.files_changed.push_back(text);
}

std::optional<fs::path> find_work_dir(std::string_view request, const std::vector<std::string>& files_changed) {
  for (const auto& changed : files_changed) {
    if (!changed.ends_with(".py")) continue;
    const fs::path parent = fs::path(changed).parent_path();
    if (parent.empty()) continue;
    if (is_dir(parent)) return parent;
    break;
  }
  size_t at = 0;
  while (at < request.size()) {
    const size_t end = request.find_first_of(" \t\r\n\f\v;,", at);
    const std::string_view token =
        trim_chars(request.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at),
                   "\"'().`");
    if (token.starts_with('/') && is_dir(fs::path(token))) return fs::path(token);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string_view> file_name_tokens(std::string_view request) {
  std::vector<std::string_view> tokens;
  size_t at = 0;
  while (at <= request.size()) {
    const size_t end = request.find_first_of(" \t\r\n\f\v(),:;[]", at);
    const std::string_view token = trim_chars(
        request.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), "\"'.`");
    if (!token.empty()) tokens.push_back(token);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return tokens;
}

std::optional<fs::path> work_folder(const ContractRun& run) {
  const std::optional<fs::path> found = find_work_dir(run.request(), run.result.files_changed);
  if (!found) return std::nullopt;
  std::vector<fs::path> roots;
  if (run.run->worktree && !run.run->worktree->folder.empty()) roots.push_back(run.run->worktree->folder);
  if (!run.run->project_folder.empty()) roots.push_back(run.run->project_folder);
  const bool inside =
      std::ranges::any_of(roots, [&](const fs::path& root) { return is_dir(root) && lies_within(root, *found); });
  std::vector<std::string> changed = run.result.files_changed;
  for (auto& written : run.run->written_files.snapshot()) changed.push_back(std::move(written));
  const bool holds_change =
      std::ranges::any_of(changed, [&](const std::string& file) { return lies_within(*found, fs::path(file)); });
  if (inside && holds_change) return found;
  log::out(fmt::format("[Operator] contract checks: {} is {}; no check works there",
                       text::quoted_escaped(found->string()),
                       inside ? "a folder this run changed nothing in" : "outside the run's workspace and worktree"));
  return std::nullopt;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::optional<std::string> bytes = read_whole_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

bool write_text_file(const fs::path& path, std::string_view text) {
  // A new file renamed over the old one: a link at the name is replaced, never written through,
  // and one that leads out of the file's folder is refused.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  return static_cast<bool>(write_confined_file(folder, path.filename().string(), text));
}

KeptFile keep_file(const fs::path& path) { return KeptFile{path, read_whole_file(path)}; }

bool restore_file(const KeptFile& kept) {
  std::error_code ec;
  if (!kept.bytes) {
    fs::remove(kept.path, ec);
    return !ec;
  }
  return write_text_file(kept.path, *kept.bytes);
}

namespace {

// One re-drive to its end; `finished` tells the waiting check it is over, after `ended` holds how.
boost::asio::awaitable<void> run_detached_fix(std::shared_ptr<SingleFileFixer> fixer, server::AppState* state,
                                              SingleFileFixRequest request, std::shared_ptr<RedriveOutcome> ended,
                                              std::shared_ptr<std::atomic<bool>> finished) {
  try {
    boost::asio::awaitable<SingleFileFixOutcome> fixing =
        fixer->fix_single_file(operator_services(*state), std::move(request));
    // Named: g++ 12 destroys a discarded temporary of a co_await expression twice.
    SingleFileFixOutcome fixed = co_await std::move(fixing);
    ended->done = fixed.ok;
    ended->touched = std::move(fixed.changed);
  } catch (const std::exception& error) {
    log::err(std::string("[Operator] a contract re-drive failed: ") + error.what());
  }
  finished->store(true);
}

}  // namespace

boost::asio::awaitable<RedriveOutcome> redrive_file_outcome(ContractRun& run, std::string instruction, fs::path file,
                                                            std::chrono::seconds limit) {
  std::shared_ptr<OperatorServices> services = operator_services(run.state);
  std::shared_ptr<SingleFileFixer> fixer = services ? services->fix_single_file : nullptr;
  if (!fixer || run.stopped()) co_return RedriveOutcome{};
  // The re-drive runs as a nested run of its own, so its cancel (a passed limit) reaches its model
  // call and its child processes without cancelling the run the checks serve.
  std::shared_ptr<RunContext> child = child_context(run.run);
  SingleFileFixRequest request{.run = child,
                               .instruction = std::move(instruction),
                               .path = file.string(),
                               .model = run.redrive.model,
                               .model_port = run.redrive.model_port,
                               .server_port = run.redrive.server_port};
  auto ended = std::make_shared<RedriveOutcome>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  server::AppState& state = run.state;
  // A coroutine function, not a capturing lambda: its parameters live in its own frame for as long
  // as it runs (with the lambda's captures the fix's frame was freed twice under g++ 12).
  auto redriving = run_detached_fix(std::move(fixer), &state, std::move(request), ended, finished);
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, std::move(redriving), boost::asio::detached);
  const auto ends = run.clock->steady_now() + run.within_budget(limit);
  boost::asio::steady_timer timer(executor);
  while (!finished->load() && !run.cancelled() && run.clock->steady_now() < ends) {
    timer.expires_after(kRedrivePoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (finished->load()) co_return *ended;
  child->cancel();
  for (auto waited = 0ms; !finished->load() && waited < kRedriveJoinBound; waited += kRedrivePoll) {
    timer.expires_after(kRedrivePoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (!finished->load())
    log::err("[Operator] a cancelled contract re-drive of " + file.string() + " did not end within " +
             std::to_string(kRedriveJoinBound.count()) + "s; the check goes on without it");
  // Cut off at its limit or by the run's cancel: the re-drive did not end on its own.
  co_return RedriveOutcome{};
}

boost::asio::awaitable<void> redrive_file(ContractRun& run, std::string instruction, fs::path file,
                                          std::chrono::seconds limit) {
  auto redriving = redrive_file_outcome(run, std::move(instruction), std::move(file), limit);
  const RedriveOutcome ended = co_await std::move(redriving);
  (void)ended;
}

std::chrono::seconds contract_checks_budget(const Env& env) {
  return env::seconds(env, "SIVO_CONTRACT_CHECKS_BUDGET_SECS");
}

}  // namespace sivo::operator_::contracts
