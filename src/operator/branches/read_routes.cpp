#include "operator/branches/read_routes.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/public_fetch.h"
#include "core/text.h"
#include "core/time.h"
#include "operator/branches/direct_answer.h"
#include "operator/model/operator_state.h"
#include "operator/model/security_contract.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_services.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_doors.h"
#include "operator/text/read_requests.h"
#include "operator/text/request/quick_questions.h"
#include "operator/text/request/shapes.h"
#include "operator/text/small_text.h"
#include "operator/tools/consent_gate.h"
#include "operator/tools/file_tools.h"
#include "operator/tools/screened_read.h"
#include "operator/tools/web_tools.h"
#include "providers/msg_sanitize.h"
#include "server/app_state.h"
#include "server/auth/security_events.h"
#include "server/blocking_work.h"
#include "server/outbound_fetch.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kReadOnly = " - read-only, nothing is changed";
// The consent the routes ask for before file text goes to a remote provider's model.
constexpr std::string_view kShareTool = "share_file_text";
// The local read reads enough bytes for its characters (four bytes at most each) and one more.
constexpr uint64_t kLocalReadBytes = kLocalReadFileChars * 4 + 1;

constexpr std::string_view kReviewerPrompt =
    "You are a meticulous senior code reviewer. Review the line-numbered code below EXHAUSTIVELY for REAL "
    "defects - do not be shallow. Hunt for panics/crashes, undefined behavior, correctness bugs, off-by-one, "
    "UTF-8/byte-vs-char and encoding bugs, integer overflow, contract/doc violations, error-handling gaps, "
    "resource/concurrency hazards, and TESTS that encode or mask a bug (review the tests too). For EVERY "
    "finding output a line: `[SEVERITY] file:line - problem | trigger: <one concrete input/example that "
    "exhibits it> | why: <the bug> | fix: <the change>`, where SEVERITY is critical/high/medium/low. Check "
    "each finding against the code before you report it, and label one you cannot confirm \"(likely)\" or "
    "\"(needs-context)\" instead of stating a guess as fact. Skip pure style nits unless they affect "
    "correctness, security or the documented contract. Finish with a line `MOST IMPORTANT: <the single "
    "highest-priority fix>`. A shallow or incomplete review is a failure.";

std::string reply_content(const json& reply) {
  for (const char* pointer : {"/message/content", "/choices/0/message/content"}) {
    const json::json_pointer p(pointer);
    if (reply.contains(p) && reply[p].is_string()) return reply[p].get<std::string>();
  }
  return {};
}

// One tool-free model call: the answer's text, or the error's.
boost::asio::awaitable<Result<std::string>> ask_model(server::AppState& state,
                                                      std::shared_ptr<RunContext> run, json body) {
  // Awaited values are named: g++ 12 mishandles temporaries inside a co_await expression.
  auto calling = call_run_model(operator_services(state)->calls, std::move(run), std::move(body));
  Result<json> reply = co_await std::move(calling);
  if (!reply) co_return fail(reply.error().message);
  co_return reply_content(*reply);
}

OperatorResult answered(std::string summary, std::string status = "done") {
  return OperatorResult{.summary = std::move(summary),
                        .files_changed = {},
                        .iterations = 1,
                        .status = std::move(status),
                        .verdict = std::nullopt};
}

