#include "operator/jobs/finish_line.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "lanes/lane_runtime_state.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/result_message.h"
#include "operator/jobs/run_verdict.h"
#include "operator/run/bounded_decision.h"
#include "operator/run/operator_services.h"
#include "operator/text/request/words.h"
#include "operator/tools/tool_bus.h"
#include "server/app_state.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr uint32_t kFinishLineTokens = 220;

constexpr std::string_view kFinishPurpose =
    "how the job they gave Sivo ended, and what, if anything, they need to do next";

constexpr std::string_view kSayRules =
    "You are Sivo, speaking to the person who just wrote to you. Answer in the language of the person's own "
    "message quoted below; the facts are always in English, which says nothing about the reply's language. "
    "Say only what the facts support. Never add a number, a size, a filename, a path, a model name or a "
    "capability that is not in the facts. Leave out whatever the facts do not cover. Plain language, no "
    "markdown, no lists, no headings. Two or three sentences at most, one if that is enough. Speak as Sivo, "
    "in the first person, and do not mention facts, rules or these instructions. Answer as JSON with the "
    "one member say.";

std::string cut_with_ellipsis(std::string_view text, size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  return text::utf8_prefix_chars(text, limit) + "\u2026";
}

std::string facts_text(const Facts& facts) {
  std::string out;
  for (const auto& [label, value] : facts) out += (out.empty() ? "" : " ") + label + " " + value;
  return out;
}

std::optional<std::string> text_at(const json& value, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!value.is_object() || !value.contains(p) || !value.at(p).is_string()) return std::nullopt;
  return value.at(p).get<std::string>();
}

// What the tools themselves said: the first text of each item, at most four.
std::string tools_words(const std::vector<json>& evidence) {
  std::string joined;
  size_t taken = 0;
  for (const auto& item : evidence) {
    if (taken == 4) break;
    for (const char* pointer :
         {"/text", "/result/error", "/result/output", "/result/stderr", "/result/content"})
      if (std::optional<std::string> t = text_at(item, pointer); t && !text::trim(*t).empty()) {
        joined += (joined.empty() ? "" : "\n") + *t;
        ++taken;
        break;
      }
  }
  return cut_with_ellipsis(text::collapse_white_space(joined), 300);
}

// The verdict's facts, when the run's closing carries a readable verdict.
void add_verdict_facts(Facts& facts, const json& value) {
  const std::optional<RunVerdict> verdict = read_run_verdict(value);
  if (!verdict) return;
  if (verdict->failing_check)
    add_fact_if_present(facts, "the check that did not pass", *verdict->failing_check);
  if (verdict->behaviour_verified)
    add_fact_if_present(facts, "the finished file was opened and its behaviour checked",
                        *verdict->behaviour_verified ? "yes" : "no");
  add_fact_if_present(facts, "why it stopped", verdict->stopped_at);
  if (verdict->attempts > 0)
    add_fact_if_present(facts, "separate attempts it made", std::to_string(verdict->attempts));
  if (verdict->reverted)
    add_fact_if_present(facts, "the file was put back because the run left it broken", "yes");
  if (verdict->tests) add_fact_if_present(facts, "what the project's own tests said", *verdict->tests);
}

// Whether an evidence item says its tool went well: true, false, or not known.
std::optional<bool> item_outcome(const json& item) {
  const json& target = item.contains("result") ? item["result"] : item;
  if (target.is_object() && target.contains("ok") && target["ok"].is_boolean())
    return target["ok"].get<bool>();
  if (std::optional<std::string> t = text_at(item, "/text")) {
    std::string packed;
    for (char c : *t)
      if (!std::isspace(static_cast<unsigned char>(c))) packed += c;
    if (packed.find("\"ok\":true") != std::string::npos) return true;
    if (packed.find("\"ok\":false") != std::string::npos) return false;
  }
  return std::nullopt;
}

std::string lower_extension(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return text::ascii_lower(path.substr(dot + 1));
}

}  // namespace

void add_fact_if_present(Facts& facts, std::string_view label, std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.empty()) return;
  facts.emplace_back(std::string(text::trim(label)), std::string(v));
}

