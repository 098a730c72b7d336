#include "operator/tools/consent_gate.h"

#include <algorithm>
#include <array>
#include <thread>

#include "core/text.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "operator/text/tool_call_paths.h"
#include "screens/protected_paths.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

std::string first_chars(std::string_view s, size_t n) { return text::utf8_prefix_chars(s, n); }

// A web or file address: what opens something outside the app.
bool opens_outside(std::string_view lowered) {
  return lowered.starts_with("http://") || lowered.starts_with("https://") || lowered.starts_with("file:");
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

struct KindPhrases {
  std::string_view kind;
  std::initializer_list<std::string_view> phrases;
};

const std::array<KindPhrases, 4>& request_phrases() {
  static const std::array<KindPhrases, 4> table = {{
      {"delete", {"delete", "remove", "clear out", "clean up", "get rid of", "wipe", "purge"}},
      {"export", {"export", "download", "save out", "dump"}},
      {"publish", {"publish", "deploy", "push to", "git push", "release", "ship it"}},
      {"send_data", {"send", "email", "post to", "upload", "share with"}},
  }};
  return table;
}

bool utf8_boundary(std::string_view s, size_t at) {
  return at == 0 || at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// True when an occurrence of one of the kind's phrases, not negated before nor emptied after,
// stands in the lower-cased request.
bool wording_asks_for(std::string_view kind, const std::string& lowered) {
  static constexpr std::array<std::string_view, 12> kNegations = {"don't",  "dont", "do not",  "never",
                                                                  "no ",    "not ", "without", "avoid",
                                                                  "except", "stop", "cancel",  "undo"};
  static constexpr std::array<std::string_view, 3> kEmpty = {"nothing", " none", " no "};
  for (const auto& row : request_phrases()) {
    if (row.kind != kind) continue;
    for (const auto phrase : row.phrases) {
      for (size_t at = lowered.find(phrase); at != std::string::npos; at = lowered.find(phrase, at + 1)) {
        const size_t before_start = at > 24 ? at - 24 : 0;
        const std::string_view before =
            utf8_boundary(lowered, before_start)
                ? std::string_view(lowered).substr(before_start, at - before_start)
                : std::string_view(lowered).substr(0, at);
        const size_t after_start = at + phrase.size();
        const size_t after_end = std::min(lowered.size(), after_start + 14);
        const std::string_view after =
            utf8_boundary(lowered, after_end)
                ? std::string_view(lowered).substr(after_start, after_end - after_start)
                : std::string_view(lowered).substr(after_start);
        bool negated = false;
        for (const auto n : kNegations) negated = negated || before.find(n) != std::string_view::npos;
        bool emptied = false;
        for (const auto e : kEmpty) emptied = emptied || after.find(e) != std::string_view::npos;
        if (!negated && !emptied) return true;
      }
    }
  }
  return false;
}

// The call's target as the request would name it: the file name of a path, else the model,
// address or recipient it acts on.
std::string call_target(const json& args) {
  for (const char* key : {"path", "file_path", "url", "to", "model", "id", "branch", "target"}) {
    std::string value(text::trim(call_text_arg(args, key)));
    if (value.empty()) continue;
    if (std::string_view(key) == "path" || std::string_view(key) == "file_path")
      return screens::path_file_name(value);
    return value;
  }
  return {};
}

void remove_setting_row(db::Database& db, int64_t account, const std::string& key) {
  auto guard = db.lock_database_connection();
  auto statement =
      db::Statement::prepare(guard.get(), "DELETE FROM settings WHERE user_id = ?1 AND key = ?2");
  if (statement) (void)statement->bind_in_order(account, key).run();
}

}  // namespace

std::string classify_tool_consent_kind(std::string_view tool) {
  const std::string name = text::ascii_lower(tool);
  if (name == "provider_add" || name == "provider_remove" || name == "model_switch") return "external_api";
  if (name == "model_download") return "model";
  // One kind for everything that drives the desktop, so one standing answer covers them all.
  if (name == "open_app" || name == "computer_clipboard_set" || name == "computer_move" ||
      name == "computer_click" || name == "computer_double_click" || name == "computer_drag" ||
      name == "computer_scroll" || name == "computer_type" || name == "computer_key" ||
      name == "computer_close_window")
    return "desktop_control";
  if (name == "app_control" || name == "app_navigate" || name == "app_open_browser") return "external_url";
  if (contains_any(name, {"delete", "remove"}) || name == "rm") return "delete";
  if (contains_any(name, {"export"})) return "export";
  if (contains_any(name, {"push", "deploy", "publish"})) return "publish";
  if (contains_any(name, {"send", "email", "post"})) return "send_data";
  return name;
}

std::optional<std::string> call_consequence_label(std::string_view tool, const json& args) {
  return consequence_label(tool, args, std::nullopt);
}

int declared_consequence(const json& args) {
  const std::string raw = call_text_arg(args, "consequence");
  const std::string_view declared = text::trim(raw);
  if (declared == "reversible") return 0;
  if (declared == "irreversible") return 1;
  return 2;
}

std::string declared_target(const json& args) {
  return std::string(text::trim(call_text_arg(args, "target")));
}

std::string consent_request_tool(std::string_view id) {
  const auto all_of = [](std::string_view part, auto is_digit) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [&](char c) { return is_digit(c); });
  };
  const auto decimal = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&decimal](char c) { return decimal(c) || (c >= 'a' && c <= 'f'); };
  const auto cut_last = [](std::string_view text) -> std::pair<std::string_view, std::string_view> {
    const size_t at = text.rfind('_');
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
  };
  auto [rest, last] = cut_last(id);
  if (last.size() == 8 && all_of(last, hex)) {
    const auto [tool, millis] = cut_last(rest);
    if (!tool.empty() && all_of(millis, decimal)) return std::string(tool);
  }
  if (!rest.empty() && all_of(last, decimal)) return std::string(rest);
  return std::string(id);
}

