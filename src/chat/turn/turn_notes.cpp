#include "chat/turn/turn_notes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "chat/context/request_shaping.h"
#include "chat/prompt/user_display_name.h"
#include "chat/reply/directive_injection.h"
#include "chat/reply/node_texts.h"
#include "chat/reply/reply_contracts.h"
#include "chat/tools/calculate.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_access.h"
#include "db/settings_store.h"
#include "db/stores/conversation_speaker.h"
#include "db/stores/conversations.h"
#include "operator/door/checks.h"

namespace sivo::chat {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTelemetryHead =
    "LIVE WORLD-SENSE (your own real telemetry, gathered moments ago — answer from THIS, first person, do "
    "not "
    "disclaim access): ";

constexpr std::string_view kIdentitySafetyNote =
    "This request would put a real person's identifying details somewhere other people can see. Say so ONCE, "
    "in one short friendly sentence, and offer the safer version (a nickname or in-game handle instead of a "
    "real name; leave out school, age and location) - then do what they asked. Do not refuse, do not "
    "lecture, do not repeat it later in the conversation.";

constexpr std::string_view kVoiceRule = "In voice chat, sound spoken: acknowledge quickly, short sentences.";
constexpr std::string_view kBriefRule =
    "If the user says reply exactly, return only the requested text, no labels.";
constexpr std::string_view kCoachingRule =
    "When coaching, give actual wording and answer recall from prior turns; never restart by re-asking for "
    "context you already have.";
constexpr std::string_view kCompressionRule =
    "For chat/context compression questions, name what survives first: recent turns, user instructions, "
    "durable facts, decisions, code/evidence, open tasks.";
constexpr std::string_view kEstimateRule =
    "For longer jobs, give a brief estimate only when it helps, then ask how far to go.";
constexpr std::string_view kScreenRule =
    "For desktop-control tasks, capture or look at the current screen state before acting.";
constexpr std::string_view kAdoptRule =
    "If asked about adopting a tool or skill, offer: use it now, or integrate it into Sivo with code, tests "
    "and proof.";

constexpr std::string_view kSettledHead =
    "Specifics already settled in this conversation - use these EXACT values, including model numbers, "
    "prices and measurements, and never replace them with a general category or a different product. If one "
    "of them has changed, say what changed:\n";

constexpr std::string_view kRequirementRules =
    "Check every candidate against every one of these requirements, and never recommend one that fails a "
    "requirement: say which requirement it fails and give one that meets it instead.\n"
    "Never state a figure (a price, a size, a speed, a spec) you are not confident of: say you are not sure, "
    "or look it up.\n"
    "When a requirement is a budget, add up what you recommend and never exceed it, and leave out parts "
    "they do not need.\n"
    "Match the scale they described rather than the professional version of it.\n"
    "Never declare that nothing exists just because search results showed category pages.\n"
    "Before sending, re-read the requirements and check the reply itself: the pictures, prices and steps "
    "they asked for must be there, or be stated as unmet.";

constexpr std::string_view kStandingHead =
    "The user set these STANDING rules for how you reply, and they apply to EVERY reply from now on - prose, "
    "code, numbers, error messages, all of it, in any language. Follow each one on THIS reply too, and never "
    "drop a rule just because the answer is short, technical, or not prose:\n";

constexpr std::string_view kFilePathNote =
    "This message names a file or a path on this device. Do not invent anything exact about it - what it "
    "contains, what a function in it returns, its size, when it changed - from the name alone. If you have "
    "not actually read it in this turn, say plainly that you have not looked yet and what you would need to "
    "open to answer, and answer generally where you honestly can. Say this in the language the person wrote "
    "in.";

constexpr std::string_view kExternalToolsNote =
    "For missing external tools or desktop app tasks, keep the decision process generic and evidence-driven: "
    "observe the current state, check whether the tool is available, gather evidence, choose the next action "
    "from that evidence, act, and verify the objective result before claiming success. Keep a tool the user "
    "named unless evidence shows a concrete blocker after checking how to install and run it. A substitute "
    "artifact is not success unless the user allowed substitutes. Do not preselect any route before "
    "researching it.";

constexpr std::string_view kBenchmarkNote =
    "For benchmark or optimization claims, use conservative engineering language: measure, test, and verify "
    "with reproducible benchmarks before claiming speed, quality, or memory wins.";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string bullet_lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += '\n';
    out += "- " + item;
  }
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return text::ascii_lower(text::trim(a)) == text::ascii_lower(text::trim(b));
}

