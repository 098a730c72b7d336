// The fast paths: small requests (a fix in one named file, one Python or text file, one landing
// page, an edit of one existing page) skip research, plan and execute. The decision reads the
// request, the dispatch facts and the request read once; the chain then tries its direct
// generators in a fixed order, the first that succeeds ends the run, and a failing one writes its
// line and hands on to the next. A generator this node does not have fails with its line. The
// chain never runs where the code pipeline would isolate the run in a worktree (the file lies in a
// repository with a commit): the person's checkout is only ever changed through that worktree.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/entry/operator_run.h"
#include "operator/run/dispatch.h"

namespace sivo::operator_ {

struct FastPathFacts {
  bool small_web_page = false;
  // The requests the fixed app bundles answer (notes, study timer, contact site, FastAPI).
  bool notes_app_bundle = false;
  bool timer_app_bundle = false;
  bool contact_site_bundle = false;
  bool fastapi_app_bundle = false;
  std::optional<std::string> single_edit_path;
  bool cargo_code_task = false;
  bool schema_write_file = false;
  bool fast_path = false;
  bool run_and_show = false;
  bool single_landing_page = false;
};

struct FastPathInputs {
  std::string_view task;          // as handed over, context lines included
  std::string_view core_request;  // after its heading
  const DispatchFacts& facts;
  const RequestRead* read = nullptr;  // none: the run has no read
  bool desktop_task = false;
  std::filesystem::path base;  // where a relative file word is looked up (the run's project folder)
};

// The one existing source file a fix or edit request names, when it names exactly one that is
// not a test (a test file only when it names nothing else).
std::optional<std::string> single_edit_path(std::string_view core_request, const std::filesystem::path& base);
// Whether a file the request names is a script it only runs (a run_test*/run-test* file, or a
// run*.sh/.bash script the three words before it ask to run, execute or test), not one it asks to make.
bool is_runner_script_for_request(std::string_view request, std::string_view candidate);

FastPathFacts decide_fast_path(const FastPathInputs& in);

// The request asks for tests as well: "test", "tests", "pytest" or "unittest" as a whole word.
bool asks_for_tests(std::string_view request);

// The folder lies in a git repository that has a commit: the code pipeline would work there in a
// worktree of its own (unless isolation is switched off).
bool code_pipeline_would_isolate(const std::filesystem::path& folder, const Env& env);
// The folder lies in a git repository that has a commit, whatever the isolation setting.
bool lies_in_committed_repository(const std::filesystem::path& folder);

// The deterministic edit of one existing page: the sections the request names and the page lacks,
// inserted before "</main>" (else "</body>", else at the end). Their content is placeholder text
// the person fills in: nothing here invents prices, quotes or a phone number. The message, or the
// failure.
struct HtmlEditOutcome {
  bool ok = false;
  std::string message;
};
HtmlEditOutcome deterministic_html_edit(std::string_view task, const std::filesystem::path& page);

// A step's success: its label and the run's result ("done", one iteration), and the tools its
// outcome memory records when they are the calls the step made (none: its label).
struct FastPathEnd {
  std::string label;
  OperatorResult result;
  std::vector<std::string> tools = {};
};
boost::asio::awaitable<std::optional<FastPathEnd>> fast_path_route(server::AppState& state,
                                                                   const OperatorServices& services,
                                                                   Run& run);

// The one landing page a run asks for, written at `target` by the node's single-file website
// writer (the landing-page starter, no model) and checked by its exit gate: the run's end under
// "direct_html_fallback", or nothing with the failure logged after `failure_line`. The panel is
// told `label` first. The early fast path and the direct loop's late fallback both take it.
boost::asio::awaitable<std::optional<FastPathEnd>> landing_page_fallback(const OperatorServices& services,
                                                                         const Run& run,
                                                                         std::filesystem::path target,
                                                                         std::string label,
                                                                         std::string failure_line);

// The single-page direct generation a run tries when no fast path took it and no builder of its
// own (the interactive page or game build, the visual page build) will: the request makes
// ("create ", "write ", "make ", "generate ", "build ") exactly one named .html or .htm output that
// does not exist yet, with no edit of an existing output and no desktop work.
struct SingleHtmlInputs {
  std::string_view core_request;
  const std::vector<std::string>& named_outputs;
  bool edits_existing_output = false;
  bool desktop_task = false;
  std::filesystem::path base;  // where a relative output lies
};
bool single_html_direct_applies(const SingleHtmlInputs& in);
// The page written directly (label "single_html_direct"); nothing when the generation does not
// apply or failed (its line logged), and the run goes on.
boost::asio::awaitable<std::optional<FastPathEnd>> single_html_direct_route(server::AppState& state,
                                                                            const OperatorServices& services,
                                                                            Run& run);

}  // namespace sivo::operator_
