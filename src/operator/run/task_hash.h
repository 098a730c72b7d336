// The short hashes a task is known by across runs: SipHash-1-3 with zero keys over each text's
// bytes followed by one 0xFF byte, written in lower-case hex without leading zeros.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sivo::operator_ {

// The program version and build flavour the task hash also binds, so notes of another build are
// not resumed.
inline constexpr std::string_view kTaskHashVersion = "1.3.6";
inline constexpr std::string_view kTaskHashFlavour = "dev";

// Names the task's working-notes file: the task text, the version and the flavour.
std::string compute_task_hash(std::string_view task);
// Keys the task's durable resume checkpoint: the task hash for the owner, and for another account
// the hash followed by ":" and its account id, so no account loads another's saved plan or notes.
std::string operator_resume_key(int64_t account_id, std::string_view task);
// Keys the task's goal tree and ledger: the task text only.
std::string goal_root_hash(std::string_view task);

}  // namespace sivo::operator_
