#include "chat/decide/prethink_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <set>

#include "chat/decide/decision_lane.h"
#include "chat/decide/lane_busy.h"
#include "chat/decide/node_semantic_read.h"
#include "chat/decide/schema_grammar.h"
#include "chat/decide/semantic_read.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "sivo_chat_decide_embedded.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;

std::string_view prethink_prompt() { return decide_resources::prethink_prompt_txt(); }
std::string_view critical_read_prompt() { return decide_resources::critical_read_prompt_txt(); }
std::string_view premise_prompt() { return decide_resources::premise_prompt_txt(); }

namespace {

constexpr uint32_t kMinLimitMs = 1500, kMaxLimitMs = 9000;

// How long the full read, its re-ask and its retry may take together, from the first request:
// 12 s, or SIVO_PRETHINK_READ_WINDOW_MS (1500-12000), so that a test can keep a slow lane's turn
// short. The retry always gets at least the shortest read limit.
int64_t full_read_window_ms(const Env& env) { return env::integer(env, "SIVO_PRETHINK_READ_WINDOW_MS"); }

json string_or_null() { return {{"type", {"string", "null"}}}; }
json boolean() { return {{"type", "boolean"}}; }
json string_enum(std::initializer_list<const char*> values) { return {{"type", "string"}, {"enum", values}}; }
json string_list(int max_items) {
  return {{"type", "array"}, {"maxItems", max_items}, {"items", {{"type", "string"}}}};
}

}  // namespace

const json& message_signals_schema() {
  static const json schema = [] {
    const std::vector<std::pair<const char*, json>> keys = {
        {"name", string_or_null()},
        {"reply", string_enum({"go_ahead", "cancel", "delegate", "answer", "none"})},
        {"asks_about_own_past", boolean()},
        {"child_identity_risk", boolean()},
        {"revises_prior_work", boolean()},
        {"only_states_personal_facts", boolean()},
        {"about_the_person", string_list(4)},
        {"recall_topics", string_list(6)},
        {"requirements", string_list(4)},
        {"standing_directive", string_or_null()},
        {"work_kind", string_enum({"conversation", "digital_work"})},
        {"needs_user_facts_first", boolean()},
        {"questions_first", string_list(3)},
        {"continuous_mandate", boolean()},
        {"corrects_earlier_statement", boolean()},
        {"needs_current_facts", boolean()},
        {"ask_time", boolean()},
        {"brief_reply", boolean()},
        {"needs_deliberation", boolean()},
        {"wants_pictures", boolean()},
        {"makes_media", string_enum({"none", "image", "video", "3d", "audio"})},
        {"asks_weather", boolean()},
        {"asks_about_this_machine", boolean()},
        {"device_action", string_or_null()},
        {"device_target", string_or_null()},
        {"device_argument", string_or_null()},
        {"counted",
         {{"type", "array"},
          {"maxItems", 4},
          {"items",
           {{"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"unit", string_enum({"letters", "words", "sentences", "items"})},
              {"bound", string_enum({"at_most", "at_least", "exactly"})},
              {"count", {{"type", "integer"}}},
              {"target", string_or_null()}}},
            {"required", {"unit", "bound", "count", "target"}}}}}},
    };
    json properties = json::object();
    json required = json::array();
    for (const auto& [key, value] : keys) {
      properties[key] = value;
      required.push_back(key);
    }
    return json{{"type", "object"},
                {"additionalProperties", false},
                {"properties", properties},
                {"required", required}};
  }();
  return schema;
}

const json& critical_read_schema() {
  static const json schema = {{"type", "object"},
                              {"additionalProperties", false},
                              {"properties",
                               {{"needs_current_facts", boolean()},
                                {"sure_from_memory", boolean()},
                                {"work_kind", string_enum({"conversation", "digital_work"})},
                                {"reply", string_enum({"go_ahead", "cancel", "delegate", "answer", "none"})},
                                {"continuous_mandate", boolean()},
                                {"revises_prior_work", boolean()}}},
                              {"required",
                               {"needs_current_facts", "sure_from_memory", "work_kind", "reply",
                                "continuous_mandate", "revises_prior_work"}}};
  return schema;
}

namespace {

bool bool_member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

SignalAnswer tri_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return SignalAnswer::unknown;
  return it->get<bool>() ? SignalAnswer::yes : SignalAnswer::no;
}

