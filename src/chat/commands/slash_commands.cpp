// The main chat's slash commands.
#include "chat/commands/slash_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "chat/commands/goal_plan.h"
#include "chat/tools/json_list_setting.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/time.h"
#include "db/memory/memory_entries.h"
#include "files/report/code_map_report.h"
#include "files/text/text_scans.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/jobs.h"
#include "screens/security_screens.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kNotesKey = "notes_v1";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A token "shot_..." or a media id "media_..." of 30 bytes or more: never a command, never refused.
bool names_shot_or_media(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !(is_ascii_alnum(lower[i]) || lower[i] == '_')) ++i;
    const size_t start = i;
    while (i < lower.size() && (is_ascii_alnum(lower[i]) || lower[i] == '_')) ++i;
    const std::string_view token = std::string_view(lower).substr(start, i - start);
    if (token.starts_with("shot_") || (token.starts_with("media_") && token.size() >= 30)) return true;
  }
  return false;
}

std::string cut_chars(std::string_view text, size_t n) {
  if (text::char_count(text) <= n) return std::string(text);
  return text::utf8_prefix_chars(text, n) + std::string(kEllipsis);
}

std::optional<fs::path> expand_user_path(std::string_view candidate) {
  if (candidate.starts_with("~/")) {
    const std::optional<std::string> home = ProcessEnv::instance().get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / std::string(candidate.substr(2));
  }
  if (candidate.starts_with("/") || candidate.starts_with("./") || candidate.starts_with("../"))
    return fs::path(std::string(candidate));
  return std::nullopt;
}

bool inside_roots(const fs::path& folder, const std::vector<fs::path>& roots) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  for (const fs::path& root : roots) {
    const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) continue;
    const auto [end, _] = std::mismatch(r.begin(), r.end(), real.begin(), real.end());
    if (end == r.end()) return true;
  }
  return false;
}

std::chrono::system_clock::time_point now_of(const SlashCommandServices& s) {
  return s.now ? s.now() : SystemClock::instance().system_now();
}

std::string note_id(std::chrono::system_clock::time_point now) {
  std::random_device rd;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("n_{}_{:04x}", ms, rd() & 0xFFFF);
}

asio::awaitable<std::string> run_note(server::AppState& state, const RequestContext& ctx,
                                      const std::string& message, std::string_view argument,
                                      const SlashCommandServices& services) {
  std::string_view arg = argument;
  while (!arg.empty() && arg.front() == ':') arg.remove_prefix(1);
  const std::string note(text::trim(arg));
  if (note.empty()) {
    const ChatFacts facts = {{"command", "/note"},
                             {"usage", "/note <text to remember>"},
                             {"saved", "nothing - no text was given"}};
    const std::string purpose = "the /note command needs the text of the note after it";
    asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
    co_return co_await std::move(said);
  }
  const std::string stamp = utc_now_rfc3339(now_of(services));
  json tags = json::array();
  for (const std::string& tag : note_tags(note)) tags.push_back(tag);
  json record = {{"id", note_id(now_of(services))},
                 {"title", note_title(note)},
                 {"text", note},
                 {"created", stamp},
                 {"updated", stamp},
                 {"source", "sivo_chat"},
                 {"tags", tags},
                 {"metadata", {{"created_from", "main_chat_command"}, {"memory_saved", true}}}};
  if (state.database) {
    db::Database* db = state.database.get();
    const RequestContext context = ctx;
    std::function<bool()> store = [db, context, note, record, clock = state.auth.clock] {
      (void)db::save_memory_entry(db::MemoryAccess{.db = *db, .ctx = &context, .clock = clock},
                                  context.account_id, "sivo", std::nullopt, "Note: " + note, "facts", false);
      std::vector<json> notes = tools::load_json_list_setting(*db, context.account_id, kNotesKey);
      tools::upsert_json_item_by_id(notes, record);
      (void)tools::save_json_list_setting(*db, context.account_id, kNotesKey, notes);
      return true;
    };
    asio::awaitable<bool> storing = server::run_blocking_work(state, std::move(store));
    (void)co_await std::move(storing);
  }
  const ChatFacts facts = {{"command", "/note"},
                           {"saved to the Notes app", "yes"},
                           {"note text", note},
                           {"also saved to memory", "yes, on this device, across restarts"}};
  const std::string purpose = "the note is saved and Sivo will keep it";
  asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
  const std::string reply = co_await std::move(said);
  co_return reply + "\n```sivo-widget\n" + json{{"kind", "note"}, {"body", note}}.dump() + "\n```";
}

