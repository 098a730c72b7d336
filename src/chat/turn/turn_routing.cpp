#include "chat/turn/turn_routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include "chat/context/request_shaping.h"
#include "chat/decide/bounded_read.h"
#include "chat/decide/intent_routing.h"
#include "chat/reply/output_contracts.h"
#include "chat/turn/off_io.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

std::optional<std::string> label_of(const json& intent) {
  if (!intent.is_object()) return std::nullopt;
  return normalize_intent_label(intent);
}

bool is_word_byte(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }

// Runs of white space separated text.
size_t white_space_words(std::string_view text) {
  const std::string collapsed = text::collapse_white_space(text);
  if (collapsed.empty()) return 0;
  return static_cast<size_t>(std::count(collapsed.begin(), collapsed.end(), ' ')) + 1;
}

}  // namespace

std::string_view triage_route_name(TriageRoute route) {
  switch (route) {
    case TriageRoute::operator_work:
      return "operator";
    case TriageRoute::media:
      return "media";
    case TriageRoute::web:
      return "web";
    case TriageRoute::direct:
      break;
  }
  return "direct";
}

bool intent_is(const json& intent, std::string_view label) {
  const std::optional<std::string> normalized = label_of(intent);
  return normalized && *normalized == label && read_intent_confidence(intent) >= kRouteLabelCountsAt;
}

bool confidently_chat(const json& intent) {
  const std::optional<std::string> normalized = label_of(intent);
  return normalized && *normalized == "chat" && read_intent_confidence(intent) >= kConfidentlyChatAt;
}

bool is_audio_attachment(const json& attachment) {
  if (!attachment.is_object()) return false;
  const auto member = [&](const char* key) {
    const auto it = attachment.find(key);
    return it != attachment.end() && it->is_string() ? text::ascii_lower(it->get<std::string>())
                                                     : std::string();
  };
  // The chat window names a file's category; other senders name its kind.
  if (member("category") == "audio" || member("kind") == "audio") return true;
  if (member("mime").starts_with("audio/") || member("type").starts_with("audio/")) return true;
  std::string name = member("name");
  if (name.empty()) name = member("filename");
  if (name.empty()) name = member("path");
  // The text after the last dot; a name without one is its own extension.
  const size_t dot = name.rfind('.');
  std::string_view ext = std::string_view(name).substr(dot == std::string::npos ? 0 : dot + 1);
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  while (!ext.empty() && !alnum(ext.front())) ext.remove_prefix(1);
  while (!ext.empty() && !alnum(ext.back())) ext.remove_suffix(1);
  static constexpr std::array<std::string_view, 7> kAudio = {"mp3", "mpeg", "wav", "m4a",
                                                             "aac", "flac", "ogg"};
  return std::find(kAudio.begin(), kAudio.end(), ext) != kAudio.end();
}

bool names_media_reference(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_byte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_word_byte(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view word = text.substr(i, end - i);
    if (word.starts_with("shot_")) return true;
    if (word.starts_with("media_") && text::char_count(word) >= 30) return true;
    i = end;
  }
  return false;
}

bool addresses_operator_by_name(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])) != 0) ++start;
  const std::string_view rest = text.substr(start);
  return rest.starts_with("operator,") || rest.starts_with("operator:");
}

bool names_own_computer_tool(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kTools = {
      "computer_capture", "computer_click", "computer_double_click", "computer_drag", "computer_window",
      "computer_key",     "computer_move",  "computer_scroll",       "computer_type"};
  return std::any_of(kTools.begin(), kTools.end(),
                     [&](std::string_view tool) { return text.find(tool) != std::string_view::npos; });
}

bool is_other_slash_command(std::string_view text) {
  return text.starts_with("/") && !text.starts_with("/op ") && !text.starts_with("/operator ") &&
         !text.starts_with("/plan ");
}

std::optional<std::string> role_prefix(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRoles = {{
      {"/coder ", "coder"},
      {"/tester ", "tester"},
      {"/researcher ", "researcher"},
      {"/planner ", "planner"},
      {"/reviewer ", "reviewer"},
      {"/review ", "reviewer"},
  }};
  for (const auto& [word, role] : kRoles)
    if (text.starts_with(word)) return std::string(role);
  return std::nullopt;
}