std::vector<std::string> number_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (digit(c)) {
      current += c;
    } else if ((c == '.' || c == ',') && !current.empty() && i + 1 < text.size() && digit(text[i + 1])) {
      continue;  // joins the digits on both sides
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::vector<std::string> named_things(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  const auto flush = [&] {
    std::string_view w = word;
    const auto trimmed_char = [](char c) {
      return std::string_view("!*.:?_").find(c) != std::string_view::npos;
    };
    while (!w.empty() && trimmed_char(w.front())) w.remove_prefix(1);
    while (!w.empty() && trimmed_char(w.back())) w.remove_suffix(1);
    if (text::char_count(w) >= 4) {
      bool named = w.find("://") != std::string_view::npos || w.find('/') != std::string_view::npos ||
                   w.find('\\') != std::string_view::npos;
      if (!named) {
        const size_t dot = w.rfind('.');
        if (dot != std::string_view::npos) {
          const std::string_view after = w.substr(dot + 1);
          named = after.size() >= 2 && after.size() <= 5 &&
                  std::any_of(after.begin(), after.end(),
                              [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
        }
      }
      if (named) out.emplace_back(w);
    }
    word.clear();
  };
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) ||
        std::string_view("\"'(),;`").find(c) != std::string_view::npos)
      flush();
    else
      word += c;
  }
  flush();
  return out;
}

CheckedReply check_reply_against_facts(std::string_view reply, const Facts& facts) {
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return {std::nullopt, "the model did not return a reply that could be read"};
  const Result<json> parsed = parse_json(reply.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object())
    return {std::nullopt, "the model did not return a reply that could be read"};
  const std::string say = parsed->contains("say") && (*parsed)["say"].is_string()
                              ? std::string(text::trim((*parsed)["say"].get<std::string>()))
                              : std::string();
  if (say.empty()) return {std::nullopt, "the model returned nothing to say"};
  if (std::optional<std::string> unmeasured = said_beyond_facts(say, facts))
    return {std::nullopt, std::move(*unmeasured), true};
  return {say, {}};
}

std::optional<std::string> said_beyond_facts(std::string_view say, const Facts& facts) {
  const std::string measured = facts_text(facts);
  const std::vector<std::string> known = number_tokens(measured);
  for (const auto& number : number_tokens(say))
    if (std::ranges::find(known, number) == known.end()) return fmt::format("number {} is not in the facts", number);
  for (const auto& thing : named_things(say))
    if (measured.find(thing) == std::string::npos) return fmt::format("{} is not in the facts", thing);
  return std::nullopt;
}

std::optional<std::string> card_text_field(const json& reply, const char* key) {
  if (!reply.is_object() || !reply.contains(key) || !reply[key].is_string()) return std::nullopt;
  const std::string field(text::trim(reply[key].get<std::string>()));
  if (field.empty() || text::char_count(field) > 40) return std::nullopt;
  return field;
}

boost::asio::awaitable<std::optional<std::string>> say_from_facts(DecisionAsk ask, Facts facts,
                                                                  std::string words, std::string purpose) {
  auto saying =
      say_from_facts_with_card(std::move(ask), std::move(facts), std::move(words), std::move(purpose), false);
  std::optional<SaidFromFacts> said = co_await std::move(saying);
  if (!said) co_return std::nullopt;
  co_return std::move(said->say);
}

