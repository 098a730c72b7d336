#include "chat/turn/lane_waits.h"

#include <algorithm>

#include "core/env_table.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/lane_ports.h"

namespace sivo::chat {
namespace {

bool probe_health(HttpClient& client, uint16_t port, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  request.connect_timeout = limit;
  request.total_timeout = limit;
  auto answer = client.fetch(std::move(request));
  return answer && answer->head.status >= 200 && answer->head.status <= 299;
}

Clock::Duration non_negative(Clock::Duration d) {
  return d < Clock::Duration::zero() ? Clock::Duration::zero() : d;
}

}  // namespace

bool probe_lane_ready(HttpClient& client, uint16_t port) {
  return probe_health(client, port, std::chrono::milliseconds(500));
}

uint16_t prethink_lane_port(const Env& env) {
  return lanes::read_port_env(env, "SIVO_PRETHINK_LANE_PORT", kDefaultPrethinkLanePort);
}

bool probe_prethink_lane(HttpClient& client, uint16_t port) {
  return probe_health(client, port, std::chrono::milliseconds(900));
}

bool wait_for_lane_ready(const std::function<bool()>& probe, uint64_t seconds, Clock& clock,
                         const std::function<bool()>& stopped) {
  if (probe()) return true;
  const auto deadline = clock.steady_now() + std::chrono::seconds(seconds);
  while (true) {
    if (stopped && stopped()) return false;
    clock.sleep_for(kLaneReadyPoll);
    if (stopped && stopped()) return false;
    if (probe()) return true;
    if (clock.steady_now() >= deadline) return false;
  }
}

bool wait_for_lane_ready(HttpClient& client, uint16_t port, uint64_t seconds, Clock& clock,
                         const std::function<bool()>& stopped) {
  return wait_for_lane_ready([&] { return probe_lane_ready(client, port); }, seconds, clock, stopped);
}

uint64_t lane_reload_wait_secs(const Env& env) {
  return static_cast<uint64_t>(env::integer(env, "SIVO_LOCAL_LANE_RELOAD_WAIT_SECS"));
}

std::string fallback_chat_model(db::Database& db) {
  // active_model is device-wide: stored under the owner whatever account asks.
  if (auto stored = db::get_setting(db, nullptr, kOwnerAccountId, "active_model")) {
    const std::string_view trimmed = text::trim(*stored);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kFallbackChatModel);
}

std::string first_start_problem_text(const std::vector<std::string>& failures) {
  std::string text = "No chat model could be installed on the first start: ";
  for (size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
  text += ".";
  return text;
}

std::optional<std::string> missing_chat_model_note(db::Database& db, std::string_view tried) {
  if (const std::string_view named = text::trim(tried); !named.empty() && named != kFallbackChatModel)
    return std::nullopt;
  if (auto chosen = db::get_setting(db, nullptr, kOwnerAccountId, "active_model");
      chosen && !text::trim(*chosen).empty())
    return std::nullopt;
  std::string note = "Nothing on this device can answer a chat yet.";
  if (auto problem = db::get_setting(db, nullptr, kOwnerAccountId, kFirstStartModelProblemSetting);
      problem && !text::trim(*problem).empty())
    note += " " + std::string(text::trim(*problem));
  note +=
      " To chat here, run `scripts/setup --user-model` (what `make run` does), which installs "
      "SmolLM2-360M-Instruct from the model hub, and start the node again; or download a GGUF model "
      "in Settings → Models and choose it.";
  return note;
}

Clock::Duration first_content_allowance(const TurnAllowance& allowance, const Clock& clock, const Env& env) {
  const auto value = env::whole_number(env, "SIVO_INTERACTIVE_FIRST_CONTENT_SECS");
  const Clock::Duration configured = std::chrono::seconds(value && *value >= 5 ? *value : 240);
  const Clock::Duration remaining =
      non_negative(allowance.allowance - (clock.steady_now() - allowance.start));
  return std::min(configured, remaining);
}

providers::ProviderCallBudget interactive_call_limits(const TurnAllowance& allowance, const Clock& clock,
                                                      const Env& env) {
  providers::ProviderCallBudget limits;  // a fresh attempt counter of its own
  limits.max_attempts = 3;
  limits.deadline = allowance;
  limits.retry_margin = std::chrono::milliseconds(1500);
  limits.first_content_allowance = first_content_allowance(allowance, clock, env);
  return limits;
}

FirstContentWatch start_first_content_watch(Clock::Duration allowance, const Clock& clock) {
  return FirstContentWatch{clock.steady_now(), allowance, false};
}

Clock::Duration first_content_remaining(const FirstContentWatch& watch, const Clock& clock) {
  const Clock::Duration cap = kStreamChunkAllowance;
  if (watch.content_seen) return cap;
  return std::min(non_negative(watch.allowance - (clock.steady_now() - watch.started)), cap);
}

void record_provider_wait(std::vector<ProviderWait>& waits, std::string_view label, Clock::Duration elapsed,
                          std::optional<uint64_t> first_answer_ms) {
  waits.push_back(ProviderWait{first_answer_ms, whole_ms(elapsed), std::string(text::trim(label))});
}

}  // namespace sivo::chat