std::string_view work_kind_name(const MessageSignals& signals) {
  if (!signals.work_kind) return "Unknown";
  if (*signals.work_kind == WorkKind::conversation) return "Conversation";
  return signals.needs_user_facts_first == SignalAnswer::yes ? "AskFirst" : "DigitalWork";
}

bool needs_server_read(const json& client_intent) {
  if (!client_intent.is_object()) return true;
  const std::optional<std::string> label = label_of(client_intent);
  const bool fast_route_operator = client_intent.value("source", json()).is_string() &&
                                   client_intent["source"].get<std::string>() == "client_fast_route" &&
                                   label && *label == "operator_task";
  if (fast_route_operator) return true;
  return !(label && read_intent_confidence(client_intent) > 0);
}

json choose_intent(const json& client_intent, const json& server_read, bool& client_fast_route_operator) {
  const bool client_object = client_intent.is_object();
  const std::optional<std::string> client_label = label_of(client_intent);
  client_fast_route_operator = client_object && client_intent.contains("source") &&
                               client_intent["source"].is_string() &&
                               client_intent["source"].get<std::string>() == "client_fast_route" &&
                               client_label && *client_label == "operator_task";
  if (!client_fast_route_operator && client_label && read_intent_confidence(client_intent) > 0)
    return client_intent;
  if (server_read.is_object()) {
    if (!client_fast_route_operator) return server_read;
    const bool conservative = server_read.value("source", std::string()) == "server_conservative_fallback";
    const std::optional<std::string> server_label = label_of(server_read);
    if (conservative || (server_label && *server_label == "operator_task") || confidently_chat(server_read))
      return server_read;
    return client_intent;
  }
  return client_object ? client_intent : json();
}

void derive_message_flags(TurnRouteRecord& route, const RouteMessage& message) {
  const std::string& text = message.text;
  route.mode_flag = message.mode && *message.mode == "operator";
  route.intent_operator = intent_is(route.intent, "operator_task");
  if (!route.mode_flag) {
    route.media_image_intent = intent_is(route.intent, "media_generate_image");
    route.media_video_intent = intent_is(route.intent, "media_generate_video");
  }
  bool audio = false;
  if (message.attachments.is_array())
    for (const json& a : message.attachments) audio = audio || is_audio_attachment(a);
  const bool names_media = names_media_reference(text);
  route.video_with_audio = route.media_video_intent && audio && !names_media;
  route.media_reference = names_media && !route.mode_flag;
  route.operator_by_name = addresses_operator_by_name(text);
  route.names_own_tool = names_own_computer_tool(text);
  route.other_slash_command = is_other_slash_command(text);
  route.prefix = role_prefix(text);
  const bool operator_command =
      text.starts_with("/op ") || text.starts_with("/operator ") || text.starts_with("/plan ");
  if (route.mode_flag || route.media_image_intent || route.media_video_intent || route.video_with_audio ||
      route.media_reference || route.other_slash_command || operator_command) {
    route.keywords = false;
  } else {
    route.keywords = route.intent_operator || route.operator_by_name || route.names_own_tool;
  }
  route.names_a_path = mentions_file_path(text);
}

bool is_follow_up_build(const MessageSignals& signals, bool asked_missing_inputs, bool prior_operator_work,
                        const std::optional<std::string>& previous_assistant_text) {
  if (!signals.ran) return false;
  if (asked_missing_inputs) return prior_operator_work || signals.reply != ReplyKind::cancel;
  if (prior_operator_work) return true;
  if (signals.reply != ReplyKind::go_ahead) return false;
  return previous_assistant_text && previous_assistant_text->find('?') != std::string::npos;
}

