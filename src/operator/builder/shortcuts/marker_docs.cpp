#include "operator/builder/shortcuts/marker_docs.h"

#include <filesystem>

#include "core/json.h"
#include "core/text.h"
#include "operator/run/auto_preview.h"
#include "operator/run/operator_services.h"
#include "operator/text/exact_content_check.h"
#include "core/text_scan.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using sivo::text::contains;

std::string extension_of(std::string_view path) {
  return text::ascii_lower(fs::path(std::string(path)).extension().string());
}

struct MarkerDoc {
  std::string_view label;
  std::string_view kind;   // "Markdown report" or "JSON object"
  std::string_view proof;  // what the announcement says the read-back does
};

bool one_file_with(const ShortcutRequest& r, std::initializer_list<std::string_view> extensions) {
  if (r.files.size() != 1) return false;
  const std::string ext = extension_of(r.files.front());
  for (std::string_view e : extensions)
    if (ext == e) return true;
  return false;
}

boost::asio::awaitable<std::optional<OperatorResult>> write_marker_doc(ShortcutScope scope,
                                                                       const MarkerDoc& doc,
                                                                       std::string content, bool json_doc) {
  const std::string path = scope.request.files.front();
  emit_thinking(scope, "Creating the requested " + std::string(doc.kind) + " at " + path + ", then " +
                           std::string(doc.proof) + " it back for proof.");
  if (Result<void> wrote = write_whole_file(path, content); !wrote) {
    std::string summary =
        "Error writing " + std::string(doc.kind) + " " + path + ": " + wrote.error().message;
    remember_lesson(scope, doc.label, summary);
    co_return shortcut_outcome(std::move(summary), {}, false);
  }
  std::vector<std::string> changed(1, path);
  if (scope.services.reports) {
    RunPageHandles handles(operator_runs(scope.state), scope.run);
    scope.services.reports->preview_pages(scope.services.environment(), changed, scope.run->events.get(),
                                          scope.run->cancel_token(), &handles);
  }
  Result<std::string> back = read_whole_file(path);
  bool verified = back && *back == content;
  if (verified && json_doc) {
    const auto parsed = parse_json(*back);
    verified = parsed && parsed->is_object();
  } else if (verified) {
    verified = !looks_like_html(*back);
  }
  if (!verified) {
    std::string summary = "Error verifying " + std::string(doc.kind) + " " + path + ".";
    remember_lesson(scope, doc.label, summary);
    co_return shortcut_outcome(std::move(summary), std::move(changed), false);
  }
  const std::string line = "Created and verified " + std::string(doc.kind) + " " + path + ".";
  auto composing = compose_build_answer(scope, line, changed, std::vector<std::string>(1, path));
  std::string summary = co_await std::move(composing);
  remember_success(scope, doc.label, changed, summary);
  co_return shortcut_outcome(std::move(summary), std::move(changed), true);
}

}  // namespace

std::optional<std::string> extract_marker_value(std::string_view text) {
  // "marker ", "marker:" and "marker=" all introduce the value; the earliest counts.
  const std::string lower = text::ascii_lower(text);
  size_t i = std::string::npos;
  for (std::string_view form : {"marker ", "marker:", "marker="}) {
    const size_t f = lower.find(form);
    if (f != std::string::npos && (i == std::string::npos || f + form.size() < i)) i = f + form.size();
  }
  if (i == std::string::npos) return std::nullopt;
  while (i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '-' || text[i] == '=')) ++i;
  if (i >= text.size()) return std::nullopt;
  std::string value;
  const char open = text[i];
  if (open == '"' || open == '\'' || open == '`') {
    const size_t close = text.find(open, i + 1);
    value = std::string(
        text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
  } else {
    size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    value = std::string(text.substr(i, end - i));
  }
  constexpr std::string_view kTrim = "\"')],.:;]`}";
  while (!value.empty() && kTrim.find(value.back()) != std::string_view::npos) value.pop_back();
  size_t start = 0;
  while (start < value.size() && kTrim.find(value[start]) != std::string_view::npos) ++start;
  value = value.substr(start);
  if (value.empty()) return std::nullopt;
  return value;
}

std::string markdown_heading(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  const size_t at = lower.find("heading");
  if (at == std::string::npos) return "Report";
  const std::string_view after = text.substr(at + 7);
  for (char quote : {'"', '\'', '`'}) {
    const size_t open = after.find(quote);
    if (open == std::string_view::npos) continue;
    const size_t close = after.find(quote, open + 1);
    if (close == std::string_view::npos) continue;
    const std::string title(text::trim(after.substr(open + 1, close - open - 1)));
    if (!title.empty()) return title;
  }
  return "Report";
}

std::string markdown_report_text(std::string_view heading, std::string_view marker) {
  return "# " + std::string(heading) + "\n\n- Marker: " + std::string(marker) + "\n";
}

std::string json_marker_text(std::string_view marker) { return json{{"marker", marker}}.dump(2) + "\n"; }

bool markdown_report_trigger(const ShortcutRequest& r) {
  if (!has_creation_verb(r.lower)) return false;
  for (std::string_view p :
       {"shared conversation context", "prior conversation messages", "same sivo thread"})
    if (contains(r.lower, p)) return false;
  if (!contains(r.lower, "markdown") && !contains(r.lower, "report")) return false;
  return one_file_with(r, {".md", ".markdown", ".mdx"}) && names_at_most_one_output(r) &&
         extract_marker_value(r.core).has_value();
}

bool json_object_trigger(const ShortcutRequest& r) {
  return has_creation_verb(r.lower) && contains(r.lower, "json") && one_file_with(r, {".json"}) &&
         names_at_most_one_output(r) && extract_marker_value(r.core).has_value();
}

boost::asio::awaitable<std::optional<OperatorResult>> run_markdown_report(ShortcutScope scope) {
  const std::optional<std::string> marker = extract_marker_value(scope.request.core);
  if (!marker) co_return std::nullopt;
  static constexpr MarkerDoc kDoc{kMarkdownReportRoute, "Markdown report", "reading"};
  auto writing = write_marker_doc(scope, kDoc,
                                  markdown_report_text(markdown_heading(scope.request.core), *marker), false);
  co_return co_await std::move(writing);
}

boost::asio::awaitable<std::optional<OperatorResult>> run_json_object(ShortcutScope scope) {
  const std::optional<std::string> marker = extract_marker_value(scope.request.core);
  if (!marker) co_return std::nullopt;
  static constexpr MarkerDoc kDoc{kJsonObjectRoute, "JSON object", "parsing"};
  auto writing = write_marker_doc(scope, kDoc, json_marker_text(*marker), true);
  co_return co_await std::move(writing);
}

}  // namespace sivo::operator_::shortcuts
