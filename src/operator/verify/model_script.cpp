#include "operator/verify/model_script.h"

#include "core/text.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {

namespace {

std::string tail(std::string_view s, size_t n) {
  const std::string t(text::trim(text::lossy_utf8(s)));
  return t.size() <= n ? t : text::utf8_safe_cut_bytes(std::string_view(t).substr(t.size() - n), n);
}

// The shim staged, the script run through it (inside the sandbox when one is given), and every
// process still naming the staged folder killed afterwards.
Result<ProcessOutcome> run_in_sandbox(BrowserProbes& probes, const std::filesystem::path& script,
                                      const std::filesystem::path& page,
                                      const std::shared_ptr<CancelToken>& cancel, std::chrono::seconds limit,
                                      const ScriptSandbox& sandbox) {
  auto permit = probes.take_permit(cancel);
  if (!permit) return fail("cancelled before the script started");
  auto staged = probes.stage("sivo_playwright_shim.mjs", operator_verify_resources::playwright_shim_mjs());
  if (!staged) return fail(staged.error().message);
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(page, ec).parent_path();
  ProcessSpec spec;
  spec.program = probes.config().node;
  spec.args = {"--import", staged->script.string(), std::filesystem::absolute(script, ec).string(),
               std::filesystem::absolute(page, ec).string()};
  spec.working_dir = folder;
  spec.allow_listed_env = true;
  spec.env = probes.child_environment(staged->folder);
  spec.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  spec.cancel = cancel;
  spec.kill_grace = std::chrono::milliseconds(500);
  const std::optional<ProcessSpec> wrapped = sandbox(spec, folder);
  Result<ProcessOutcome> outcome =
      wrapped ? run_process(*wrapped) : Result<ProcessOutcome>(fail("no shell sandbox can run it here"));
  kill_processes_mentioning(staged->folder.string());
  std::filesystem::remove_all(staged->folder, ec);
  return outcome;
}

}  // namespace

ModelScriptVerdict run_model_verify_script(BrowserProbes& probes, const std::filesystem::path& script,
                                           const std::filesystem::path& page,
                                           const std::shared_ptr<CancelToken>& cancel,
                                           std::chrono::seconds time_limit, const ScriptSandbox& sandbox) {
  using Status = ModelScriptVerdict::Status;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec))
    return {Status::not_judged, "the verification script " + script.string() + " is missing"};
  Result<ProcessOutcome> ran = fail("not started");
  if (sandbox) {
    ran = run_in_sandbox(probes, script, page, cancel, time_limit, sandbox);
  } else {
    ProbeRun run;
    run.script_name = "sivo_playwright_shim.mjs";
    run.script_text = operator_verify_resources::playwright_shim_mjs();
    run.import_staged = true;
    run.args = {std::filesystem::absolute(script, ec).string(), std::filesystem::absolute(page, ec).string()};
    run.time_limit = time_limit;
    run.cancel = cancel;
    ran = probes.run(run);
  }
  if (!ran) return {Status::not_judged, "the verification script did not start: " + ran.error().message};
  if (ran->cancelled) return {Status::not_judged, "the verification script was cancelled"};
  if (ran->timed_out) {
    ModelScriptVerdict late{Status::not_judged,
                            "the verification script timed out - killed its process group"};
    late.timed_out = true;
    return late;
  }
  ModelScriptVerdict verdict;
  verdict.exit_code = ran->exit_code;
  verdict.out = tail(ran->out, 1500);
  verdict.err = tail(ran->err, 1500);
  const std::string& out = verdict.out;
  const std::string& err = verdict.err;
  if (ran->exit_code == 0) {
    verdict.status = Status::passed;
    verdict.text = out;
    return verdict;
  }
  // The script could not run at all: not a verdict on the page.
  for (std::string_view sign :
       {"ERR_MODULE_NOT_FOUND", "does not provide an export named", "browserType.launch", "only chromium"})
    if (err.find(sign) != std::string::npos || out.find(sign) != std::string::npos) {
      verdict.status = Status::not_judged;
      verdict.text = "the verification script could not run: " + err;
      return verdict;
    }
  verdict.status = Status::failed;
  verdict.text = "the verification script exited " + std::to_string(ran->exit_code) + ": " +
                 (err.empty() ? out : out + (out.empty() ? "" : " | ") + err);
  return verdict;
}

}  // namespace sivo::operator_::verify
