#include "chat/turn/turn_memory.h"

#include <algorithm>
#include <map>
#include <set>

#include "chat/learn/personal_facts.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_turn_recall.h"
#include "db/settings_store.h"
#include "db/stores/agents.h"
#include "operator/door/model.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

constexpr std::string_view kTriggers[] = {"can you remember that ",
                                          "could you remember that ",
                                          "would you remember that ",
                                          "can you remember ",
                                          "could you remember ",
                                          "would you remember ",
                                          "please remember that ",
                                          "please remember:",
                                          "please remember ",
                                          "also remember:",
                                          "remember:",
                                          "also remember ",
                                          "remember that ",
                                          "remember the ",
                                          "remember "};
constexpr std::string_view kQuestionOpeners[] = {"do you remember",
                                                 "what do you remember",
                                                 "what did i ask you to remember",
                                                 "what have i asked you to remember",
                                                 "what was the thing i asked you to remember",
                                                 "what are the things i asked you to remember"};
// Words that, right before "remember", turn the request around.
constexpr std::string_view kNegations[] = {"don't ",      "dont ", "do not ",           "never ",
                                           "no need to ", "not ",  "don\xE2\x80\x99t ", "stop ",
                                           "forget it, "};

bool accept_fact(std::vector<std::string>& facts, std::string fact) {
  const size_t chars = text::char_count(fact);
  if (chars < 3 || chars > 240) return false;
  const std::string folded = text::ascii_lower(fact);
  for (const auto& f : facts)
    if (text::ascii_lower(f) == folded) return false;
  facts.push_back(std::move(fact));
  return true;
}

bool is_marker_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Numbered items of the text after a trigger: "1. x 2) y".
std::vector<std::string> numbered_items(std::string_view rest) {
  struct Marker {
    size_t digits_at, text_at;
  };
  std::vector<Marker> markers;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) continue;
    if (i > 0 && !(is_marker_space(rest[i - 1]) || rest[i - 1] == ':' || rest[i - 1] == ';')) continue;
    size_t j = i;
    while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j;
    if (j + 1 < rest.size() && (rest[j] == ')' || rest[j] == '.') && is_marker_space(rest[j + 1])) {
      markers.push_back({i, j + 2});
      i = j + 1;
    } else {
      i = j;
    }
  }
  std::vector<std::string> items;
  if (markers.size() < 2) return items;
  for (size_t k = 0; k < markers.size(); ++k) {
    const size_t end = k + 1 < markers.size() ? markers[k + 1].digits_at : rest.size();
    items.emplace_back(text::trim(rest.substr(markers[k].text_at, end - markers[k].text_at)));
  }
  return items;
}

// A trigger preceded by a negation does not ask to remember anything.
bool negated_at(std::string_view lowered, size_t at) {
  const std::string_view before = lowered.substr(0, at);
  for (std::string_view n : kNegations)
    if (before.ends_with(n)) return true;
  return false;
}

std::optional<std::string> fixed_fact_key(std::string_view lowered) {
  auto has = [&](std::string_view s) { return lowered.find(s) != std::string_view::npos; };
  if (has("soak codename") || has("audit codename")) return "remembered_soak_codename";
  if (has("codeword")) return "remembered_codeword";
  if (has("design target")) return "remembered_design_target";
  if ((has("pitch") && has("feel")) || (has("local-first") && has("useful") && has("human")) ||
      (has("local first") && has("useful") && has("human")))
    return "remembered_pitch_feel";
  if (has("main project theme") || has("context thing")) return "remembered_project_theme";
  const bool making =
      has("we are making") || has("working on") || has("stabilising") || has("stabilizing") || has("stable");
  if (making && (has("context") || has("compression") || has("low-ram"))) return "remembered_project_theme";
  if (has("project codename") || has("working on project")) return "remembered_project_codename";
  return std::nullopt;
}