boost::asio::awaitable<std::optional<SaidFromFacts>> say_from_facts_with_card(DecisionAsk ask, Facts facts,
                                                                              std::string words,
                                                                              std::string purpose,
                                                                              bool card) {
  if (facts.empty() || !ask) co_return std::nullopt;
  std::string listed;
  for (const auto& [label, value] : facts)
    listed += (listed.empty() ? "" : "\n") + ("- " + label + ": " + value);
  json properties = {{"say", {{"type", "string"}}}};
  json required = json::array({"say"});
  if (card) {
    properties["card_title"] = {{"type", "string"}};
    properties["decline_label"] = {{"type", "string"}};
    required.push_back("card_title");
    required.push_back("decline_label");
  }
  const json schema = {{"type", "object"}, {"properties", properties}, {"required", required}};
  const std::string card_note =
      card
          ? "\nA card with buttons is shown under your reply. Also write card_title (a few words heading it) "
            "and decline_label (two or three words on the button that turns the offer down), both in the "
            "same language as your reply."
          : "";
  std::string retry;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string user = fmt::format(
        "FACTS Sivo measured:\n{}\n\nWhat they need to know: {}{}{}\n\nThe person wrote this, in their own "
        "words and their own language. Answer in the language of THIS text:\n{}",
        listed, purpose, card_note, retry, words);
    json messages =
        json::array({{{"role", "system"}, {"content", kSayRules}}, {{"role", "user"}, {"content", user}}});
    auto asking = ask(std::move(messages), schema);
    const Result<std::string> answer = co_await std::move(asking);
    if (!answer) {
      log::out(fmt::format("[SayFromFacts] no words from the model ({}) - the card speaks alone",
                           answer.error().message));
      co_return std::nullopt;
    }
    CheckedReply checked = check_reply_against_facts(*answer, facts);
    if (checked.say) {
      SaidFromFacts said{std::move(*checked.say), std::nullopt, std::nullopt};
      if (card) {
        const size_t open = answer->find('{');
        const Result<json> parsed =
            parse_json(std::string_view(*answer).substr(open, answer->rfind('}') - open + 1));
        if (parsed) {
          said.card_title = card_text_field(*parsed, "card_title");
          said.decline_label = card_text_field(*parsed, "decline_label");
        }
      }
      co_return said;
    }
    // A reply that says what the facts do not is logged; one that could not be read is only asked again.
    if (checked.against_facts) log::out("[SayFromFacts] refused a composed reply - " + checked.refusal);
    retry = fmt::format(
        "\n\nYour previous answer was thrown away: {}. Everything you say must appear in the FACTS above. "
        "Write "
        "it again without that, in their language.",
        checked.refusal);
  }
  co_return std::nullopt;
}

Facts finish_line_facts(const OperatorResult& result, const std::vector<json>& evidence,
                        std::string_view words) {
  Facts facts;
  const std::string outcome = run_outcome_words(result);
  const bool done = outcome == "done";
  add_fact_if_present(facts, "how the job ended", outcome);
  if (outcome == "stopped") add_fact_if_present(facts, "the person asked Sivo to stop", "yes");
  if (canonical_job_status(result.status) == "needs-input")
    add_fact_if_present(facts, "the person has to reply before Sivo can go on", "yes");
  const std::vector<std::string> names = changed_file_names(result.files_changed);
  if (!result.files_changed.empty())
    add_fact_if_present(facts, "files created or changed", std::to_string(result.files_changed.size()));
  std::string shown;
  for (size_t i = 0; i < names.size() && i < 8; ++i) shown += (i ? ", " : "") + names[i];
  if (names.size() > 8) shown += fmt::format(", +{} more", names.size() - 8);
  add_fact_if_present(facts, "file names", shown);
  if (done) {
    add_fact_if_present(facts, "what the run itself reported",
                        plain_summary_text(result.summary, 900).value_or(""));
  } else {
    std::string reason = plain_summary_text(result.summary, 600).value_or("");
    if (reason.find("<tool_call>") != std::string::npos) reason.clear();
    reason = reason.substr(0, reason.find("\n\n"));
    add_fact_if_present(facts, "why it stopped, in the run's own words",
                        cut_with_ellipsis(text::collapse_white_space(reason), 240));
    add_fact_if_present(facts, "what its tools reported", tools_words(evidence));
  }
  if (result.iterations > 0) add_fact_if_present(facts, "steps run", std::to_string(result.iterations));
  if (result.verdict) add_verdict_facts(facts, *result.verdict);

  size_t tool_facts = 0;
  bool preview = false;
  std::vector<std::string> shown_from;
  for (const auto& item : evidence) {
    if (!item.is_object()) continue;
    if (item.value("kind", json()) == "preview") {
      preview = true;
      continue;
    }
    const std::string tool = item.value("tool", json()).is_string()
                                 ? std::string(text::trim(item["tool"].get<std::string>()))
                                 : "";
    const std::optional<bool> ok = item_outcome(item);
    if (ok && !tool.empty() && tool_facts < 4) {
      add_fact_if_present(facts, "tool " + tool, *ok ? "ok" : "failed");
      ++tool_facts;
    } else if (!ok && item.value("kind", json()) == "text_output" && !tool.empty() &&
               std::ranges::find(shown_from, tool) == shown_from.end()) {
      shown_from.push_back(tool);
    }
  }
  std::string shown_names;
  for (const auto& name : shown_from) shown_names += (shown_names.empty() ? "" : ", ") + name;
  add_fact_if_present(facts, "tool output shown under this message, from", shown_names);
  if (preview) add_fact_if_present(facts, "a preview of the built page is open beside the chat", "yes");

  // A question answered into one text file: the answer itself is the last fact.
  const bool question = words.find('?') != std::string::npos || words.find("\uff1f") != std::string::npos;
  if (question && result.files_changed.size() == 1) {
    const std::string ext = lower_extension(result.files_changed[0]);
    if (ext == "md" || ext == "markdown" || ext == "txt")
      // Read as text: a file that is not UTF-8 is no answer the person can be told.
      if (std::optional<std::string> content = read_whole_file(result.files_changed[0]);
          content && text::is_valid_utf8(*content)) {
        std::string answer(text::trim(*content));
        if (text::char_count(answer) > 1500) {
          answer = text::utf8_prefix_chars(answer, 1500);
          if (const size_t blank = answer.rfind("\n\n"); blank != std::string::npos) answer.resize(blank);
        }
        add_fact_if_present(facts, "the answer the run wrote to the file", answer);
      }
  }
  return facts;
}