namespace {

// Which rule of the operator decision applied.
enum class OperatorRule {
  drive_computer,
  mandate,
  conversation_by_name,
  conversation,
  work,
  work_names_path,
  work_but_chat,
  ask_first,
  by_name,
  classifier,
  own_tool,
  no_thinker,
};

struct OperatorDecision {
  bool wants = false;
  bool needs = false;
  OperatorRule rule = OperatorRule::no_thinker;
};

// The decision alone, without its log lines: the routing logs it, and a record that comes after
// the turn routed is judged by the same rules.
OperatorDecision operator_decision(const TurnRouteRecord& route, const MessageSignals& signals) {
  OperatorDecision d;
  const bool wish = route.follow_up_build || route.keywords;
  const bool memory_request = intent_is(route.intent, "memory_request");
  d.wants = wish && (!memory_request || route.intent_operator) ? true : signals.continuous_mandate;
  const std::string_view kind = work_kind_name(signals);
  if (route.drives_computer) {
    d.rule = OperatorRule::drive_computer;
    d.needs = true;
  } else if (signals.continuous_mandate) {
    d.rule = OperatorRule::mandate;
    d.needs = true;
  } else if (kind == "Conversation") {
    d.rule = route.operator_by_name && d.wants ? OperatorRule::conversation_by_name : OperatorRule::conversation;
    d.needs = d.rule == OperatorRule::conversation_by_name;
  } else if (kind == "DigitalWork") {
    d.rule = !confidently_chat(route.intent) ? OperatorRule::work
             : route.names_a_path            ? OperatorRule::work_names_path
                                             : OperatorRule::work_but_chat;
    d.needs = d.rule != OperatorRule::work_but_chat;
  } else if (kind == "AskFirst") {
    d.rule = OperatorRule::ask_first;
    d.needs = d.wants;
  } else if (route.operator_by_name && d.wants) {
    d.rule = OperatorRule::by_name;
    d.needs = true;
  } else if (route.intent_operator) {
    d.rule = OperatorRule::classifier;
    d.needs = d.wants;
  } else if (d.wants) {
    d.rule = OperatorRule::own_tool;
    d.needs = true;
  }
  return d;
}

}  // namespace

bool operator_needed(const TurnRouteRecord& route, const MessageSignals& signals) {
  return operator_decision(route, signals).needs;
}

void decide_operator(TurnRouteRecord& route, const MessageSignals& signals) {
  const bool wish = route.follow_up_build || route.keywords;
  const bool memory_request = intent_is(route.intent, "memory_request");
  if (memory_request && !route.intent_operator && wish)
    log::err("[Route] a memory question is never a build - staying in chat");
  const OperatorDecision d = operator_decision(route, signals);
  route.wants_operator = d.wants;
  route.needs_operator = d.needs;
  const std::string_view kind = work_kind_name(signals);
  switch (d.rule) {
    case OperatorRule::drive_computer:
      log::err("[Route] this needs the computer driven, not described - dispatching to Operator");
      break;
    case OperatorRule::mandate:
      log::err("[Route] a standing mandate names ongoing work - dispatching to the Operator");
      break;
    case OperatorRule::conversation_by_name:
    case OperatorRule::by_name:
      log::err(fmt::format("[Route] the user handed this to the Operator by name - dispatching (work_kind={})",
                           kind));
      break;
    case OperatorRule::conversation:
      if (route.wants_operator || route.intent_operator)
        log::err(
            fmt::format("[Route] routing wanted Operator (keywords={} intent_operator={}); the turn reads as "
                        "conversation - "
                        "staying in chat",
                        yes_no(route.wants_operator), yes_no(route.intent_operator)));
      break;
    case OperatorRule::work:
      log::err("[Route] the turn reads as work and nothing says otherwise - dispatching to the Operator");
      break;
    case OperatorRule::work_names_path:
      log::err("[Route] the intent read as chat but the message names a path - building");
      break;
    case OperatorRule::work_but_chat:
      log::err(
          "[Route] the turn reads as work but the intent is confidently chat - answering instead of "
          "building");
      break;
    case OperatorRule::ask_first:
    case OperatorRule::classifier:
      log::err(
          fmt::format("[Route] no thinker answered; the intent classifier said operator_task, keywords={} - {}",
                      yes_no(route.wants_operator),
                      route.wants_operator ? "dispatching to the Operator" : "staying in chat"));
      break;
    case OperatorRule::own_tool:
      log::err(
          "[Route] no thinker answered, but the message names one of Sivo' own tools - dispatching to the "
          "Operator");
      break;
    case OperatorRule::no_thinker:
      log::err("[Route] no thinker answered - staying in chat");
      break;
  }
  const std::string intent_shown =
      route.intent.is_object()
          ? "Some(" + route.intent.dump(-1, ' ', false, json::error_handler_t::replace) + ")"
          : std::string("None");
  log::err(fmt::format("[Route] decision: needs_operator={} work_kind={} semantic_intent={} names_a_path={}",
                       yes_no(route.needs_operator), kind, intent_shown, yes_no(route.names_a_path)));
}

