#include "operator/tools/browser_inspect.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/text/small_text.h"
#include "operator/verify/browser_probe.h"
#include "sivo_operator_tools_embedded.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The ids the script asks getElementById for.
std::set<std::string> script_ids(std::string_view script) {
  std::set<std::string> ids;
  constexpr std::string_view call = "getElementById(";
  for (size_t at = script.find(call); at != std::string_view::npos; at = script.find(call, at + 1)) {
    size_t i = at + call.size();
    while (i < script.size() && script[i] == ' ') ++i;
    if (i >= script.size() || (script[i] != '"' && script[i] != '\'')) continue;
    const char quote = script[i];
    const size_t end = script.find(quote, i + 1);
    if (end == std::string_view::npos) continue;
    ids.insert(std::string(script.substr(i + 1, end - i - 1)));
  }
  return ids;
}

json count_or_zero(const json& dom, const char* key) {
  const auto it = dom.find(key);
  return it != dom.end() && it->is_number() ? *it : json(0);
}

size_t list_size(const json& out, const char* key) {
  const auto it = out.find(key);
  return it != out.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

std::string static_inspect(const fs::path& page) {
  const std::optional<std::string> read = read_whole_file(page);
  if (!read)
    return "Error: static_inspect could not read '" + page.string() +
           "'. No browser is available on this device, so pass a local file path to inspect.";
  const std::string& html = *read;
  std::set<std::string> missing;
  const fs::path folder = page.parent_path();
  for (std::string_view attribute : {"src=\"", "href=\""}) {
    for (size_t at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
      const size_t start = at + attribute.size();
      const size_t end = html.find('"', start);
      if (end == std::string::npos) break;
      const std::string value(text::trim(std::string_view(html).substr(start, end - start)));
      if (value.empty() || value.starts_with("http") || value.starts_with("//") || value.starts_with("#") ||
          value.starts_with("data:") || value.starts_with("mailto:") || folder.empty())
        continue;
      std::error_code ec;
      if (!fs::exists(folder / value, ec)) missing.insert(value);
    }
  }
  const size_t opens = count_of(html, "<script");
  const size_t closes = count_of(html, "</script>");
  std::string scripts;
  for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
    const size_t body = html.find('>', at);
    if (body == std::string::npos) break;
    const size_t end = html.find("</script>", body);
    if (end == std::string::npos) break;
    scripts += (scripts.empty() ? "" : "\n") + html.substr(body + 1, end - body - 1);
  }
  std::vector<std::string> problems;
  if (opens != closes)
    problems.push_back(fmt::format("{} <script> open vs {} </script> close \u2014 a script block is unclosed",
                                   opens, closes));
  if (const int64_t b = char_balance(U'{', U'}', scripts); b != 0)
    problems.push_back(fmt::format("script braces unbalanced by {}", b));
  if (const int64_t b = char_balance(U'(', U')', scripts); b != 0)
    problems.push_back(fmt::format("script parentheses unbalanced by {}", b));
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    problems.push_back("referenced local file(s) not found: " + list);
  }
  std::string absent;
  for (const auto& id : script_ids(scripts))
    if (html.find("id=\"" + id + "\"") == std::string::npos &&
        html.find("id='" + id + "'") == std::string::npos)
      absent += (absent.empty() ? "" : ", ") + id;
  if (!absent.empty()) problems.push_back("script uses element id(s) absent from the markup: " + absent);
  std::string summary;
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    summary =
        "STATIC CHECK FOUND PROBLEMS (no browser on this device \u2014 structure only, NOT a render): " +
        joined + ". Fix these, then re-check.";
  } else {
    summary = fmt::format(
        "STATIC CHECK PASSED (no browser on this device \u2014 structure only, NOT a render). {} bytes, {} "
        "<script> "
        "block(s), buttons={}, inputs={}, canvas={}. No unclosed scripts, no missing local assets, no "
        "unknown "
        "element ids. To claim the behaviour works you still need to open it.",
        html.size(), opens, count_of(html, "<button"), count_of(html, "<input"), count_of(html, "<canvas"));
  }
  return dump_json(json{{"ok", problems.empty()},
                        {"mode", "static_no_browser"},
                        {"path", page.string()},
                        {"problems", problems},
                        {"summary", summary}});
}

