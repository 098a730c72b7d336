#include "operator/builder/trivial_page.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/code_literal.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/builder/page_io.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/kernel/file_change.h"
#include "operator/model/operator_state.h"
#include "operator/run/operator_services.h"
#include "operator/run_gates/reply_text_helpers.h"
#include "operator/text/request/phrases.h"
#include "operator/text/small_text.h"
#include "operator/verify/web_normalize.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string file_name_of(const fs::path& target) {
  const std::string text = target.string();
  const size_t cut = text.rfind('/');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

void emit(TrivialPagePorts& ports, json event) { ports.emit(std::move(event)); }

void thinking(TrivialPagePorts& ports, std::string label) {
  emit(ports, {{"type", "op_thinking"}, {"label", std::move(label)}});
}

// Writes the page, its change shown on the panel; the error text when it could not be written.
std::optional<std::string> write_page(TrivialPagePorts& ports, const fs::path& target,
                                      const std::string& page, std::vector<std::string>& written) {
  ports.file_change(target, page);
  errno = 0;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  const int open_error = out ? 0 : errno;
  out << page;
  out.close();
  if (!out)
    return open_error != 0 ? std::system_category().message(open_error) : std::string("the write did not complete");
  if (std::ranges::find(written, target.string()) == written.end()) written.push_back(target.string());
  return std::nullopt;
}

// A check that could not run counts as not passed: the page is not called verified on it.
std::string check_problem(const CheckResult& r) {
  return r.failed() ? r.detail : "the check could not run (" + r.detail + ")";
}

}  // namespace

bool wants_alert_button_page(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  return lower.find("button") != std::string::npos && contains_any(lower, {"alert", "dialog"}) &&
         !contains_any(lower, {"form", "game", "canvas", "3d"});
}

