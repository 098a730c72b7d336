// The same-artifact repair session: when the strict clean gate rejects a game, the page is patched
// in place instead of being written anew. One small region of it (at most 50 lines) is chosen for
// the failure, the model answers a replacement of that region only, the replacement is spliced in,
// its inline scripts must parse, and the page is written and gated again. The same region is tried
// three times, then once the top-level block around it, and then the session gives up with a
// named message that allows one whole-file rewrite. The browser gate alone decides success.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

struct RepairSessionRequest {
  std::string model;
  std::string task;
  std::filesystem::path path;
  std::string base_text;    // the page as the failed gate saw it
  std::string observation;  // the gate's failure
  bool three_d = false, game = false;
  std::vector<std::string>* changed_files = nullptr;
};

struct RepairSessionOutcome {
  enum class Kind { passed, exhausted, cancelled };
  Kind kind = Kind::exhausted;
  std::string text;  // passed: the final page; exhausted: the message; cancelled: why
};

boost::asio::awaitable<RepairSessionOutcome> run_repair_session(WebRepairPorts& ports,
                                                                RepairSessionRequest request);

// What a whole-file rewrite must keep of the page: its canvas ids, top-level names, running loop
// line, input handlers and the last failure's signature.
std::string build_anti_regression_notes(std::string_view text, std::string_view failure);
// The tokens a region's replacement may take: a third of its bytes, between 1200 and 8000.
int64_t region_reply_tokens(size_t region_bytes);

}  // namespace sivo::operator_::builder
