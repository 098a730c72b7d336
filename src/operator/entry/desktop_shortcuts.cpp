#include "operator/entry/desktop_shortcuts.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <expected>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/run/desktop_route.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/outcome_memory.h"
#include "operator/run/run_events.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/request/phrases.h"
#include "operator/text/request/shapes.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"
#include "operator/tools/browser_screenshot_tool.h"
#include "operator/tools/describe_image_tool.h"
#include "server/app_state.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_ {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first white-space-separated word at or after `from`.
std::string_view word_at(std::string_view text, size_t from) {
  while (from < text.size() && is_space(text[from])) ++from;
  size_t end = from;
  while (end < text.size() && !is_space(text[end])) ++end;
  return text.substr(from, end - from);
}

bool digits(std::string_view s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int number(std::string_view s, size_t from, size_t count) {
  int v = 0;
  std::from_chars(s.data() + from, s.data() + from + count, v);
  return v;
}

std::string alnum_lower(std::string_view s) {
  std::string out;
  for (const char c : text::ascii_lower(s))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

std::string trimmed_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(text::trim(it->get<std::string>()));
}

// This program's own window or a system surface, never the window a person asks about.
bool is_own_or_system_window(const json& window) {
  const std::string title = text::ascii_lower(trimmed_member(window, "title"));
  const std::string klass = text::ascii_lower(trimmed_member(window, "class"));
  if (title == "sivo" || title.starts_with("sivo -") || title.starts_with("sivo:") || title.starts_with("sivo ra"))
    return true;
  if (klass.starts_with("sivora") || alnum_lower(title) == "sivo" || alnum_lower(klass).starts_with("sivora"))
    return true;
  return contains_any(title + " " + klass, {"xdg-desktop-portal", "desktop portal", "org.freedesktop.portal",
                                            "at-spi", "gnome-shell", "gnome shell", "ibus", "gvfs"});
}

std::optional<DesktopShortcut> calendar_event(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  const size_t starting = lower.find("starting ");
  if (!contains(lower, "calendar event") || starting == std::string::npos) return std::nullopt;
  std::string title;
  if (const size_t named = lower.find("named "); named != std::string::npos) {
    const size_t from = named + 6;
    const size_t until = lower.find(" starting ", from);
    std::string_view raw = std::string_view(request).substr(from, until == std::string::npos ? std::string::npos
                                                                                               : until - from);
    raw = text::trim(raw);
    while (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == '"' || raw.back() == '\'')) raw.remove_suffix(1);
    title = std::string(raw);
  }
  if (title.empty()) title = "Calendar event";
  std::string_view start = word_at(request, starting + 9);
  while (!start.empty() && (start.front() == ',' || start.front() == '.')) start.remove_prefix(1);
  while (!start.empty() && (start.back() == ',' || start.back() == '.')) start.remove_suffix(1);
  if (!is_rfc3339_date_time(start)) return std::nullopt;
  uint64_t minutes = 60;
  if (const size_t lasting = lower.find("lasting "); lasting != std::string::npos) {
    const std::string_view word = word_at(request, lasting + 8);
    uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), parsed);
    if (ec == std::errc() && end == word.data() + word.size() && !word.empty())
      minutes = std::min<uint64_t>(parsed, UINT32_MAX);
  }
  if (minutes == 0) minutes = 1;
  return DesktopShortcut{.tool = "calendar_create_event",
                         .args = {{"name", title},
                                  {"prompt", ""},
                                  {"start_iso", std::string(start)},
                                  {"duration_min", minutes}}};
}

}  // namespace

bool asks_for_computer_capture(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (contains_any(lower, {"exactly one computer_capture", "use one computer_capture", "only one computer_capture"}))
    return true;
  return contains_any(lower, {"screenshot", "screen shot", "screencap", "capture the screen", "capture my screen",
                              "what is on my screen", "what's on my screen", "what is on the screen",
                              "what's on the screen", "look at my screen", "see my screen", "current screen"});
}

std::optional<std::string> extract_preview_url(std::string_view request) {
  if (mentions_self_improvement_work(request)) return std::nullopt;
  std::optional<std::string> url = extract_first_url(request);
  if (!url) return std::nullopt;
  if (!contains_any(text::ascii_lower(request), {"inspect", "screenshot", "screen shot", "show me", "preview",
                                                 "look at", "browser", "website", "web page", "site"}))
    return std::nullopt;
  return url;
}

