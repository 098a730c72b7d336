// Searches of a project for the operator: text or regular-expression search inside files (with
// ripgrep, else a built-in plain-text walk) and finding files by a name pattern, newest first
// (with ripgrep's file lister, else a built-in walk that honours ".gitignore"). Both skip ".git",
// "node_modules", "target", ".venv" and "__pycache__", never follow folder links, and bound their
// work. They block: callers run them on blocking work.
#pragma once

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/time.h"

namespace sivo::operator_ {

enum class SearchCase { smart, sensitive, insensitive };
enum class SearchMode { content, files, count };

struct ContentSearchRequest {
  std::string pattern;
  std::filesystem::path path;
  SearchCase case_mode = SearchCase::smart;
  bool literal = false;
  std::optional<std::string> glob;
  SearchMode mode = SearchMode::content;
  std::optional<int> max_depth;  // at most 64
  int context = 0;               // at most 20
  // How long ripgrep may run; a search that outlasts it says so rather than reporting no match.
  std::chrono::milliseconds time_limit{60'000};
};

// The ripgrep arguments of a request (after the program name).
std::vector<std::string> content_search_arguments(const ContentSearchRequest& request);
std::string run_content_search(const ContentSearchRequest& request, const Env& env = ProcessEnv::instance());

struct FindFilesRequest {
  std::filesystem::path root;
  std::string pattern;
  size_t limit = 100;  // 0 counts as 1, at most 1000
};

struct FindFilesResult {
  std::vector<std::string> paths;  // relative, "/" separators, newest first
  size_t total = 0;
  size_t folders_scanned = 0;
  bool used_builtin_walk = false;
  bool stopped_early = false;
};

// The built-in walk stops after 8 s on `clock` (the node's).
FindFilesResult find_files(const FindFilesRequest& request, const Clock& clock,
                           const Env& env = ProcessEnv::instance());

}  // namespace sivo::operator_
