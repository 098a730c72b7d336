#include "operator/run/export_request.h"

#include <filesystem>

#include "operator/run/operator_services.h"
#include "operator/run/worktree_lifecycle.h"
#include "operator/text/request_phrases.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace {

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '\\' || c == '~';
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The text with every whole mention of `name` blanked: not inside a longer path or name.
void blank_mentions(std::string& text, std::string_view name) {
  if (name.empty()) return;
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (at > 0 && is_path_char(text[at - 1])) continue;
    if (end < text.size() && is_alnum(text[end])) continue;
    text.replace(at, name.size(), name.size(), ' ');
  }
}

}  // namespace

std::vector<std::string> requested_export_extensions(std::string_view core_request,
                                                     const std::vector<std::string>& present_names) {
  std::string text(core_request);
  for (const auto& name : present_names) blank_mentions(text, name);
  std::vector<std::string> extensions;
  for (std::string ext : requested_output_extensions(text)) {
    if (ext.starts_with('.')) ext.erase(0, 1);
    if (!ext.empty()) extensions.push_back(std::move(ext));
  }
  return extensions;
}

boost::asio::awaitable<void> check_exports_after_execute(server::AppState& state,
                                                         const OperatorServices& services,
                                                         std::vector<std::string> extensions,
                                                         std::chrono::steady_clock::time_point started,
                                                         std::string home, PipelineState& st) {
  if (extensions.empty() || !services.check_requested_exports) co_return;
  // The run's start on the file system's clock, for the modification times of what it left.
  namespace fs = std::filesystem;
  const auto since =
      fs::file_time_type::clock::now() -
      std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::steady_clock::now() - started);
  auto check = [&services, extensions = std::move(extensions), since, home = std::move(home),
                state_copy = st]() mutable {
    services.check_requested_exports(extensions, since, home, state_copy);
    return state_copy;
  };
  st = co_await server::run_blocking_work(state, std::move(check));
}

}  // namespace sivo::operator_