// Before the text of the files leaves for a remote provider's model, the person is asked; none
// when it may go (or the model is the node's own), else the run's end.
boost::asio::awaitable<std::optional<OperatorResult>> consent_to_share(
    server::AppState& state, const ReadRouteInput& in, const std::vector<std::string>& paths) {
  if (!in.remote_model) co_return std::nullopt;
  const std::string reason =
      "send the text of " + join_texts(paths, ", ") + " to the remote model " + in.model;
  const json args = {{"paths", paths}, {"model", in.model}};
  ConsentOutcome outcome = ConsentOutcome::timed_out;  // nobody to ask: held
  if (state.database) {
    std::shared_ptr<OperatorServices> services = operator_services(state);
    auto asking = [&state, &in, &args, &reason, services] {
      OperatorState& op = operator_state(state);
      ConsentServices consent{*state.database, services->environment(), *state.auth.clock, op.approvals,
                              &op.consent_wakeups};
      return request_phase_consent(consent, *in.run, kShareTool, args, reason);
    };
    auto waiting = server::run_blocking_work(state, std::move(asking));
    outcome = co_await std::move(waiting);
  }
  const std::string tool = "[" + std::string(kShareTool) + "]";
  switch (outcome) {
    case ConsentOutcome::approved:
      co_return std::nullopt;
    case ConsentOutcome::denied:
      if (state.database)
        server::auth::record_security_event(*state.database, "approval_denied",
                                            std::string(kShareTool) + ": " + reason,
                                            unix_seconds(state.auth.clock->system_now()));
      co_return answered(tool + " BLOCKED: you denied approval to " + reason, "error");
    case ConsentOutcome::timed_out:
      co_return answered(
          tool + " HELD FOR SAFETY: this action requires approval (" + reason + ") and was NOT run.",
          "error");
    case ConsentOutcome::taken_over:
      in.run->cancel();
      co_return answered(tool + " USER IS TAKING OVER: stopped before " + reason + ".", "cancelled");
  }
  co_return std::nullopt;
}

fs::path existing_under(const fs::path& folder, const std::string& candidate) {
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec)) return candidate;
  if (!folder.empty() && fs::path(candidate).is_relative() && fs::is_regular_file(folder / candidate, ec))
    return folder / candidate;
  return {};
}

// What a route read is the run's evidence, as the run's own read_file and web_fetch calls are: the
// closing check of a "done" run finds the file on disk, or the read or fetch that was made.
void record_read(OperatorRuns& runs, const RunContext& run, const fs::path& file, size_t bytes) {
  const std::optional<fs::path> notes = current_run_notes_path(runs, run);
  EvidenceWatch& watch = runs.evidence;
  record_file_handle(watch, run.run_id, file.string(), notes);
  refresh_artifact_handle(
      watch, run.run_id,
      CheckPassedHandle{"read_file", "Read " + std::to_string(bytes) + " bytes from " + file.string() + "."},
      notes);
}
void record_listing(OperatorRuns& runs, const RunContext& run, const fs::path& folder, size_t names) {
  refresh_artifact_handle(runs.evidence, run.run_id,
                          CheckPassedHandle{"list_files", "Listed " + std::to_string(names) + " entries of " +
                                                              folder.string() + "."},
                          current_run_notes_path(runs, run));
}

void log_review(const std::vector<std::string>& paths, const std::string& summary) {
  std::string shown = text::utf8_prefix_chars(summary, 3000);
  replace_all(shown, "\n", " \u23CE ");
  log::out("[CodeReviewOut] files=" + join_texts(paths, ",") +
           " chars=" + std::to_string(text::char_count(summary)) + " :: " + shown);
}

}  // namespace

bool request_is_code_review(std::string_view request, const RequestRead& read) {
  return read.reviews_existing_work == Tristate::yes && names_code_to_review(request);
}

// A request its reading says changes files is work, never a read-and-report, whatever its words.
bool request_is_local_read(std::string_view request, const RequestRead& read,
                           std::optional<bool> desktop_verdict) {
  return read.changes_files != Tristate::yes && is_local_read_request(request) &&
         !request_is_app_control_request(request) && !mentions_web_target(request) &&
         !desktop_route_decision(request, read, desktop_verdict) && !request_path_mentions(request).empty();
}

bool request_is_web_read(std::string_view request, const RequestRead& read,
                         std::optional<bool> desktop_verdict) {
  return read.changes_files != Tristate::yes && is_web_read_request(request) &&
         !desktop_route_decision(request, read, desktop_verdict) &&
         first_url_in_text(request).has_value();
}