std::optional<std::string> optional_text(const json& o, const char* key) {
  std::string value = trimmed_text_member(o, key);
  if (value.empty() || text::ascii_lower(value) == "null") return std::nullopt;
  return value;
}

// The first `take` elements that are strings, trimmed, kept when `keep` accepts them.
std::vector<std::string> string_items(const json& o, const char* key, size_t take,
                                      const std::function<bool(const std::string&)>& keep,
                                      bool lower = false) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (size_t i = 0; i < it->size() && i < take; ++i) {
    if (!(*it)[i].is_string()) continue;
    std::string item(text::trim((*it)[i].get_ref<const std::string&>()));
    if (lower) item = text::to_lower(item);
    if (!item.empty() && keep(item)) out.push_back(std::move(item));
  }
  return out;
}

std::optional<ReplyKind> read_reply_kind(std::string_view word) {
  if (word == "go_ahead") return ReplyKind::go_ahead;
  if (word == "cancel") return ReplyKind::cancel;
  if (word == "delegate") return ReplyKind::delegate;
  if (word == "answer") return ReplyKind::answer;
  if (word == "none") return ReplyKind::none;
  return std::nullopt;
}

std::string_view reply_kind_name(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::go_ahead:
      return "GoAhead";
    case ReplyKind::cancel:
      return "Cancel";
    case ReplyKind::delegate:
      return "Delegate";
    case ReplyKind::answer:
      return "Answer";
    case ReplyKind::none:
      return "None";
  }
  return "None";
}

bool placeholder_name(std::string_view lower) {
  static const std::set<std::string, std::less<>> names = {
      "user", "owner",     "admin",   "administrator", "root",   "guest", "you",
      "me",   "anonymous", "unknown", "name",          "person", "human", "sivo"};
  return names.contains(lower);
}

std::optional<std::string> accepted_name(const json& o, std::string_view message) {
  std::optional<std::string> name = optional_text(o, "name");
  if (!name) return std::nullopt;
  const std::string lower = text::to_lower(*name);
  size_t words = 0;
  bool in_word = false;
  for (char c : *name) {
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  if (text::char_count(*name) > 40 || words >= 4 || placeholder_name(lower)) return std::nullopt;
  if (std::any_of(name->begin(), name->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (text::to_lower(message).find(lower) == std::string::npos) return std::nullopt;
  return name;
}

std::optional<std::vector<CountedLimit>> read_counted(const json& o, std::string_view message) {
  auto it = o.find("counted");
  if (it == o.end() || !it->is_array()) return std::nullopt;
  const std::string lower_message = text::to_lower(message);
  std::vector<CountedLimit> kept;
  for (size_t i = 0; i < it->size() && i < 4; ++i) {
    const json& e = (*it)[i];
    if (!e.is_object()) continue;
    const std::string unit = e.value("unit", json()).is_string() ? e["unit"].get<std::string>() : "";
    const std::string bound = e.value("bound", json()).is_string() ? e["bound"].get<std::string>() : "";
    CountedLimit limit;
    if (unit == "letters")
      limit.unit = CountedUnit::letters;
    else if (unit == "words")
      limit.unit = CountedUnit::words;
    else if (unit == "sentences")
      limit.unit = CountedUnit::sentences;
    else if (unit == "items")
      limit.unit = CountedUnit::items;
    else
      continue;
    if (bound == "at_most")
      limit.bound = CountedBound::at_most;
    else if (bound == "at_least")
      limit.bound = CountedBound::at_least;
    else if (bound == "exactly")
      limit.bound = CountedBound::exactly;
    else
      continue;
    auto count = e.find("count");
    if (count == e.end() || !count->is_number_integer() || count->get<int64_t>() < 0 ||
        count->get<int64_t>() > 100000)
      continue;
    limit.count = static_cast<uint32_t>(count->get<uint64_t>());
    if (limit.unit == CountedUnit::letters || limit.unit == CountedUnit::words) {
      std::string target = trimmed_text_member(e, "target");
      while (!target.empty() && std::string_view("\"'`").find(target.front()) != std::string_view::npos)
        target.erase(target.begin());
      while (!target.empty() && std::string_view("\"'`").find(target.back()) != std::string_view::npos)
        target.pop_back();
      target = text::to_lower(target);
      if (!target.empty() && target != "null") {
        if (limit.unit == CountedUnit::letters) {
          const bool one_letter =
              text::char_count(target) == 1 && std::isalpha(static_cast<unsigned char>(target[0]));
          if (!one_letter || lower_message.find(target) == std::string::npos) continue;
        } else if (lower_message.find(target) == std::string::npos) {
          continue;
        }
        limit.target = target;
      }
    }
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const CountedLimit& k) {
      return k.unit == limit.unit && k.bound == limit.bound && k.count == limit.count &&
             k.target == limit.target;
    });
    if (!repeated) kept.push_back(std::move(limit));
  }
  return kept;
}

std::string_view tri_text(SignalAnswer a) { return reading_word(a, kPrethinkReadingWords); }
std::string_view work_text(const std::optional<WorkKind>& w) {
  // The pre-think log has said "undecided" for a work kind the read did not give.
  return w ? work_kind_word(*w) : std::string_view("undecided");
}
std::string_view media_text(const std::optional<MediaKind>& m) {
  return reading_word(m, kPrethinkReadingWords);
}

}  // namespace

