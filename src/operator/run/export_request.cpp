#include "operator/run/export_request.h"

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "operator/run/operator_services.h"
#include "operator/run/worktree_lifecycle.h"
#include "operator/text/request/phrases.h"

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

// The request says to make something: a creation word stands in it as a whole word ("writer" or
// "renderer" name things, they ask for nothing).
bool says_to_make(std::string_view request) {
  static constexpr std::string_view kWords[] = {
      "export",  "exports",  "exported", "exporting", "save",     "saves",     "saved",     "saving",
      "produce", "produces", "produced", "producing", "create",   "creates",   "created",   "creating",
      "make",    "makes",    "making",   "made",      "generate", "generates", "generated", "generating",
      "render",  "renders",  "rendered", "rendering", "output",   "outputs",   "write",     "writes",
      "writing", "wrote",    "written",  "convert",   "converts", "converted", "converting"};
  const std::string lower = text::ascii_lower(request);
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !(lower[i] >= 'a' && lower[i] <= 'z')) ++i;
    size_t j = i;
    while (j < lower.size() && lower[j] >= 'a' && lower[j] <= 'z') ++j;
    if (j > i && std::ranges::find(kWords, std::string_view(lower).substr(i, j - i)) != std::end(kWords))
      return true;
    i = j;
  }
  return false;
}

std::string extension_of(std::string_view name) {
  const std::string file = std::filesystem::path(std::string(name)).filename().string();
  const size_t dot = file.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : text::ascii_lower(file.substr(dot + 1));
}

}  // namespace

std::vector<std::string> requested_export_extensions(std::string_view core_request,
                                                     const std::vector<std::string>& new_names,
                                                     const std::vector<std::string>& present_names) {
  std::string text(core_request);
  for (const auto& name : present_names) blank_mentions(text, name);
  const bool makes = says_to_make(core_request);
  std::vector<std::string> extensions;
  for (std::string ext : requested_output_extensions(text)) {
    if (ext.starts_with('.')) ext.erase(0, 1);
    if (ext.empty()) continue;
    // A format is made when a new file of it is named or the request says to make something;
    // "fix the png loader in image.py" only talks about one.
    const bool named_new =
        std::ranges::any_of(new_names, [&](const std::string& name) { return extension_of(name) == ext; });
    if (named_new || makes) extensions.push_back(std::move(ext));
  }
  return extensions;
}

boost::asio::awaitable<void> check_exports_after_execute(const OperatorServices& services,
                                                         std::vector<std::string> extensions,
                                                         std::chrono::steady_clock::time_point started,
                                                         std::string home, std::string shared_tmp,
                                                         PipelineState& st) {
  if (extensions.empty() || !services.code_checks) co_return;
  // The run's start on the file system's clock, for the modification times of what it left.
  namespace fs = std::filesystem;
  const auto since =
      fs::file_time_type::clock::now() -
      std::chrono::duration_cast<fs::file_time_type::duration>(services.node.clock().steady_now() - started);
  auto check = [checks = services.code_checks, extensions = std::move(extensions), since,
                home = std::move(home), shared_tmp = std::move(shared_tmp), state_copy = st]() mutable {
    checks->check_requested_exports(extensions, since, home, shared_tmp, state_copy);
    return state_copy;
  };
  st = co_await run_blocking_work(services.node, std::move(check));
}

}  // namespace sivo::operator_