std::string run_browser_inspect_tool(const BrowserInspectServices& s, std::string_view raw_target) {
  const std::string target(text::trim(raw_target));
  if (target.empty()) return "Error: browser_inspect requires a url (http(s) URL or local file path).";
  std::string inspected;
  std::string screened_address;
  std::optional<fs::path> local;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    if (!s.screen) return "Error: browser target blocked: this node has no screen for web addresses";
    auto screened = s.screen->screen(target);
    if (!screened) return "Error: browser target blocked: " + screened.error();
    inspected = screened->url;
    screened_address = screened->address.text();
  } else {
    // A local page, named by a path or a file:// address, only inside the workspace.
    const std::string_view path = target.starts_with("file://") ? std::string_view(target).substr(7) : target;
    if (!s.resolve_path) return "Error: browser target blocked: this run has no working folder";
    Result<fs::path> resolved = s.resolve_path(path);
    if (!resolved) return "Error: browser target blocked: " + resolved.error().message;
    local = *resolved;
    inspected = "file://" + resolved->string();
  }
  // A web page is opened at the address its screen checked; a local page by its path.
  std::vector<std::string> args{local ? local->string() : inspected};
  if (!local) args.push_back(screened_address);
  std::optional<std::string> not_run;
  std::optional<ProcessOutcome> ran;
  if (s.probes == nullptr) {
    not_run = "no browser probe runner on this node";
  } else {
    Result<ProcessOutcome> outcome =
        s.probes->run({.script_name = "sivo_browser_inspect.mjs",
                       .script_text = operator_tools_resources::browser_inspect_mjs(),
                       .args = std::move(args),
                       .time_limit = s.limit,
                       .cancel = s.cancel});
    if (!outcome)
      not_run = outcome.error().message;
    else if (outcome->cancelled)
      return "browser_inspect cancelled: the run was stopped and its browser ended.";
    else if (outcome->timed_out)
      not_run = fmt::format("the browser did not answer within {} s", s.limit.count());
    else
      ran = std::move(*outcome);
  }
  const auto fall_back = [&](const std::string& why) {
    // No browser here: a local page is read for its structure instead; a web address has no file
    // to read.
    if (local) return static_inspect(*local);
    log::out("[browser_inspect] no browser to open a web address: " + why);
    return "Error: static_inspect could not read '" + target +
           "'. No browser is available on this device, so pass a local file path to inspect.";
  };
  if (not_run) return fall_back(*not_run);
  const std::string_view trimmed = text::trim(ran->out);
  const size_t cut = trimmed.rfind('\n');
  const std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  Result<json> parsed = parse_json(last);
  if (!parsed || !parsed->is_object())
    return "browser_inspect could not parse output. stderr: " + text::utf8_prefix_chars(ran->err, 300);
  const json& out = *parsed;
  if (const auto why = out.find("not_run"); why != out.end() && why->is_string())
    return fall_back(why->get<std::string>());
  if (!out.value("ok", false)) {
    const auto error = out.find("error");
    return "browser_inspect failed: " + (error != out.end() && error->is_string()
                                             ? error->get<std::string>()
                                             : std::string("unknown error"));
  }
  const json dom = out.contains("dom") && out["dom"].is_object() ? out["dom"] : json::object();
  const std::string title =
      dom.contains("title") && dom["title"].is_string() ? dom["title"].get<std::string>() : "";
  const std::string summary = fmt::format(
      "{} console error(s), {} network failure(s), {} uncaught page error(s); title='{}', canvas={}, "
      "buttons={}, "
      "inputs={}",
      list_size(out, "console_errors"), list_size(out, "network_failures"), list_size(out, "page_errors"),
      title, count_or_zero(dom, "canvases").dump(), count_or_zero(dom, "buttons").dump(),
      count_or_zero(dom, "inputs").dump());
  return dump_json(json{{"ok", true},
                        {"url", out.value("url", inspected)},
                        {"console_errors", out.value("console_errors", json::array())},
                        {"console_warnings", out.value("console_warnings", json::array())},
                        {"network_failures", out.value("network_failures", json::array())},
                        {"page_errors", out.value("page_errors", json::array())},
                        {"dom", dom},
                        {"summary", summary}});
}

}  // namespace sivo::operator_
