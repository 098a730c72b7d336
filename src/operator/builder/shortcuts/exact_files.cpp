#include "operator/builder/shortcuts/exact_files.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/html_text.h"
#include "core/text.h"
#include "operator/text/exact_content.h"
#include "operator/text/exact_content_check.h"
#include "operator/text/file_intent.h"
#include "operator/text/path_forms.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/tool_call_paths.h"
#include "tools/tool_result_text.h"
#include "core/text_scan.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using sivo::text::contains;

// "Write exactly this content to /tmp/a.txt: Hello": the content follows the target path and its
// colon.
std::optional<std::string> content_after_target(std::string_view core) {
  const std::string lower = text::ascii_lower(core);
  for (std::string_view lead : {"exactly this content to ", "this exact content to ", "exactly this text to ",
                                "this exact text to "}) {
    const size_t at = lower.find(lead);
    if (at == std::string::npos) continue;
    size_t end = at + lead.size();
    while (end < core.size() && !std::isspace(static_cast<unsigned char>(core[end]))) ++end;
    // The path word ends at its colon ("/tmp/a.txt:"), or a colon follows it.
    const std::string_view word = core.substr(at + lead.size(), end - at - lead.size());
    size_t colon = word.ends_with(':') ? end - 1 : std::string_view::npos;
    if (colon == std::string_view::npos) {
      size_t next = end;
      while (next < core.size() && core[next] == ' ') ++next;
      if (next < core.size() && core[next] == ':') colon = next;
    }
    if (colon == std::string_view::npos) continue;
    const std::string_view rest = text::trim(core.substr(colon + 1));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::string> single_file_content(std::string_view core) {
  std::optional<std::string> content = extract_exact_content(core);
  if (!content) content = content_after_target(core);
  if (!content) return std::nullopt;
  return trim_trailing_instructions(*content);
}

// A target that names a folder: the request speaks of a directory and the name has no extension.
bool names_a_folder(std::string_view lower, const fs::path& target) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return true;
  return contains(lower, "directory") && name.find('.') == std::string::npos;
}

}  // namespace

std::string fallback_page_html(std::string_view text) {
  // All five characters: the text also stands in the title, and a quote is written as an entity.
  const std::string t = html::escape_html(text);
  return "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + t +
         "</title></head>\n<body><main>" + t + "</main></body>\n</html>\n";
}

std::string exact_file_text(std::string_view path, std::string_view content) {
  if (is_html_extension(path) && !looks_like_html(content))
    return fallback_page_html(expected_visible_text(content));
  return std::string(content);
}

bool exact_text_verify_trigger(const ShortcutRequest& r) {
  const std::string_view l = r.lower;
  if (!contains(l, "contain") || !contains(l, "exists")) return false;
  if (!l.starts_with("verify ") && !contains(l, " verify ")) return false;
  for (std::string_view verb :
       {"create ", "build ", "make ", "write ", "edit ", "implement ", "add ", "generate "})
    if (contains(l, verb)) return false;
  return true;
}

bool multi_file_create_trigger(const ShortcutRequest& r) {
  if (!has_creation_verb(r.lower)) return false;
  const std::vector<ExactContentStep> specs = split_request_steps(r.core);
  if (specs.size() < 2) return false;
  for (const auto& spec : specs)
    if (!spec.content) return false;
  return extract_path_mentions_trimmed(r.core).size() == specs.size();
}

bool exact_text_file_trigger(const ShortcutRequest& r) {
  if (extract_path_mentions_trimmed(r.core).size() > 1 || !has_creation_verb(r.lower) ||
      !names_at_most_one_output(r))
    return false;
  const std::optional<std::string> path = first_path_mention(r.core, r.home);
  if (!path || !single_file_content(r.core)) return false;
  return !names_a_folder(r.lower, fs::path(expand_home_path(*path, r.home)));
}

boost::asio::awaitable<std::optional<OperatorResult>> run_exact_text_verify(ShortcutScope scope) {
  const ShortcutRequest& r = scope.request;
  const std::optional<std::string> named = first_path_mention(r.core, r.home);
  const std::optional<std::string> expected = extract_exact_content(r.core);
  if (!named || !expected) co_return std::nullopt;
  const std::string path = expand_home_path(*named, r.home);
  std::error_code ec;
  if (fs::is_directory(path, ec)) co_return std::nullopt;
  emit(scope, {{"type", "tool_call"},
               {"tool", "read_file"},
               {"description", "Read the requested file to verify its contents."},
               {"args", {{"path", path}}}});
  Result<std::string> read = read_whole_file(path);
  std::string summary;
  bool passed = false;
  if (!read) {
    summary = "FAIL - could not read " + path + ": " + read.error().message;
  } else if (read->find(*expected) != std::string::npos) {
    summary = "PASS - " + path + " contains the expected text.";
    passed = true;
  } else {
    summary = "FAIL - " + path + " does not contain the expected text.";
  }
  emit(
      scope,
      {{"type", "tool_result"}, {"tool", "read_file"}, {"result", {{passed ? "output" : "error", summary}}}});
  if (passed)
    remember_success(scope, kExactTextVerifyRoute, {}, summary);
  else
    remember_lesson(scope, kExactTextVerifyRoute, summary);
  co_return shortcut_outcome(summary, {}, passed && !tools::tool_output_signals_failure(summary));
}

