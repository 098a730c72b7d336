// Which model runs an agent's job: the requested model, the agent's online model, its model and
// the model on this device, in that order; a job a small local read judges mechanical goes to the
// first local one instead of a paid remote model. The scoring is pure; the weighing read is the
// caller's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/decide/decision_call.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::agents_routes {

struct ModelCandidate {
  std::string name;  // empty for the model on this device
  std::string label;
  bool local = true;
  bool out_of_credit = false;  // its provider has run out of credit
};

struct ModelChoice {
  std::string name;
  std::string label;
  std::string reason;
  double score = 0;
};

enum class JobWeight { light, heavy, unknown };
std::string_view job_weight_name(JobWeight weight);

// The provider part of "provider/model" (trimmed); none without a slash or with an empty part.
std::optional<std::string> model_spec_provider(std::string_view spec);
// A provider other than the local engines ("ollama", "llama-server", "vllm", "sglang", exactly).
bool is_remote_model_spec(std::string_view spec);

// The candidates in order, each once; a blank spec or "local" adds none. A remote candidate is
// marked out of credit when `out_of_credit` says so of its provider.
using ProviderOutOfCredit = std::function<bool(std::string_view provider)>;
std::vector<ModelCandidate> agent_model_candidates(const std::optional<std::string>& requested,
                                                   std::string_view online_model, std::string_view model,
                                                   const ProviderOutOfCredit& out_of_credit = {});
// What the node's provider layer has recorded: a provider in its out-of-credit cool-down.
ProviderOutOfCredit out_of_credit_on(server::AppState& state);

// Whether the job must be weighed before choosing: only when the first model not out of credit is
// remote and a local one comes after it, nothing was requested, and the job is not a tool-using
// one (that is Heavy) nor blank. Nothing when a weighing is needed; else the weight to use.
std::optional<JobWeight> weight_without_reading(const std::vector<ModelCandidate>& candidates,
                                                const std::optional<std::string>& requested, bool router_on,
                                                bool tool_using, std::string_view task);

// The system prompt and schema of the weighing read, and the weight its reply gives.
std::string weighing_prompt();
std::string weighing_schema_text();
JobWeight weight_from_reply(std::string_view reply);

// The time the weighing read is given before the configured order stands.
inline constexpr std::chrono::milliseconds kJobWeighingLimit{4000};
// Weighs the job with one structured decision read on `lanes` (asked first on `port`) of the first
// 600 characters of `task`, within `limit`: Heavy or Light from the reply, Unknown when the read
// fails, runs past the limit (it is then stopped) or answers no flag. Logs how it went.
boost::asio::awaitable<JobWeight> weigh_agent_job(chat::DecisionLanes lanes, uint16_t port, std::string task,
                                                  std::chrono::milliseconds limit, const Clock& clock);

// The best-scored candidate (picked first; Light sends the job to a local model). A candidate whose
// provider is out of credit is left out unless it was picked for the job.
ModelChoice pick_agent_model(const std::vector<ModelCandidate>& candidates, JobWeight weight,
                             const std::optional<std::string>& requested);

}  // namespace sivo::api::agents_routes
