#include "operator/run/final_reply.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "operator/run/dispatch.h"
#include "operator/run/local_refs.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/tool_call_paths.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace {

std::string base_name(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool was_written_or_exists(const std::string& requested, const std::vector<std::string>& written) {
  const std::string name = text::ascii_lower(base_name(requested));
  for (const auto& w : written) {
    if (w == requested || text::ascii_lower(base_name(w)) == name) return true;
  }
  struct stat st {};
  return ::stat(requested.c_str(), &st) == 0;
}

bool is_build_request(std::string_view request) {
  const std::string lower = text::to_lower(request);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (lower.find(w) != std::string::npos) return true;
    }
    return false;
  };
  return any({"build ", "make ", "create ", "website", "landing page", "site ", "full-stack", "full stack",
              "app ", "rarerorid"}) &&
         !any({"review", "audit", "bug", "bugs", "test", "verify", "investigate", "debug", "exact path",
               "file path"});
}

}  // namespace

std::optional<std::string> check_output_files_written(std::string_view request, const RequestRead& read,
                                                      const std::vector<std::string>& written,
                                                      bool has_issues, bool strict_artifact_gate) {
  if (has_issues || read.changes_files == Tristate::no) return std::nullopt;
  if (written.empty())
    return "Task incomplete: no tracked file mutation was recorded, so the requested file work is not "
           "confirmed done.";
  const std::string lower = text::ascii_lower(request);
  std::vector<std::string> requested;
  for (auto& f : requested_output_names(request, read)) {
    const std::string name = text::ascii_lower(base_name(f));
    if (!name.empty() && lower.find(name) != std::string::npos) requested.push_back(std::move(f));
  }
  std::vector<std::string> missing;
  for (const auto& r : requested) {
    if (!was_written_or_exists(r, written)) missing.push_back(r);
  }
  const bool all_missing = !missing.empty() && missing.size() == requested.size();
  if ((strict_artifact_gate && !missing.empty()) || all_missing) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + base_name(m);
    if (all_missing)
      return "Task incomplete: the requested output file(s) were never written (" + names +
             "); the run only touched other files, so this is not confirmed done.";
    return "Task incomplete: required output file(s) are still missing (" + names +
           "); every requested file must exist before this counts as done. Create the missing artifact(s) "
           "next.";
  }
  // The first written page that exists must not link to local files that were never made.
  for (const auto& path : written) {
    if (!is_html_extension(path)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream page;
    page << in.rdbuf();
    const std::vector<std::string> refs =
        missing_local_refs(page.str(), std::filesystem::path(path).parent_path());
    if (refs.empty()) continue;
    std::string list;
    for (const auto& r : refs) list += (list.empty() ? "" : ", ") + r;
    return "Task incomplete: " + base_name(path) + " references local file(s) that were never created (" +
           list +
           "); the page cannot work without them, so this is not confirmed done. Create the missing file(s) "
           "next.";
  }
  return std::nullopt;
}

std::string with_unanswered_questions(std::string reply, const std::vector<std::string>& questions) {
  std::string lines;
  for (const auto& q : questions) {
    const std::string_view question = text::trim(q);
    if (!question.empty())
      lines +=
          "- \"" + std::string(question) + "\" - no answer was given, so the run took its own best call\n";
  }
  if (lines.empty()) return reply;
  while (!reply.empty() && std::isspace(static_cast<unsigned char>(reply.back()))) reply.pop_back();
  return reply + "\n\nquestions this run answered for itself:\n" + lines;
}

std::string compose_final_reply(const FinalReplyInputs& in) {
  return compose_final_reply_with_report(in).text;
}

FinalReply compose_final_reply_with_report(const FinalReplyInputs& in) {
  const std::optional<std::string> verdict = check_output_files_written(
      in.request, in.read, in.written, !in.issues.empty(), in.strict_artifact_gate);
  const std::string closing(text::trim(in.closing_text));
  if (in.issues.empty() && !verdict) {
    if (asks_for_path_only_reply(in.request) || asks_for_directory_path(in.request)) {
      if (auto path = path_only_reply(in.request, in.touched, in.written, in.home)) return {*path};
    }
    if (asks_for_verbatim_reply(in.request) && !closing.empty()) return {closing};
    if (is_build_request(in.request) && !closing.empty()) return {closing};
  }
  std::vector<std::string> issues = in.issues;
  if (verdict) issues.push_back(*verdict);
  if (in.rich_reply)
    if (std::optional<std::string> rich = in.rich_reply(RichReplyAsk{.request = in.request,
                                                                     .closing_text = in.closing_text,
                                                                     .written = in.written,
                                                                     .issues = issues,
                                                                     .touched = in.touched,
                                                                     .account_id = in.account_id,
                                                                     .reports = in.reports})) {
      // The report is kept under the rich text; a reply that grew a list of questions is another
      // text, so the caller keeps the report again under the reply.
      std::string reply = with_unanswered_questions(*rich, in.self_answered);
      const bool kept = reply == *rich;
      return {std::move(reply), kept};
    }

  std::string out;
  if (closing.empty()) {
    out = "the run recorded no description of what it did\n";
  } else if (closing.find('\n') != std::string::npos || closing.starts_with("- ")) {
    out = closing + (closing.ends_with('\n') ? "" : "\n");
  } else {
    std::string line = closing;
    for (size_t at = line.find(" - "); at != std::string::npos; at = line.find(" - ", at + 5))
      line.replace(at, 3, " — ");
    if (!line.ends_with('.') && !line.ends_with('!') && !line.ends_with('?')) line += '.';
    out = line + "\n";
  }
  if (!in.written.empty()) {
    out += "\nfiles:\n";
    for (const auto& w : in.written) out += "- " + base_name(w) + " (`" + w + "`)\n";
  }
  out += "\n";
  if (!issues.empty()) {
    out += "issues:\n";
    for (const auto& i : issues) out += "- " + i + "\n";
  } else {
    out += in.written.empty()
               ? "output evidence: none - no files, artifacts or edits were recorded for this run"
               : "issues: none recorded";
  }
  out += "\n";
  return {with_unanswered_questions(std::move(out), in.self_answered)};
}

boost::asio::awaitable<FinalReply> compose_final_reply_off_loop(NodeReach node, const FinalReplyInputs& in) {
  auto composing = [&in] { return compose_final_reply_with_report(in); };
  auto composed = run_blocking_work(node, composing);
  co_return co_await std::move(composed);
}

}  // namespace sivo::operator_