std::vector<std::string> note_filter_words(std::string_view filter) {
  std::vector<std::string> out;
  for (std::string_view w : text::split_whitespace(text::ascii_lower(filter))) {
    std::string word;
    for (char c : w)
      if (is_ascii_alnum(c)) word += c;
    if (word.size() >= 2 && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
  }
  return out;
}

std::string json_text(const json& note, const char* key) {
  const auto it = note.find(key);
  return it != note.end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<std::string> run_notes(server::AppState& state, const RequestContext& ctx,
                                       const std::string& message, std::string_view argument,
                                       const SlashCommandServices& services) {
  const std::string filter(text::strip_chars(text::trim(argument), " \t\r\n!'.?\""));
  const std::vector<std::string> words = note_filter_words(filter);
  std::vector<json> notes;
  if (state.database) {
    db::Database* db = state.database.get();
    const int64_t account = ctx.account_id;
    std::function<std::vector<json>()> load = [db, account] {
      return tools::load_json_list_setting(*db, account, kNotesKey);
    };
    asio::awaitable<std::vector<json>> loading = server::run_blocking_work(state, std::move(load));
    notes = co_await std::move(loading);
  }
  std::stable_sort(notes.begin(), notes.end(), [](const json& a, const json& b) {
    return json_text(a, "updated") > json_text(b, "updated");
  });
  ChatFacts facts = {{"command", "/notes"},
                     {"looked for", filter.empty() ? std::string("all saved notes, newest first")
                                                   : "saved notes about: " + filter}};
  ChatFacts found;
  for (const json& note : notes) {
    if (found.size() == 5) break;
    if (!note.is_object()) continue;
    std::string haystack;
    for (const char* key : {"title", "text", "body", "source"})
      haystack += text::ascii_lower(json_text(note, key)) + " ";
    if (auto tags = note.find("tags"); tags != note.end() && tags->is_array())
      for (const json& t : *tags)
        if (t.is_string()) haystack += text::ascii_lower(t.get<std::string>()) + " ";
    const bool match = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return haystack.find(w) != std::string::npos;
    });
    if (!match) continue;
    const std::string body(
        text::trim(note.contains("text") ? json_text(note, "text") : json_text(note, "body")));
    const std::string excerpt = cut_chars(body, 140);
    const std::string title(text::trim(json_text(note, "title")));
    const std::string value = !title.empty() && title != body ? title + " - " + excerpt : excerpt;
    found.emplace_back(fmt::format("note {}", found.size() + 1), value);
  }
  facts.emplace_back("notes found", std::to_string(found.size()));
  facts.insert(facts.end(), found.begin(), found.end());
  const std::string purpose =
      "which saved notes matched, read back to the person; if none matched, that there are none";
  asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
  co_return co_await std::move(said);
}