Stage1Triage stage1_triage(bool operator_lane, bool media_lane, bool web_lane, bool thinking_enabled,
                           const MessageSignals& signals, std::string_view text) {
  TurnRouteSignals read;
  read.unsure = signals.needs_thought;
  if (signals.brief_reply != SignalAnswer::unknown)
    read.brief_reply = signals.brief_reply == SignalAnswer::yes;
  if (signals.needs_deliberation != SignalAnswer::unknown)
    read.needs_deliberation = signals.needs_deliberation == SignalAnswer::yes;
  const TurnRoute shared =
      decide_turn_route(thinking_enabled, text, operator_lane, media_lane, web_lane, read);
  Stage1Triage t;
  t.route = operator_lane ? TriageRoute::operator_work
            : media_lane  ? TriageRoute::media
            : web_lane    ? TriageRoute::web
                          : TriageRoute::direct;
  t.deep_think = shared.think;
  t.reason = shared.label;
  return t;
}

std::string route_status_text(const json& interaction_turn, TriageRoute route, bool deep_think,
                              std::string_view text) {
  if (interaction_turn.is_object()) {
    const auto it = interaction_turn.find("status_text");
    if (it != interaction_turn.end() && it->is_string()) {
      const std::string_view given = text::trim(it->get_ref<const std::string&>());
      if (!given.empty()) return std::string(given);
    }
  }
  switch (route) {
    case TriageRoute::operator_work:
      if (text::trim(text).empty()) return "Handing this to Operator...";
      return "Handing this to Operator - it will create real files. Say stop if you just wanted to chat.";
    case TriageRoute::media:
      return "Setting up the media job...";
    case TriageRoute::web:
      return "Checking current sources...";
    case TriageRoute::direct:
      break;
  }
  return deep_think ? "Thinking it through..." : "Answering...";
}

std::vector<std::string> parse_missing_inputs_reply(std::string_view reply) {
  std::vector<std::string> questions;
  const size_t open = reply.find('[');
  if (open == std::string_view::npos) return questions;
  const size_t close = reply.find(']', open);
  if (close == std::string_view::npos) return questions;
  const json items = parse_json_or_discarded(reply.substr(open, close - open + 1));
  if (!items.is_array()) return questions;
  for (const json& item : items) {
    if (!item.is_string()) continue;
    const std::string_view trimmed = text::trim(item.get_ref<const std::string&>());
    if (trimmed.empty() || trimmed.size() > 90 || white_space_words(trimmed) >= 13) continue;
    questions.emplace_back(trimmed);
    if (questions.size() == 3) break;
  }
  return questions;
}

std::string_view missing_inputs_prompt() {
  return "You check whether a build request can start. List only the facts that just the user can supply and "
         "that the artifact would otherwise have to invent: the actual text of rules, a real address or URL, "
         "real "
         "prices, real names, contact details, credentials, or which existing file to change. Anything the "
         "request "
         "already states is not missing, in any language. Design choices (colours, layout, wording, style, "
         "images) "
         "are never listed. Answer with a JSON array of at most 3 short strings.\n"
         "Examples:\n"
         "Request: make a snake game in the browser -> []\n"
         "Request: build a page for our chess club with our meeting times -> [\"the actual meeting times\"]\n"
         "Request: build a page for our chess club, we meet Tuesdays at 7pm -> []\n"
         "Request: make a site for my game server called Ironhold at play.ironhold.net, rules: no griefing, "
         "no "
         "cheating -> []";
}

std::string missing_inputs_question_prompt(std::string_view message,
                                           const std::vector<std::string>& questions) {
  std::string list;
  for (const std::string& q : questions) {
    if (!list.empty()) list += '\n';
    list += "- " + q;
  }
  return fmt::format(
      "The person asked for something to be built: {}\nBefore starting, these facts are needed and only they "
      "can "
      "supply them - anything else would be invented:\n{}\nAsk them for exactly these, briefly, in their "
      "language. "
      "Say the work starts as soon as the facts arrive, and offer to use placeholders they can edit later if "
      "they "
      "would rather not wait.",
      message, list);
}

