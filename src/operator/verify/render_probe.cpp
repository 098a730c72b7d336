#include "operator/verify/render_probe.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "http/blocking_pool.h"
#include "operator/verify/page_scripts.h"
#include "operator/verify/script_syntax.h"
#include "sivo_operator_verify_embedded.h"

namespace sivo::operator_::verify {
namespace {

constexpr uint32_t kSpecGateMaxAsks = 2;

// Lines max(1, line-5) .. line+5 that exist, each "<n>: <text>".
std::string source_region(std::string_view file_text, uint64_t line) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= file_text.size()) {
    const size_t end = file_text.find('\n', start);
    lines.push_back(
        file_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (uint64_t n = line > 5 ? line - 5 : 1; n <= line + 5 && n <= lines.size(); ++n) {
    if (!out.empty()) out += '\n';
    out += std::to_string(n) + ": " + std::string(lines[n - 1]);
  }
  return out;
}

}  // namespace

RenderProbeOutcome read_render_probe_reply(const nlohmann::json& reply, const std::filesystem::path& page) {
  RenderProbeOutcome outcome;
  const auto* ok = reply.is_object() && reply.contains("ok") ? &reply["ok"] : nullptr;
  if (!(ok && ok->is_boolean() && ok->get<bool>())) {
    if (reply.is_object() && reply.contains("detail") && reply["detail"].is_string()) {
      outcome.failure = reply["detail"].get<std::string>();
    } else if (ok == nullptr || !ok->is_boolean()) {
      outcome.failure = "render could not be verified (no result signal)";
    } else {
      outcome.failure = "the page failed to render";
    }
  }
  if (!outcome.failure && reply.contains("lit") && reply.contains("std") && reply["lit"].is_number() &&
      reply["std"].is_number()) {
    const double lit = reply["lit"].get<double>(), spread = reply["std"].get<double>();
    if (lit >= 0 && spread >= 0) outcome.richness = std::pair{lit, spread};
  }
  if (reply.is_object() && reply.contains("screenshot_path") && reply["screenshot_path"].is_string() &&
      !text::trim(reply["screenshot_path"].get<std::string>()).empty()) {
    outcome.screenshot_path = std::string(text::trim(reply["screenshot_path"].get<std::string>()));
  } else {
    std::error_code ec;
    const std::filesystem::path shot = page.string() + ".shot.png";
    if (std::filesystem::is_regular_file(shot, ec)) outcome.screenshot_path = shot.string();
  }
  return outcome;
}

RenderProbeOutcome render_probe_unavailable(std::string message) {
  RenderProbeOutcome outcome;
  outcome.probe_error = std::move(message);
  return outcome;
}

std::optional<std::string> inline_script_failure(std::string_view file_text, std::string_view label_stem) {
  size_t n = 0;
  for (const auto& script : read_page_scripts(file_text, ScriptElements::inline_code)) {
    const std::string label = std::string(label_stem) + "-" + std::to_string(n++) + ".mjs";
    const auto error = first_script_syntax_error(script.body, label);
    if (!error) continue;
    const uint64_t line = script.line + error->line - 1;
    std::string failure =
        "SyntaxError " + error->message + " at line " + std::to_string(line) + ": " + error->line_text;
    const std::string region = source_region(file_text, line);
    if (!region.empty()) failure += "\nSource region:\n" + region;
    return failure;
  }
  return std::nullopt;
}

std::optional<std::string> RenderProbe::request_specifics_failure(const RenderProbeRequest& request,
                                                                  std::string_view page) {
  if (!request.request_specifics || !request.request_text || request.request_text->empty())
    return std::nullopt;
  auto instruction = request.request_specifics(*request.request_text, page);
  if (!instruction) return std::nullopt;
  {
    std::lock_guard lock(spec_gate_mutex_);
    auto& asks = spec_gate_asks_[request.task_key];
    if (asks < kSpecGateMaxAsks) {
      ++asks;
      return instruction;
    }
  }
  log::out(
      "[SpecGate] already asked twice this run - letting the render pass and                      flagging "
      "it on "
      "the done card instead");
  return std::nullopt;
}

RenderProbeOutcome RenderProbe::browser_check(const RenderProbeRequest& request) {
  ProbeRun run;
  run.script_name = "sivo_web_render_verify.mjs";
  run.script_text = operator_verify_resources::render_verify_mjs();
  run.args = {request.path.string(), request.expect_canvas ? "1" : "0"};
  run.time_limit = kRenderProbeTimeLimit;
  run.cancel = request.cancel;
  auto ran = probes_.run(run);
  if (!ran) {
    if (ran.error().message.starts_with("could not stage")) {
      return render_probe_unavailable(
          "could not stage the render-verify script (exclusive temp-file write failed)");
    }
    return render_probe_unavailable("render-verify probe did not run (chromium/node missing or crashed): " +
                                    ran.error().message);
  }
  if (ran->cancelled) return render_probe_unavailable("render-verify probe did not run (cancelled)");
  if (ran->timed_out || ran->signal != 0) {
    return render_probe_unavailable("render-verify probe did not run (chromium/node missing or crashed)");
  }
  const std::string out = text::lossy_utf8(ran->out);
  const auto lines = text::split_lines(text::trim(out));
  if (lines.empty()) {
    return render_probe_unavailable("render-verify probe did not run (chromium/node missing or crashed): " +
                                    text::utf8_prefix_chars(text::trim(text::lossy_utf8(ran->err)), 300));
  }
  auto reply = parse_json(lines.back());
  if (!reply || !reply->is_object())
    return render_probe_unavailable("render-verify probe returned an unparseable result");
  if (reply->contains("not_run") && (*reply)["not_run"].is_string()) {
    return render_probe_unavailable("render-verify probe did not run: " +
                                    (*reply)["not_run"].get<std::string>());
  }
  return read_render_probe_reply(*reply, request.path);
}

std::optional<RenderProbeOutcome> RenderProbe::service_check(const RenderProbeRequest& request) {
  if (service_ == nullptr) return std::nullopt;
  nlohmann::json ask = {
      {"kind", "render"}, {"path", request.path.string()}, {"expect_canvas", request.expect_canvas}};
  auto reply = service_->call(ask, request.cancel);
  if (request.cancel && request.cancel->is_cancelled()) {
    return render_probe_unavailable("render-verify probe did not run (cancelled)");
  }
  // Any failure of the service, or a request it could not serve, falls back to the one-shot run.
  if (!reply || !reply->is_object() || reply->contains("not_run")) return std::nullopt;
  return read_render_probe_reply(*reply, request.path);
}

RenderProbeOutcome RenderProbe::run_blocking(const RenderProbeRequest& request) {
  RenderProbeOutcome outcome;
  bool judged = false;
  if (const auto page = read_whole_file(request.path)) {
    if (auto instruction = request_specifics_failure(request, *page)) {
      outcome.failure = std::move(*instruction);
      judged = true;
    } else if (auto syntax = inline_script_failure(
                   *page, "sivo-inline-script-check-" + std::to_string(static_cast<long long>(::getpid())))) {
      outcome.failure = std::move(*syntax);
      judged = true;
    }
  }
  if (!judged) {
    auto served = service_check(request);
    outcome = served ? std::move(*served) : browser_check(request);
  }
  records_.record(request.task_key, kBrowserCheck, request.path, !outcome.probe_error.has_value());
  return outcome;
}

boost::asio::awaitable<RenderProbeOutcome> RenderProbe::run(http::BlockingPool& pool,
                                                            RenderProbeRequest request) {
  // Named work and awaitable: g++ 12 destroys temporaries of a co_await expression twice, which
  // for a work that owns the request freed its path and texts twice.
  auto work = [this, request = std::move(request)] { return run_blocking(request); };
  auto running = http::run_blocking(pool, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace sivo::operator_::verify
