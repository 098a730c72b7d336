// ChatCaches: the chat feature's caches of one node, kept in its chat state: the prompt-prefix
// monitor's last lists and the measured KV reuse, the context checkpoints, the last stable prefix
// hash, the pinned identity text, the prompt's capability section and the running total of
// directive bytes injected into the node's requests, the conversations still on the light context
// and whether the prompt's pieces were listed. Two states in one process keep apart caches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "chat/state/capability_cache.h"
#include "chat/state/context_checkpoints.h"
#include "chat/state/light_context_turns.h"
#include "chat/state/pinned_identity.h"
#include "chat/state/prompt_prefix_monitor.h"
#include "chat/state/stable_prefix_hash.h"

namespace sivo::chat {

struct ChatCaches {
  PromptPrefixTable prompt_prefixes;
  MeasuredReuseTable measured_reuse;
  ContextCheckpointMap context_checkpoints;
  StablePrefixHash stable_prefix_hash;
  PinnedIdentity pinned_identity;
  CapabilityCache capability_section;
  // Held around every read-with-move and every write of the user profile file (USER.md) of the
  // data folder: the chat's profile updates and the local policy reads.
  std::mutex user_profile_lock;
  // Bytes of directive text injected so far, printed by the "[Inject]" line as the turn total.
  std::atomic<uint64_t> injected_chars{0};
  // Conversations whose turns may still use the light message list.
  LightContextTurns light_context;
  // Set by the first session that listed the system prompt's pieces; later sessions skip it.
  std::atomic<bool> prompt_pieces_listed{false};
};

}  // namespace sivo::chat