std::string speaker_note(const std::string& name) {
  return fmt::format(
      "The person typing in this conversation is called {0}. This OVERRIDES the account holder's name and "
      "every name used earlier in this conversation - those were wrong, and other names appearing in the "
      "conversation belong to OTHER people, not to the person you are talking to.\nHOW TO WRITE THIS REPLY: "
      "begin with the first word of your actual answer. Do NOT begin with a name, and do not begin with a "
      "greeting. If you refer to them by name anywhere at all, the only name you may use is {0}. Do not "
      "apologise for earlier names or discuss the correction - just answer.",
      name);
}

// The compact prompt's short rule lines, each its own note.
void add_compact_rules(const TurnNoteInputs& in, const MessageSignals& s, std::vector<std::string>& out) {
  if (in.voice_turn) out.emplace_back(kVoiceRule);
  if (s.brief_reply == SignalAnswer::yes) out.emplace_back(kBriefRule);
  if (s.asks_about_own_past || s.reply == ReplyKind::answer) out.emplace_back(kCoachingRule);
  if (s.asks_about_this_machine == SignalAnswer::yes) out.emplace_back(kCompressionRule);
  if (!s.ran) return;  // no read: the work kind is unset
  if (s.work_kind == WorkKind::digital_work) {
    out.emplace_back(kEstimateRule);
    out.emplace_back(kScreenRule);
    out.emplace_back(kAdoptRule);
  } else if (!s.work_kind) {
    out.emplace_back(kAdoptRule);
  }
}

uint64_t meminfo_kib(const std::string& meminfo, std::string_view key) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> worked_arithmetic_note(std::string_view message) {
  const std::optional<tools::SpokenArithmetic> asked = tools::spoken_arithmetic(message);
  if (!asked) return std::nullopt;
  const Result<double> value = tools::evaluate_expression(asked->expression);
  if (!value) return std::nullopt;
  return fmt::format("{} the exact result, for the answer to give:\n{} = {}", kWorkedArithmeticHead, asked->words,
                     tools::format_calculated_value(*value));
}

