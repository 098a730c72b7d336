// The optional local tagger: a classifier service of its own on 127.0.0.1:18103 that answers
// POST /classify within 250 ms with gating tags for a message. Nothing here starts it; when it is
// absent the pre-think read goes without its tags.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/local/local_fetch.h"
#include "core/env.h"

namespace sivo::chat {

struct LocalTurnTags {
  std::vector<std::string> gating;
  std::vector<std::string> advisory_class_a;
  bool needs_thought = false;
};

// SIVO_PRETHINK_TAGGER exactly "1", "true" or "on" (no trimming, case-sensitive).
bool is_prethink_tagger_enabled(const Env& env = ProcessEnv::instance());

// The tags of a /classify answer body; none when it is not JSON.
std::optional<LocalTurnTags> read_local_turn_tags(std::string_view body);

// POST {"text": ...} to the tagger on `port` (SIVO_TAGGER_WAIT_MS in all, 250 ms by default); none
// on any failure.
boost::asio::awaitable<std::optional<LocalTurnTags>> classify_turn_locally(
    const LocalReach& reach, uint16_t port, std::string text, const Env& env = ProcessEnv::instance());

}  // namespace sivo::chat