uint32_t next_triage_average(uint32_t average, uint64_t sample) {
  const uint64_t capped = std::min<uint64_t>(sample, std::numeric_limits<uint32_t>::max());
  if (average == 0) return static_cast<uint32_t>(capped);
  return static_cast<uint32_t>((3 * static_cast<uint64_t>(average) + capped) / 4);
}

nlohmann::ordered_json response_status_event(const TurnRouteRecord& route) {
  nlohmann::ordered_json triage;
  triage["stage"] = "triage";
  triage["route"] = triage_route_name(route.triage.route);
  triage["deep_think"] = route.triage.deep_think;
  triage["reason"] = route.triage.reason;
  nlohmann::ordered_json event;
  event["type"] = "response_status";
  event["content"] = route.status_text;
  event["elapsed_ms"] = route.elapsed_ms;
  event["stage1_triage"] = std::move(triage);
  return event;
}

std::string missing_inputs_asked_key(int64_t conversation_id) {
  return "operator_missing_inputs_asked_" + std::to_string(conversation_id);
}
std::string continuous_mandate_key(int64_t conversation_id) {
  return "continuous_mandate_" + std::to_string(conversation_id);
}

asio::awaitable<void> route_before_signals(
    TurnRouteRecord& route, const RouteMessage& message, const TurnRoutingServices& services,
    const std::function<asio::awaitable<void>(const std::string&)>& send_ack) {
  // The intent: the client's read when it carries a label and a confidence, else the classifier's.
  json server_read;
  if (services.classify && needs_server_read(message.semantic_intent)) {
    const std::string text = message.text;
    asio::awaitable<json> classify = services.classify(text);
    server_read = co_await std::move(classify);
  }
  route.intent = choose_intent(message.semantic_intent, server_read, route.client_fast_route_operator);

  // The acknowledgement, unless the intent hands the turn to work that shows its own.
  if (route.intent.is_object() && !intent_is(route.intent, "operator_task") &&
      !intent_is(route.intent, "media_generate_image") && !intent_is(route.intent, "media_generate_video")) {
    const auto it = route.intent.find("ack");
    if (it != route.intent.end() && it->is_string()) {
      const std::string_view ack = text::trim(it->get_ref<const std::string&>());
      if (!ack.empty()) {
        route.ack = std::string(ack);
        if (send_ack) co_await send_ack(*route.ack);
      }
    }
  }
  derive_message_flags(route, message);

  // The newest assistant message among the last four, and whether it asked for missing facts.
  if (message.conversation_id >= 1 && services.recent_messages) {
    json rows;
    std::optional<std::string> asked;
    const int64_t cid = message.conversation_id;
    co_await run_step_off_io(services, [&] {
      rows = services.recent_messages(cid, 4);
      if (services.read_setting) asked = services.read_setting(missing_inputs_asked_key(cid));
    });
    std::optional<int64_t> assistant_id;
    if (rows.is_array()) {
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (!it->is_object() || it->value("role", std::string()) != "assistant") continue;
        const auto content = it->find("content");
        route.previous_assistant_text =
            content != it->end() && content->is_string() ? content->get<std::string>() : std::string();
        const auto id = it->find("id");
        if (id != it->end() && id->is_number_integer()) assistant_id = id->get<int64_t>();
        break;
      }
    }
    if (asked && assistant_id) {
      // The stored value is read as a number: "+9" and "009" name message 9 as well.
      std::string_view value = text::trim(*asked);
      if (value.starts_with('+')) value.remove_prefix(1);
      int64_t stored = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), stored);
      route.asked_missing_inputs =
          !value.empty() && error == std::errc() && end == value.data() + value.size() && stored == *assistant_id;
    }
  }
}

