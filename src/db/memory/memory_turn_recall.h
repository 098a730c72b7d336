// The private background note of one chat turn: the few memory entries that bear on the user's
// message (searched in the sections the message names, else in the whole memory), what the
// assistant still owes in the conversation, and the person's pinned facts. Entries shown are
// counted as recalled (recall count, salience, renewed lease).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/memory/memory_access.h"
#include "db/memory/memory_scoring.h"

namespace sivo::db {

// Appends the trimmed text when it has 2 to 80 characters and is not already in the list
// (ignoring ASCII case).
void push_recall_term(std::vector<std::string>& terms, std::string_view text);
// The message term (first 400 characters, white space collapsed), then up to 8 extracted terms
// (quoted phrases, then notable words).
std::vector<std::string> recall_search_terms(std::string_view message);
bool is_personal_memory_area(std::string_view area);

struct RecallLine {
  std::string line;
  double score = 0.0;
  std::optional<int64_t> id;
};
// Sorted by score; the personal cut keeps lines at 0.45 x the best or more; the other stops after
// the first line whose successor scores under 0.35 x its own; then at most 5.
std::vector<RecallLine> cut_recall_lines(std::vector<RecallLine> lines, bool personal);

// Counts one recall of each entry: recall_count + 1, salience raised, lease renewed from
// lease_days (the renewal kept out of the sync journal).
void count_memory_recalls(const MemoryAccess& m, const std::vector<int64_t>& ids);

// Lines of the unfinished-work block (with a conversation) and of the promises block.
std::vector<std::string> continuity_lines(const MemoryAccess& m, bool has_conversation,
                                          int64_t conversation_id);
// "[stable facts about this person] ..." and one line per pinned trusted fact; none without one.
std::optional<std::string> stable_facts_block(const MemoryAccess& m);

// True when the message's embedding lies near a personal memory row (cosine 0.35 or more, and at
// least that of any other row), or when its rare terms match personal memory rows at least as
// strongly as any other rows: the store holds something of the person's own that the message
// reaches, by meaning or by words. For the words, a row whose text lies wholly inside another
// row's of its kind counts once with it. A store whose writer another task holds is waited for
// briefly; one that stays held does not reach.
bool memory_store_reaches_message(const MemoryAccess& m, std::string_view message);

// The ids of the memory entries a turn's recall of `message` would show, in its order, without
// counting them as recalled: what two readings of one message would recall can be compared.
std::vector<int64_t> recalled_memory_ids(const MemoryAccess& m, std::string_view message, bool personal);

// The words the recall block opens with.
inline constexpr std::string_view kRecallBlockHead = "Private background recall";
// The head of the pinned facts inside the recall block.
inline constexpr std::string_view kStableFactsHead = "[stable facts about this person]";

// {"role": "system", "content": ...} or nothing when there is nothing to say. `counting` chooses
// how the common-term filter counts (both give the same note). A search that meets the writer held
// by another task waits a little for it on the access's clock before it goes without memory.
std::optional<nlohmann::json> recall_memory_for_turn(
    const MemoryAccess& m, bool has_conversation, int64_t conversation_id, std::string_view message,
    bool personal, MemoryTermCounting counting = MemoryTermCounting::Indexed);

}  // namespace sivo::db