LearnedFact address_fact(const std::string& fact, const std::vector<std::string>& agent_ids) {
  const std::string lowered = text::ascii_lower(fact);
  for (const std::string& id : agent_ids) {
    const std::string agent = text::ascii_lower(id);
    if (agent == "sivo") continue;
    const std::string patterns[] = {"for the " + agent + " agent", "for agent " + agent,
                                    "for " + agent + " agent", "tell the " + agent + " agent",
                                    "tell " + agent + " agent"};
    for (const std::string& p : patterns) {
      const size_t at = lowered.find(p);
      if (at == std::string::npos) continue;
      std::string after(fact.substr(at + p.size()));
      after.erase(0, after.find_first_not_of(":, "));
      std::string joined(
          text::trim(std::string(text::trim(fact.substr(0, at))) + " " + std::string(text::trim(after))));
      while (text::ascii_lower(joined).starts_with("this"))
        joined = std::string(text::trim(joined.substr(4)));
      return {id, std::nullopt, joined.empty() ? fact : joined};
    }
  }
  return {"sivo", std::nullopt, fact};
}

}  // namespace

std::string clean_fact_text(std::string_view raw) {
  std::string_view t = text::trim(raw);
  // "Remember this: ..." points at what follows it: the fact is what follows.
  for (std::string_view pointer : {"this:", "these:", "the following:", "following:", "this -", "this fact:"}) {
    if (!text::ascii_lower(t).starts_with(pointer)) continue;
    t = text::trim(t.substr(pointer.size()));
    break;
  }
  const std::string lowered = text::ascii_lower(t);
  if (lowered.starts_with("the "))
    t = text::trim_start(t.substr(4));
  else if (lowered.starts_with("that "))
    t = text::trim_start(t.substr(5));
  t = text::strip_chars(t, "!',.:;?\"`");
  return std::string(text::trim(t));
}

std::vector<LearnedFact> find_user_facts(std::string_view message,
                                         const std::vector<std::string>& agent_ids) {
  const std::string lowered = text::ascii_lower(message);
  const std::string opening = text::ascii_lower(text::trim(message));
  for (std::string_view q : kQuestionOpeners)
    if (opening.starts_with(q)) return {};
  std::vector<std::string> facts;
  for (std::string_view trigger : kTriggers) {
    const size_t at = lowered.find(trigger);
    if (at == std::string::npos || at + trigger.size() >= message.size()) continue;
    if (negated_at(lowered, at)) continue;
    std::string_view rest = message.substr(at + trigger.size());
    if (const size_t confirm = text::ascii_lower(rest).find(" confirm "); confirm != std::string::npos)
      rest = rest.substr(0, confirm);
    bool any = false;
    for (const std::string& item : numbered_items(rest)) any |= accept_fact(facts, clean_fact_text(item));
    if (any) break;
  }
  if (facts.empty()) {
    for (const std::string_view piece : statement_pieces(message)) {
      const std::string piece_lower = text::ascii_lower(piece);
      for (std::string_view trigger : kTriggers) {
        const size_t at = piece_lower.find(trigger);
        if (at == std::string::npos || at + trigger.size() >= piece.size()) continue;
        // "Don't remember that ..." asks for the opposite: nothing is stored from this piece.
        if (!negated_at(piece_lower, at))
          accept_fact(facts, clean_fact_text(piece.substr(at + trigger.size())));
        break;
      }
    }
  }
  std::vector<LearnedFact> learned;
  for (const std::string& fact : facts) {
    LearnedFact f = address_fact(fact, agent_ids);
    f.key = fixed_fact_key(text::ascii_lower(f.text));
    learned.push_back(std::move(f));
  }
  return learned;
}

std::vector<std::string> configured_agent_ids(db::Database& db, const RequestContext* ctx) {
  std::vector<operator_::Agent> agents;
  bool read = false;
  // One record that does not read is skipped; it never costs the whole list.
  if (const std::optional<std::string> stored = db::get_setting(db, ctx, current_account_id(ctx), "agents"))
    if (std::optional<db::StoredAgents> parsed = db::read_stored_agents(*stored)) {
      agents = std::move(parsed->agents);
      read = true;
    }
  if (!read) agents = operator_::default_agents(SystemClock::instance());
  std::vector<std::string> ids;
  ids.reserve(agents.size());
  for (operator_::Agent& agent : agents) ids.push_back(std::move(agent.id));
  return ids;
}

size_t learn_user_facts_from_message(const db::MemoryAccess& m, std::string_view message,
                                     const std::vector<std::string>& agent_ids) {
  size_t stored = 0;
  for (const LearnedFact& f : find_user_facts(message, agent_ids))
    if (db::save_memory_entry(m, kOwnerAccountId, f.agent_id, f.key, "Remembered: " + f.text, "facts", false,
                              db::MemorySaveOrigin::User))
      ++stored;
  return stored;
}

