#include "operator/execute/edit_checks.h"

#include <algorithm>
#include <set>

#include "core/env.h"
#include "core/time.h"
#include "operator/model/app_tool_services.h"
#include "operator/pipeline_steps/python_checks.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_doors.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;

std::string with_step_diff(const EditCheck& check, std::string_view text) {
  if (check.checkpoints == nullptr) return std::string(text);
  return run_gates::append_latest_step_diff(*check.checkpoints, text);
}

bool EditChecks::has_benchmark_tests() const { return false; }
boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> EditChecks::benchmark_tests(fs::path,
                                                                                                 bool) {
  co_return std::nullopt;
}

namespace {

class NodeEditChecks final : public EditChecks {
 public:
  NodeEditChecks(std::shared_ptr<OperatorServices> services, std::shared_ptr<RunContext> run)
      : services_(std::move(services)),
        run_(std::move(run)),
        identifiers_(std::make_shared<std::set<std::string>>()) {}

  boost::asio::awaitable<code_checks::PostEditOutcome> check_edit(EditCheck check) override {
    auto work = [services = services_, run = run_, own = identifiers_, check = std::move(check)] {
      std::set<std::string>& identifiers = check.identifiers ? *check.identifiers : *own;
      const code_checks::CodeCheckServices code_checks =
          node_code_check_services(services->node, services->environment(), *run);
      const auto step_diff = [&check](std::string_view text) { return with_step_diff(check, text); };
      return code_checks::run_post_edit_checks(code_checks, check.tool, check.args, check.result, check.paths,
                                          identifiers, step_diff, check.request);
    };
    // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
    auto checking = run_blocking_work(services_->node, std::move(work));
    code_checks::PostEditOutcome outcome = co_await std::move(checking);
    co_return outcome;
  }

  bool has_benchmark_tests() const override { return true; }
  boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> benchmark_tests(
      fs::path file, bool benchmark_run) override {
    pipeline_steps::BashRunner bash = run_bash_door(services_->calls, run_);
    auto testing = pipeline_steps::run_benchmark_pytest(std::move(file), std::move(bash), benchmark_run);
    std::optional<std::pair<bool, std::string>> outcome = co_await std::move(testing);
    co_return outcome;
  }

 private:
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
  std::shared_ptr<std::set<std::string>> identifiers_;
};

}  // namespace

std::shared_ptr<EditChecks> node_edit_checks(std::shared_ptr<OperatorServices> services,
                                             std::shared_ptr<RunContext> run) {
  return std::make_shared<NodeEditChecks>(std::move(services), std::move(run));
}

std::vector<fs::path> edit_check_paths(const std::vector<std::string>& targets, const fs::path& root) {
  std::vector<fs::path> out;
  const fs::path base = root.lexically_normal();
  for (const auto& raw : targets) {
    if (raw.empty()) continue;
    const fs::path given(raw);
    const fs::path path = (given.is_absolute() ? given : root / given).lexically_normal();
    if (!base.empty()) {
      const fs::path inside = path.lexically_relative(base);
      if (inside.empty() || *inside.begin() == "..") continue;
    }
    if (std::ranges::find(out, path) == out.end()) out.push_back(path);
  }
  return out;
}

}  // namespace sivo::operator_::execute
