#include "background/project_checks.h"

#include <fmt/format.h>

#include <filesystem>

#include "autonomy/projects.h"
#include "core/log.h"
#include "core/process.h"
#include "operator/door/run.h"
#include "operator/door/seams.h"
#include "sandbox/sandbox.h"
#include "server/app_state.h"

namespace sivo::background {

autonomy::CheckRunner sandboxed_check_runner(server::AppState& state, int64_t account_id) {
  sandbox::ShellSandbox* sandbox = operator_::node_shell_sandbox(state);
  return [sandbox, account_id](const autonomy::CheckCommand& command) {
    autonomy::CheckOutcome outcome;
    if (sandbox == nullptr) return outcome;
    const auto ran = sandbox::run_sandboxed_program(
        *sandbox, {.folder = command.folder,
                   .account_id = account_id,
                   .program = command.program,
                   .args = command.args,
                   .limit = std::chrono::duration_cast<std::chrono::milliseconds>(command.limit)});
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