std::string recall_query(std::string_view question, const std::vector<std::string>& recall_topics) {
  if (recall_topics.empty()) return std::string(question);
  std::string query(text::trim(question));
  for (const std::string& topic : recall_topics) {
    const std::string_view t = text::trim(topic);
    if (t.empty()) continue;
    if (text::to_lower(query).find(text::to_lower(t)) == std::string::npos) query += " " + std::string(t);
  }
  return query;
}

bool late_record_recalls_own_past(const db::MemoryAccess& m, std::string_view question, const MessageSignals& late) {
  if (!late.asks_about_own_past) return false;
  return !db::recalled_memory_ids(m, recall_query(question, late.recall_topics), true).empty();
}

asio::awaitable<RecallCheck> recall_and_check_support(const RecallSupportServices& services,
                                                      std::string question, MessageSignals signals) {
  RecallCheck check;
  const std::string query = recall_query(question, signals.recall_topics);
  if (services.recall) {
    asio::awaitable<std::optional<json>> recall = services.recall(query, signals.asks_about_own_past);
    check.recalled = co_await std::move(recall);
  }
  if (!signals.asks_about_own_past || !services.read) co_return check;
  std::string notes;
  if (check.recalled && check.recalled->contains("content") && (*check.recalled)["content"].is_string())
    notes = (*check.recalled)["content"].get<std::string>();
  const std::string asked = text::utf8_prefix_chars(text::trim(question), 400);
  if (asked.empty()) co_return check;
  notes = text::utf8_prefix_chars(text::trim(notes), 2000);
  if (notes.empty()) notes = "(nothing was recalled)";
  SemanticReadRequest request;
  request.messages = json::array(
      {{{"role", "system"},
        {"content",
         "You are checking whether stored notes answer a question someone asked about THEMSELVES - their "
         "pets, "
         "family, home, preferences, dates, purchases, plans. Reply with compact JSON only. Use a single "
         "boolean "
         "member named supported. Answer true only when the notes plainly contain the answer in the person's "
         "own "
         "information. Answer false when they do not. Being able to imagine a likely answer is not support.\n"
         "- A note that merely mentions a similar word is not support; if you cannot point to the fact in "
         "the notes, "
         "the answer is false.\n- When unsure, answer false: saying \"I was never told\" is always safe, "
         "inventing a "
         "personal detail is not."}},
       {{"role", "user"},
        {"content",
         "Their question:\n" + asked + "\n\nEverything stored that might be relevant:\n" + notes}}});
  request.schema = json{{"type", "object"},
                        {"additionalProperties", false},
                        {"required", json::array({"supported"})},
                        {"properties", {{"supported", {{"type", "boolean"}}}}}};
  request.max_tokens = 40;
  request.chat_port = services.chat_port;
  asio::awaitable<std::optional<SemanticReadOutcome>> race =
      race_semantic_read(services.read, std::move(request), services.limit);
  std::optional<SemanticReadOutcome> outcome = co_await std::move(race);
  const char* unchanged =
      " - nobody judged whether the notes answer this, so the turn is left exactly as it was";
  if (!outcome) {
    log::out(std::string("[Recall] support check timed out") + unchanged);
    co_return check;
  }
  if (!outcome->answered) {
    log::out("[Recall] support check failed (" + outcome->text + ")" + unchanged);
    co_return check;
  }
  const size_t open = outcome->text.find('{');
  const size_t close = outcome->text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) co_return check;
  const json answer = parse_json_or_discarded(outcome->text.substr(open, close - open + 1));
  if (answer.is_discarded()) co_return check;
  std::optional<bool> supported;
  if (answer.is_object() && answer.contains("supported") && answer["supported"].is_boolean())
    supported = answer["supported"].get<bool>();
  log::out(std::string("[Recall] memory supports the answer: ") +
           (supported ? (*supported ? "Some(true)" : "Some(false)") : "None"));
  if (supported == false) {
    log::out("[Recall] nothing stored supports this question - asking Sivo to say so himself");
    check.unsupported = true;
  }
  co_return check;
}

}  // namespace sivo::chat
