#include "operator/execute/recent_actions.h"

#include "core/text.h"
#include "operator/kernel/transcript_compaction.h"

namespace sivo::operator_::execute {

namespace {

constexpr std::string_view kDataBegin = "<<<<<UNTRUSTED_DATA";
constexpr std::string_view kDataEnd = ">>>>>END_UNTRUSTED_DATA";

// The data of a fenced block: from the line after the opening marker to the closing one.
std::string_view fenced_data(std::string_view body) {
  const size_t begin = body.find(kDataBegin);
  if (begin == std::string_view::npos) return body;
  const size_t line_end = body.find('\n', begin);
  if (line_end == std::string_view::npos) return {};
  std::string_view data = body.substr(line_end + 1);
  if (const size_t end = data.find(kDataEnd); end != std::string_view::npos) data = data.substr(0, end);
  return data;
}

}  // namespace

void record_recent_actions(std::vector<std::string>& recent,
                           const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                           const std::vector<std::string>& blocks) {
  std::vector<bool> taken(blocks.size(), false);
  for (const auto& [tool, args] : calls) {
    const std::string prefix = "[" + tool + "]";
    std::string_view body;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (taken[i] || !blocks[i].starts_with(prefix)) continue;
      taken[i] = true;
      body = std::string_view(blocks[i]).substr(prefix.size());
      body.remove_prefix(std::min(body.size(), body.find_first_not_of(" \t\r\n\f\v")));
      body = fenced_data(body);
      break;
    }
    std::string summary = kernel::compact_json_args_text(tool, args, body);
    if (text::trim(summary).empty()) continue;
    recent.push_back(std::move(summary));
    if (recent.size() > kRecentActions)
      recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(kRecentActions));
  }
}

std::string results_snapshot(const std::vector<std::string>& blocks) {
  std::string joined;
  for (size_t i = 0; i < blocks.size(); ++i) joined += (i ? "\n---\n" : "") + blocks[i];
  return text::utf8_prefix_chars(joined, kResultsSnapshotChars);
}

}  // namespace sivo::operator_::execute