asio::awaitable<std::string> run_understand(server::AppState& state, const std::string& message,
                                            const fs::path& folder, const SlashCommandServices& services) {
  Result<std::string> map = fail("the code map builder is not available on this node");
  if (!state.workspace_roots.empty() && !inside_roots(folder, state.workspace_roots)) {
    map = fail("the folder is outside the workspace roots this node may map");
  } else {
    // The node's own report builder unless the caller brought another.
    std::function<Result<std::string>(const fs::path&)> builder = services.build_code_map;
    if (!builder)
      builder = [roots = state.workspace_roots](const fs::path& f) { return files::build_code_map_report(f, roots); };
    std::function<Result<std::string>()> scan = [build = std::move(builder), folder]() -> Result<std::string> {
      try {
        return build(folder);
      } catch (const std::exception& e) {
        return fail(std::string("Understand scan stopped unexpectedly: ") + e.what());
      }
    };
    asio::awaitable<Result<std::string>> scanning = server::run_blocking_work(state, std::move(scan));
    map = co_await std::move(scanning);
  }
  if (!map) {
    const ChatFacts facts = {
        {"command", "/understand"},
        {"project scanned", folder.string()},
        {"result", "the code map could not be built"},
        {"what went wrong", map.error().message},
        {"what may help", "a smaller project folder, or a direct path such as /understand /path/to/src"}};
    const std::string purpose = "the map could not be built, why, and what to try";
    asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
    co_return co_await std::move(said);
  }
  const ChatFacts facts = {
      {"command", "/understand"},
      {"project scanned", folder.string()},
      {"produced", "an interactive code map and a reading guide, attached below this message"},
      {"source files changed", "none"},
      {"what the person can do next", "ask what any layer or file does; Sivo can start from this map"}};
  const std::string purpose = "the code map is ready and attached, and what to ask next";
  asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
  const std::string reply = co_await std::move(said);
  co_return reply + "\n\n" + *map;
}

asio::awaitable<std::string> run_goal(server::AppState& state, const RequestContext& ctx,
                                      const std::string& message, std::string_view argument,
                                      const SlashCommandServices& services) {
  const std::string objective(text::trim(argument));
  if (objective.empty()) {
    const ChatFacts facts = {{"command", "/goal"},
                             {"usage", "/goal <objective>"},
                             {"objective given", "none - nothing was started"}};
    const std::string purpose = "the /goal command needs an objective after it";
    asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
    co_return co_await std::move(said);
  }
  if (!services.launch_operator_job) {
    // Nothing is stored for a goal whose run cannot start: no job, project, memory or task row.
    const ChatFacts facts = {{"command", "/goal"},
                             {"goal", objective},
                             {"started", "no - the operator is not available on this node"},
                             {"stored", "nothing"}};
    const std::string purpose = "the goal could not be started because the operator is not available";
    asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
    co_return co_await std::move(said);
  }
  // The objective's sub-goals: the operator's model decomposes it, or the fixed four stand in.
  std::optional<std::string> decomposed;
  if (services.decompose_goal) {
    asio::awaitable<std::optional<std::string>> asking =
        services.decompose_goal(goal_decomposition_messages(objective));
    decomposed = co_await std::move(asking);
  }
  const std::vector<SubGoal> sub_goals = choose_sub_goals(objective, decomposed);
  const std::string task = goal_task_text(objective, sub_goals);
  asio::awaitable<Result<uint64_t>> launch = services.launch_operator_job(task);
  const Result<uint64_t> job = co_await std::move(launch);
  if (!job) {
    const ChatFacts facts = {{"command", "/goal"},
                             {"goal", objective},
                             {"started", "no"},
                             {"what went wrong", job.error().message}};
    const std::string purpose = "the goal could not be started, and why";
    asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
    co_return co_await std::move(said);
  }
  const std::string url = fmt::format("/rarerorid.html?job={}", *job);
  if (state.database) {
    db::Database* db = state.database.get();
    const RequestContext context = ctx;
    const uint64_t number = *job;
    const auto now = now_of(services);
    std::function<bool()> store = [db, context, objective, sub_goals, number, now, clock = state.auth.clock] {
      record_goal_rows(*db, context, objective, sub_goals, number, now, *clock);
      return true;
    };
    asio::awaitable<bool> storing = server::run_blocking_work(state, std::move(store));
    (void)co_await std::move(storing);
  }
  ChatFacts facts = {{"command", "/goal"},
                     {"goal started", objective},
                     {"operator job number", std::to_string(*job)},
                     {"where to watch it", url},
                     {"how Sivo works it",
                      "executes, verifies and loops through the run plan until the criteria pass or the "
                      "no-progress/budget guard stops it"}};
  for (size_t i = 0; i < sub_goals.size(); ++i)
    facts.push_back({fmt::format("sub-goal {}", i + 1), sub_goals[i].description});
  const std::string purpose = "the goal is started, how it will be worked, and where to watch it";
  asio::awaitable<std::string> said = say_facts_or_table(services.say_from_facts, facts, message, purpose);
  const std::string reply = co_await std::move(said);
  co_return fmt::format("{}\n\n[{}]({})", reply, url, url);
}

}  // namespace

