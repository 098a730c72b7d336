// Snapshot save, restore and erase of chat-lane slots.
#include "lanes/kv_slot_persistence.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/llama_pid.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replaces the file's content; a new or older file ends up 0600.
void write_private_file(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

constexpr std::chrono::seconds kActionLimit{120};
constexpr std::chrono::seconds kCleanupEraseLimit{30};
constexpr uint32_t kMaxEngineSlots = 8;

std::string status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

HttpRequest slot_request(const LaneApiKeys* keys, uint16_t port, int32_t slot, const std::string& action,
                         const std::string* file_name, std::chrono::seconds limit) {
  HttpRequest req =
      lane_post_request(keys, port, fmt::format("/slots/{}?action={}", slot, action),
                        file_name ? dump_json(json{{"filename", *file_name}}) : std::string(), limit);
  req.connect_timeout = std::chrono::seconds(5);
  req.total_timeout = limit;
  return req;
}

}  // namespace

uint32_t conversation_slot(int64_t cid, uint32_t slots) {
  if (slots < 2 || cid < 1) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(cid) % static_cast<uint64_t>(slots - 1));
}

void pin_kv_slot(json& request, int64_t cid, uint32_t slots) {
  if (slots >= 2 && cid >= 1) request["id_slot"] = static_cast<uint64_t>(conversation_slot(cid, slots));
}

std::optional<std::string> snapshot_file_name(int64_t cid) {
  if (cid < 1) return std::nullopt;
  return fmt::format("cid_{}.slot", cid);
}

KvSlotPersistence::KvSlotPersistence(KvSlotConfig config)
    : config_(std::move(config)),
      leases_(*config_.client, *config_.clock, config_.readiness ? *config_.readiness : own_readiness_,
              owners_, config_.api_keys),
      kv_unified_(config_.engine_kv_unified ? config_.engine_kv_unified : &own_kv_unified_) {}

fs::path KvSlotPersistence::snapshot_path(int64_t cid) const {
  return config_.slot_dir / snapshot_file_name(cid).value_or("");
}

fs::path KvSlotPersistence::engine_tag_path(int64_t cid) const {
  fs::path p = snapshot_path(cid);
  p.replace_extension("slot.engine");
  return p;
}

void KvSlotPersistence::set_shared_preamble_snapshot(std::string file_name, PreambleKind kind) {
  std::lock_guard lock(preamble_mutex_);
  (kind == PreambleKind::light ? light_preamble_ : shared_preamble_) = std::move(file_name);
}

std::vector<std::string> KvSlotPersistence::preamble_snapshots() const {
  std::lock_guard lock(preamble_mutex_);
  std::vector<std::string> names;
  for (const std::optional<std::string>* name : {&shared_preamble_, &light_preamble_})
    if (*name) names.push_back(**name);
  return names;
}

void KvSlotPersistence::ensure_engine_slot_count(uint16_t port) {
  if (engine_slot_count_.load() != 0) return;
  auto resp =
      config_.client->fetch(lane_get_request(config_.api_keys, port, "/slots", std::chrono::seconds(5)));
  if (!resp) return;
  auto doc = parse_json(resp->body);
  if (!doc || !doc->is_array() || doc->empty()) return;
  const auto count = static_cast<uint32_t>(std::min<size_t>(doc->size(), kMaxEngineSlots));
  engine_slot_count_.store(count);
  if (const auto pid = find_llama_pid_for_port(port, config_.proc)) {
    const auto args = read_process_args(*pid, config_.proc);
    if (std::find(args.begin(), args.end(), "--kv-unified") != args.end()) {
      kv_unified_->store(true);
      log::out(
          fmt::format("[SlotPersist] engine on port {} uses --kv-unified: decisions will use the sibling "
                      "lane, not borrow slots",
                      port));
    }
  }
  log::out(fmt::format("[SlotPersist] engine reports {} slot(s) on port {}", count, port));
}

bool KvSlotPersistence::erase_slot(uint16_t port, int32_t slot, const std::string* file_name,
                                   std::chrono::seconds limit) {
  const EngineTurn turn = engine_turn(port, slot);
  return erase_slot_now(port, slot, file_name, limit);
}

bool KvSlotPersistence::erase_slot_now(uint16_t port, int32_t slot, const std::string* file_name,
                                       std::chrono::seconds limit) {
  auto resp = config_.client->fetch(slot_request(config_.api_keys, port, slot, "erase", file_name, limit));
  return resp && resp->head.status >= 200 && resp->head.status <= 299;
}