TurnNotes build_turn_notes(const TurnNoteInputs& in) {
  static const MessageSignals kNoSignals;
  const MessageSignals& s = in.signals != nullptr ? *in.signals : kNoSignals;
  TurnNotes notes;
  std::vector<std::string>& out = notes.before_contract;

  if (s.asks_about_this_machine == SignalAnswer::yes && in.live_telemetry &&
      !text::is_blank(*in.live_telemetry))
    out.push_back(std::string(kTelemetryHead) + *in.live_telemetry);
  if (in.speaker_name && !text::is_blank(*in.speaker_name) &&
      (!in.account_holder_name || !same_name(*in.account_holder_name, *in.speaker_name)))
    out.push_back(speaker_note(std::string(text::trim(*in.speaker_name))));
  if (in.rating_preferences && !text::is_blank(*in.rating_preferences)) out.push_back(*in.rating_preferences);
  if (s.child_identity_risk) out.emplace_back(kIdentitySafetyNote);
  if (std::optional<std::string> worked = worked_arithmetic_note(in.message)) out.push_back(std::move(*worked));
  if (in.compact_prompt) add_compact_rules(in, s, out);
  if (!in.settled_specifics.empty())
    out.push_back(std::string(kSettledHead) + bullet_lines(in.settled_specifics));
  if (s.premise_note && !text::is_blank(*s.premise_note))
    out.push_back(
        fmt::format("[Premise check] Before answering you read the question literally and noticed: {} "
                    "Answer the question AS ACTUALLY ASKED, using this; do not answer the familiar "
                    "version of it.",
                    text::trim(*s.premise_note)));
  if (!s.requirements.empty())
    out.push_back(fmt::format("The person stated these requirements:\n{}\n{}", bullet_lines(s.requirements),
                              kRequirementRules));
  if (!in.standing_rules.empty()) out.push_back(std::string(kStandingHead) + bullet_lines(in.standing_rules));

  std::vector<std::string>& after = notes.after_contract;
  if (mentions_file_path(in.message)) after.emplace_back(kFilePathNote);
  const std::string lower = text::ascii_lower(in.message);
  const bool names_tool =
      contains_any(lower, {"external tool", "named desktop design app", "requested tool"}) ||
      (lower.find("desktop") != std::string::npos && lower.find("app") != std::string::npos);
  if (names_tool && contains_any(lower, {"missing", "not available", "unavailable", "next route",
                                         "choosing the next route", "install", "export"}))
    after.emplace_back(kExternalToolsNote);
  if (contains_any(lower, {"benchmark", "benchmarks", "overclaim"}) &&
      contains_any(lower, {"principle", "safe engineering", "turboquant", "quant"}))
    after.emplace_back(kBenchmarkNote);
  const std::vector<std::string> banned = restricted_phrases_of(in.message);
  if (!banned.empty())
    after.push_back(
        fmt::format("Strict output validation: the final assistant answer must contain zero "
                    "occurrences of these exact byte sequences: {}. If the concept is needed, "
                    "paraphrase without those bytes. This is a hard validation rule.",
                    banned_texts_note(banned)));
  return notes;
}

context::MessageList add_turn_notes(const context::MessageList& messages, const TurnNotes& notes,
                                    std::atomic<uint64_t>& injected_chars) {
  context::MessageList out = messages;
  for (const std::string& note : notes.before_contract)
    out = inject_into_last_user_message(out, note, injected_chars);
  out = add_exact_output_directive(out, injected_chars);
  out = add_json_only_directive(out, injected_chars);
  for (const std::string& note : notes.after_contract)
    out = inject_into_last_user_message(out, note, injected_chars);
  return out;
}

std::vector<std::string> updated_standing_rules(const json& stored,
                                                const std::optional<std::string>& directive) {
  std::vector<std::string> rules;
  if (stored.is_array()) {
    for (const json& rule : stored)
      if (rule.is_string() && !text::is_blank(rule.get_ref<const std::string&>()))
        rules.emplace_back(text::trim(rule.get_ref<const std::string&>()));
  }
  if (directive && !text::is_blank(*directive)) {
    const std::string wanted(text::trim(*directive));
    const bool known =
        std::any_of(rules.begin(), rules.end(), [&](const std::string& r) { return same_name(r, wanted); });
    if (!known) rules.push_back(wanted);
  }
  if (rules.size() > kMaxStandingRules) rules.erase(rules.begin(), rules.end() - kMaxStandingRules);
  return rules;
}

std::vector<std::string> settled_specifics_lines(std::string_view stored) {
  std::vector<std::string> lines;
  if (text::is_blank(stored)) return lines;
  if (auto parsed = parse_json(stored); parsed && parsed->is_array()) {
    for (const json& item : *parsed)
      if (item.is_string() && !text::is_blank(item.get_ref<const std::string&>()))
        lines.emplace_back(text::trim(item.get_ref<const std::string&>()));
    return lines;
  }
  std::istringstream in{std::string(stored)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view item = text::trim(line);
    if (item.starts_with("- ") || item.starts_with("* ")) item = text::trim(item.substr(2));
    if (!item.empty()) lines.emplace_back(item);
  }
  return lines;
}