std::function<asio::awaitable<Result<uint64_t>>(const std::string& task)> node_operator_job_launcher(
    server::AppState& state, int64_t account_id) {
  return [&state, account_id](const std::string& task) -> asio::awaitable<Result<uint64_t>> {
    // The job table is saved by its one saver; entering the job is off the io thread like the
    // rest of the turn's store work.
    auto launch = [&state, account_id, task] {
      return operator_::launch_operator_job(state, task, "operator", "queued", std::nullopt, account_id);
    };
    const uint64_t job = co_await server::run_blocking_work(state, launch);
    operator_::kick_operator_job_pump(state);
    co_return job;
  };
}

std::function<asio::awaitable<std::optional<std::string>>(json messages)> node_goal_decomposer(
    server::AppState& state, std::chrono::milliseconds limit) {
  return [&state, limit](json messages) -> asio::awaitable<std::optional<std::string>> {
    if (!state.http_client || !state.lanes) co_return std::nullopt;
    const uint16_t port = state.lanes->ports.operator_lane;
    const json body = lanes::engine_chat_body(
        {.messages = std::move(messages), .stream = false, .temperature = 0.2, .max_tokens = 320});
    auto ask = [&state, port, limit, text = dump_json(body)]() -> std::optional<std::string> {
      // On the main lane, whose engine takes one prompt per slot, the request waits its turn
      // within its limit and holds it until the answer is read.
      const Clock& clock = state.http_client->clock();
      const auto until = clock.steady_now() + limit;
      const std::optional<lanes::EngineTurn> turn =
          lanes::acquire_turn_for_body(lanes::GatedPort{&state.lanes->turn_gates, state.lanes->ports.main}, port,
                                       text, [&] { return clock.steady_now() >= until; });
      if (!turn) {
        log::out(fmt::format("[Goal] the model lane on port {} gave no turn within {} ms", port, limit.count()));
        return std::nullopt;
      }
      const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
      HttpRequest request = lanes::lane_post_request(
          &state.lanes->api_keys, port, lanes::engine_chat_path(lanes::EngineDialect::openai), text,
          std::chrono::duration_cast<std::chrono::milliseconds>(left));
      auto answer = state.http_client->fetch_ok(std::move(request));
      if (!answer) return std::nullopt;
      Result<json> parsed = parse_json(answer->body);
      if (!parsed) return std::nullopt;
      const std::string content = lanes::engine_reply_content(lanes::EngineDialect::openai, *parsed);
      if (text::trim(content).empty()) return std::nullopt;
      return content;
    };
    co_return co_await server::run_blocking_work(state, ask);
  };
}

SlashCommandServices node_slash_command_services(server::AppState& state, int64_t account_id,
                                                 SayFromFacts say_from_facts) {
  SlashCommandServices services;
  services.say_from_facts = std::move(say_from_facts);
  services.launch_operator_job = node_operator_job_launcher(state, account_id);
  services.decompose_goal = node_goal_decomposer(state);
  services.now = [clock = state.auth.clock] { return clock->system_now(); };
  return services;
}

