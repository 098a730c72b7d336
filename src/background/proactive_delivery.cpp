#include "background/proactive_delivery.h"

#include <nlohmann/json.hpp>

#include "chat/state/chat_state.h"
#include "core/json.h"
#include "core/text.h"
#include "lanes/work_admission.h"
#include "operator/door/model.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/notification_queue.h"

namespace sivo::background {

std::string_view proactive_kind_name(ProactiveKind kind) {
  switch (kind) {
    case ProactiveKind::greeting:
      return "greeting";
    case ProactiveKind::return_hello:
      return "return_hello";
    case ProactiveKind::finished_job:
      return "finished_job";
    case ProactiveKind::reminder:
      return "reminder";
    case ProactiveKind::todo_nudge:
      return "todo_nudge";
    case ProactiveKind::check_in:
      return "check_in";
    case ProactiveKind::help:
      return "help";
  }
  return "check_in";
}

uint64_t ui_listener_count(const server::AppState& state) {
  const uint64_t all = state.app_events.receiver_count();
  const uint64_t own = state.app_event_internal_receivers.load();
  return all > own ? all - own : 0;
}

bool deliver_proactive_message(server::AppState& state, int64_t account_id,
                               const ProactiveCandidate& candidate, const std::string& message,
                               int64_t now_ms) {
  const uint64_t seq = state.notification_seq.fetch_add(1) + 1;
  // Keys in ascending order; `account_id` tells the sessions whose page the message is for.
  const nlohmann::json event{{"account_id", account_id},
                             {"action", candidate.action},
                             {"id", std::to_string(now_ms) + "-" + std::to_string(seq)},
                             {"kind", proactive_kind_name(candidate.kind)},
                             {"message", message},
                             {"seq", seq},
                             {"ts", now_ms / 1000},
                             {"ts_ms", now_ms},
                             {"type", "sivo_proactive"},
                             {"urgency", candidate.priority}};
  std::string text = dump_json(event);
  state.recent_proactive_events.write([&](std::deque<std::pair<int64_t, std::string>>& recent) {
    recent.emplace_back(now_ms, text);
    while (recent.size() > kRecentProactiveEvents) recent.pop_front();
    while (!recent.empty() && now_ms - recent.front().first > kRecentProactiveMs) recent.pop_front();
  });
  const size_t reached = state.app_events.send(event);
  server::push_notification(state, account_id, "sivo_proactive", message);
  return reached > 0;
}

std::string_view proactive_goal(ProactiveKind kind) {
  switch (kind) {
    case ProactiveKind::greeting:
      return "a brief, warm good-morning that invites them to start; offer to help";
    case ProactiveKind::return_hello:
      return "warmly welcome them back after being away; offer to continue or start fresh";
    case ProactiveKind::finished_job:
      return "let them know their task just finished and offer to bring the result";
    case ProactiveKind::reminder:
      return "deliver this reminder clearly and kindly";
    case ProactiveKind::todo_nudge:
      return "gently mention the pending tasks and offer to help with one \xE2\x80\x94 never nag";
    case ProactiveKind::check_in:
      return "a light, totally-optional check-in that's easy to ignore";
    case ProactiveKind::help:
      return "offer help with what they seem stuck on, without being condescending";
  }
  return "a light, totally-optional check-in that's easy to ignore";
}

std::string fallback_proactive_message(const ProactiveCandidate& candidate) {
  if (candidate.kind == ProactiveKind::reminder) return "\xE2\x8F\xB0 " + candidate.text;
  return "";
}

std::optional<std::string> clean_proactive_reply(std::string_view reply) {
  std::string_view t = text::trim(reply);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  t = text::trim(t);
  if (t.empty() || t.size() > 600) return std::nullopt;
  const std::string lowered = text::ascii_lower(t);
  for (std::string_view bad : {"as an ai", "<tool_call", "checkin'", "no need to check in", "i'm all good",
                               "i am all good", "i\xE2\x80\x99m all good", "i do not need"})
    if (lowered.find(bad) != std::string::npos) return std::nullopt;
  size_t visible = 0;
  for (unsigned char c : t)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && (c & 0xC0) != 0x80)
      ++visible;
  if (visible < 3) return std::nullopt;
  return std::string(t);
}

boost::asio::awaitable<std::string> generate_proactive_message(server::AppState& state,
                                                               const ProactiveCandidate& candidate,
                                                               std::string language, uint16_t port) {
  if (port == 0 || !state.http_client) co_return fallback_proactive_message(candidate);
  const std::string_view lang = text::trim(language);
  const std::string instruction =
      lang.empty() ? std::string(
                         "Write in the SAME language the user normally uses with you \xE2\x80\x94 never "
                         "default to English unless that is genuinely their language.")
                   : "Always write in " + std::string(lang) + ".";
  // The assistant's own identity first, so the message speaks in the voice of every other reply.
  const std::string system =
      operator_::builtin_role_prompt("sivo") +
      "\n\nYou are reaching out FIRST, unprompted, as a proactive companion. " + instruction +
      " Write ONE short message (1\xE2\x80\x93"
      "2 sentences, under 240 characters), warm and natural in your own "
      "voice. No preamble, no 'As an AI', no surrounding quotes. It must be easy for the user to ignore. "
      "Keep it "
      "user-centered: do not report that you are fine, do not say the user does not need to check in on you. "
      "Current context: " +
      candidate.text + ".";
  const std::string user =
      "Write the message now. Goal: " + std::string(proactive_goal(candidate.kind)) + ".";
  const context::MessageList messages{nlohmann::json{{"role", "system"}, {"content", system}},
                                      nlohmann::json{{"role", "user"}, {"content", user}}};
  std::shared_ptr<lanes::WorkAdmission> admission = chat::chat_state(state).work_admission(state);
  std::shared_ptr<HttpClient> client = state.http_client;
  auto call = [admission, client, messages, port] {
    return admission->schedule_background_call(*client, messages, 0.7, 120, port, std::chrono::seconds(45));
  };
  const Result<std::string> reply = co_await server::run_blocking_work(state, call);
  if (!reply) co_return fallback_proactive_message(candidate);
  co_return clean_proactive_reply(*reply).value_or(fallback_proactive_message(candidate));
}

}  // namespace sivo::background