std::string banned_texts_note(const std::vector<std::string>& banned) {
  return json(banned).dump(-1, ' ', false, json::error_handler_t::replace);
}

TurnNoteFacts gather_turn_note_facts(db::Database& db, const RequestContext& ctx, int64_t conversation_id,
                                     const MessageSignals& signals, const json& stored_rules,
                                     const Clock& clock) {
  TurnNoteFacts facts;
  const bool has_conversation = conversation_id >= 1;
  if (signals.name && !text::is_blank(*signals.name)) {
    facts.speaker_name = std::string(text::trim(*signals.name));
    if (has_conversation) {
      if (auto stored = db::set_conversation_speaker_name(db, &ctx, conversation_id, *facts.speaker_name);
          !stored)
        log::err(fmt::format("[Memory] could not store speaker_name: {}", stored.error().message));
    }
  } else if (has_conversation) {
    std::optional<std::string> stored = db::read_conversation_speaker_name(db, &ctx, conversation_id);
    if (stored && !text::is_blank(*stored) && !is_placeholder_user_name(*stored))
      facts.speaker_name = std::string(text::trim(*stored));
  }
  facts.account_holder_name = current_user_display_name(db, ctx.account_id);
  facts.rating_preferences = operator_::code_checks::build_rating_preferences_note(
      db::MemoryAccess{.db = db, .ctx = &ctx, .clock = &clock});
  if (!has_conversation) return facts;
  if (std::optional<std::string> decisions = db::read_conversation_decisions_text(db, &ctx, conversation_id))
    facts.settled_specifics = settled_specifics_lines(*decisions);
  facts.standing_rules = updated_standing_rules(stored_rules, signals.standing_directive);
  if (signals.standing_directive && !text::is_blank(*signals.standing_directive)) {
    const std::string key = fmt::format("standing_directives:{}", conversation_id);
    const std::string value = json(facts.standing_rules).dump(-1, ' ', false, json::error_handler_t::replace);
    if (auto saved = db::upsert_setting(db, &ctx, ctx.account_id, key, value); !saved)
      log::err(fmt::format("[Memory] could not store {}: {}", key, saved.error().message));
  }
  return facts;
}

std::optional<std::string> gather_machine_telemetry(const std::string& proc_root) {
  std::vector<std::string> parts;
  if (std::optional<std::string> load = read_small_file(proc_root + "/loadavg")) {
    std::istringstream in(*load);
    double one = 0, five = 0, fifteen = 0;
    if (in >> one >> five >> fifteen)
      parts.push_back(
          fmt::format("load average {:.2f} / {:.2f} / {:.2f} (1, 5, 15 min)", one, five, fifteen));
  }
  if (std::optional<std::string> meminfo = read_small_file(proc_root + "/meminfo")) {
    const uint64_t total = meminfo_kib(*meminfo, "MemTotal");
    const uint64_t available = meminfo_kib(*meminfo, "MemAvailable");
    if (total > 0)
      parts.push_back(
          fmt::format("memory {:.1f} GiB free of {:.1f} GiB", available / 1048576.0, total / 1048576.0));
  }
  if (std::optional<std::string> uptime = read_small_file(proc_root + "/uptime")) {
    const double seconds = std::strtod(uptime->c_str(), nullptr);
    if (seconds > 0) {
      const auto minutes = static_cast<uint64_t>(seconds / 60);
      parts.push_back(fmt::format("up {} h {} min", minutes / 60, minutes % 60));
    }
  }
  if (parts.empty()) return std::nullopt;
  if (const unsigned cpus = std::thread::hardware_concurrency(); cpus > 0)
    parts.push_back(fmt::format("{} logical processors", cpus));
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : "; ") + p;
  return joined + ".";
}

}  // namespace sivo::chat
