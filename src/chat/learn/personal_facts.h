// Facts a person states about themselves ("my dog is called Rex", "call me Sam"): found by phrase
// or from the pre-think read's lines, keyed for memory, kept as memory entries and as lines of the
// user profile file (USER.md in the data folder, private to the user). Secrets (passwords, keys,
// card numbers) are never kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/state/message_signals.h"
#include "db/memory/memory_access.h"

namespace sivo::chat {

struct UserFact {
  std::optional<std::string> key;
  std::string text;
  bool operator==(const UserFact&) const = default;
};

// Whether the character at `i` ends a piece of a message that statements and facts are read
// from: a line break, "!", "?", or a "." at the end or before white space.
bool ends_statement_piece(std::string_view text, size_t i);
// The pieces of a message that those characters end, trimmed, blank ones left out.
std::vector<std::string_view> statement_pieces(std::string_view text);

// False for questions, operator commands, work requests and messages without a statement.
bool should_learn_facts_from_message(std::string_view message, size_t statement_count);

// The memory key of a statement ("my name is" -> user_name), first matching row.
std::optional<std::string> fact_key_for_statement(std::string_view statement);
// True for texts never kept as a personal fact (length, secrets, passing states).
bool rejects_personal_fact(std::string_view text);
// ASCII letters and digits lower-cased, everything else a blank, words joined by single blanks.
std::string normalize_to_words(std::string_view text);

std::vector<std::string> extract_personal_statements(std::string_view message);
// "Favourite drink: green tea" -> {user_favourite_drink, green tea}.
std::optional<UserFact> parse_user_fact_line(std::string_view line);
// From the read's lines when it ran, else from the phrase statements.
std::vector<UserFact> collect_user_facts(const MessageSignals& signals, std::string_view message);

// Puts the statement into USER.md of `folder`: a line with the same key or the same words is
// replaced, else the line is appended. Takes `profile_lock` for the read-modify-write.
void upsert_user_profile_line(std::mutex& profile_lock, std::string_view statement,
                              const std::filesystem::path& folder);

// The whole learning step of a turn: the gate, the facts, each saved as a global memory entry
// (pinned when keyed) and, once saved and when the account is the device owner's, as a profile
// line. A sentence that asks for something not to be kept ("don't remember ...", "forget ...")
// is left out; a "remember ..." request is learned from like any other statement. The texts saved.
std::vector<std::string> learn_personal_facts(const db::MemoryAccess& memory, std::mutex& profile_lock,
                                              const std::optional<std::filesystem::path>& folder,
                                              const MessageSignals& signals, std::string_view message);

}  // namespace sivo::chat
