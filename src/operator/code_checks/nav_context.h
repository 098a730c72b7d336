// The navigation context a code run starts with: a ranked map of the project's files with their
// symbols, and the definitions and references of the symbols the request names. Symbols come
// from the language-server sidecar file (".sivora/lsp_nav.json", or `SIVO_LSP_NAV_JSON`), from a
// language-server session when the sidecar has none and `SIVO_LSP_AUTOGEN` allows it, and always
// from the static scan, which is cached per project for two minutes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/time.h"

namespace sivo::operator_::code_checks {

struct NavDef {
  std::string name;
  std::string signature;
  std::string source;  // "lsp" or "static"
  uint64_t line = 1;
};

struct NavFile {
  std::string path;  // relative to the project folder
  std::string lang;
  std::vector<std::string> names;
  std::vector<NavDef> defs;  // at most 12
};

// The static scans of recent projects: one owner (the node's state), shared by its runs.
class NavScanCache {
 public:
  explicit NavScanCache(Clock& clock) : clock_(clock) {}
  // The scan of the canonical folder, reused while younger than two minutes.
  std::shared_ptr<const std::vector<NavFile>> scan(const std::filesystem::path& canonical_root);
  // The clock the scans are aged on (the node's).
  Clock& clock() const { return clock_; }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const std::vector<NavFile>> files;
  };
  Clock& clock_;
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

// The project map block and, when it has anything, the semantic navigation block, joined by a
// blank line; empty when there is nothing to say.
std::string build_semantic_nav_context(const Env& env, NavScanCache& cache,
                                       const std::filesystem::path& project, std::string_view request);

// The request's words (runs of letters, digits, "." and "_", trimmed of "." and lower-cased; longer
// than two bytes), each followed by its parts split at "." and "_" (three characters or more),
// each term once.
std::vector<std::string> request_terms(std::string_view request);
// True when `needle` (two bytes or more) stands in `haystack` as a whole word, ignoring ASCII case.
bool mentions_word(std::string_view haystack, std::string_view needle);

}  // namespace sivo::operator_::code_checks