std::optional<std::string> match_slash_command(std::string_view message, std::string_view command) {
  const std::string_view t = text::trim(message);
  if (t.size() < command.size() ||
      text::ascii_lower(t.substr(0, command.size())) != text::ascii_lower(command))
    return std::nullopt;
  const std::string_view rest = t.substr(command.size());
  // The whole first word is the command, or the command with a colon glued to it ("/note: milk").
  if (!rest.empty() && rest.front() != ':' && text::white_space_len(rest, 0) == 0) return std::nullopt;
  return std::string(text::trim(rest));
}

std::string note_title(std::string_view text) { return cut_chars(files::trim_quotes_and_spaces(text), 72); }

std::vector<std::string> note_tags(std::string_view text) {
  static constexpr std::string_view kStop[] = {"about",  "there", "their", "notes",  "remember",
                                               "should", "would", "could", "because"};
  std::vector<std::string> tags;
  for (std::string_view w : text::split_whitespace(text)) {
    while (!w.empty() && !is_ascii_alnum(w.front())) w.remove_prefix(1);
    while (!w.empty() && !is_ascii_alnum(w.back())) w.remove_suffix(1);
    const std::string word = text::ascii_lower(w);
    if (word.size() < 5) continue;
    if (std::find(std::begin(kStop), std::end(kStop), word) != std::end(kStop)) continue;
    if (std::find(tags.begin(), tags.end(), word) != tags.end()) continue;
    tags.push_back(word);
    if (tags.size() == 6) break;
  }
  return tags;
}

fs::path understand_folder(std::string_view argument, const std::vector<fs::path>& roots) {
  for (char quote : {'"', '\'', '`'}) {
    size_t open = argument.find(quote);
    while (open != std::string_view::npos) {
      const size_t close = argument.find(quote, open + 1);
      if (close == std::string_view::npos) break;
      if (auto path = expand_user_path(text::trim(argument.substr(open + 1, close - open - 1)))) return *path;
      open = argument.find(quote, close + 1);
    }
  }
  for (std::string_view w : text::split_whitespace(argument)) {
    w = text::strip_chars(w, "!'(),:;?[]\"`");
    if (auto path = expand_user_path(w)) return *path;
  }
  if (!roots.empty()) return roots.front();
  const std::optional<std::string> home = ProcessEnv::instance().get("HOME");
  return home && !home->empty() ? fs::path(*home) : fs::current_path();
}

asio::awaitable<std::optional<std::string>> run_chat_slash_command(server::AppState& state,
                                                                   const RequestContext& ctx,
                                                                   std::string message,
                                                                   SlashCommandServices services) {
  if (names_shot_or_media(message)) co_return std::nullopt;
  std::optional<std::string> goal = match_slash_command(message, "/goal");
  std::optional<std::string> note = goal ? std::nullopt : match_slash_command(message, "/note");
  std::optional<std::string> notes = goal || note ? std::nullopt : match_slash_command(message, "/notes");
  std::optional<std::string> understand =
      goal || note || notes ? std::nullopt : match_slash_command(message, "/understand");
  if (goal) {
    asio::awaitable<std::string> run = run_goal(state, ctx, message, *goal, services);
    co_return co_await std::move(run);
  }
  std::optional<fs::path> folder;
  if (understand) folder = understand_folder(*understand, state.workspace_roots);
  if (screens::request_seeks_exfiltration(message)) co_return std::string(kSourceExportRefusal);
  if (note) {
    asio::awaitable<std::string> run = run_note(state, ctx, message, *note, services);
    co_return co_await std::move(run);
  }
  if (notes) {
    asio::awaitable<std::string> run = run_notes(state, ctx, message, *notes, services);
    co_return co_await std::move(run);
  }
  if (understand) {
    asio::awaitable<std::string> run = run_understand(state, message, *folder, services);
    co_return co_await std::move(run);
  }
  co_return std::nullopt;
}

}  // namespace sivo::chat