bool is_rfc3339_date_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' ||
      !digits(s, 17, 2))
    return false;
  const int month = number(s, 5, 2), day = number(s, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || number(s, 11, 2) > 23 || number(s, 14, 2) > 59 ||
      number(s, 17, 2) > 60)
    return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const size_t from = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return false;
  }
  if (i == s.size()) return false;
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
  if ((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' &&
      digits(s, i + 4, 2))
    return number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
  return false;
}

ScreenVerdicts run_screen_verdicts(const DesktopRouteCaches& caches, const RunContext& run) {
  return ScreenVerdicts{
      .drive = cached_drive_computer_decision(caches, run.account_id, run.core_request, run.desktop_route),
      .wants_answer = cached_desktop_route_decision(caches, run.account_id, run.core_request),
      .one_look = lookup_one_look_verdict(caches, run.account_id, run.core_request)};
}

std::optional<DesktopShortcut> pick_desktop_shortcut(std::string_view request, std::string_view bare_request,
                                                     const ScreenVerdicts& verdicts, std::string_view home) {
  if (auto event = calendar_event(request)) return event;
  const std::string core = text::ascii_lower(bare_request);
  if (contains_any(core, {"vs code", "vscode", "cursor", "editor"}) &&
      (core.starts_with("open ") || contains(core, " open ")))
    if (const auto path = first_path_mention(request, home))
      return DesktopShortcut{.tool = "open_editor", .args = {{"path", *path}}};
  if (contains_any(core, {"editor status", "vscode status", "vs code status"}))
    return DesktopShortcut{.tool = "editor_status", .args = json::object()};
  // A site to look at: its pictures at every standard size. A request that names the phone or
  // tablet sizes says so to the panel; the capture is the same.
  if (const auto url = extract_preview_url(request)) {
    const bool all =
        contains_any(core, {"responsive", "mobile", "tablet"}) || contains(core, "all viewports");
    return DesktopShortcut{.tool = "browser_screenshot", .args = {{"url", *url}, {"all_viewports", all}}};
  }
  // The screen capture: for a request whose desktop question is still open and that asks for one
  // capture, or for a run that drives this computer to be told something one look at it shows.
  const std::string lower = text::ascii_lower(request);
  const bool looks =
      (verdicts.drive == 2 && asks_for_computer_capture(request) &&
       !contains_any(lower, {"browser", "website", "web page", "site preview", "inspect this site"})) ||
      (verdicts.drive == 1 && verdicts.wants_answer && verdicts.one_look == 1 &&
       !contains_any(lower, {"http://", "https://"}));
  if (!looks) return std::nullopt;
  return DesktopShortcut{.tool = "computer_capture",
                         .args = json::object(),
                         .pause_before_reading = contains_any(core, {"wait", "briefly", "a moment"})};
}

std::string screen_capture_summary(std::string_view core_lower, std::string_view answer) {
  const auto parsed = parse_json(answer);
  if (!parsed || !parsed->is_object()) return std::string(answer);
  const json& result = *parsed;
  if (contains_any(core_lower, {"non-sivo", "non sivo", "window"})) {
    const json::json_pointer at("/screen_evidence/visible_windows");
    if (result.contains(at) && result.at(at).is_array())
      for (const auto& window : result.at(at)) {
        if (!window.is_object() || trimmed_member(window, "title").empty() || is_own_or_system_window(window))
          continue;
        return fmt::format("Visible non-SIVO window title: {}. Screenshot captured.", trimmed_member(window, "title"));
      }
    return "Captured the current screen, but no visible non-SIVO window title was detected.";
  }
  const std::string url = trimmed_member(result, "url");
  std::string path = trimmed_member(result, "path");
  if (path.empty()) path = screenshot_image_url(result);
  if (path.empty()) path = url;
  if (!path.empty())
    return fmt::format("Captured the current screen to {}{}.", path,
                       !url.empty() && url != path ? " (" + url + ")" : std::string());
  if (result.value("ok", false) == true) return "Captured the current screen.";
  return std::string(answer);
}