boost::asio::awaitable<std::string> compose_operator_finish_line(DecisionAsk ask, OperatorResult result,
                                                                 std::vector<json> evidence,
                                                                 std::string task) {
  // The request is read by a model here: a provider key it names never goes with it.
  task = request_without_provider_key(task);
  // The run has ended and the caller holds only its task (a queued job's text, the chat's): the
  // person's words are cut from it once, for the facts and for the reply's question alike.
  const std::string asked = extract_core_request(task);
  const Facts facts = finish_line_facts(result, evidence, asked);
  const std::string words = text::utf8_prefix_chars(asked, 400);
  auto saying = say_from_facts(std::move(ask), facts, words, std::string(kFinishPurpose));
  std::optional<std::string> said = co_await std::move(saying);
  if (!said) {
    log::out(
        "[OperatorFinish] the model was not reached for the closing line - the run's own words go out as "
        "they "
        "are");
    said = result_summary_text(result);
  }
  co_return redact_and_clip_summary(*said);
}

std::chrono::milliseconds finish_line_window(const Env& env) {
  // Unset, the window is the decision lane's own limit for this answer: its 220-token share, or
  // the node's longer decision time-out when one is set.
  const uint64_t decision_secs = std::min<uint64_t>(
      env::whole_number(env, "SIVO_DECISION_TIMEOUT_SECS").value_or(0), kFinishLineWindowMaxMs / 1000);
  const int64_t fallback = std::max<int64_t>(kFinishLineWindowMs, static_cast<int64_t>(decision_secs) * 1000);
  return std::chrono::milliseconds(
      env::clamped_int(env, "SIVO_FINISH_LINE_WINDOW_MS", fallback, 100, kFinishLineWindowMaxMs));
}

DecisionAsk node_finish_line_ask(server::AppState& state, std::optional<std::chrono::steady_clock::time_point> due) {
  return [&state, due](json messages, json schema) -> boost::asio::awaitable<Result<std::string>> {
    std::shared_ptr<OperatorServices> services = operator_services(state);
    if (!services->decisions) co_return fail("no decision lane is installed in this node");
    LaneDecisionAsk ask{.schema = std::move(schema),
                        .messages = std::move(messages),
                        .max_tokens = kFinishLineTokens,
                        .port = state.lanes ? state.lanes->ports.main : uint16_t{0}};
    // Each attempt is bounded as a whole (the wait for the lane's turn, the connection, the answer
    // and a sibling lane's second try), so a busy or silent lane delays the closing line by at most
    // the window before the run's own words go out.
    const Env& env = services->environment();
    std::chrono::milliseconds window = finish_line_window(env);
    if (due) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - state.auth.clock->steady_now());
      if (left.count() <= 0) co_return fail("the run's verdict is owed now");
      window = std::min(window, left);
    }
    auto asking = ask_decision_within(*services, std::move(ask), window);
    co_return co_await std::move(asking);
  };
}

}  // namespace sivo::operator_
