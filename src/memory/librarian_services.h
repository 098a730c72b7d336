// What the librarian's jobs run with: the memory store of the account they work for, the HTTP
// client and lane keys for the local model calls, the main lane's port with the work admission its
// background calls go through (so they yield to a person's turn), and the memory judge's lane
// (started on demand by the node's lane supervisor). Built from the application state by
// app_librarian_services; tests build it from their own parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/env.h"
#include "core/http_client.h"
#include "core/request_context.h"
#include "db/memory/memory_access.h"
#include "lanes/lane_api_keys.h"
#include "lanes/work_admission.h"

namespace sivo::memory {

struct LibrarianServices {
  db::Database& db;
  const RequestContext* ctx = nullptr;  // the account worked for; none: the owner
  const Env* env = &ProcessEnv::instance();
  HttpClient* http = nullptr;  // none: no model is asked
  const lanes::LaneApiKeys* keys = nullptr;
  uint16_t main_port = 0;  // the main lane; 0: none
  // The admission the main lane's calls wait in; none: the main lane is not asked.
  std::shared_ptr<lanes::WorkAdmission> admission;
  // The judge's port when its lane answers (starting it when needed); none: no judge.
  std::function<std::optional<uint16_t>()> ensure_judge;
  // The note of the helper-trial ledger when the memory judge was measured as not earning its place
  // for re-filing; none (or no hook): the judge is asked.
  std::function<std::optional<std::string>()> measured_judge_note;
  std::chrono::milliseconds judge_limit{20000};
  std::chrono::milliseconds filing_limit{20000};
  std::chrono::milliseconds split_limit{25000};

  db::MemoryAccess access() const { return db::MemoryAccess{db, ctx, env}; }
};

// One POST /completion to a loopback lane with our key: the status and the parsed body, or
// nothing on a transport failure, a time-out or a body that is not JSON.
struct LaneCompletion {
  int status = 0;
  nlohmann::json body;
  // The "content" string; empty when missing or not a string.
  std::string content() const;
};
std::optional<LaneCompletion> post_lane_completion(const LibrarianServices& s, uint16_t port,
                                                   const nlohmann::json& request,
                                                   std::chrono::milliseconds limit);

// One background call on the main lane through the work admission: the prompt as the one user
// message, temperature 0, at most `max_tokens` reply tokens. The reply text, or nothing when the
// lane is not there, the call stood down behind a person's turn or failed.
std::optional<std::string> ask_main_lane(const LibrarianServices& s, const std::string& prompt,
                                         uint32_t max_tokens, std::chrono::milliseconds limit);

// Every top-level {...} of a model's text that parses as JSON by itself, in order. A "{" at depth 0
// starts one, a "}" back at depth 0 ends it, a stray "}" at depth 0 is ignored; braces inside
// strings count like any other.
std::vector<nlohmann::json> scan_json_objects(std::string_view text);

}  // namespace sivo::memory