EngineTurn KvSlotPersistence::engine_turn(uint16_t port, int32_t slot) {
  // A slot action waits only for work on its own slot (or for work the engine may place on any
  // slot); every holder is a bounded request, so the wait ends.
  EngineTurnGates& gates = config_.turn_gates ? *config_.turn_gates : own_turn_gates_;
  auto turn = gates.gate(port)->acquire(EngineClaim::of_slot(slot));
  return turn ? std::move(*turn) : EngineTurn{};
}

SlotActionResult KvSlotPersistence::post_slot_action(uint16_t port, const std::string& action, int32_t slot,
                                                     const std::string& file_name) {
  const EngineTurn turn = engine_turn(port, slot);
  auto resp =
      config_.client->fetch(slot_request(config_.api_keys, port, slot, action, &file_name, kActionLimit));
  if (!resp) {
    log::err(fmt::format("[SlotPersist] {} on slot {} failed: {}", action, slot, resp.error().message));
    return SlotActionResult::unreachable;
  }
  const int status = resp->head.status;
  if (status >= 200 && status <= 299) return SlotActionResult::ok;
  // A half-restored slot must not serve the next request with foreign KV.
  if (action == "restore") erase_slot_now(port, slot, &file_name, kCleanupEraseLimit);
  log::err(fmt::format("[SlotPersist] {} on slot {} returned {} \xE2\x80\x94 slot released", action, slot,
                       status_text(status)));
  return SlotActionResult::refused;
}