std::string direct_answer_system_text() {
  return std::string(security_contract_text()) +
         "\n\nYou are Sivo Operator. Answer directly and concisely. Do not use tools unless the task clearly "
         "requires them. Sivo has local image generation through generate_image/image-studio and local video "
         "generation through generate_video/video-studio; never say Sivo cannot generate requested local "
         "media, "
         "and never recommend external media services as a substitute for a local generation request.";
}

std::string_view code_reviewer_prompt() { return kReviewerPrompt; }

boost::asio::awaitable<OperatorResult> answer_code_review(server::AppState& state, ReadRouteInput in) {
  emit_operator_event(
      in.run.get(),
      {{"type", "op_thinking"},
       {"label", "deep review: reading the full file(s), then auditing for bugs" + std::string(kReadOnly)}});
  const FileToolScope scope = run_read_scope(*in.run, in.project_folder, in.data_dir, in.home);
  std::vector<std::string> reviewed;
  std::string blocks;
  std::vector<std::string> refused;
  for (const std::string& candidate : request_path_mentions(in.request)) {
    const fs::path found = existing_under(in.project_folder, candidate);
    if (found.empty()) continue;
    auto reading = [&] {
      return read_screened_text(*in.run, scope, found.string(), kMaxToolFileBytes, false);
    };
    auto awaited = server::run_blocking_work(state, std::move(reading));
    Result<ScreenedText> file = co_await std::move(awaited);
    if (!file) {
      refused.push_back(file.error().message);
      continue;
    }
    record_read(operator_runs(state), *in.run, file->path, file->text.size());
    blocks += review_file_block(found.string(), file->text);
    reviewed.push_back(found.string());
  }
  std::string summary;
  if (reviewed.empty()) {
    summary = "review: the file(s) could not be located, looked for directly and relative to " +
              in.project_folder.string();
    // A file that exists but may not be read says why, so the person is not sent looking for it.
    for (const std::string& why : refused) summary += "\n" + why;
    co_return answered(std::move(summary));
  }
  auto consenting = consent_to_share(state, in, reviewed);
  if (std::optional<OperatorResult> held = co_await std::move(consenting)) co_return std::move(*held);
  json body = direct_answer_body(
      in.model, std::string(security_contract_text()) + "\n\n" + std::string(kReviewerPrompt),
      "Review request: " + in.request + "\n\nCODE TO REVIEW (line-numbered):" + blocks, 4096);
  auto reviewing = ask_model(state, in.run, std::move(body));
  Result<std::string> review = co_await std::move(reviewing);
  if (!review)
    summary = "The review could not be completed: " + review.error().message;
  else if (text::trim(*review).empty())
    summary =
        "review: the file(s) were read but the model returned no findings, so the review may not have run";
  else
    summary = std::move(*review);
  log_review(reviewed, summary);
  co_return answered(std::move(summary));
}