std::string alert_button_label(std::string_view request) {
  const std::vector<std::string> phrases = extract_exact_phrase_requirement(request);
  if (!phrases.empty()) return phrases.front();
  const std::string lower = text::ascii_lower(request);
  for (std::string_view cue : {"button that says ", "button says ", "button labeled ", "button labelled "}) {
    const size_t at = lower.find(cue);
    if (at == std::string::npos) continue;
    const std::string_view rest = text::trim(request.substr(at + cue.size()));
    std::vector<std::string> kept;
    for (std::string_view word : blank_separated_words(rest)) {
      if (kept.size() >= 4) break;
      while (!word.empty() && std::string_view(",.:;").find(word.front()) != std::string_view::npos)
        word.remove_prefix(1);
      while (!word.empty() && std::string_view(",.:;").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
      const std::string low = text::ascii_lower(word);
      if (word.empty() || low == "and" || low == "that" || low == "which" || low == "when" ||
          low == "shows" || low == "show" || low == "opens" || low == "display" || low == "displays" ||
          low == "alert" || low == "dialog")
        break;
      kept.emplace_back(word);
    }
    std::string label;
    for (const auto& w : kept) label += (label.empty() ? "" : " ") + w;
    if (!label.empty()) return label;
  }
  return "Show Alert";
}

std::string alert_button_message(std::string_view request) {
  const std::vector<std::string> phrases = extract_exact_phrase_requirement(request);
  return phrases.size() >= 2 ? phrases[1] : std::string("Button clicked.");
}

std::string alert_button_page(std::string_view label, std::string_view message) {
  std::string page(page_io::kPageOpening);
  page += fmt::format(
      R"(<title>Alert Button</title>
<meta name="description" content="A button that shows an alert when it is pressed.">
<style>
*, *::before, *::after {{ box-sizing: border-box; }}
body {{ margin: 0; min-height: 100vh; display: grid; place-items: center; font-family: system-ui, sans-serif; background: #f4f7fb; color: #172033; }}
main {{ width: min(92vw, 420px); padding: 28px; border: 1px solid #d8e0eb; border-radius: 8px; background: #fff; box-shadow: 0 8px 24px rgba(23, 32, 51, 0.08); text-align: center; }}
h1 {{ font-size: 1.6rem; margin: 0 0 18px; }}
button {{ min-height: 44px; padding: 0 22px; border: 0; border-radius: 6px; background: #1667d9; color: #fff; font-weight: 700; font-size: 1rem; cursor: pointer; }}
button:focus-visible {{ outline: 3px solid #9bc2ff; outline-offset: 2px; }}
#status {{ color: #546179; margin: 16px 0 0; }}
</style>
</head>
<body>
<main>
<h1>Alert Button</h1>
<button id="alertButton" type="button">{}</button>
<p id="status">Ready.</p>
</main>
<script>
const state = {{ clicks: 0, lastMessage: "Ready." }};
function updateStatus(message) {{
  state.lastMessage = message;
  document.getElementById("status").textContent = message;
}}
function triggerAlert() {{
  state.clicks += 1;
  alert({});
  updateStatus("Alert shown " + state.clicks + (state.clicks === 1 ? " time." : " times."));
}}
document.getElementById("alertButton").addEventListener("click", triggerAlert);
window.__sivoState = function () {{ return {{ clicks: state.clicks, lastMessage: state.lastMessage }}; }};
window.__sivoActions = {{
  reset() {{ state.clicks = 0; updateStatus("Ready."); }},
  triggerAlert,
}};
</script>
</body>
</html>
)",
      html::escape_html(label), text::code_string_literal(message));
  return page;
}

bool declares_page_control(std::string_view request) {
  return contains_any(text::ascii_lower(request),
                      {"button", "alert", "form", "input", "select", "textarea", "toggle", "click", "submit",
                       "show a message", "shows a message", "show an alert", "shows an alert"});
}

std::optional<std::string> trivial_page_refusal(std::string_view page, bool control) {
  if (text::trim(page).size() <= 1) return "model returned empty content";
  if (page.find("<tool_call>") != std::string_view::npos)
    return "model returned tool-call text instead of file content";
  const std::string lower = text::ascii_lower(page);
  if (lower.find("</html>") == std::string::npos ||
      (lower.find("<script") != std::string::npos && lower.find("</script>") == std::string::npos))
    return "the HTML was cut off before its closing </html>/</script> (truncated)";
  if (control && lower.find("window.__sivoactions = ()") != std::string::npos)
    return "window.__sivoActions must be an object literal, not a function";
  return std::nullopt;
}

json trivial_page_body(std::string_view model, std::string_view request, std::string_view file_name,
                       bool control, int attempt, std::string_view last_failure) {
  const std::string interaction =
      control
          ? " The page has a light interaction. Wire the visible control with real vanilla JavaScript. Also "
            "include tiny test hooks: window.__sivoState returns a serializable live state object for the "
            "control, and window.__sivoActions MUST be an object literal (not a function) containing "
            "reset(). Any control click must produce an observable browser effect such as an alert, "
            "DOM text/status change, location hash change, or form confirmation. Keep the hooks wired to "
            "the same live state."
          : " This is a static page. Do not add unnecessary app/game state hooks, external libraries, "
            "canvases, images, or asset references.";
  const std::string retry = last_failure.empty()
                                ? std::string()
                                : "\n\nThe previous candidate failed verification:\n" +
                                      std::string(last_failure) + "\nReturn a corrected complete file.";
  const std::string system =
      "You write one genuinely trivial single-file HTML artifact. Return ONLY complete HTML source for " +
      std::string(file_name) +
      "; no markdown fences, no commentary, no tool calls. Keep it simple: inline CSS, vanilla JavaScript "
      "only "
      "when the task asks for a control, no external assets/libraries, no canvas/WebGL/3D/game scaffolds." +
      interaction;
  const std::string user = std::string(request) + "\n\nWrite only " + std::string(file_name) +
                           ". Make the visible content match the request exactly and keep the page complete "
                           "with <!doctype html>, <html>, <head>, and <body>." +
                           retry;
  return run_gates::tool_free_request(model, system, user, attempt <= 1 ? 0.15 : 0.25, 2200);
}

boost::asio::awaitable<TrivialRepairOutcome> trivial_fast_path_repair(TrivialPagePorts& ports,
                                                                      fs::path target, std::string page,
                                                                      std::string failure, bool control,
                                                                      std::vector<std::string>& written) {
  const verify::NormalizedArtifact fixed = verify::normalize_web_artifact(page, failure);
  if (!fixed.changed || fixed.notes.empty()) {
    log::err(fmt::format("[Operator] trivial_fast_path repair: no deterministic fix matched failure=\"{}\"",
                         text::utf8_prefix_chars(failure, 140)));
    co_return TrivialRepairOutcome{.failure = std::move(failure)};
  }
  std::string repaired = fixed.text;
  if (!repaired.ends_with('\n')) repaired += '\n';
  std::string listed, fixes;
  for (const std::string& note : fixed.notes) {
    listed += (listed.empty() ? "\"" : ", \"") + note + "\"";
    fixes += (fixes.empty() ? "" : "; ") + note;
  }
  log::err(
      fmt::format("[Operator] trivial_fast_path repair applied: fixes=[{}] new_len={} -> rewriting {} and "
                  "re-verifying",
                  listed, repaired.size(), target.string()));
  thinking(ports, "Fast-path deterministic repair applied (" + fixes + ") - re-verifying...");
  if (auto error = write_page(ports, target, repaired, written))
    co_return TrivialRepairOutcome{.failure = "could not write repaired trivial HTML file: " + *error};
  const CheckResult rendered = co_await ports.render(target);
  if (!rendered.passed()) {
    const std::string reason = check_problem(rendered);
    log::err(
        fmt::format("[Operator] trivial_fast_path repair: still failing render after repair reason=\"{}\"",
                    text::utf8_prefix_chars(reason, 140)));
    co_return TrivialRepairOutcome{.failure =
                                       "render verification failed after deterministic repair: " + reason};
  }
  if (control) {
    const CheckResult clicked = co_await ports.control(target);
    if (!clicked.passed()) {
      const std::string problem = check_problem(clicked);
      log::err(fmt::format(
          "[Operator] trivial_fast_path repair: still failing behavior after repair problem=\"{}\"",
          text::utf8_prefix_chars(problem, 140)));
      co_return TrivialRepairOutcome{.failure = "control verification failed after deterministic repair: " +
                                                problem};
    }
  }
  log::err(fmt::format("[Operator] trivial_fast_path repair: artifact now passes verification new_len={}",
                       repaired.size()));
  thinking(ports, "\u2713 deterministic repair fixed the page - verification passed");
  co_return TrivialRepairOutcome{.ok = true, .page = std::move(repaired)};
}

boost::asio::awaitable<TrivialPageOutcome> build_trivial_html_page(TrivialPagePorts& ports, std::string task,
                                                                   fs::path target,
                                                                   std::vector<std::string>& written) {
  auto failed = [](std::string text) {
    return TrivialPageOutcome{.not_fully_verified = true, .text = std::move(text)};
  };
  // The page's folder, made once the page is sure to be written: a run without a model makes
  // nothing on disk.
  auto make_folder = [&target]() -> std::optional<std::string> {
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (ec) return "could not create target directory: " + ec.message();
    return std::nullopt;
  };
  const std::string name = file_name_of(target);

  if (wants_alert_button_page(task)) {
    if (auto folder = make_folder()) co_return failed(std::move(*folder));
    const std::string page = alert_button_page(alert_button_label(task), alert_button_message(task));
    if (auto error = write_page(ports, target, page, written))
      co_return failed("could not write trivial alert HTML file: " + *error);
    thinking(ports, "Fast-path verification: render-checking the deterministic alert button page...");
    const CheckResult rendered = co_await ports.render(target);
    if (!rendered.passed())
      co_return failed("deterministic alert page failed render verification: " + check_problem(rendered));
    thinking(ports, "Fast-path verification: clicking the alert button once...");
    const CheckResult clicked = co_await ports.control(target);
    if (!clicked.passed())
      co_return failed("deterministic alert page failed control verification: " + check_problem(clicked));
    co_return TrivialPageOutcome{
        .not_fully_verified = false,
        .text = fmt::format(
            "Created alert-button HTML with the deterministic trivial fast-path ({} bytes; render "
            "+ control verified).",
            page.size())};
  }

  if (text::trim(ports.model).empty())
    co_return failed(
        "No Operator model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
        "dashboard.html?tab=agents to choose a healthy model.");
  if (auto folder = make_folder()) co_return failed(std::move(*folder));
  const bool control = declares_page_control(task);
  // The page passed its checks (as written, or as the deterministic repair left it).
  auto verified = [&](int attempt, size_t bytes) {
    log::out(
        fmt::format("[Operator] trivial_fast_path attempt={} render_verify=OK{} DONE {} ({} bytes) -> {}",
                    attempt, control ? " control_verify=OK" : "", name, bytes, target.string()));
    thinking(ports, fmt::format("\u2713 trivial HTML fast-path verified {} ({} bytes)", name, bytes));
    return TrivialPageOutcome{
        .not_fully_verified = false,
        .text = fmt::format("Created {} with the trivial HTML fast-path ({} bytes; render{} verified).", name,
                            bytes, control ? " + control" : "")};
  };
  std::string last_failure;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Result<json> reply =
        co_await ports.call_model(trivial_page_body(ports.model, task, name, control, attempt, last_failure));
    if (!reply) co_return failed("trivial HTML fast-path model call failed: " + reply.error().message);
    const std::string raw = model_reply_text(*reply);
    std::string page = extract_page_from_reply(raw);
    log::out(fmt::format(
        "[Operator] trivial_fast_path attempt={} raw_len={} extracted_len={} target={} controls={}", attempt,
        raw.size(), page.size(), target.string(), control));
    emit(ports,
         {{"type", "op_thinking"},
          {"stage", "trivial_fast_path_generate"},
          {"label", fmt::format("Fast-path generate (attempt {}): model returned {} chars, extracted {} "
                                "chars of HTML.",
                                attempt, raw.size(), page.size())}});
    if (auto refused = trivial_page_refusal(page, control)) {
      last_failure = *refused;
      continue;
    }
    if (!page.ends_with('\n')) page += '\n';
    if (auto error = write_page(ports, target, page, written))
      co_return failed("could not write trivial HTML file: " + *error);
    log::out(fmt::format("[Operator] trivial_fast_path attempt={} wrote {} bytes to {}", attempt, page.size(),
                         target.string()));
    thinking(ports, "Fast-path verification: render-checking the page once in a browser...");
    const CheckResult rendered = co_await ports.render(target);
    if (!rendered.passed()) {
      const std::string problem = check_problem(rendered);
      log::out(fmt::format("[Operator] trivial_fast_path attempt={} render_verify=FAIL reason=\"{}\"",
                           attempt, text::utf8_prefix_chars(problem, 140)));
      thinking(ports, "Fast-path render check failed (" + problem +
                          ") - trying a deterministic repair before retrying...");
      const TrivialRepairOutcome repaired =
          co_await trivial_fast_path_repair(ports, target, page, problem, control, written);
      if (!repaired.ok) {
        last_failure = "render verification failed: " + repaired.failure;
        continue;
      }
      thinking(ports, fmt::format("\u2713 trivial HTML fast-path verified {} after repair ({} bytes)", name,
                                  repaired.page.size()));
      co_return TrivialPageOutcome{
          .not_fully_verified = false,
          .text = fmt::format(
              "Created {} with the trivial HTML fast-path ({} bytes; render{} verified after deterministic "
              "repair).",
              name, repaired.page.size(), control ? " + control" : "")};
    }
    if (control) {
      thinking(ports, "Fast-path verification: exercising the declared control once...");
      const CheckResult clicked = co_await ports.control(target);
      if (!clicked.passed()) {
        const std::string problem = check_problem(clicked);
        log::out(fmt::format("[Operator] trivial_fast_path attempt={} control_verify=FAIL problem=\"{}\"",
                             attempt, text::utf8_prefix_chars(problem, 140)));
        thinking(ports, fmt::format("Fast-path control check failed ({}) - trying a deterministic repair "
                                    "before retrying...",
                                    text::utf8_prefix_chars(problem, 120)));
        const TrivialRepairOutcome repaired =
            co_await trivial_fast_path_repair(ports, target, page, problem, control, written);
        if (!repaired.ok) {
          last_failure = "control verification failed: " + repaired.failure;
          continue;
        }
        co_return verified(attempt, repaired.page.size());
      }
    }
    co_return verified(attempt, page.size());
  }
  co_return failed(last_failure.empty() ? std::string("trivial HTML fast-path did not produce a usable file")
                                        : last_failure);
}

void TrivialPagePorts::emit(json) {}
void TrivialPagePorts::file_change(const fs::path&, std::string_view) {}

namespace {

// The node behind the fast path: its render check, the control clicked through the behaviour
// verifier (which exercises a page's visible controls; a page is no game for the gameplay
// verifier), the run's model call and its panel.
class NodeTrivialPagePorts final : public TrivialPagePorts {
 public:
  NodeTrivialPagePorts(std::shared_ptr<OperatorServices> services, std::shared_ptr<RunContext> run,
                       SharedBrowserChecks checks, std::string task, std::string model)
      : TrivialPagePorts(std::move(model)),
        services_(std::move(services)),
        run_(std::move(run)),
        checks_(std::move(checks)),
        task_(std::move(task)) {}
  boost::asio::awaitable<CheckResult> render(fs::path page) override {
    return checks_->render(std::move(page), false, false, task_, run_->run_id, run_->cancel_token());
  }
  boost::asio::awaitable<CheckResult> control(fs::path page) override {
    return checks_->behavior(std::move(page), false, run_->cancel_token());
  }
  boost::asio::awaitable<Result<json>> call_model(json body) override {
    return call_model_through(services_->calls, run_, std::move(body));
  }
  void emit(json event) override {
    if (run_->events) run_->events->emit(std::move(event));
  }
  void file_change(const fs::path& page, std::string_view content) override {
    kernel::emit_file_change_event(run_->events.get(), page.string(), "", content);
  }

 private:
  std::shared_ptr<OperatorServices> services_;
  std::shared_ptr<RunContext> run_;
  SharedBrowserChecks checks_;
  std::string task_;
};

}  // namespace

boost::asio::awaitable<TrivialPageOutcome> build_node_trivial_page(std::shared_ptr<OperatorServices> services,
                                                                   SharedBrowserChecks checks,
                                                                   TrivialPageRequest request) {
  const std::shared_ptr<RunContext> run = request.run;
  if (!run || !checks->has(WebCheck::render) || !checks->has(WebCheck::behavior))
    co_return TrivialPageOutcome{.not_fully_verified = true, .text = "the page checks are not installed"};
  NodeTrivialPagePorts ports(std::move(services), run, checks, request.task, request.model);
  std::vector<std::string> written;
  TrivialPageOutcome outcome = co_await build_trivial_html_page(ports, request.task, request.target, written);
  outcome.written = std::move(written);
  co_return outcome;
}

}  // namespace sivo::operator_::builder