bool KvSlotPersistence::save_conversation_kv_slot(const std::string& reason, int64_t cid, uint32_t slots,
                                                  uint16_t port) {
  const auto name = snapshot_file_name(cid);
  if (!name) return false;
  ensure_engine_slot_count(port);
  const auto slot = static_cast<int32_t>(conversation_slot(cid, slots));
  SlotLeaseGuard guard = leases_.acquire(reason, cid, slot, port);
  // The owner test and the save happen under the same lease.
  if (const auto owner = owners_.lookup(slot); owner && *owner != cid) {
    log::out(fmt::format(
        "[SlotPersist] skipped save for cid={} slot={} reason={} (slot now held by another conversation)",
        cid, slot, reason));
    return false;
  }
  const bool ok = slot_action_ok(port, "save", slot, *name);
  if (ok) {
    // A saved slot holds the conversation's text in the engine's form: private to us, like the
    // engine's own files (an engine we adopted, or a file an older build saved, may be looser).
    std::error_code ec;
    fs::permissions(snapshot_path(cid), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (guard.engine_tag()) write_private_file(engine_tag_path(cid), *guard.engine_tag());
    // The slot holds this conversation's KV now, whatever it held before the save.
    owners_.record(slot, cid);
    {
      std::lock_guard lock(refused_mutex_);
      refused_.erase(cid);
    }
    log::out(fmt::format("[SlotPersist] saved KV for cid={} slot={} reason={} attempt={} engine={}", cid,
                         slot, reason, guard.attempt(), guard.engine_tag().value_or("unknown")));
    prune_slot_snapshots();
  }
  return ok;
}

bool KvSlotPersistence::restore_conversation_kv_slot(const std::string& reason, int64_t cid, uint32_t slots,
                                                     uint16_t port, PreambleKind kind,
                                                     std::optional<PreambleKind>* preamble_only) {
  if (preamble_only) preamble_only->reset();
  ensure_engine_slot_count(port);
  const auto slot = static_cast<int32_t>(conversation_slot(cid, slots));
  SlotLeaseGuard guard = leases_.acquire(reason, cid, slot, port);
  // The slot is this conversation's from before its first action: a prefill or a save of the
  // conversation it is taken from, which looks at the owner, never lands between the actions below.
  const std::optional<int64_t> previous = owners_.lookup(slot);
  owners_.record(slot, cid);

  std::error_code ec;
  if (const auto name = snapshot_file_name(cid);
      name && fs::exists(snapshot_path(cid), ec) && !is_snapshot_refused(cid)) {
    const auto saved = read_slot_snapshot_engine(cid);
    const auto& current = guard.engine_tag();
    if (engine_tags_compatible(saved, current)) {
      switch (post_slot_action(port, "restore", slot, *name)) {
        case SlotActionResult::ok:
          log::out(fmt::format("[SlotPersist] restored KV for cid={} slot={} attempt={}", cid, slot,
                               guard.attempt()));
          return true;
        case SlotActionResult::refused:
          refuse_slot_snapshot(cid, "the engine would not restore it");
          break;
        case SlotActionResult::unreachable:
          break;  // the snapshot stays on offer
      }
    } else {
      refuse_slot_snapshot(cid, fmt::format("it was written by {} and this engine is {}",
                                            saved.value_or("unknown"), current.value_or("unknown")));
    }
  }

  std::optional<std::string> preamble;
  bool light = false;
  {
    std::lock_guard lock(preamble_mutex_);
    light = kind == PreambleKind::light && light_preamble_;
    preamble = light ? light_preamble_ : shared_preamble_;
  }
  if (preamble && slot_action_ok(port, "restore", slot, *preamble)) {
    if (preamble_only) *preamble_only = light ? PreambleKind::light : PreambleKind::full_block;
    log::out(
        fmt::format("[SlotPersist] cid={} has no snapshot \xE2\x80\x94 restored the shared preamble          "
                    "        instead of "
                    "erasing (reason={})",
                    cid, reason));
    return true;
  }

  // Nothing to restore: an empty slot is better than another conversation's cached prompt.
  if (erase_slot(port, slot, nullptr, kActionLimit)) {
    log::out(fmt::format("[SlotPersist] erased KV for cid={} slot={} reason={}", cid, slot, reason));
    return true;
  }
  log::err(fmt::format("[SlotPersist] failed to erase KV for cid={} slot={} reason={}", cid, slot, reason));
  // The engine did none of it: the slot still holds what it held, and stays with its owner.
  if (previous)
    owners_.record(slot, *previous);
  else
    owners_.forget(slot);
  return false;
}

bool KvSlotPersistence::restore_shared_preamble(const std::string& reason, int64_t cid, uint32_t slots,
                                                uint16_t port, PreambleKind kind) {
  ensure_engine_slot_count(port);
  const auto slot = static_cast<int32_t>(conversation_slot(cid, slots));
  SlotLeaseGuard guard = leases_.acquire(reason, cid, slot, port);
  std::optional<std::string> preamble;
  {
    std::lock_guard lock(preamble_mutex_);
    preamble = kind == PreambleKind::light && light_preamble_ ? light_preamble_ : shared_preamble_;
  }
  if (!preamble || !slot_action_ok(port, "restore", slot, *preamble)) return false;
  owners_.record(slot, cid);
  log::out(fmt::format("[SlotPersist] cid={} slot={} holds the {} preamble its turn begins with (reason={})", cid,
                       slot, kind == PreambleKind::light ? "light" : "full", reason));
  return true;
}

bool KvSlotPersistence::is_snapshot_refused(int64_t cid) const {
  std::lock_guard lock(refused_mutex_);
  return refused_.contains(cid);
}

void KvSlotPersistence::refuse_slot_snapshot(int64_t cid, const std::string& why) {
  bool inserted;
  {
    std::lock_guard lock(refused_mutex_);
    inserted = refused_.insert(cid).second;
  }
  std::error_code ec;
  if (snapshot_file_name(cid)) {
    fs::remove(snapshot_path(cid), ec);
    fs::remove(engine_tag_path(cid), ec);
  }
  if (inserted) {
    log::out(
        fmt::format("[SlotPersist] refused the snapshot for cid={}: {} - deleted, and this conversation will "
                    "not be offered it again",
                    cid, why));
  }
}

std::optional<std::string> KvSlotPersistence::read_slot_snapshot_engine(int64_t cid) const {
  if (!snapshot_file_name(cid)) return std::nullopt;
  std::ifstream in(engine_tag_path(cid), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string_view t = text::trim(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void KvSlotPersistence::prune_slot_snapshots() {
  struct Snapshot {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Snapshot> files;
  std::error_code ec;
  fs::directory_iterator it(config_.slot_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("cid_") || !name.ends_with(".slot")) continue;
    std::error_code mec;
    const auto mtime = fs::last_write_time(it->path(), mec);
    if (!mec) files.push_back({it->path(), mtime});
  }
  if (files.size() <= kKeptSnapshots) return;
  std::sort(files.begin(), files.end(),
            [](const Snapshot& a, const Snapshot& b) { return a.mtime > b.mtime; });
  for (size_t i = kKeptSnapshots; i < files.size(); ++i) {
    std::error_code rec;
    if (fs::remove(files[i].path, rec) && !rec) {
      log::out(fmt::format("[SlotPersist] pruned old snapshot {}", files[i].path.string()));
    }
  }
}

}  // namespace sivo::lanes
