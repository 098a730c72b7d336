// WorldSense: every SIVO_WORLD_SENSE_PERIOD_MS the node takes a snapshot of its surroundings (one
// sample of the machine and its person, server/world_sense_sample.h, kept in the node's state for
// the notice queue; and every third tick,
// when their addresses are set, internet reachability and the headlines of news feeds, fetched
// through the one outbound fetcher), compares it with the previous one and turns each meaningful
// change into a situation change: a log line and a memory of the assistant's. The latest
// snapshot's one-line summary is kept in the node's state for prompt builders. A freed GPU, fresh
// headlines, a lane gone down or a burst of the node's own errors is also put to the local model
// (as a background call), whose answer becomes a notice for the owner. Each tick also watches that
// an active operator run keeps storing its events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "server/presence.h"
#include "server/task_runner.h"
#include "server/world_sense_sample.h"

namespace sivo::background {

struct Connectivity {
  enum class State { unknown, offline, online } state = State::unknown;
  uint64_t rtt_ms = 0;
};

struct WorldSenseSnapshot {
  uint8_t hour = 0;
  std::optional<uint8_t> disk_pct;
  std::optional<uint8_t> mem_pct;
  std::optional<uint16_t> load_pct;
  std::vector<server::GpuLoad> gpus;
  std::vector<uint16_t> lanes_up;  // loopback ports of the node's lanes that accepted
  std::optional<uint64_t> idle_secs;
  uint32_t own_errors = 0;  // error lines of the node's own journal lately
  bool battery_saver = false;
  bool hot = false;
  std::optional<std::string> foreground_app;
  bool mic_live = false;
  bool session_locked = false;
  std::optional<float> memory_stall;
  Connectivity connectivity;
  std::vector<std::string> headlines;
  uint64_t headline_hash = 0;
};

// The snapshot's machine readings from one sample.
WorldSenseSnapshot snapshot_from_sample(const server::WorldSenseSample& sample);

struct SituationEvent {
  std::string kind;
  std::string detail;
};

// SIVO_WORLD_SENSE_PERIOD_MS (180000, 50..3600000); four times as long (720 s) while the device
// saves power or its app is in the background (`presence`, none: neither).
std::chrono::milliseconds world_sense_period(const Env& env,
                                             const std::optional<server::PhonePresenceState>& presence = std::nullopt);
// Whether a tick reads the network: every third tick, never while the device saves power.
bool world_sense_network_due(uint64_t counter, bool battery_saver);

// The events from `previous` to `next`, in the fixed order (disk, memory, lanes, GPU neighbours,
// own errors, connectivity, headlines); none without a previous snapshot.
std::vector<SituationEvent> diff_world_sense(const std::optional<WorldSenseSnapshot>& previous,
                                             const WorldSenseSnapshot& next);
// "09h local · disk 41% · mem 63% · user idle 12m · session LOCKED · online 20ms" and the like.
std::string summarize_world_sense(const WorldSenseSnapshot& snapshot);

// Up to `limit` titles of an RSS text (the channel title skipped), each without CDATA marks,
// trimmed and cut to 90 characters, each once.
std::vector<std::string> feed_headlines(const std::string& rss, size_t limit);
uint64_t headline_hash(const std::vector<std::string>& headlines);

// The share of memory in use from a meminfo text (MemTotal and MemAvailable).
std::optional<uint8_t> memory_use_pct(const std::string& meminfo);

// What a situation change asks the local model: the proposal for a freed GPU (gpu_neighbor_gone),
// the online brief of fresh headlines (news_pulse) and the self-diagnosis of a lane gone down or a
// burst of the node's own errors (lane_down, self_error_burst, from `journal`: the recent error
// lines of the node's own journal). None for the other kinds.
struct SituationQuestion {
  std::string prompt;
  uint32_t max_tokens = 0;
  double temperature = 0.0;
  std::chrono::seconds timeout{0};
};
std::optional<SituationQuestion> situation_question(const SituationEvent& event, std::string_view summary,
                                                    std::string_view journal);
// What the model's answer to an event's question becomes: a log line, a memory of the assistant's
// (none for the online brief: it comes from outside text), and a notice for the owner. None for an
// empty answer, or one that says "NOTHING_NOTABLE" where the question allows it.
struct SituationAnswer {
  std::string log_line;
  std::optional<std::string> memory;
  std::string notice_kind;
  std::string notice;
};
std::optional<SituationAnswer> situation_answer(const SituationEvent& event, std::string_view answer);

// The node's question of one event to its local model (blocking): the answer text or the failure.
using SituationAsk = std::function<Result<std::string>(const SituationQuestion& question)>;
// Asks the local model about each event that has a question, in order, and logs, keeps and gives
// notice of each answer; `read_journal` is read only for the diagnosis kinds (none: no journal).
// A failed call ends that event's handling silently. Blocking.
void follow_up_situation_events(server::AppState& state, const std::vector<SituationEvent>& events,
                                std::string_view summary, const SituationAsk& ask,
                                const std::function<std::optional<std::string>()>& read_journal);
// The last ten minutes' error lines of the node's own journal (journalctl, 25 lines at most); none
// when journalctl cannot run. Blocking.
std::optional<std::string> read_own_journal_errors();

// The watch over the operator's event stream: while a run is active and no operator event has been
// stored for more than 1500 s, the node reports the mute stream as a defect of its own, at most once
// per 1801 s of the process (`last_report_s`, none: never reported).
struct ObservabilityWatch {
  std::optional<int64_t> last_report_s;
};
// The message of a mute stream, or none (no active run, no event stored, a quiet spell not long
// enough, or a report too recent); a message marks the watch reported at `now_s`.
std::optional<std::string> observability_gap_message(ObservabilityWatch& watch, bool run_active,
                                                     std::optional<double> quiet_secs, int64_t now_s);
// The check of one tick on the node (blocking): reads whether an operator run is active and, if so,
// how long the events have been quiet; a message is logged ("[WorldSense] observability_gap: …"),
// kept as the assistant's memory ("SELF-DEFECT (observability_gap): …") and given to the owner as
// a "self_diagnosis" notice.
void check_operator_observability(server::AppState& state, ObservabilityWatch& watch, int64_t now_s);

// The task body.
boost::asio::awaitable<void> run_world_sense(std::shared_ptr<server::AppState> state,
                                             server::TaskScope& scope);

}  // namespace sivo::background
