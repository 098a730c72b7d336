#include "operator/execute/run_services.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "gitops/gitops.h"
#include "operator/text/request_words.h"

namespace sivo::operator_::execute {

namespace {

namespace fs = std::filesystem;

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

std::string_view strip(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> extract_first_url(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_white(text[j])) ++j;
    std::string_view word = strip(text.substr(i, j - i), "!\"'(),;?[]{}");
    i = j;
    if (!word.starts_with("http://") && !word.starts_with("https://")) continue;
    while (word.ends_with('.')) word.remove_suffix(1);
    return std::string(word);
  }
  return std::nullopt;
}

bool keeps_issue_after_research_recovery(std::string_view issue) {
  return !contains(issue, "Execute phase error:");
}

bool keeps_issue_after_self_improvement_recovery(std::string_view issue) {
  return !contains(issue, "Execute phase error:") &&
         !contains(issue, "self-improvement requested code or skill changes") &&
         !contains(issue, "Mutation progress guard");
}

bool keeps_issue_after_light_recovery(std::string_view issue) {
  return !contains(issue, "Execute phase error:") && !contains(issue, "Task incomplete: expected") &&
         !contains(issue, "required literal text missing");
}

std::vector<std::string> extract_exact_phrase_requirement(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  std::set<std::string> phrases;
  for (const std::string_view marker : {"exact text", "exact phrase", "exact words", "exact string"}) {
    for (size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      size_t i = at + marker.size();
      while (i < request.size() &&
             (is_white(request[i]) || request[i] == '-' || request[i] == ':' || request[i] == '='))
        ++i;
      if (i >= request.size()) break;
      std::string phrase;
      const char open = request[i];
      if (open == '"' || open == '\'' || open == '`') {
        const size_t close = request.find(open, i + 1);
        phrase = std::string(
            request.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
      } else {
        const size_t stop = request.find_first_of("\n.!?", i);
        phrase = std::string(
            request.substr(i, stop == std::string_view::npos ? std::string_view::npos : stop - i));
        const std::string lowered = text::ascii_lower(phrase);
        for (const std::string_view joiner :
             {" and one ", " and a ", " and an ", " and include ", " and explain ", " and explaining ",
              " and reply ", " and return ", " and use "}) {
          if (const size_t cut = lowered.find(joiner); cut != std::string::npos) {
            phrase = phrase.substr(0, cut);
            break;
          }
        }
      }
      const std::string_view cleaned = text::trim(strip(text::trim(phrase), "\"'`,:;"));
      if (!cleaned.empty()) phrases.insert(std::string(cleaned));
    }
  }
  return {phrases.begin(), phrases.end()};
}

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
