// The ranking index of message text and the exact best-ranked matches read from it.
//
// The full-text index ranks a match with BM25 from how often each query phrase occurs in the
// message, the message's length in tokens, the number of messages and their total length, and
// per phrase the number of messages it matches. Ranking every match of a common word costs a
// score per match; this index keeps, per token, its messages ordered by (count, length), so the
// matches of each phrase can be read from the best possible rank down, and reading stops once
// the hits found rank strictly better than anything still unread could (or as well, once the
// unread messages of that very rank are ordered by time with one statement). The index takes its
// tokens from the full-text index's own tokenizer on the text the full-text index holds, so its
// counts and lengths are the full-text index's, and the ranks it computes are the ones bm25()
// gives, bit for bit.
//
// Triggers on `messages` queue every inserted, re-worded or deleted message in
// message_search_queue, whoever writes it; the writer applies the queue before each search. At
// open the index is built when missing and rebuilt when its row count differs from the full-text
// index's (rows the full-text index took in without the triggers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_guard.h"

namespace sivo::db {

// Tables and triggers, then the index brought level with messages_fts (built in full when it is
// new, lags far behind or disagrees in its row count). Run at open.
void ensure_message_search_index(ConnectionGuard& writer);

// Applies the queue (a full rebuild when it holds more than an eighth of the indexed rows). True
// when the index mirrors messages_fts afterwards.
bool refresh_message_search_index(ConnectionGuard& writer);

// The full-text tokens of `text` as messages_fts's tokenizer gives them for a query; nothing when
// the tokenizer is unavailable.
std::optional<std::vector<std::string>> message_query_tokens(ConnectionGuard& writer, std::string_view text);

struct RankedMessage {
  int64_t id = 0;
  double rank = 0;  // bm25(messages_fts) of the message for the query
  // A match expression with the query's phrases, in its order, that finds in this message the very
  // occurrences the query's prefix phrases find: each phrase as the one token of its prefix the
  // message holds. It gives the message the same snippet without the cost of a prefix phrase,
  // which merges the lists of every token of the prefix however few messages are asked for.
  std::string match;
};

// The account's best `limit` messages for the OR of the prefix phrases, in the order of "ORDER BY
// bm25(messages_fts) ASC, m.created_at DESC" with equal keys by message id, where phrase i is
// `prefixes[i]` followed by "*", each with its snippet expression. Nothing when the index cannot answer
// exactly and cheaply (no index, a queue it could not apply, or a prefix whose rarer expansions hold too many
// messages); the caller then ranks with the full-text index.
std::optional<std::vector<RankedMessage>> rank_messages_by_index(ConnectionGuard& writer, int64_t account,
                                                                 const std::vector<std::string>& prefixes,
                                                                 int64_t limit);

}  // namespace sivo::db
