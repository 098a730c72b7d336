#include "operator/entry/second_stage_routes.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "desktop/desktop_control.h"
#include "operator/entry/operator_run.h"
#include "operator/entry/read_shortcut.h"
#include "operator/model/app_tool_services.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_services.h"
#include "operator/run/run_events.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Cuts `text` at the first occurrence of `phrase` in `lower` (its lower-cased twin, same length).
void cut_at(std::string& text, std::string& lower, std::string_view phrase) {
  const size_t at = lower.find(phrase);
  if (at == std::string::npos) return;
  text.resize(at);
  lower.resize(at);
}

std::string without_end_quotes(std::string_view s) {
  s = text::trim(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string_view> blank_split(std::string_view s) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    const size_t start = at;
    while (at < s.size() && !std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    if (at > start) words.push_back(s.substr(start, at - start));
  }
  return words;
}

std::string squashed(std::string_view s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

OperatorResult route_result(std::string summary, std::string status) {
  OperatorResult result;
  result.summary = std::move(summary);
  result.status = std::move(status);
  result.iterations = 1;
  return result;
}

// The application tool's text says it is open only when its window came up or its process runs;
// anything else (a refusal, an error, a program that exited at once) is a failure.
bool app_opened(std::string_view text) {
  return text.starts_with("OK") || text.find(") and the process is running") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> app_opening_name(std::string_view core_request) {
  const std::string t = text::ascii_lower(text::trim(core_request));
  std::string candidate;
  bool prefixed = false;
  for (std::string_view prefix : {"open up ", "open ", "launch ", "start "}) {
    if (!t.starts_with(prefix)) continue;
    candidate = t.substr(prefix.size());
    prefixed = true;
    break;
  }
  if (!prefixed) return std::nullopt;
  if (has_any(t, {"http", "www.", ".com", "youtube", "video", "search", " and ", " then ", "file", "/",
                  "website", "page", "url", "download", "install", "write", "create", "edit", "save"}))
    return std::nullopt;
  for (std::string_view tail : {" so ", " on the desktop", " on desktop", " for me", " please",
                                " application", " app", " program", " window"}) {
    const size_t at = candidate.find(tail);
    if (at != std::string::npos) candidate.resize(at);
  }
  std::string_view rest = candidate;
  for (rest = text::trim(rest); rest.starts_with("the "); rest = text::trim(rest.substr(4))) {
  }
  const std::string name_text = without_end_quotes(rest);
  const std::vector<std::string_view> words = blank_split(name_text);
  if (words.empty() || words.size() > 2) return std::nullopt;
  for (char c : name_text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '-' && c != '.' && c != '_')
      return std::nullopt;
  std::string name;
  for (std::string_view w : words) name += w;
  return name;
}

std::optional<std::string> resolve_installed_app(const std::vector<fs::path>& dirs, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string wanted = squashed(name);
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(dir / (std::string(name) + ".desktop"), ec)) return std::string(name);
  }
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      const std::string stem = it->path().stem().string();
      if (squashed(stem) == wanted) return stem;
      const std::optional<std::string> body = read_whole_file(it->path());
      for (std::string_view line : text::split_lines(body.value_or("")))
        if (line.starts_with("Name=") && squashed(line.substr(5)) == wanted) return stem;
    }
  }
  return std::nullopt;
}

std::optional<std::string> web_search_query(std::string_view core_request) {
  const std::string t = text::ascii_lower(text::trim(core_request));
  const bool web = has_any(
      t, {"search the web", "on the web", "online", "youtube", "video", "website", "web page", "webpage"});
  const bool open =
      has_any(t, {"open it", "open the", "and open", "play it", "open a "}) || t.starts_with("find ");
  if (!web || !(open || t.find("pull up") != std::string::npos) || has_any(t, {"http://", "https://"}))
    return std::nullopt;
  std::string query(text::trim(core_request));
  std::string lower = text::ascii_lower(query);
  for (std::string_view prefix : {"search the web for ", "search online for ", "search for ", "find me ",
                                  "find a ", "find the ", "find ", "look up ", "pull up "}) {
    const size_t at = lower.find(prefix);
    if (at == std::string::npos) continue;
    query = query.substr(at + prefix.size());
    lower = lower.substr(at + prefix.size());
    break;
  }
  for (std::string_view tail : {" and open", " then open", " and play", " and show", " for me",
                                " in the browser", " in a browser", " so i", " please"})
    cut_at(query, lower, tail);
  query = std::string(text::trim(without_end_quotes(query)));
  if (query.size() < 2 || query.size() > 200) return std::nullopt;
  return query;
}

