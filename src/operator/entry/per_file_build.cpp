#include "operator/entry/per_file_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>

#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/entry/code_run_watch.h"
#include "operator/entry/operator_run.h"
#include "operator/kernel/kernel_settings.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_events.h"
#include "operator/text/request/shapes.h"
#include "operator/text/request/words.h"
#include "server/app_state.h"

namespace sivo::operator_ {

namespace {

constexpr size_t kDescriptionChars = 200;
constexpr size_t kFailureChars = 240;
constexpr size_t kMadeFileChars = 6000;
constexpr size_t kMadeTextChars = 12000;

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(item);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the character at `i` bounds a clause: a line break, ",", ";", ":" (only where a clause
// opens) or a "." that ends a sentence; the dot inside a file name ("app.js") does not.
bool ends_clause(std::string_view text, size_t i, bool opening) {
  const char c = text[i];
  if (c == '\n' || c == ',' || c == ';') return true;
  if (c == ':') return opening;
  const char next = i + 1 < text.size() ? text[i + 1] : ' ';
  return c == '.' && (next == ' ' || next == '\n' || next == '\t' || next == '\r');
}

// The file as the nested run's task names it: by its place in the folder the run works in, when it
// lies there and its whole path holds a space. A whole path in the task is read word by word, and a
// folder whose name holds a space ("Page Indexhtml") split it into two paths in another folder.
std::string named_in(const std::string& file, const std::optional<std::string>& folder) {
  if (!folder || !std::filesystem::path(file).is_absolute() || file.find(' ') == std::string::npos) return file;
  const std::filesystem::path relative =
      std::filesystem::path(file).lexically_normal().lexically_relative(std::filesystem::path(*folder).lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return file;
  return relative.generic_string();
}

bool ends_with_any(const std::string& path, std::initializer_list<std::string_view> endings) {
  const std::string lower = text::ascii_lower(path);
  return std::ranges::any_of(endings, [&lower](std::string_view e) { return lower.ends_with(e); });
}
bool is_page(const std::string& path) { return ends_with_any(path, {".html", ".htm"}); }
bool is_page_part(const std::string& path) { return ends_with_any(path, {".js", ".mjs", ".css"}); }

// Whether another file of a list begins at `i` (" and dates.md", " or b.txt"): it has a clause of
// its own.
bool next_file_follows(std::string_view text, size_t i) {
  for (std::string_view joint : {" and ", " or "}) {
    if (text.substr(i, joint.size()) != joint) continue;
    const std::string_view rest = text.substr(i + joint.size());
    const std::string_view word = rest.substr(0, rest.find_first_of(" \n,;:"));
    const size_t dot = word.find('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < word.size() &&
           std::isalpha(static_cast<unsigned char>(word[dot + 1]));
  }
  return false;
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

// The verdict of a build whose total limit ran out: the files made and not made by name, nothing
// claimed done.
std::string out_of_time_summary(const PerFileTally& tally) {
  std::vector<std::string> made, missing;
  for (const std::string& file : tally.planned)
    if (std::ranges::find(tally.missing, file) == tally.missing.end()) made.emplace_back(file_name_of(file));
  for (const std::string& file : tally.missing) missing.emplace_back(file_name_of(file));
  std::string summary = fmt::format(
      "Stopped at the {}s total-runtime limit, counted from the request: made {}; not made: {}. Nothing is "
      "claimed done. {} could not finish this here; a larger model may.",
      tally.out_of_time_secs.value_or(0),
      made.empty() ? std::string("none of the files") : joined(made, ", "), joined(missing, ", "),
      tally.model);
  if (!tally.failures.empty()) summary += "\nSub-run failures:\n" + joined(tally.failures, "\n");
  return summary;
}

}  // namespace

std::string planned_file_description(std::string_view request, std::string_view file) {
  std::string_view mention = file;
  size_t at = mention.empty() ? std::string_view::npos : request.find(mention);
  if (at == std::string_view::npos) {
    mention = file_name_of(file);
    at = mention.empty() ? std::string_view::npos : request.find(mention);
  }
  if (at == std::string_view::npos) return {};
  size_t start = at;
  while (start > 0 && !ends_clause(request, start - 1, true) && !next_file_follows(request, start - 1)) --start;
  size_t end = at + mention.size();
  while (end < request.size() && !ends_clause(request, end, false) && !next_file_follows(request, end)) ++end;
  std::string_view clause = text::trim(request.substr(start, end - start));
  if (clause.starts_with("and ")) clause = text::trim(clause.substr(4));
  return text::utf8_prefix_chars(clause, kDescriptionChars);
}

std::string single_file_task(std::string_view request, std::string_view file, const std::vector<MadeFile>& made) {
  const std::string description = planned_file_description(request, file);
  const std::string focus = description.empty() ? fmt::format("Create the file {}.", file)
                                                : fmt::format("Create the file {} - {}.", file, description);
  std::string out = fmt::format(
      "{} {} It is one file of a larger project; the other files are created in separate "
      "steps, so write ONLY {} now (it may import or reference the others by name). Then stop.",
      kSingleFileMarker, focus, file);
  size_t room = kMadeTextChars;
  std::string shown;
  for (const MadeFile& m : made) {
    if (room == 0) break;
    std::string text = text::utf8_prefix_chars(m.text, std::min(kMadeFileChars, room));
    room -= std::min(room, text.size());
    if (!text.empty() && text.back() != '\n') text += '\n';
    shown += fmt::format("\n\n{} (made already, as it is now):\n```\n{}```", m.name, text);
  }
  if (!shown.empty())
    out += fmt::format("{}\nUse the names, ids and functions these files already have; do not rewrite them.{}",
                       kMadeFilesBlock, shown);
  return out;
}

std::string sub_run_failure_line(std::string_view file, std::string_view status, std::string_view summary) {
  const std::string said =
      text::utf8_prefix_chars(text::trim(text::collapse_white_space(summary)), kFailureChars);
  if (said.empty()) return fmt::format("{}: sub-run ended with status {}", file, status);
  return fmt::format("{}: sub-run ended with status {} - {}", file, status, said);
}

OperatorResult per_file_result(const PerFileTally& tally) {
  OperatorResult result{.files_changed = tally.built, .iterations = std::max<uint32_t>(1, tally.iterations)};
  const size_t planned = tally.planned.size();
  const size_t made = planned - std::min(planned, tally.missing.size());
  if (tally.out_of_time_secs && !tally.cancelled && !tally.missing.empty()) {
    result.status = "incomplete";
    result.summary = out_of_time_summary(tally);
  } else if (tally.cancelled) {
    result.status = "cancelled";
    result.summary =
        fmt::format("Cancelled after {} of {} files; the work so far is preserved.", made, planned);
  } else if (!tally.missing.empty()) {
    result.status = "error";
    result.summary =
        fmt::format("Created {} of {} files; still missing or empty: {}. The work so far is preserved.", made,
                    planned, joined(tally.missing, ", "));
    if (!tally.failures.empty()) result.summary += "\nSub-run failures:\n" + joined(tally.failures, "\n");
  } else if (!tally.failures.empty()) {
    result.status = "error";
    result.summary =
        "created: the requested files\nsub-runs: at least one reported a failure, so the whole task is not "
        "complete\nfix or review needed:\n" +
        joined(tally.failures, "\n");
  } else {
    result.status = "done";
    result.summary = fmt::format("Created {} files, one at a time.", planned);
  }
  return result;
}

boost::asio::awaitable<OperatorResult> build_files_one_at_a_time(server::AppState& state,
                                                                 const OperatorServices& services, Run& run,
                                                                 std::vector<std::string> planned) {
  const std::string home = services.environment().get("HOME").value_or("");
  const std::string& core = run.frame.core_request;
  PerFileTally tally{.planned = std::move(planned), .model = run.frame.model};
  std::vector<MadeFile> made;
  // A time-bound model's build owes its verdict within its total limit from the ask: every model
  // turn below it is cut at that limit, the verdict is owed a little after it, and no file's build
  // begins past it (its starter alone took 45 s there).
  const Env& env = services.environment();
  const Clock& clock = *state.auth.clock;
  const std::optional<std::chrono::steady_clock::time_point> due =
      time_bound_total_due(env, run.frame.model, *run.ctx);
  if (due) {
    set_run_total_due(*run.ctx, *due);
    owning_run(*run.ctx).verdict_due_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (*due + std::chrono::seconds(kernel::kSmallModelClosingSecs)).time_since_epoch())
            .count());
  }
  // Each nested run works in this run's folder: its file's path lies there, and a run without a
  // folder of its own has no folder its tools may write in.
  std::optional<std::string> folder = run.input.project_dir;
  if ((!folder || text::trim(*folder).empty()) && !run.build.build_dir.empty())
    folder = run.build.build_dir.string();
  for (const std::string& file : tally.planned) {
    // One cancel ends the whole build: no further file is started once the run is cancelled.
    if (run.ctx->is_cancelled()) {
      tally.cancelled = true;
      break;
    }
    if (requested_file_present(core, file, home)) {
      add_once(tally.built, file);
      continue;
    }
    if (due && clock.steady_now() >= *due) {
      tally.out_of_time_secs = kernel::read_kernel_limits(env, false, "", true).wall_clock_budget_secs;
      log::out(fmt::format(
          "[Operator] per-file build: the total limit from the ask ran out before {}; stopping", file));
      break;
    }
    emit_operator_event(run.ctx->events.get(), {{"type", "op_thinking"}, {"label", "Creating " + file}});
    // The nested run gets what this run was given, its own task and no event sender: its events do
    // not reach this run's panel, whose labels tell the progress. As this run's child its context
    // is its own, below this run's cancel.
    OperatorRunRequest nested{.account_id = run.ctx->account_id,
                              .origin = run.ctx->origin,
                              .powers_consented = run.ctx->powers_consented,
                              .conversation_id = run.input.conversation_id,
                              .request = single_file_task(core, named_in(file, folder),
                                                          is_page(file) ? made : std::vector<MadeFile>{}),
                              .model_override = run.input.model_override,
                              .gpu_preference = run.input.gpu_preference,
                              .project_dir = folder,
                              .events = nullptr,
                              .session_id = run.input.session_id,
                              .llama_port = run.input.llama_port,
                              .server_port = run.input.server_port,
                              .parent_run = run.ctx};
    auto running = services.starter->start_run(state, std::move(nested));
    const OperatorResult sub = co_await std::move(running);
    tally.iterations = saturating_add(tally.iterations, sub.iterations);
    if (sub.status != "done") tally.failures.push_back(sub_run_failure_line(file, sub.status, sub.summary));
    for (const std::string& changed : sub.files_changed) {
      add_once(tally.built, changed);
      // A page's scripts and style sheets, each once with its latest text: the page refers to them.
      if (!is_page_part(changed)) continue;
      std::optional<std::string> text = read_whole_file(changed);
      if (!text || text->find('\0') != std::string::npos) continue;
      const std::string name(file_name_of(changed));
      std::erase_if(made, [&name](const MadeFile& m) { return m.name == name; });
      made.push_back({.name = name, .text = std::move(*text)});
    }
    if (requested_file_present(core, file, home)) add_once(tally.built, file);
    log::out(fmt::format("[Operator] per-file sub-run for {} ended {}", file, sub.status));
  }
  if (!tally.cancelled && run.ctx->is_cancelled()) tally.cancelled = true;
  // A file whose build ran into the limit (its turns cut there) is as unmade as one never begun.
  if (due && !tally.out_of_time_secs && clock.steady_now() >= *due)
    tally.out_of_time_secs = kernel::read_kernel_limits(env, false, "", true).wall_clock_budget_secs;
  for (const std::string& file : tally.planned)
    if (!requested_file_present(core, file, home)) tally.missing.push_back(file);
  co_return per_file_result(tally);
}

}  // namespace sivo::operator_