boost::asio::awaitable<std::optional<OperatorResult>> run_multi_file_create(ShortcutScope scope) {
  const ShortcutRequest& r = scope.request;
  const std::vector<ExactContentStep> specs = split_request_steps(r.core);
  emit_thinking(scope, fmt::format("Task fully specifies {} files with exact contents - writing them "
                                   "directly and verifying each.",
                                   specs.size()));
  std::vector<std::string> changed;
  std::optional<std::string> failure;
  for (const auto& spec : specs) {
    const std::string path = expand_home_path(spec.path, r.home);
    const std::string text = exact_file_text(path, spec.content.value_or(""));
    emit(scope, {{"type", "tool_call"},
                 {"tool", "write_file"},
                 {"description", "Create the requested file with the exact user-provided text."},
                 {"args", {{"path", path}, {"bytes", text.size()}}}});
    if (Result<void> wrote = write_whole_file(path, text); !wrote) {
      failure = "Error writing " + path + ": " + wrote.error().message;
      break;
    }
    Result<std::string> back = read_whole_file(path);
    if (!back || *back != text) {
      emit(scope, {{"type", "tool_result"},
                   {"tool", "write_file"},
                   {"result", {{"error", "Verification failed for " + path + "."}}}});
      failure = "Verification failed for " + path + ".";
      break;
    }
    emit(scope,
         {{"type", "tool_result"},
          {"tool", "write_file"},
          {"result", {{"output", fmt::format("Wrote and verified {} bytes to {}.", text.size(), path)}}}});
    changed.push_back(path);
  }
  if (failure) {
    remember_lesson(scope, kMultiFileCreateRoute, *failure);
    emit_thinking(scope, "Direct multi-file write hit a snag (" + *failure +
                             "); handing off to the full loop to finish.");
    co_return std::nullopt;
  }
  const std::string line = fmt::format("Created and verified {} files.", changed.size());
  auto composing = compose_build_answer(scope, line, changed, changed);
  std::string summary = co_await std::move(composing);
  remember_success(scope, kMultiFileCreateRoute, changed, summary);
  co_return shortcut_outcome(std::move(summary), std::move(changed), true);
}

boost::asio::awaitable<std::optional<OperatorResult>> run_exact_text_file(ShortcutScope scope) {
  const ShortcutRequest& r = scope.request;
  const std::optional<std::string> named = first_path_mention(r.core, r.home);
  const std::optional<std::string> content = single_file_content(r.core);
  if (!named || !content) co_return std::nullopt;
  const std::string path = expand_home_path(*named, r.home);
  const std::string text = exact_file_text(path, *content);
  emit_thinking(scope, "Creating " + path + ", then reading it back for proof.");
  emit(scope, {{"type", "tool_call"},
               {"tool", "write_file"},
               {"description", "Create the requested file with the exact user-provided text."},
               {"args", {{"path", path}, {"content", text}, {"bytes", text.size()}}}});
  if (Result<void> wrote = write_whole_file(path, text); !wrote) {
    std::string summary = "Error writing " + path + ": " + wrote.error().message;
    remember_lesson(scope, kExactTextFileRoute, summary);
    co_return shortcut_outcome(std::move(summary), {}, false);
  }
  std::vector<std::string> changed(1, path);
  emit(scope, {{"type", "tool_result"},
               {"tool", "write_file"},
               {"result", {{"output", fmt::format("Wrote {} bytes to {}.", text.size(), path)}}}});
  emit_thinking(scope, "write landed; reading " + path + " back");
  emit(scope, {{"type", "tool_call"},
               {"tool", "read_file"},
               {"description", "Verify the file content after writing."},
               {"args", {{"path", path}}}});
  Result<std::string> back = read_whole_file(path);
  if (!back || *back != text) {
    emit(scope, {{"type", "tool_result"},
                 {"tool", "read_file"},
                 {"result", {{"error", "Verification failed for " + path + "."}}}});
    std::string summary =
        "Error verifying " + path + ": " + (back ? std::string("content mismatch") : back.error().message);
    remember_lesson(scope, kExactTextFileRoute, summary);
    co_return shortcut_outcome(std::move(summary), std::move(changed), false);
  }
  emit(scope, {{"type", "tool_result"},
               {"tool", "read_file"},
               {"result", {{"output", "Verified exact contents in " + path + "."}}}});
  const std::string line = "Created " + path + ".";
  auto composing = compose_build_answer(scope, line, changed, std::vector<std::string>(1, path));
  std::string summary = co_await std::move(composing);
  remember_success(scope, kExactTextFileRoute, changed, summary);
  co_return shortcut_outcome(std::move(summary), std::move(changed), true);
}

}  // namespace sivo::operator_::shortcuts