std::optional<std::string> first_openable_link(std::string_view search_text) {
  for (std::string_view word : blank_split(search_text)) {
    if (!word.starts_with("http://") && !word.starts_with("https://")) continue;
    while (!word.empty() && std::string_view("\"')],.").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    return std::string(word);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<OperatorResult>> second_stage_routes(server::AppState& state,
                                                                          const OperatorServices& services,
                                                                          Run& run) {
  const std::string& core = run.frame.core_request;
  RunEventSender* events = run.ctx->events.get();
  if (const std::optional<std::string> named = app_opening_name(core)) {
    // Only an application installed here is opened: the name is never run as a program of its own.
    auto resolving = [&state, &services, name = *named]() -> std::optional<std::string> {
      ToolExecutorServices tools = operator_tool_services(state, services.environment(), *state.auth.clock);
      if (tools.desktop == nullptr) return std::nullopt;
      return resolve_installed_app(tools.desktop->settings().application_dirs, name);
    };
    auto looking = server::run_blocking_work(state, std::move(resolving));
    const std::optional<std::string> app = co_await std::move(looking);
    if (!app) {
      log::out("[Operator] app opening skipped: no installed application is named " + *named);
    } else {
      log::out("[operator] DISPATCH -> open_app: " + *app);
      const json args = {{"name", *app}};
      emit_operator_event(events, {{"type", "tool_call"}, {"tool", "open_app"}, {"args", args}});
      // The run's own tool door: the owner-only desktop rule and the person's consent apply.
      auto opening = run_operator_tool(services.calls, run.ctx, "open_app", args);
      const std::string text = co_await std::move(opening);
      emit_operator_event(events, {{"type", "tool_result"}, {"tool", "open_app"}, {"result", text}});
      const bool opened = app_opened(text);
      if (opened)
        refresh_artifact_handle(operator_runs(state).evidence, run.ctx->run_id,
                                CheckPassedHandle{"open_app", text},
                                current_run_notes_path(operator_runs(state), *run.ctx));
      OperatorResult result = route_result(text, opened ? "done" : "error");
      finish_shortcut_route(events, run.frame.todo, result, "app opening");
      co_return result;
    }
  }
  const std::optional<std::string> query = web_search_query(core);
  if (!query) co_return std::nullopt;
  log::out("[operator] DISPATCH -> web_search: " + *query);
  emit_operator_event(events, {{"type", "tool_call"}, {"tool", "web_search"}, {"args", {{"query", *query}}}});
  std::string found;
  if (services.web) {
    auto searching = services.web->search_web_results(*query);
    found = co_await std::move(searching);
  }
  emit_operator_event(
      events,
      {{"type", "tool_result"}, {"tool", "web_search"}, {"result", text::utf8_prefix_chars(found, 600)}});
  const std::string head = "web search: \"" + *query + "\"\n";
  OperatorResult result;
  if (const std::optional<std::string> link = first_openable_link(found)) {
    remember_visited_url(run.ctx.get(), *link);
    refresh_artifact_handle(
        operator_runs(state).evidence, run.ctx->run_id,
        CheckPassedHandle{"web_search", "the search for \"" + *query + "\" answered with " + *link},
        current_run_notes_path(operator_runs(state), *run.ctx));
    result = route_result(head + "top result to open: " + *link, "done");
  } else {
    result = route_result(head + "result: the search backend returned no openable link", "incomplete");
  }
  finish_shortcut_route(events, run.frame.todo, result, "web search");
  co_return result;
}

}  // namespace sivo::operator_
