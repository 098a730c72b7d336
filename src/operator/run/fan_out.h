// The fan-out decision of a run's entry: on a device that can run more than one operator worker at
// a time, the local model is asked whether the goal splits into independent pieces worked on at
// once. Deterministic checks refuse every split that is not plainly safe (one child, too many,
// shared files, one child naming another's output, vague tasks); any doubt means "running as one
// job". An accepted split runs as sub-operators of the run, before the main run starts, and their
// merged report reaches the main run as findings it builds on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "operator/run/delegation.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct RunContext;

// The most children one decision may name.
inline constexpr size_t kFanOutMaxChildren = 2;

// SIVO_FAN_OUT_WINDOW_MS (100-600000); unset or unparsable gives 20000.
std::chrono::milliseconds fan_out_window(const Env& env);

// How many operator workers the device runs at once: the chat lane's slot count, or 3 when the
// operator agent has an online model; the device-wide `operator_lanes` setting, when it reads as
// a count above 0, caps it at the larger of the two.
uint32_t operator_worker_slots_from(uint32_t chat_slots, bool operator_online,
                                    const std::optional<std::string>& operator_lanes);

// The node's worker slot count through its services (1 when none is installed).
boost::asio::awaitable<uint32_t> current_worker_slots(std::shared_ptr<OperatorServices> services);

// ASCII letters, digits, "_" and "-".
bool is_word_char(unsigned char c);
// The text names `name` as a whole word: nothing of a word (nor a ".") right before it, nothing of
// a word right after it.
bool mentions_as_word(std::string_view text, std::string_view name);

struct FanOutChild {
  std::string id;
  std::string task;
  std::vector<std::string> deliverables;  // as the model wrote them
  bool writes = false;
};

// The model's answer read and checked: the children of an accepted split, or the log line that
// says why the run stays one job.
std::variant<std::vector<FanOutChild>, std::string> read_fan_out_decision(std::string_view answer);

// The question's two messages and its strict answer schema.
nlohmann::json fan_out_messages(std::string_view goal);
nlohmann::json fan_out_schema();

// Asks the run's decision lane (at most 400 tokens), the whole call bounded by the window (a call
// still going when it ends is cancelled); empty: one job. Every failure is one log line and one job.
boost::asio::awaitable<std::vector<FanOutChild>> decide_fan_out(const OperatorServices& services,
                                                                std::string core_request, uint16_t port);

// Runs the accepted children as sub-operators of the run, `slots` at a time, and returns the merged
// report for the main run (with the count of failed children, whose part is not done).
boost::asio::awaitable<std::string> run_fan_out_children(server::AppState& state,
                                                         std::shared_ptr<RunContext> run,
                                                         std::vector<FanOutChild> children, uint32_t slots,
                                                         DelegationInputs inputs);

}  // namespace sivo::operator_
