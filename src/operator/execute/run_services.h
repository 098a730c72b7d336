// Small services of the execute phase that the operator run and its route branches call around
// it: the run's recent output files and the git readings of a worktree's closing diff.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::http {
class BlockingPool;
}

namespace sivo::operator_::execute {

// The byte position of the first character of `text` that is one of `chars`.
std::optional<size_t> find_first_char_of(std::string_view text, std::string_view chars);

// The path as text with every backslash turned into "/".
std::string slash_path_text(const std::filesystem::path& path);

struct RecentFileFilter {
  std::vector<std::string> extensions;  // lower case, without the dot
  std::filesystem::file_time_type since;
  uint32_t max_depth = 8;
  bool always_enter = true;  // false: only folders modified at or after `since`
};
// Adds the files under `folder` with one of the extensions modified at or after `since`; never
// walks "target", "node_modules" or ".git", nor follows links to folders.
void collect_recent_files(const std::filesystem::path& folder, const RecentFileFilter& filter, uint32_t depth,
                          std::vector<std::filesystem::path>& found);

// One git command on the worktree through the in-process git: trimmed stdout, then a line break
// and the trimmed stderr when there is any; "" when it cannot run.
boost::asio::awaitable<std::string> git_output_text(const std::atomic<http::BlockingPool*>& pool,
                                                    std::filesystem::path repo,
                                                    std::vector<std::string> args);
// The NUL-separated stdout of a successful command as its non-empty parts; empty otherwise.
boost::asio::awaitable<std::vector<std::string>> git_nul_list(const std::atomic<http::BlockingPool*>& pool,
                                                              std::filesystem::path repo,
                                                              std::vector<std::string> args);

}  // namespace sivo::operator_::execute