std::string screenshot_image_url(const json& result) {
  // The first key holding an address the page can show as it is, or a local picture, which is
  // published under the uploads address; any other value gives way to the next key.
  const auto reference = [](const json& object) -> std::string {
    if (!object.is_object()) return "";
    for (const char* key : {"image_url", "url", "preview_url", "path"}) {
      const std::string value = trimmed_member(object, key);
      if (value.empty()) continue;
      for (std::string_view shown : {"http://", "https://", "data:image/", "/api/uploads/", "/uploads/", "/outputs/"})
        if (value.starts_with(shown)) return value;
      const std::string lower = text::ascii_lower(value);
      if (lower.ends_with(".png") || lower.ends_with(".jpg") || lower.ends_with(".jpeg") || lower.ends_with(".webp"))
        return publish_preview_image(value);
    }
    return "";
  };
  if (std::string found = reference(result); !found.empty()) return found;
  // The desktop picture of a multi-size capture, else its first.
  const auto previews = result.find("previews");
  if (previews == result.end() || !previews->is_array() || previews->empty()) return "";
  const auto desktop = std::ranges::find_if(*previews, [](const json& p) {
    return p.is_object() && p.contains("viewport") && p["viewport"] == "desktop";
  });
  return reference(desktop != previews->end() ? *desktop : previews->front());
}

namespace {

// What the vision model sees in a capture (its "path", else its first preview's), asked through
// the run's describe_image; none without a picture, a vision model or an answer.
asio::awaitable<std::optional<std::string>> describe_screenshot_for_request(const OperatorServices& services,
                                                                            std::shared_ptr<RunContext> run,
                                                                            const json& result) {
  std::string picture = trimmed_member(result, "path");
  const auto previews = result.find("previews");
  if (picture.empty() && previews != result.end() && previews->is_array() && !previews->empty() &&
      previews->front().is_object()) {
    picture = trimmed_member(previews->front(), "path");
    if (picture.empty()) picture = trimmed_member(previews->front(), "file");
  }
  if (picture.empty()) co_return std::nullopt;
  auto looking = services.calls->execute_tool(run, "describe_image",
                                              {{"path", picture}, {"question", kDescribeCapture}});
  const std::string answer = co_await std::move(looking);
  co_return seen_text(answer);
}

// The site preview: the pictures at every size, else one at the desktop size with a warning; the
// finished result, or the error text.
asio::awaitable<std::expected<json, std::string>> capture_site_preview(const OperatorServices& services,
                                                                       std::shared_ptr<RunContext> run,
                                                                       const std::string& url) {
  auto capturing =
      services.calls->execute_tool(run, "browser_screenshot", {{"url", url}, {"all_viewports", true}});
  const std::string all = co_await std::move(capturing);
  const auto parsed = parse_json(all);
  if (!tools::tool_output_signals_failure(all) && parsed && parsed->is_object()) co_return *parsed;
  auto falling_back = services.calls->execute_tool(
      run, "browser_screenshot", {{"url", url}, {"viewport", "desktop"}, {"width", 1440}, {"height", 900}});
  const std::string one = co_await std::move(falling_back);
  const auto fallback = parse_json(one);
  if (!fallback || !fallback->is_object())
    co_return std::unexpected(all + "; desktop fallback failed: " + one);
  if (screenshot_image_url(*fallback).empty())
    co_return std::unexpected(all + "; desktop fallback returned no image URL: " + one);
  json result = *fallback;
  result["warning"] = "Multi-viewport preview failed, captured desktop fallback instead: " + all;
  co_return result;
}

}  // namespace

