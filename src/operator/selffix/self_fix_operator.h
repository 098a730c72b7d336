// The fixer of a self-fix run as the node runs it: one operator run of the owner, confined to the
// worktree (every tool works there and nothing the request names reaches past it), on a thread
// of its own with its own single-threaded runtime, one at a time in the process. The operator's
// own verdict is advisory: the harness decides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::selffix {

struct SelfFixFixerContext {
  std::string incident_id;
  server::AppState* app_state = nullptr;
  db::Database* db = nullptr;
  int64_t max_attempts = 3;
};

// Nothing on success, else the error text.
std::optional<std::string> run_self_fix_operator(const SelfFixFixerContext& context,
                                                 const std::filesystem::path& worktree, const std::string& prompt);

// The request the fixer's operator run is given.
std::string self_fix_operator_request(const std::string& prompt, const std::filesystem::path& worktree);

}  // namespace sivo::operator_::selffix
