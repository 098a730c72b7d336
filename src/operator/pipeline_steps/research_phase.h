// The research phase of a build: a model with read-only tools and a bounded number of turns
// investigates the project and hands back one text, the findings, that the plan receives. Tools
// outside the research list are refused, shell commands that read as changing something are
// refused, and the shell itself runs with the project read-only (the caller's tool door applies
// that), so nothing in this phase can change a file. Replies may call tools natively (the OpenAI
// wire) or in <tool_call> blocks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/pipeline_steps/run_trace.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::pipeline_steps {

// The run's doors for the phase: its model call and tool door, and what the phase tells and keeps.
// The plain answers of the others: no event goes out, no take-over, each call seen once, nothing
// kept, no narration.
class ResearchPorts {
 public:
  virtual ~ResearchPorts() = default;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  // The same call, which the run cuts if it still runs when `due` comes on the inputs' clock (the
  // run's wall limit); the plain one is the call without a cut.
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model_until(
      nlohmann::json body, std::chrono::steady_clock::time_point due);
  virtual boost::asio::awaitable<std::string> run_tool(std::string tool, nlohmann::json args) = 0;
  // One panel event of the phase.
  virtual void emit(nlohmann::json event);
  // The person took the run over (checked, and cleared, before each model call).
  virtual bool take_over();
  // Counts one more identical call in the run's repeat history; the new count.
  virtual uint32_t bump_repeat(const std::string& key);
  // Keeps a learning line under a category.
  virtual void store_learning(std::string category, std::string line);
  // One sentence of intent per call of a reply that brought no prose of its own.
  virtual boost::asio::awaitable<std::vector<std::string>> narrate_calls(
      std::vector<std::pair<std::string, nlohmann::json>> calls);
  // The calls of a reply reach for programs other than the application the request names (its
  // substitutes), so the named-tool guard holds them back even when they mention its name.
  virtual bool turns_to_substitutes(const std::vector<std::pair<std::string, nlohmann::json>>& calls);
};

struct ResearchInputs {
  std::string request;
  std::string model;
  std::optional<std::string> project_context;
  // The workspace's local policy block for the operator (may be empty).
  std::string local_policy;
  // What the run's parallel pieces found (may be empty): its block follows the local policy.
  std::string parallel_findings;
  std::chrono::steady_clock::time_point run_start;  // on `clock`
  const Clock* clock = &SystemClock::instance();
  bool drives_computer = false;
  bool whole_project = false;
  // For a run that drives the computer: the first look at the desktop and the local files (the
  // active window, a capture, a shell survey, the probes of local candidates of the named
  // application), run before the model is first asked. Empty: no first look.
  std::vector<std::pair<std::string, nlohmann::json>> first_look;
  // The lower-case words that name the application the request asks for; empty when it names none.
  // Until evidence mentions one of them, calls that do not name it are held back.
  std::vector<std::string> named_terms;
  const Env* env = nullptr;
  // The nonce of the phase's untrusted-data fences, drawn once: a page cannot know it to fake a
  // closing marker.
  std::string fence_nonce = tools::new_fence_nonce();
};

enum class ResearchEnd { cancelled, completed, failed, timed_out };
struct ResearchOutcome {
  ResearchEnd end = ResearchEnd::completed;
  std::string text;
};

// The 36 tools the phase may run.
bool is_research_tool(std::string_view name);
// A shell command that reads as observing only (no install, download, write, move or delete).
bool is_observational_research_command(std::string_view command);
// OPERATOR_MAX_WALL_SECS, else SIVO_OPERATOR_MAX_WALL_SECS; unset, unreadable or below its floor
// (3600 unless a test lowers it) gives 30 days.
uint64_t operator_max_wall_secs(const Env& env);
// SIVO_OPERATOR_LIMIT_FLOOR_SECS when it reads as a whole number from 1 to 60: the floor a test gives
// the operator's time limits in place of their own; none otherwise.
std::optional<uint64_t> operator_limit_floor_secs(const Env& env);
// True for a failure text that names a local model endpoint problem (research then degrades).
bool is_local_model_endpoint_error(std::string_view error);
// Adds a turn's evidence to the findings, keeping their latest 24000 characters.
void append_research_evidence(std::string& findings, uint32_t iteration, std::string_view evidence);
// The reply's text and native calls, from an OpenAI ("choices") or local ("message") reply.
nlohmann::json reply_message(const nlohmann::json& reply);

boost::asio::awaitable<ResearchOutcome> run_research_phase(ResearchInputs in, ResearchPorts& ports,
                                                           uint32_t& iteration_counter, CortexTrace& trace);

}  // namespace sivo::operator_::pipeline_steps
