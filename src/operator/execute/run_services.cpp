#include "operator/execute/run_services.h"

#include <algorithm>

#include "core/text.h"
#include "gitops/gitops.h"

namespace sivo::operator_::execute {

namespace {

namespace fs = std::filesystem;

}  // namespace

std::optional<size_t> find_first_char_of(std::string_view text, std::string_view chars) {
  const size_t at = text.find_first_of(chars);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string slash_path_text(const fs::path& path) {
  std::string out = text::lossy_utf8(path.string());
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void collect_recent_files(const fs::path& folder, const RecentFileFilter& filter, uint32_t depth,
                          std::vector<fs::path>& found) {
  std::error_code ec;
  if (depth > filter.max_depth || !fs::is_directory(folder, ec)) return;
  const std::string name = folder.filename().string();
  if (name == "target" || name == "node_modules" || name == ".git") return;
  for (auto it = fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (it->is_symlink(ec)) {
      if (!it->is_regular_file(ec)) continue;  // a link to a folder is not walked
    }
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      if (filter.always_enter || it->last_write_time(ec) >= filter.since)
        collect_recent_files(path, filter, depth + 1, found);
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::string ext = path.extension().string();
    if (ext.empty()) continue;
    ext = text::ascii_lower(ext.substr(1));
    if (std::ranges::find(filter.extensions, ext) == filter.extensions.end()) continue;
    if (it->last_write_time(ec) >= filter.since) found.push_back(path);
  }
}

boost::asio::awaitable<std::string> git_output_text(const std::atomic<http::BlockingPool*>& pool,
                                                    fs::path repo, std::vector<std::string> args) {
  const gitops::GitResult result =
      co_await gitops::run_git_command_async(pool, std::move(repo), std::move(args));
  if (!result) co_return std::string();
  std::string out(text::trim(result->stdout_text));
  const std::string_view err = text::trim(result->stderr_text);
  if (!err.empty()) out += "\n" + std::string(err);
  co_return out;
}

boost::asio::awaitable<std::vector<std::string>> git_nul_list(const std::atomic<http::BlockingPool*>& pool,
                                                              fs::path repo, std::vector<std::string> args) {
  const gitops::GitResult result =
      co_await gitops::run_git_command_async(pool, std::move(repo), std::move(args));
  std::vector<std::string> out;
  if (!result || !result->success) co_return out;
  size_t start = 0;
  const std::string& bytes = result->stdout_text;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) out.push_back(text::lossy_utf8(std::string_view(bytes).substr(start, end - start)));
    start = end + 1;
  }
  co_return out;
}

}  // namespace sivo::operator_::execute
