#include "api/agents/agent_model_choice.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/finish_within.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "providers/app_provider_runtime.h"
#include "providers/call_runner.h"
#include "server/app_state.h"

namespace sivo::api::agents_routes {

std::string_view job_weight_name(JobWeight weight) {
  switch (weight) {
    case JobWeight::light:
      return "Light";
    case JobWeight::heavy:
      return "Heavy";
    case JobWeight::unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::optional<std::string> model_spec_provider(std::string_view spec) {
  const std::string_view trimmed = text::trim(spec);
  const size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string provider(text::trim(trimmed.substr(0, slash)));
  if (provider.empty()) return std::nullopt;
  return provider;
}

bool is_remote_model_spec(std::string_view spec) {
  const auto provider = model_spec_provider(spec);
  if (!provider) return false;
  return *provider != "ollama" && *provider != "llama-server" && *provider != "vllm" && *provider != "sglang";
}

std::vector<ModelCandidate> agent_model_candidates(const std::optional<std::string>& requested,
                                                   std::string_view online_model, std::string_view model,
                                                   const ProviderOutOfCredit& out_of_credit) {
  std::vector<ModelCandidate> out;
  const auto push = [&](std::string_view spec) {
    const std::string name(text::trim(spec));
    if (name.empty() || text::ascii_lower(name) == "local") return;
    if (std::ranges::any_of(out, [&](const ModelCandidate& c) { return c.name == name; })) return;
    const bool remote = is_remote_model_spec(name);
    const bool broke = remote && out_of_credit && out_of_credit(*model_spec_provider(name));
    out.push_back(ModelCandidate{name, name, !remote, broke});
  };
  if (requested) push(*requested);
  push(online_model);
  push(model);
  out.push_back(ModelCandidate{"", "the model on this device", true});
  return out;
}

ProviderOutOfCredit out_of_credit_on(server::AppState& state) {
  std::shared_ptr<providers::ProviderRuntime> runtime = providers::provider_runtime(state);
  const Clock* clock = state.auth.clock;
  return [runtime, clock](std::string_view provider) {
    return runtime->provider_cooldown_reason(provider, *clock) == providers::CooldownReason::out_of_credit;
  };
}

std::optional<JobWeight> weight_without_reading(const std::vector<ModelCandidate>& candidates,
                                                const std::optional<std::string>& requested, bool router_on,
                                                bool tool_using, std::string_view task) {
  if (!router_on) return JobWeight::unknown;
  if (requested && !text::trim(*requested).empty()) return JobWeight::unknown;
  // The first model that can take the job decides: one out of credit is passed over.
  const auto first =
      std::ranges::find_if(candidates, [](const ModelCandidate& c) { return !c.out_of_credit; });
  if (first == candidates.end() || first->local) return JobWeight::unknown;
  const bool local_after = std::any_of(first + 1, candidates.end(),
                                       [](const ModelCandidate& c) { return c.local && !c.out_of_credit; });
  if (!local_after) return JobWeight::unknown;
  if (tool_using) return JobWeight::heavy;
  if (text::trim(task).empty()) return JobWeight::unknown;
  return std::nullopt;
}

std::string weighing_prompt() {
  return "You read ONE job that an assistant is about to hand to a helper, in ANY language, and judge how "
         "much "
         "thinking it needs. Judge meaning, never keywords, and never translate the job. Return ONLY compact "
         "JSON "
         "with exactly this key:\n"
         "\"needs_careful_thought\": false ONLY when the job is mechanical - arithmetic, converting or "
         "reformatting "
         "something, looking one thing up, restating or shortening text that is already provided, or a short "
         "factual "
         "answer. true when doing it well takes real reasoning or judgement: working something out in steps, "
         "weighing "
         "options, designing or building something, writing where the wording or the structure matters, or "
         "getting a "
         "subtle thing right.\n"
         "Judge the thinking, not the length. When you are not sure, answer true.";
}

std::string weighing_schema_text() {
  return R"({"additionalProperties":false,"properties":{"needs_careful_thought":{"type":"boolean"}},"required":["needs_careful_thought"],"type":"object"})";
}

JobWeight weight_from_reply(std::string_view reply) {
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return JobWeight::unknown;
  const auto parsed = parse_json(reply.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return JobWeight::unknown;
  const auto it = parsed->find("needs_careful_thought");
  if (it == parsed->end() || !it->is_boolean()) return JobWeight::unknown;
  return it->get<bool>() ? JobWeight::heavy : JobWeight::light;
}

boost::asio::awaitable<JobWeight> weigh_agent_job(chat::DecisionLanes lanes, uint16_t port, std::string task,
                                                  std::chrono::milliseconds limit, const Clock& clock) {
  const auto started = clock.steady_now();
  const auto limit_secs = static_cast<uint64_t>(
      std::chrono::ceil<std::chrono::seconds>(std::max(limit, std::chrono::milliseconds(1))).count());
  chat::DecisionRequest request{
      .time_limit_secs = limit_secs,
      .messages = nlohmann::json::array(
          {nlohmann::json{{"role", "system"}, {"content", weighing_prompt()}},
           nlohmann::json{{"role", "user"}, {"content", "The job is:\n" + text::utf8_prefix_chars(task, 600)}}}),
      .schema = parse_json(weighing_schema_text()).value(),
      .max_tokens = 24,
      .port = port};
  std::function<boost::asio::awaitable<Result<std::string>>()> ask =
      [lanes = std::move(lanes), request = std::move(request)]() mutable {
        return chat::ask_decision_lanes(lanes, std::move(request));
      };
  // The read is raced against the limit itself: the lanes' own time limit is never below their
  // default, longer than a weighing may take.
  auto asking = finish_within<Result<std::string>>(std::move(ask), limit, LateWork::cancel);
  const std::optional<Result<std::string>> reply = co_await std::move(asking);
  if (!reply) {
    log::out(fmt::format("[AgentModel] weighing this job ran past {}ms - treating it as unjudged", limit.count()));
    co_return JobWeight::unknown;
  }
  if (!*reply) {
    log::out("[AgentModel] the lane could not weigh this job: " + reply->error().message);
    co_return JobWeight::unknown;
  }
  const JobWeight weight = weight_from_reply(**reply);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started);
  log::out(fmt::format("[AgentModel] weighed this job as {} in {}ms", job_weight_name(weight), ms.count()));
  co_return weight;
}

ModelChoice pick_agent_model(const std::vector<ModelCandidate>& candidates, JobWeight weight,
                             const std::optional<std::string>& requested) {
  const auto score = [&](const ModelCandidate& c, bool picked) {
    if (picked) return ModelChoice{c.name, c.label, "it was picked for this job", 1000};
    switch (weight) {
      case JobWeight::heavy:
        return ModelChoice{c.name, c.label,
                           "this job needs real thinking, so it goes to the model this agent is set to", 0};
      case JobWeight::unknown:
        return ModelChoice{c.name, c.label,
                           "nothing judged this job, so it goes to the model this agent is set to", 0};
      case JobWeight::light:
        return c.local ? ModelChoice{c.name, c.label,
                                     "this job is mechanical, so the free model on this device does it", 0}
                       : ModelChoice{c.name, c.label, "a paid model, and this job does not need one", -40};
    }
    return ModelChoice{c.name, c.label, "", 0};
  };
  std::vector<ModelChoice> choices;
  for (const auto& c : candidates) {
    const bool picked = requested && !text::trim(*requested).empty() &&
                        text::ascii_lower(text::trim(*requested)) == text::ascii_lower(c.name);
    if (c.out_of_credit && !picked) continue;
    choices.push_back(score(c, picked));
  }
  std::stable_sort(choices.begin(), choices.end(),
                   [](const ModelChoice& a, const ModelChoice& b) { return a.score > b.score; });
  if (choices.empty()) return score(ModelCandidate{"", "the model on this device", true}, false);
  return choices.front();
}

}  // namespace sivo::api::agents_routes
