// The countable limits a request sets on its reply (letters, words, sentences, list items; at
// most, at least, exactly), counted in a finished draft, and the one retry a local answer gets
// when its draft breaks one. The draft and a limit's target are both lower-cased, so a target
// written with capitals still counts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/local/local_fetch.h"
#include "chat/state/message_signals.h"
#include "chat/tools/facts_reply.h"
#include "chat/turn/chat_event_sink.h"
#include "context/token_estimate.h"

namespace sivo::chat {

// How many of the limit's unit (or of its target) the draft holds.
size_t count_for_limit(const CountedLimit& limit, std::string_view draft);

// One text per broken limit, in the limits' order ("your draft has 12 words; allowed: at most 10");
// empty when every limit is kept.
std::vector<std::string> count_constraint_violations(std::span<const CountedLimit> limits, std::string_view draft);

// The local call that wrote a draft, asked once more for the retry.
struct CountableRetryCall {
  const LocalReach* reach = nullptr;
  std::string url;   // the engine's chat-completions URL
  uint16_t port = 0;  // the lane port the URL stands for; 0: the URL's own
  std::string model;
  context::MessageList messages;  // the list that produced the draft
  double temperature = 0.7;
  std::string user_text;
  // Words the preface of a reply that still breaks a limit; empty: no preface.
  SayFromFacts say;
  std::chrono::seconds timeout{150};
};

// The retry text the engine's answer leaves: think blocks removed, trimmed, and reasoning prose
// split off its start.
std::string countable_retry_text(std::string_view answer);

// Of a draft and a retry that both break limits, whether the draft is kept: it breaks fewer (a
// tie keeps the retry).
bool keeps_draft(size_t draft_violations, size_t retry_violations);

// The port a socket answer is counted and asked again on: the main lane's, when the answer's source
// label ("local-stream:<port>") says it streamed from there; none for any other answer.
std::optional<uint16_t> countable_answer_port(std::string_view source, uint16_t main_lane_port);

// Checks the finished `draft` against the signals' countable limits. When one is broken the
// engine is asked once for a rewrite that names the breach; the text that breaks fewer limits is
// kept, prefaced with a sentence that says so when a limit still cannot be kept. The new reply is
// sent as a correction of `shown` (what the client already saw) and returned; none when the draft
// stands (no limits, an empty draft, or every limit kept).
boost::asio::awaitable<std::optional<std::string>> retry_countable_constraints(
    const CountableRetryCall& call, const MessageSignals& signals, const std::string& draft, ChatEventSink& sink,
    std::string_view shown);

}  // namespace sivo::chat
