// KV-slot persistence on the chat lane: each conversation is pinned to one slot of the lane; its
// slot is saved to a snapshot file ("cid_<id>.slot" in the kv-slots folder, with the tag of the
// engine that wrote it beside it) when a turn ends or the user switches away, and restored when
// the conversation becomes active again. Tracks which conversation each slot holds, which
// snapshots the engine refused, the shared preamble snapshot, and prunes old snapshots. One
// object per process (the application holds it); blocking calls for the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/time.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_readiness.h"
#include "lanes/slot_lease.h"

namespace sivo::lanes {

// cid mod (slots - 1) when slots >= 2 and cid >= 1, else 0: the last slot is never a
// conversation's (decision reads may borrow it).
uint32_t conversation_slot(int64_t cid, uint32_t slots);
// Sets "id_slot" of a chat request when slots >= 2 and cid >= 1.
void pin_kv_slot(nlohmann::json& request, int64_t cid, uint32_t slots);
// "cid_<id>.slot" for cid >= 1.
std::optional<std::string> snapshot_file_name(int64_t cid);

enum class SlotActionResult { ok, refused, unreachable };

// The prompts a new conversation's first turn may begin with, each warmed at the start and kept as
// a snapshot: the chat system prompt in full, or the short persona of a light turn.
enum class PreambleKind { full_block, light };

struct KvSlotConfig {
  std::filesystem::path slot_dir;  // the lane's --slot-save-path: <data folder>/kv-slots
  HttpClient* client = nullptr;
  const Clock* clock = &SystemClock::instance();
  LaneReadinessMap* readiness = nullptr;  // the node's lane readiness; none: an empty one of its own
  std::filesystem::path proc = "/proc";
  EngineTurnGates* turn_gates = nullptr;  // the node's engine gates; none: gates of its own
  const LaneApiKeys* api_keys = nullptr;  // the node's lane keys; none: requests go without a key
  // The node's flag that its engine runs with one shared KV pool; none: a flag of its own.
  std::atomic<bool>* engine_kv_unified = nullptr;
};

class KvSlotPersistence {
 public:
  static constexpr size_t kKeptSnapshots = 6;

  explicit KvSlotPersistence(KvSlotConfig config);

  const std::filesystem::path& slot_dir() const { return config_.slot_dir; }
  std::filesystem::path snapshot_path(int64_t cid) const;
  std::filesystem::path engine_tag_path(int64_t cid) const;

  std::optional<int64_t> lookup_kv_slot_owner(int32_t slot) const { return owners_.lookup(slot); }
  void record_slot_owner(int32_t slot, int64_t cid) { owners_.record(slot, cid); }
  // The slot holds no conversation's text now (warm text replaced it).
  void forget_slot_owner(int32_t slot) { owners_.forget(slot); }
  std::map<int32_t, int64_t> owned_slots() const { return owners_.owned_slots(); }
  uint32_t engine_slot_count() const { return engine_slot_count_.load(); }
  bool engine_kv_unified() const { return kv_unified_->load(); }
  void set_shared_preamble_snapshot(std::string file_name, PreambleKind kind = PreambleKind::full_block);
  // The file names of the shared preambles set so far.
  std::vector<std::string> preamble_snapshots() const;

  // Learns the engine's slot count (and --kv-unified) once; a failure leaves it 0 to ask again.
  void ensure_engine_slot_count(uint16_t port);
  SlotActionResult post_slot_action(uint16_t port, const std::string& action, int32_t slot,
                                    const std::string& file_name);
  bool slot_action_ok(uint16_t port, const std::string& action, int32_t slot, const std::string& file_name) {
    return post_slot_action(port, action, slot, file_name) == SlotActionResult::ok;
  }
  bool save_conversation_kv_slot(const std::string& reason, int64_t cid, uint32_t slots, uint16_t port);
  // A conversation without a snapshot of its own gets the shared preamble of `preamble` (the full
  // block's when that kind has none).
  // `preamble_only` (when given) is set to the kind restored when the slot now holds a shared
  // preamble and nothing of the conversation, else cleared.
  bool restore_conversation_kv_slot(const std::string& reason, int64_t cid, uint32_t slots, uint16_t port,
                                    PreambleKind preamble = PreambleKind::full_block,
                                    std::optional<PreambleKind>* preamble_only = nullptr);
  // The shared preamble of `kind` (the full block's when that kind has none) put into the
  // conversation's slot in place of what it holds; false when there is none or the engine would
  // not restore it.
  bool restore_shared_preamble(const std::string& reason, int64_t cid, uint32_t slots, uint16_t port,
                               PreambleKind kind);

  bool is_snapshot_refused(int64_t cid) const;
  void refuse_slot_snapshot(int64_t cid, const std::string& why);
  std::optional<std::string> read_slot_snapshot_engine(int64_t cid) const;
  void prune_slot_snapshots();

  SlotLeases& leases() { return leases_; }

 private:
  // The erase taken through the port's engine gate, and the erase of a caller that holds it.
  bool erase_slot(uint16_t port, int32_t slot, const std::string* file_name, std::chrono::seconds limit);
  bool erase_slot_now(uint16_t port, int32_t slot, const std::string* file_name, std::chrono::seconds limit);
  // Waits for the turn to hand the engine a piece of work on `slot`.
  EngineTurn engine_turn(uint16_t port, int32_t slot);

  KvSlotConfig config_;
  LaneReadinessMap own_readiness_;
  EngineTurnGates own_turn_gates_;
  SlotOwnerMap owners_;
  SlotLeases leases_;
  std::atomic<uint32_t> engine_slot_count_{0};
  std::atomic<bool> own_kv_unified_{false};
  std::atomic<bool>* kv_unified_;
  mutable std::mutex refused_mutex_;
  std::set<int64_t> refused_;
  mutable std::mutex preamble_mutex_;
  std::optional<std::string> shared_preamble_;
  std::optional<std::string> light_preamble_;
};

}  // namespace sivo::lanes
