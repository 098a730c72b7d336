#include "operator/verify/model_script.h"

#include "core/text.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {

namespace {

std::string tail(std::string_view s, size_t n) {
  const std::string t(text::trim(text::lossy_utf8(s)));
  return t.size() <= n ? t : text::utf8_safe_cut_bytes(std::string_view(t).substr(t.size() - n), n);
}

}  // namespace

ModelScriptVerdict run_model_verify_script(BrowserProbes& probes, const std::filesystem::path& script,
                                           const std::filesystem::path& page,
                                           const std::shared_ptr<CancelToken>& cancel,
                                           std::chrono::seconds time_limit) {
  using Status = ModelScriptVerdict::Status;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec))
    return {Status::not_judged, "the verification script " + script.string() + " is missing"};
  ProbeRun run;
  run.script_name = "sivo_playwright_shim.mjs";
  run.script_text = operator_verify_resources::playwright_shim_mjs();
  run.import_staged = true;
  run.args = {std::filesystem::absolute(script, ec).string(), std::filesystem::absolute(page, ec).string()};
  run.time_limit = time_limit;
  run.cancel = cancel;
  auto ran = probes.run(run);
  if (!ran) return {Status::not_judged, "the verification script did not start: " + ran.error().message};
  if (ran->cancelled) return {Status::not_judged, "the verification script was cancelled"};
  if (ran->timed_out)
    return {Status::not_judged, "the verification script timed out - killed its process group"};
  const std::string out = tail(ran->out, 1500), err = tail(ran->err, 1500);
  if (ran->exit_code == 0) return {Status::passed, out};
  // The script could not run at all: not a verdict on the page.
  for (std::string_view sign :
       {"ERR_MODULE_NOT_FOUND", "does not provide an export named", "browserType.launch", "only chromium"})
    if (err.find(sign) != std::string::npos || out.find(sign) != std::string::npos)
      return {Status::not_judged, "the verification script could not run: " + err};
  return {Status::failed, "the verification script exited " + std::to_string(ran->exit_code) + ": " +
                              (err.empty() ? out : out + (out.empty() ? "" : " | ") + err)};
}

}  // namespace sivo::operator_::verify
