#include "background/project_checks.h"

#include <fmt/format.h>

#include <filesystem>

#include "autonomy/projects.h"
#include "core/log.h"
#include "core/process.h"
#include "operator/builder/artifact_build.h"
#include "operator/model/operator_state.h"
#include "operator/run/operator_services.h"
#include "operator/shell/shell_sandbox.h"
#include "server/app_state.h"

namespace sivo::background {

autonomy::CheckRunner sandboxed_check_runner(server::AppState& state, int64_t account_id) {
  operator_::ShellSandbox* sandbox = nullptr;
  if (state.database && !state.database->is_in_memory()) {
    const std::filesystem::path data_dir = std::filesystem::path(state.database->path()).parent_path();
    operator_::OperatorState& ops = operator_::operator_state(state);
    std::lock_guard lock(ops.sandbox_mutex);
    if (!ops.sandbox)
      ops.sandbox = std::make_unique<operator_::ShellSandbox>(*state.auth.env, data_dir,
                                                              std::string(state.auth.env->get("HOME").value_or("")));
    sandbox = ops.sandbox.get();
  }
  return [sandbox, account_id](const autonomy::CheckCommand& command) {
    autonomy::CheckOutcome outcome;
    std::error_code ec;
    if (sandbox == nullptr || !std::filesystem::is_directory(command.folder, ec)) return outcome;
    auto layout = sandbox->layout_for(command.folder, account_id, /*share_network=*/false);
    if (!layout) return outcome;
    const auto program = find_program(command.program);
    if (!program) return outcome;
    if (auto folder = operator_::sandbox_program_folder(*program, layout->home))
      layout->read_only_extras.push_back(*folder);
    std::vector<std::string> argv = {program->string()};
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    ProcessSpec spec;
    spec.program = layout->bwrap;
    spec.args = operator_::sandbox_arguments(*layout, command.folder, argv);
    spec.allow_listed_env = true;
    spec.env["HOME"] = layout->account_home.string();
    spec.env["TMPDIR"] = "/tmp";
    spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
    spec.time_limit = command.limit;
    spec.keep_tail = true;
    const auto ran = run_process(spec);
    if (!ran) return outcome;
    outcome.started = true;
    outcome.timed_out = ran->timed_out;
    outcome.exit_code = ran->exit_code;
    outcome.output = ran->out + ran->err;
    return outcome;
  };
}

boost::asio::awaitable<nlohmann::json> with_resume_page_render(server::AppState& state, nlohmann::json answer) {
  const auto page = autonomy::resume_page_to_render(answer);
  if (!page) co_return answer;
  const auto services = operator_::operator_services(state);
  const auto checks = services ? services->browser_checks : nullptr;
  if (!checks || !checks->has(operator_::builder::WebCheck::render)) {
    log::err(fmt::format("[Autonomy] The resume packet's page {} was not rendered: this node has no page checker",
                         page->string()));
    co_return answer;
  }
  // The resume's own key: the verifier's per-task record of the check is the project's.
  const std::string key = "resume-" + answer.value("project_id", std::string());
  auto rendering = checks->render(*page, /*expect_canvas=*/false, /*request_gate=*/false, std::string(), key,
                                  nullptr);
  const operator_::builder::CheckResult verdict = co_await std::move(rendering);
  if (verdict.not_judged()) {
    log::err(fmt::format("[Autonomy] The resume packet's page {} was not rendered: {}", page->string(),
                         verdict.detail));
    co_return answer;
  }
  autonomy::record_resume_render(answer, *page,
                                 verdict.failed() ? std::optional<std::string>(verdict.detail) : std::nullopt);
  co_return answer;
}

}  // namespace sivo::background
