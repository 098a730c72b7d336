// The receipt a self-update leaves beside the program it installed, and the check at start that
// settles it: a build that came back up is marked proven; a receipt that names another build is
// retired once its trial time is over. The program file itself is never replaced from here: a
// receipt is plain JSON beside the executable, so anyone who can write it could otherwise have
// their own file put in place of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sivo::server {

inline constexpr const char* kUpdateReceiptFileName = "sivo-update-receipt.json";
// Seconds a freshly installed build may take to come back up before its receipt is given up.
inline constexpr uint64_t kUpdateTrialSeconds = 180;

struct UpdateReceipt {
  uint64_t installed_at = 0;  // Unix seconds
  std::string previous_sha256;
  std::string previous_path;
  std::string installed_sha256;
  std::optional<std::string> installed_commit;
  bool proved_healthy = false;
};

// The first 16 lower-case hexadecimal characters of the SHA-256 of the file's bytes; nothing
// when the file cannot be read.
std::optional<std::string> file_fingerprint(const std::filesystem::path& file);

std::optional<UpdateReceipt> parse_update_receipt(std::string_view text);
std::string update_receipt_json(const UpdateReceipt& receipt);

enum class SelfUpdateOutcome { nothing, proved, on_trial, retired };

// Settles the receipt beside `executable` at `now_unix` (seconds) and prints the line of what it
// did. A missing, unreadable, unparsable or already proven receipt changes nothing.
SelfUpdateOutcome settle_pending_self_update(const std::filesystem::path& executable, uint64_t now_unix);

}  // namespace sivo::server