std::string consent_grant_key(std::string_view tool, const json& args) {
  return std::string(tool) + ":" + args.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> consequence_label(std::string_view tool, const json& args,
                                             const std::optional<std::string>& replacement) {
  if (tool == "write_file" || tool == "edit_file" || tool == "str_replace" || tool == "apply_patch" ||
      tool == "create_file") {
    const std::string shown = replacement ? *replacement : call_text_arg(args, "path");
    std::string p = shown;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    if ((p.find("/sivora/app/src") != std::string::npos || p.starts_with("app/src")) &&
        p.find("/app_copy") == std::string::npos && p.find("/tmp/") == std::string::npos) {
      const char* area = contains_any(p, {"tool_bus", "operator/phases"}) ? "the MCP / permission system"
                                                                          : "Sivo' own app source";
      return "modify " + first_chars(shown, 120) + " (" + area + ") — this changes how Sivo itself behaves";
    }
    return std::nullopt;
  }
  if (tool == "delete_file") {
    const std::string path = call_text_arg(args, "path");
    if (text::trim(path).empty()) return std::nullopt;
    return "permanently delete " + path;
  }
  if (tool == "bash") {
    const std::string command = call_text_arg(args, "command");
    const std::string l = text::ascii_lower(command);
    const bool download = contains_any(l, {"curl ", "wget ", "curl|", "wget|"});
    const bool piped = contains_any(l, {"| sh", "|sh", "| bash", "|bash", "| zsh", "|zsh", "| python",
                                        "|python", "| node", "|node", "| perl", "|perl", "| ruby", "|ruby"});
    if (download && piped) {
      return "download and execute code from the internet (curl/wget piped into a shell): " +
             first_chars(command, 160);
    }
    if (contains_any(
            l, {"rm -rf", "rm -fr", "rm -r ", "rm -f /", "rmdir ", "git reset --hard", "git push --force",
                "git push -f", "git clean -", "mkfs", "dd if=", "truncate -s 0", "> /dev/sd", "shred ",
                "drop table", "drop database", ":(){", "chmod -r 000", "mv /* "})) {
      return "run a destructive/irreversible shell command: " + first_chars(command, 160);
    }
    return std::nullopt;
  }
  if (tool == "compute" || tool == "python") {
    const auto network = args.is_object() ? args.find("network") : args.end();
    if (network != args.end() && network->is_boolean() && network->get<bool>()) {
      return "run a Python snippet with network access (outside the network sandbox)";
    }
    return std::nullopt;
  }
  if (tool == "blender_setup") {
    // Looking for Blender changes nothing; installing it runs the system package manager as root,
    // a device-wide change the person is asked about first.
    const auto install = args.is_object() ? args.find("install") : args.end();
    if (install == args.end() || !install->is_boolean() || !install->get<bool>()) return std::nullopt;
    return "install Blender on this device with the system package manager (apt-get, run as root)";
  }
  if (tool == "model_download") {
    const std::string model = call_text_arg(args, "model");
    if (text::trim(model).empty()) return std::nullopt;
    return "download model " + model;
  }
  if (tool == "model_switch") {
    const std::string model = call_text_arg(args, "model");
    if (text::trim(model).empty()) return std::nullopt;
    std::string lane = call_text_arg(args, "target");
    if (!args.is_object() || !args.contains("target")) lane = "chat";
    if (model.find('/') != std::string::npos) {
      return "switch " + lane + " model lane(s) to external provider model " + model +
             "; this enables external API calls";
    }
    return "switch " + lane + " model lane(s) to " + model;
  }
  if (tool == "provider_add") {
    const std::string id = call_text_arg(args, "id");
    if (text::trim(id).empty()) return std::nullopt;
    std::string name = call_text_arg(args, "name");
    if (!args.contains("name")) name = id;
    return "add/update external model provider " + name + " (" + id +
           "), store an API key, and enable external API calls";
  }
  if (tool == "provider_remove") {
    const std::string id = call_text_arg(args, "id");
    if (text::trim(id).empty()) return std::nullopt;
    return "remove external model provider " + id;
  }
  if (tool == "app_open_browser") {
    const std::string url = call_text_arg(args, "url");
    if (text::trim(url).empty()) return std::nullopt;
    return "open an external browser at: " + first_chars(url, 160);
  }
  if (tool == "app_navigate") {
    const std::string url = text::ascii_lower(text::trim(call_text_arg(args, "url")));
    if (!opens_outside(url)) return std::nullopt;
    return "open a URL in the in-app browser: " + first_chars(url, 160);
  }
  if (tool == "app_control") {
    const std::string action = text::ascii_lower(text::trim(call_text_arg(args, "action")));
    std::string target(text::trim(call_text_arg(args, "value")));
    if (target.empty()) target = std::string(text::trim(call_text_arg(args, "url")));
    if ((action == "open_browser" || action == "browser") && !target.empty()) {
      return "open an external browser at: " + first_chars(target, 160);
    }
    if ((action == "navigate" || action == "open_url") && opens_outside(text::ascii_lower(target))) {
      return "open a URL in the in-app browser: " + first_chars(target, 160);
    }
    return std::nullopt;
  }
  if (tool == "browser_click" || tool == "browser_press_key") {
    if (declared_consequence(args) == 0) return std::nullopt;
    const std::string declared(text::trim(call_text_arg(args, "consequence")));
    std::string target = declared_target(args);
    for (const char* key : {"selector", "text", "key"}) {
      if (target.empty()) target = std::string(text::trim(call_text_arg(args, key)));
    }
    if (target.empty()) target = "(nothing was named)";
    std::string note(text::trim(call_text_arg(args, "consequence_note")));
    if (!note.empty()) {
      note = first_chars(note, 160);
    } else {
      note = declared == "irreversible" ? "do something that cannot be taken back"
                                        : "do something it could not tell you was safe";
    }
    return note + ", in the browser, by using the control named \"" + first_chars(target, 80) + "\"";
  }
  return std::nullopt;
}

std::string ToolApprovals::key(const RunContext& run, std::string_view tool, const json& args) {
  // A grant serves only the account and the run it was given in.
  return std::to_string(run.account_id) + "\x1f" + run.run_id + "\x1f" + consent_grant_key(tool, args);
}

void ToolApprovals::record_consent_grant(const RunContext& run, std::string_view tool, const json& args,
                                         std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  passes_[key(run, tool, args)] = now;
}

bool ToolApprovals::consume_consent_grant(const RunContext& run, std::string_view tool, const json& args,
                                          std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(passes_, [&](const auto& pass) { return now - pass.second >= kLifetime; });
  return passes_.erase(key(run, tool, args)) > 0;
}

std::chrono::seconds approval_wait(const Env& env) {
  const auto value = env::whole_number(env, "SIVO_OPERATOR_APPROVAL_TIMEOUT");
  if (!value || *value < 10) return std::chrono::seconds(150);
  return std::chrono::seconds(*value);
}

ConsentOutcome request_phase_consent(ConsentServices& s, RunContext& run, std::string_view tool,
                                     const json& args, std::string_view description, bool ask_the_person) {
  const std::string kind = classify_tool_consent_kind(tool);
  const int64_t account = run.account_id;
  RequestContext ctx;
  ctx.account_id = account;
  if (!ask_the_person && kind != "external_url" && kind != "external_api") {
    const auto standing = db::get_setting(s.db, &ctx, account, "op_consent:" + kind);
    if (standing && text::trim(*standing) == "always") {
      s.approvals.record_consent_grant(run, tool, args, s.clock.steady_now());
      return ConsentOutcome::approved;
    }
  }
  if (!ask_the_person && (kind == "delete" || kind == "export" || kind == "publish" || kind == "send_data")) {
    // Only the person's own words count (never pasted context), and they must name what the call
    // acts on: "delete the old logs" does not cover deleting index.html.
    const std::string lowered = text::ascii_lower(run.core_request);
    const std::string target = text::ascii_lower(call_target(args));
    if (!target.empty() && lowered.find(target) != std::string::npos && wording_asks_for(kind, lowered)) {
      emit_operator_event(&run, {{"type", "op_thinking"},
                                 {"label", "already asked for: proceeding with " + std::string(description) +
                                               " (no popup)"}});
      s.approvals.record_consent_grant(run, tool, args, s.clock.steady_now());
      return ConsentOutcome::approved;
    }
  }
  const std::string request_id = std::string(tool) + "_" + std::to_string(unix_millis(s.clock.system_now())) +
                                 "_" + server::auth::random_hex(4);
  const std::string row = "op_approval:" + request_id;
  (void)db::upsert_setting(s.db, &ctx, account, row, "pending");
  const json pending = {{"request_id", request_id}, {"tool", tool}, {"description", description}};
  (void)db::upsert_setting(s.db, &ctx, account, "op_approval_pending", pending.dump());
  emit_operator_event(
      &run, {{"type", "op_approval_request"},
             {"request_id", request_id},
             {"tool", tool},
             {"category", kind},
             {"description", description},
             {"action", description},
             {"options", json::array({{{"id", "allow_once"}, {"label", "Run once"}},
                                      {{"id", "allow_always"}, {"label", "Always allow from now on"}},
                                      {{"id", "deny"}, {"label", "Don't allow"}},
                                      {{"id", "eject"}, {"label", "I'll do it myself"}}})}});
  // The panel shows what the run waits for while the person decides, and that it goes on once they
  // allow it; a standing or worded approval asks nobody, so it says neither.
  // The panel shows an op_thinking line by its "label"; "text" carries the same words.
  const std::string waiting = "waiting for approval: " + std::string(description);
  emit_operator_event(&run, {{"type", "op_thinking"}, {"text", waiting}, {"label", waiting}});
  const auto wait = approval_wait(s.env);
  const auto start = s.clock.steady_now();
  // The time the person is asked is not time the run made no progress.
  struct PausedFor {
    RunContext& run;
    Clock& clock;
    std::chrono::steady_clock::time_point from;
    ~PausedFor() {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - from).count();
      if (waited > 0) run.paused_ms.fetch_add(static_cast<uint64_t>(waited));
    }
  } paused{run, s.clock, start};
  const int64_t owner = db::settings_owner_id(account, row);
  for (;;) {
    // Taken before the row is read, so an answer written after the read still wakes the wait.
    const uint64_t seen = s.wakeups != nullptr ? s.wakeups->seen() : 0;
    if (s.clock.steady_now() - start > wait) {
      remove_setting_row(s.db, owner, row);
      return ConsentOutcome::timed_out;
    }
    const auto answer = db::read_setting_row(s.db, owner, row);
    std::optional<ConsentOutcome> outcome;
    if (answer == "allow" || answer == "approved") outcome = ConsentOutcome::approved;
    if (answer == "deny" || answer == "denied") outcome = ConsentOutcome::denied;
    if (answer == "eject") outcome = ConsentOutcome::taken_over;
    if (!outcome && run.is_cancelled()) outcome = ConsentOutcome::denied;
    if (outcome) {
      remove_setting_row(s.db, owner, row);
      if (*outcome == ConsentOutcome::approved) {
        s.approvals.record_consent_grant(run, tool, args, s.clock.steady_now());
        emit_operator_event(&run, {{"type", "op_thinking"}, {"label", "approved; proceeding"}});
      }
      return *outcome;
    }
    if (s.wakeups != nullptr)
      s.wakeups->wait_past(seen, std::chrono::seconds(2));
    else
      s.clock.sleep_for(std::chrono::seconds(2));
  }
}

uint64_t ConsentWakeups::seen() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

void ConsentWakeups::wait_past(uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  moved_.wait_for(lock, limit, [&] { return counter_ != seen; });
}

void ConsentWakeups::notify() {
  {
    std::lock_guard lock(mutex_);
    ++counter_;
  }
  moved_.notify_all();
}

}  // namespace sivo::operator_