asio::awaitable<std::optional<OperatorResult>> run_desktop_shortcut(OperatorRuns& runs,
                                                                    const OperatorServices& services,
                                                                    std::shared_ptr<RunContext> run,
                                                                    std::string full_request) {
  if (!services.calls) co_return std::nullopt;
  const Env& env = services.env ? *services.env : ProcessEnv::instance();
  const std::optional<DesktopShortcut> pick =
      pick_desktop_shortcut(full_request, run->bare_request, run_screen_verdicts(runs.desktop_routes, *run),
                            env.get("HOME").value_or(""));
  if (!pick) co_return std::nullopt;
  const std::string& task = run->bare_request;
  log::out("[Operator] shortcut route " + pick->tool);
  RunEventSender* events = run->events.get();
  if (pick->tool == "browser_screenshot") {
    const std::string url = pick->args["url"].get<std::string>();
    emit_operator_event(
        events, {{"type", "op_thinking"},
                 {"label", "Opening " + url + " in the browser and capturing screenshots for proof."}});
    emit_operator_event(events, {{"type", "tool_call"}, {"tool", pick->tool}, {"args", pick->args}});
    auto capturing = capture_site_preview(services, run, url);
    std::expected<json, std::string> preview = co_await std::move(capturing);
    OperatorResult result{.iterations = 1};
    if (!preview) {
      emit_operator_event(events,
                          {{"type", "tool_result"}, {"tool", pick->tool}, {"result", preview.error()}});
      if (services.stores)
        services.stores->remember_avoid_lesson(services.node, run->account_id, task, pick->tool,
                                               preview.error());
      result.status = "error";
      result.summary = preview.error();
      co_return result;
    }
    const std::string image = screenshot_image_url(*preview);
    if (!image.empty()) (*preview)["image_url"] = image;
    emit_operator_event(events, {{"type", "tool_result"}, {"tool", pick->tool}, {"result", *preview}});
    const auto previews = preview->find("previews");
    const size_t count = previews != preview->end() && previews->is_array() ? previews->size() : 0;
    const std::string shown = image.empty() ? std::string("no image URL returned") : image;
    auto describing = describe_screenshot_for_request(services, run, *preview);
    const std::optional<std::string> described = co_await std::move(describing);
    result.summary =
        described ? *described
        : count >= 2
            ? fmt::format("Inspected {} and captured {} browser previews. Primary preview: {}", url, count,
                          shown)
            : fmt::format("Inspected {} and captured a browser screenshot. Primary preview: {}", url, shown);
    result.status = "done";
    // The pictures are the run's evidence for its closing check.
    const std::optional<std::filesystem::path> notes = current_run_notes_path(runs, *run);
    EvidenceWatch& watch = runs.evidence;
    refresh_artifact_handle(watch, run->run_id,
                            CheckPassedHandle{pick->tool, text::utf8_prefix_chars(result.summary, 400)},
                            notes);
    if (count > 0) {
      for (const auto& p : *previews)
        if (const std::string path = trimmed_member(p, "path"); !path.empty())
          record_file_handle(watch, run->run_id, path, notes);
    } else if (const std::string path = trimmed_member(*preview, "path"); !path.empty()) {
      record_file_handle(watch, run->run_id, path, notes);
    }
    if (services.stores)
      services.stores->record_operator_outcome_memory(services.node, run->account_id, task, {pick->tool}, {},
                                                      1, result.summary);
    co_return result;
  }
  if (pick->tool == "computer_capture")
    emit_operator_event(events, {{"type", "op_thinking"}, {"label", "Capturing current screen"}});
  emit_operator_event(events, {{"type", "tool_call"}, {"tool", pick->tool}, {"args", pick->args}});
  auto calling = services.calls->execute_tool(run, pick->tool, pick->args);
  std::string answer = co_await std::move(calling);
  std::string summary = answer;
  if (pick->tool == "computer_capture") {
    if (pick->pause_before_reading) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(800));
      co_await pause.async_wait(asio::use_awaitable);
    }
    const auto parsed = parse_json(answer);
    emit_operator_event(events, {{"type", "tool_result"},
                                 {"tool", pick->tool},
                                 {"result", parsed && parsed->is_object() ? *parsed : json(answer)}});
    summary = screen_capture_summary(text::ascii_lower(task), answer);
    // Beyond a window's title, the vision model's look at the picture says what the screen shows.
    if (!contains_any(text::ascii_lower(task), {"non-sivo", "non sivo", "window"}))
      if (parsed && parsed->is_object()) {
        auto describing = describe_screenshot_for_request(services, run, *parsed);
        if (std::optional<std::string> described = co_await std::move(describing))
          summary = std::move(*described);
      }
  } else {
    emit_operator_event(events, {{"type", "tool_result"}, {"tool", pick->tool}, {"result", answer}});
  }
  OperatorResult result{.iterations = 1};
  result.summary = summary;
  const bool failed = tools::tool_output_signals_failure(answer);
  result.status = failed ? "error" : "done";
  if (!failed) {
    // The tool's own answer is the run's evidence, and a capture's saved image with it: the
    // closing check of a "done" run finds them.
    const std::optional<std::filesystem::path> notes = current_run_notes_path(runs, *run);
    EvidenceWatch& watch = runs.evidence;
    refresh_artifact_handle(watch, run->run_id,
                            CheckPassedHandle{pick->tool, text::utf8_prefix_chars(answer, 400)}, notes);
    if (pick->tool == "computer_capture")
      if (const auto parsed = parse_json(answer); parsed && parsed->is_object())
        if (const std::string path = trimmed_member(*parsed, "path"); !path.empty())
          record_file_handle(watch, run->run_id, path, notes);
  }
  if (services.stores) {
    if (failed)
      services.stores->remember_avoid_lesson(services.node, run->account_id, task, pick->tool, answer);
    else
      services.stores->record_operator_outcome_memory(services.node, run->account_id, task, {pick->tool}, {},
                                                      1, summary);
  }
  co_return result;
}

}  // namespace sivo::operator_
