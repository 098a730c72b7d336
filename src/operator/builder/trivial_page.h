// The trivial single-file page: a greeting, one button, a short notice, built without the step by
// step build. A button that shows an alert is a fixed page filled with its label and message; any
// other page is written by the model in at most two attempts. Each page is written, render-checked
// in the browser and, when it has a control, clicked once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

// The request asks for a button that shows an alert or a dialog and for nothing bigger (no form,
// game, canvas or 3D).
bool wants_alert_button_page(std::string_view request);
// The button's label: the first exact phrase; else up to four words after "button that says ",
// "button says ", "button labeled " or "button labelled " (stopping at a joining or an alert
// word); else "Show Alert".
std::string alert_button_label(std::string_view request);
// The alert's text: the second exact phrase, else "Button clicked.".
std::string alert_button_message(std::string_view request);
// The fixed page with the label (HTML-escaped) and the message (escaped inside the script string).
std::string alert_button_page(std::string_view label, std::string_view message);

// The request names a control the page must wire (a button, an alert, a form, an input, ...).
bool declares_page_control(std::string_view request);
// Why a model-written page is refused before it is written; nothing when it may be written.
std::optional<std::string> trivial_page_refusal(std::string_view page, bool control);
// The model request of one attempt (1 or 2), with the last failure to correct when there is one.
nlohmann::json trivial_page_body(std::string_view model, std::string_view request, std::string_view file_name,
                                 bool control, int attempt, std::string_view last_failure);

// What the fast path needs of the node: the render check and the one-click control check of a
// page, the run's model call and its panel.
class TrivialPagePorts {
 public:
  explicit TrivialPagePorts(std::string model_name) : model(std::move(model_name)) {}
  virtual ~TrivialPagePorts() = default;
  virtual boost::asio::awaitable<CheckResult> render(std::filesystem::path page) = 0;
  virtual boost::asio::awaitable<CheckResult> control(std::filesystem::path page) = 0;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  // One panel event; the plain one goes nowhere.
  virtual void emit(nlohmann::json event);
  // The panel's view of a page written where there was none; the plain one shows nothing.
  virtual void file_change(const std::filesystem::path& page, std::string_view content);
  // The run's model the page is asked of; empty: only the fixed page can be built.
  std::string model;
};

// A page that failed its render or control check, given the deterministic rewrite for that
// failure, with no model: the rewritten page (ending in a line feed) replaces the file and is
// checked again (render, and the control when `control` is set). The new page when it now passes;
// else why: the failure itself, unchanged and nothing written, when no rewrite applied; the write
// error; or the check that still fails (the rewritten page then stays on disk for the caller).
struct TrivialRepairOutcome {
  bool ok = false;
  std::string page;  // ok: the repaired page as written
  std::string failure;
};
boost::asio::awaitable<TrivialRepairOutcome> trivial_fast_path_repair(TrivialPagePorts& ports,
                                                                      std::filesystem::path target,
                                                                      std::string page, std::string failure,
                                                                      bool control,
                                                                      std::vector<std::string>& written);

// Builds the page at the target, adding it to `written`: whether it could not be fully verified,
// and the result text. A check that could not run leaves the page unverified.
boost::asio::awaitable<TrivialPageOutcome> build_trivial_html_page(TrivialPagePorts& ports, std::string task,
                                                                   std::filesystem::path target,
                                                                   std::vector<std::string>& written);

// The node's trivial page build: the browser checks given here, the run's model call and panel.
boost::asio::awaitable<TrivialPageOutcome> build_node_trivial_page(std::shared_ptr<OperatorServices> services,
                                                                   SharedBrowserChecks checks,
                                                                   TrivialPageRequest request);

}  // namespace sivo::operator_::builder