boost::asio::awaitable<OperatorResult> answer_local_read(server::AppState& state, ReadRouteInput in) {
  emit_operator_event(in.run.get(), {{"type", "op_thinking"},
                                     {"label", "reading the file that was asked about, then answering" +
                                                   std::string(kReadOnly)}});
  const FileToolScope scope = run_read_scope(*in.run, in.project_folder, in.data_dir, in.home);
  std::string material;
  std::vector<std::string> read_paths;
  std::vector<std::string> refused;
  for (const std::string& candidate : request_path_mentions(in.request)) {
    auto gather = [&]() -> std::optional<std::string> {
      const std::string raw = candidate;
      Result<fs::path> path = screen_read_path(*in.run, scope, raw);
      if (!path) {
        refused.push_back(path.error().message);
        return std::nullopt;
      }
      std::error_code ec;
      if (fs::is_regular_file(*path, ec)) {
        Result<ScreenedText> file = read_screened_text(*in.run, scope, raw, kLocalReadBytes, false);
        if (!file) return std::nullopt;
        record_read(operator_runs(state), *in.run, file->path, file->text.size());
        // The block shows the file's first characters; a file cut at the byte bound is marked cut.
        std::string block = local_read_file_block(raw, file->text);
        if (!file->whole && !block.ends_with("\n... (truncated)")) block += "\n... (truncated)";
        return block;
      }
      if (fs::is_directory(*path, ec)) {
        Result<std::vector<std::string>> names = list_screened_folder(*in.run, scope, raw);
        if (!names) return std::nullopt;
        record_listing(operator_runs(state), *in.run, *path, names->size());
        return local_read_folder_block(raw, std::move(*names));
      }
      return std::nullopt;
    };
    auto gathering = server::run_blocking_work(state, std::move(gather));
    std::optional<std::string> block = co_await std::move(gathering);
    if (!block) continue;
    material += *block;
    read_paths.push_back(candidate);
  }
  if (material.empty() && !refused.empty()) {
    // What the screen refused is told as it is: the model is not asked to guess at a protected file.
    co_return answered(join_texts(refused, "\n"));
  }
  if (!material.empty()) {
    auto consenting = consent_to_share(state, in, read_paths);
    if (std::optional<OperatorResult> held = co_await std::move(consenting)) co_return std::move(*held);
  }
  auto answering = answer_with_learned_preferences(*operator_services(state), in.run, in.model,
                                                   local_read_prompt(in.request, material));
  Result<std::string> answer = co_await std::move(answering);
  if (!answer) co_return answered("read failed: " + answer.error().message);
  co_return answered(std::move(*answer));
}

boost::asio::awaitable<OperatorResult> answer_web_read(server::AppState& state, ReadRouteInput in) {
  const std::optional<std::string> url = first_url_in_text(in.request);
  if (!url) co_return answered("web read: no page URL could be found in the request");
  emit_operator_event(in.run.get(),
                      {{"type", "op_thinking"},
                       {"label", "fetching " + *url + ", then answering from it" + std::string(kReadOnly)}});
  PublicFetchRequest request;
  request.url = *url;
  request.total_timeout = std::chrono::seconds(30);
  request.max_redirects = kWebFetchMaxRedirects;
  request.cancel = in.run->cancel_token();
  auto fetching = server::fetch_outside_url(state, std::move(request));
  PublicFetchOutcome fetched = co_await std::move(fetching);
  const std::string page = fetched ? fetched->response.body : std::string();
  const std::string result = fetched ? web_fetch_answer(*url, page) : web_fetch_failure_line(fetched.error());
  emit_operator_event(in.run.get(), {{"type", "tool_result"}, {"tool", "web_fetch"}, {"result", result}});
  if (!fetched || fetch_result_failed(result))
    co_return answered("web read: the fetch of " + *url + " failed, so there is nothing from that page");
  refresh_artifact_handle(operator_runs(state).evidence, in.run->run_id,
                          FetchedHandle{fetched->final_url, text::char_count(page)},
                          current_run_notes_path(operator_runs(state), *in.run));
  if (std::optional<std::string> heading = page_heading_answer(in.request, page))
    co_return answered(*heading);
  auto answering = answer_with_learned_preferences(*operator_services(state), in.run, in.model,
                                                   web_read_prompt(in.request, *url, result));
  Result<std::string> answer = co_await std::move(answering);
  if (!answer) co_return answered("web read: answering from the page failed: " + answer.error().message);
  std::string text = std::move(*answer);
  if (answer_claims_failed_fetch(text)) {
    log::out("[Operator] web-answer honesty guard: model claimed a failed fetch for a SUCCESSFUL " + *url +
             "; substituting real content");
    text = "Here is what " + *url + " actually returned:\n\n" +
           providers::truncate_feedback_middle(result, 1200);
  }
  co_return answered(std::move(text));
}

}  // namespace sivo::operator_