MessageSignals parse_message_signals(std::string_view reply, std::string_view message) {
  MessageSignals s;
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return s;
  auto parsed = parse_json(reply.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return s;
  const json& o = *parsed;
  s.ran = true;
  s.name = accepted_name(o, message);
  s.reply = read_reply_kind(trimmed_text_member(o, "reply")).value_or(ReplyKind::none);
  s.asks_about_own_past = bool_member(o, "asks_about_own_past");
  s.child_identity_risk = bool_member(o, "child_identity_risk");
  s.revises_prior_work = bool_member(o, "revises_prior_work");
  s.only_states_personal_facts = bool_member(o, "only_states_personal_facts");
  s.needs_current_facts = bool_member(o, "needs_current_facts");
  s.corrects_earlier_statement = bool_member(o, "corrects_earlier_statement");
  s.continuous_mandate = bool_member(o, "continuous_mandate");
  s.ask_time = tri_member(o, "ask_time");
  s.brief_reply = tri_member(o, "brief_reply");
  s.needs_deliberation = tri_member(o, "needs_deliberation");
  s.wants_pictures = tri_member(o, "wants_pictures");
  s.asks_weather = tri_member(o, "asks_weather");
  s.asks_about_this_machine = tri_member(o, "asks_about_this_machine");
  if (const auto media = read_media_kind(text::ascii_lower(trimmed_text_member(o, "makes_media"))))
    s.makes_media = *media;
  const std::string work = trimmed_text_member(o, "work_kind");
  if (work == "conversation") {
    s.work_kind = WorkKind::conversation;
  } else if (work == "digital_work") {
    s.work_kind = WorkKind::digital_work;
    s.needs_user_facts_first =
        bool_member(o, "needs_user_facts_first") ? SignalAnswer::yes : SignalAnswer::no;
  }
  s.questions_first =
      string_items(o, "questions_first", 3, [](const std::string& q) { return text::char_count(q) <= 120; });
  s.requirements =
      string_items(o, "requirements", 4, [](const std::string& r) { return text::char_count(r) <= 80; });
  s.recall_topics = string_items(
      o, "recall_topics", 6, [](const std::string& t) { return text::char_count(t) <= 40; }, true);
  s.about_the_person = string_items(o, "about_the_person", 4, [](const std::string& f) {
    return f.find(':') != std::string::npos && text::char_count(f) <= 120;
  });
  s.standing_directive = optional_text(o, "standing_directive");
  std::string action = trimmed_text_member(o, "device_action");
  if (!action.empty()) {
    s.device_action = action;
    std::string target = trimmed_text_member(o, "device_target");
    if (!target.empty()) s.device_target = target;
    std::string argument = trimmed_text_member(o, "device_argument");
    if (!argument.empty()) s.device_argument = argument;
  }
  s.counted = read_counted(o, message);
  return s;
}

std::string prethink_user_text(std::string_view message, const std::optional<std::string>& previous,
                               std::string_view abilities) {
  std::string out;
  const std::string_view before = previous ? text::trim(*previous) : std::string_view();
  if (!before.empty())
    out =
        fmt::format("The assistant's previous message was:\n{}\n\n", text::utf8_prefix_chars(*previous, 600));
  else
    out = "The assistant asked no question before this.\n\n";
  out += "The person wrote:\n";
  const size_t chars = text::char_count(message);
  out += text::utf8_prefix_chars(message, 1800);
  if (chars > 1800) out += fmt::format(" … [the message continues for {} more characters]", chars - 1800);
  if (!abilities.empty()) out += fmt::format("\n\n{}", abilities);
  return out;
}

uint32_t update_prethink_limit(uint32_t limit_ms, int64_t cost_ms) {
  const int64_t target =
      cost_ms < 0 ? kMaxLimitMs : std::clamp<int64_t>(2 * cost_ms, kMinLimitMs, kMaxLimitMs);
  if (target > limit_ms) return static_cast<uint32_t>(target);
  return static_cast<uint32_t>(
      std::clamp<int64_t>((3 * static_cast<int64_t>(limit_ms) + target) / 4, kMinLimitMs, kMaxLimitMs));
}

namespace {

int64_t ms_since(const Clock& clock, std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(clock.steady_now() - since).count();
}

void log_signals(const MessageSignals& s) {
  log::out(fmt::format(
      "[Signals] ran={} work={} cont={} qs={} reply={} current_facts={} past={} child_risk={} revise={} "
      "only_facts={} "
      "ask_time={} brief={} deliberate={} pictures={} weather={} machine={} media={} reqs={} counted={} "
      "name={}",
      s.ran, work_text(s.work_kind), s.continuous_mandate, s.questions_first.size(), reply_kind_name(s.reply),
      s.needs_current_facts, s.asks_about_own_past, s.child_identity_risk, s.revises_prior_work,
      s.only_states_personal_facts, tri_text(s.ask_time), tri_text(s.brief_reply),
      tri_text(s.needs_deliberation), tri_text(s.wants_pictures), tri_text(s.asks_weather),
      tri_text(s.asks_about_this_machine), media_text(s.makes_media), s.requirements.size(),
      s.counted ? s.counted->size() : 0, s.name.value_or("none")));
}

json lane_request(std::string_view system, std::string_view user, const char* schema_name, const json& schema,
                  int32_t slot) {
  json body = lanes::engine_chat_body({.messages = json::array({{{"role", "system"}, {"content", system}},
                                                               {{"role", "user"}, {"content", user}}}),
                                       .stream = false,
                                       .temperature = 0,
                                       .max_tokens = 64,
                                       .cache_prompt = true});
  body["response_format"] = {{"type", "json_schema"},
                             {"json_schema", {{"name", schema_name}, {"strict", true}, {"schema", schema}}}};
  if (slot >= 0) body["id_slot"] = slot;
  return body;
}

size_t word_count(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  for (char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

asio::awaitable<MessageSignals> narrowed_reads(const PrethinkServices& s, const std::string& message) {
  MessageSignals signals;
  PrethinkCounters& counters = *s.counters;
  if (!s.lanes || s.lanes->chat_slot_count() < 2) {
    if (!counters.narrowed_skip_logged.exchange(true))
      log::out(
          "[Signals] narrowed reads skipped for this session - the chat lane has one slot and nothing to "
          "lend");
    co_return signals;
  }
  auto check = s.lanes->busy_check();
  std::optional<std::string> busy = co_await std::move(check);
  if (busy) {
    log::out(fmt::format("[Signals] narrowed reads skipped - {}", *busy));
    co_return signals;
  }
  const auto started = s.clock->steady_now();
  auto critical = s.lanes->ask_chat_lane(
      lane_request(critical_read_prompt(), message, "critical_read", critical_read_schema(), s.decision_slot),
      milliseconds(3600));
  Result<std::string> answer = co_await std::move(critical);
  if (!answer) {
    const bool timed_out = ms_since(*s.clock, started) >= 3600;
    log::out(
        fmt::format("[Signals] the critical read {} - every field it carries keeps its default for this turn",
                    timed_out ? std::string("timed out after 3600ms")
                              : fmt::format("failed ({})", answer.error().message)));
    co_return signals;
  }
  auto parsed = parse_json(*answer);
  if (!parsed || !parsed->is_object()) co_return signals;
  const json& o = *parsed;
  if (o.contains("needs_current_facts") && o["needs_current_facts"].is_boolean()) {
    const bool needs = o["needs_current_facts"].get<bool>();
    const bool sure = !(o.contains("sure_from_memory") && o["sure_from_memory"] == false);
    signals.needs_current_facts = needs || !sure;
    log::out(fmt::format("[Signals] critical read: needs_current_facts={} sure_from_memory={} -> lookup={}",
                         needs, sure, signals.needs_current_facts));
  }
  if (o.contains("work_kind") && o["work_kind"].is_string()) {
    const std::string work = o["work_kind"];
    signals.work_kind = work == "digital_work" ? WorkKind::digital_work : WorkKind::conversation;
    log::out(fmt::format("[Signals] critical read: work_kind={}", work));
  }
  if (o.contains("reply") && o["reply"].is_string()) {
    if (auto kind = read_reply_kind(o["reply"].get<std::string>())) {
      signals.reply = *kind;
      log::out(fmt::format("[Signals] critical read: reply={}", o["reply"].get<std::string>()));
    }
  }
  if (o.contains("continuous_mandate") && o["continuous_mandate"].is_boolean())
    signals.continuous_mandate = o["continuous_mandate"].get<bool>();
  if (o.contains("revises_prior_work") && o["revises_prior_work"].is_boolean())
    signals.revises_prior_work = o["revises_prior_work"].get<bool>();

  if (word_count(message) <= 90 && message.find('?') != std::string::npos &&
      message.find("```") == std::string::npos && signals.work_kind == WorkKind::conversation) {
    const json premise_schema = {{"type", "object"},
                                 {"additionalProperties", false},
                                 {"properties", {{"premise_note", {{"type", "string"}}}}},
                                 {"required", {"premise_note"}}};
    auto premise = s.lanes->ask_chat_lane(
        lane_request(premise_prompt(), message, "premise_note", premise_schema, s.decision_slot),
        milliseconds(2200));
    Result<std::string> note = co_await std::move(premise);
    if (note) {
      auto body = parse_json(*note);
      std::string text;
      if (body && body->is_object() && body->contains("premise_note") && (*body)["premise_note"].is_string())
        text = std::string(text::trim((*body)["premise_note"].get_ref<const std::string&>()));
      if (text.size() >= 13 && text.size() <= 399) {
        signals.premise_note = text;
        log::out(fmt::format("[Signals] premise check: {}", text));
      } else {
        log::out("[Signals] premise check: nothing unusual");
      }
    }
  }
  co_return signals;
}


}  // namespace

asio::awaitable<MessageSignals> run_prethink_read(const PrethinkServices& s, MessageSignalsRequest request) {
  PrethinkCounters& counters = *s.counters;
  if (s.lanes && decision_lane_enabled(*s.env)) {
    if (!counters.decision_lane_start_spawned.exchange(true)) {
      s.lanes->start_decision_lane();
    } else {
      s.lanes->restart_lost_decision_lane();
    }
  }
  const std::string message(text::trim(request.message));
  if (message.empty()) co_return MessageSignals{};

  const json messages = json::array(
      {{{"role", "system"}, {"content", prethink_prompt()}},
       {{"role", "user"},
        {"content", prethink_user_text(message, request.previous_reply, request.abilities_sentence)}}});
  const uint64_t n = counters.turns.fetch_add(1) + 1;
  bool skipped = false;
  if (counters.last_cost_ms.load() > 3000 || counters.failures.load() >= 2) {
    if (n % 25 == 0) {
      log::out(fmt::format("[Signals] re-probing the full read on turn {}", n));
    } else {
      skipped = true;
      log::out(fmt::format(
          "[Signals] full read skipped (last cost {}ms > {}ms TTFT budget, or {} failures) - narrowed "
          "reads instead; re-probe on turn {}",
          counters.last_cost_ms.load(), 3000, 2, (n / 25 + 1) * 25));
    }
  }
  const Clock& clock = *s.clock;
  const auto started = clock.steady_now();

  SemanticReadRequest full{
      .messages = messages, .schema = message_signals_schema(), .max_tokens = 320, .chat_port = s.chat_port};
  const uint32_t limit = counters.limit_ms.load();
  // A skipped full read is not sent: sent and given up, it would still hold the lane's decision
  // slot for the whole prompt and keep the narrowed reads behind it.
  std::optional<SemanticReadOutcome> outcome;
  if (!skipped) {
    auto first = race_semantic_read(s.read, full, milliseconds(limit));
    outcome = co_await std::move(first);
  }
  if (outcome && outcome->answered) {
    counters.failures.store(0);
    const int64_t cost = ms_since(clock, started);
    counters.last_cost_ms.store(cost);
    counters.limit_ms.store(update_prethink_limit(counters.limit_ms.load(), cost));
    MessageSignals signals = parse_message_signals(outcome->text, message);
    log_signals(signals);
    if (s.lanes && is_prethink_tagger_enabled(*s.env)) {
      auto tag = s.lanes->tagger(message);
      std::optional<LocalTurnTags> tags = co_await std::move(tag);
      if (tags) {
        const bool had_facts = signals.needs_current_facts, had_time = signals.ask_time == SignalAnswer::yes;
        signals.needs_thought = tags->needs_thought;
        auto has = [&](const char* tag_name) {
          return std::find(tags->gating.begin(), tags->gating.end(), tag_name) != tags->gating.end();
        };
        if (has("web_current_facts") || has("weather")) signals.needs_current_facts = true;
        if (has("weather")) signals.asks_weather = SignalAnswer::yes;
        if (has("ask_time")) signals.ask_time = SignalAnswer::yes;
        const bool added = (!had_facts && signals.needs_current_facts) ||
                           (!had_time && signals.ask_time == SignalAnswer::yes);
        log::out(fmt::format(
            "[PrethinkTag] gating={} advisory_classA={} added={} needs_thought={} || generative: work={} "
            "current_facts={} ask_time={} reply={}",
            fmt::join(tags->gating, ","), fmt::join(tags->advisory_class_a, ","), added,
            signals.needs_thought, work_text(signals.work_kind), signals.needs_current_facts,
            tri_text(signals.ask_time), reply_kind_name(signals.reply)));
      }
    }
    if (!signals.ran)
      log::out(
          fmt::format("[Signals] unparsed pre-think reply: {}", text::utf8_prefix_chars(outcome->text, 200)));
    if (!signals.work_kind) {
      log::out("[Signals] work_kind undecided - re-asking WITH the shape before routing on it");
      const int64_t left = full_read_window_ms(*s.env) - ms_since(clock, started);
      if (left >= 1500) {
        SemanticReadRequest again = full;
        again.max_tokens = 700;
        auto reask = race_semantic_read(s.read, again, milliseconds(left));
        std::optional<SemanticReadOutcome> second = co_await std::move(reask);
        if (second && second->answered) {
          MessageSignals fresh = parse_message_signals(second->text, message);
          log::out(fmt::format("[Signals] undecided-retry ran={} work={} cont={}", fresh.ran,
                               work_text(fresh.work_kind), fresh.continuous_mandate));
          if (fresh.work_kind) signals = std::move(fresh);
        }
      }
    }
    co_return signals;
  }
  if (!outcome) {
    if (skipped) {
      log::out(
          "[Signals] the full read was not attempted on this turn, so nothing was measured - the budget and "
          "the "
          "failure count stay where they were");
    } else {
      counters.last_cost_ms.store(limit);
      const uint32_t grown = std::clamp<uint32_t>(limit + limit / 2, kMinLimitMs, kMaxLimitMs);
      counters.limit_ms.store(grown);
      log::out(fmt::format(
          "[Signals] pre-think timed out, retrying without the grammar (budget grown to {}ms)", grown));
    }
  } else {
    log::out(fmt::format("[Signals] pre-think failed ({}), retrying without the grammar", outcome->text));
  }

  SemanticReadRequest retry = full;
  retry.schema = std::nullopt;
  std::optional<SemanticReadOutcome> again;
  if (!skipped) {
    const int64_t retry_ms = std::max<int64_t>(full_read_window_ms(*s.env) - ms_since(clock, started), 1500);
    auto second = race_semantic_read(s.read, retry, milliseconds(retry_ms));
    again = co_await std::move(second);
  }
  if (again && again->answered) {
    MessageSignals signals = parse_message_signals(again->text, message);
    log::out(fmt::format("[Signals] retry ran={} work={}", signals.ran, work_text(signals.work_kind)));
    co_return signals;
  }
  if (!skipped) {
    counters.last_cost_ms.store(ms_since(clock, started));
    const uint32_t failures = counters.failures.fetch_add(1) + 1;
    log::out(fmt::format(
        "[Signals] unavailable after retry - the narrowed reads below try for the fields the first "
        "token waits on, and whatever they cannot get stays at its default for this turn (full-read "
        "failure {})",
        failures));
  }
  auto narrowed = narrowed_reads(s, message);
  MessageSignals signals = co_await std::move(narrowed);
  co_return signals;
}

namespace {

// The node's decision lane, tagger lane and chat lane.
class NodePrethinkLanes final : public PrethinkLanes {
 public:
  NodePrethinkLanes(server::AppState& state, asio::any_io_executor executor, DecisionLanes lanes,
                    std::function<uint32_t()> slot_count)
      : state_(state),
        executor_(std::move(executor)),
        lanes_(std::move(lanes)),
        slot_count_(std::move(slot_count)),
        port_(state.lanes->ports.main),
        tagger_port_(state.lanes->ports.tagger) {}

  // The start runs on its own, detached: the read does not wait for the lane.
  void start_decision_lane() override {
    asio::co_spawn(executor_, chat::start_decision_lane(state_), asio::detached);
  }

  void restart_lost_decision_lane() override {
    if (claim_lost_decision_lane(state_))
      asio::co_spawn(executor_, chat::start_decision_lane(state_, true), asio::detached);
  }

  asio::awaitable<std::optional<LocalTurnTags>> tagger(std::string text) override {
    asio::awaitable<std::optional<LocalTurnTags>> tagging =
        classify_turn_locally(lanes_.reach, tagger_port_, std::move(text));
    co_return co_await std::move(tagging);
  }

  uint32_t chat_slot_count() override { return slot_count_ ? slot_count_() : 1; }

  asio::awaitable<std::optional<std::string>> busy_check() override {
    asio::awaitable<std::optional<std::string>> probing =
        probe_lane_slots_busy(lanes_.reach, lanes_.decision_slot, port_);
    co_return co_await std::move(probing);
  }

  asio::awaitable<Result<std::string>> ask_chat_lane(json body, milliseconds limit) override {
    auto post = post_semantic_lane_read(lanes_, port_, body, limit);
    Result<LaneReadReply> reply = co_await std::move(post);
    if (!reply) co_return fail(reply.error().message);
    co_return std::move(reply->text);
  }

 private:
  server::AppState& state_;
  asio::any_io_executor executor_;
  DecisionLanes lanes_;
  std::function<uint32_t()> slot_count_;
  uint16_t port_;
  uint16_t tagger_port_;
};

}  // namespace

PrethinkServices prethink_services(server::AppState& state, const asio::any_io_executor& executor) {
  SemanticReadServices reads = semantic_read_services(state);
  ChatState& chat = chat_state(state);
  PrethinkServices s{
      .read =
          [&state](SemanticReadRequest request) { return run_node_semantic_read(state, std::move(request)); },
      .clock = &state.http_client->clock(),
      .chat_port = state.lanes->ports.main,
      .counters = &chat.prethink};
  s.decision_slot = reads.lanes.decision_slot;
  s.lanes = std::make_shared<NodePrethinkLanes>(state, executor, reads.lanes, reads.chat_slot_count);
  return s;
}

asio::awaitable<MessageSignals> run_node_prethink_read(server::AppState& state,
                                                       MessageSignalsRequest request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::function<PrethinkServices()> gather = [&state, executor] {
    return prethink_services(state, executor);
  };
  auto gathering = server::run_blocking_work(state, std::move(gather));
  PrethinkServices services = co_await std::move(gathering);
  if (std::shared_ptr<lanes::LaneSupervisor> supervisor = state.lanes->supervisor.get())
    services.env = supervisor->config().env;
  auto read = run_prethink_read(services, std::move(request));
  MessageSignals signals = co_await std::move(read);
  co_return signals;
}

void install_prethink_read(server::AppState& state) {
  chat_state(state).turns->read_message_signals = [&state](MessageSignalsRequest request) {
    return run_node_prethink_read(state, std::move(request));
  };
}

}  // namespace sivo::chat