asio::awaitable<RoutingOutcome> route_after_signals(TurnRouteRecord route, const RouteMessage& message,
                                                    const MessageSignals& signals, bool thinking_enabled,
                                                    const TurnRoutingServices& services,
                                                    const std::function<uint64_t()>& elapsed_ms) {
  RoutingOutcome outcome;
  const int64_t cid = message.conversation_id;
  if (signals.revises_prior_work && cid >= 1 && services.finished_operator_session) {
    bool finished = false;
    co_await run_step_off_io(services, [&] { finished = services.finished_operator_session(cid); });
    route.prior_operator_work = finished;
  }
  route.follow_up_build = is_follow_up_build(signals, route.asked_missing_inputs, route.prior_operator_work,
                                             route.previous_assistant_text);
  if (services.needs_computer_driven) route.drives_computer = services.needs_computer_driven(message.text);
  decide_operator(route, signals);

  // A standing mandate is kept per conversation: the newest user message's id and its text.
  if (signals.continuous_mandate && cid >= 1 && services.write_setting && message.user_message_id >= 1) {
    const std::string value = std::to_string(message.user_message_id) + "|" + message.text;
    co_await run_step_off_io(services, [&] { services.write_setting(continuous_mandate_key(cid), value); });
  }

  route.operator_lane = route.needs_operator || route.mode_flag || route.prefix.has_value();
  if (route.operator_lane)
    log::err(fmt::format("[Route] operator route: needs_operator={} mode_flag={} prefix={}",
                         yes_no(route.needs_operator), yes_no(route.mode_flag),
                         route.prefix ? "Some(\"" + *route.prefix + "\")" : std::string("None")));
  route.media_lane = route.media_image_intent || route.media_video_intent || route.video_with_audio;
  route.web_lane = message.web_switch || intent_is(route.intent, "web_research");
  route.triage = stage1_triage(route.operator_lane, route.media_lane, route.web_lane, thinking_enabled,
                               signals, message.text);

  // Facts a build cannot invent are asked for before it starts.
  if (route.triage.route == TriageRoute::operator_work && !route.asked_missing_inputs &&
      !signals.revises_prior_work) {
    std::vector<std::string> questions;
    const auto listed = route.intent.is_object() ? route.intent.find("missing_inputs") : route.intent.end();
    if (route.intent.is_object() && listed != route.intent.end() && listed->is_array()) {
      for (const json& q : *listed)
        if (q.is_string()) questions.push_back(q.get<std::string>());
    } else if (services.semantic_read) {
      SemanticReadRequest request;
      request.messages = json::array({{{"role", "system"}, {"content", std::string(missing_inputs_prompt())}},
                                      {{"role", "user"}, {"content", "Request: " + message.text}}});
      request.max_tokens = kMissingInputsMaxTokens;
      request.chat_port = services.chat_port;
      asio::awaitable<std::optional<SemanticReadOutcome>> read =
          race_semantic_read(services.semantic_read, std::move(request), kMissingInputsLimit);
      const std::optional<SemanticReadOutcome> reply = co_await std::move(read);
      if (!reply) {
        log::err(
            fmt::format("[MissingInputs] lane timed out ({}ms) - nothing was read, so no question is asked "
                        "and the build starts as-is (an unknown, not a finding that the request is complete)",
                        kMissingInputsLimit.count()));
      } else if (!reply->answered) {
        log::err(
            "[MissingInputs] lane error - nothing was read, so no question is asked and the build starts "
            "as-is (an unknown, not a finding that the request is complete): " +
            reply->text);
      } else {
        questions = parse_missing_inputs_reply(reply->text);
      }
    }
    if (!questions.empty() && !route.operator_by_name && signals.reply != ReplyKind::delegate) {
      std::string reply;
      if (services.word_reply) {
        json messages = json::array(
            {{{"role", "system"}, {"content", missing_inputs_question_prompt(message.text, questions)}},
             {{"role", "user"}, {"content", message.text}}});
        asio::awaitable<std::string> word = services.word_reply(std::move(messages));
        reply = std::string(text::trim(co_await std::move(word)));
      }
      if (reply.empty()) {
        for (const std::string& q : questions) {
          if (!reply.empty()) reply += '\n';
          reply += "- " + q;
        }
      }
      outcome.missing_inputs_reply = std::move(reply);
    }
  }

  route.status_text =
      route_status_text(message.interaction_turn, route.triage.route, route.triage.deep_think, message.text);
  route.elapsed_ms = std::max<uint64_t>(1, elapsed_ms ? elapsed_ms() : 1);
  if (services.triage_average_ms != nullptr) {
    std::atomic<uint32_t>& average = *services.triage_average_ms;
    uint32_t seen = average.load();
    while (!average.compare_exchange_weak(seen, next_triage_average(seen, route.elapsed_ms))) {
    }
  }
  outcome.route = std::move(route);
  co_return outcome;
}

}  // namespace sivo::chat
