#include "operator/run/website_recovery.h"

#include <algorithm>

#include "core/text.h"
#include "operator/text/request/phrases.h"
#include "operator/text/request/shapes.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

// The request asks for code to be mended rather than a page to be made.
bool asks_for_a_fix(std::string_view task) {
  const std::string lower = text::ascii_lower(task);
  for (std::string_view word : {"fix", "bug", "repair", "debug", "failing", "fails", "broken", "crash"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<fs::path> website_recovery_target(const WebsiteRecoveryInput& in) {
  if (!in.facts || !in.outputs) return std::nullopt;
  const DispatchFacts& facts = *in.facts;
  if (in.status != "done") return std::nullopt;
  if (!mentions_web_page(in.task) || facts.named_outputs.size() != 1 || in.outputs->size() != 1)
    return std::nullopt;
  if (facts.edits_existing_output || asks_for_a_fix(in.task)) return std::nullopt;
  const std::string& named = facts.named_outputs.front();
  if (const auto stamp = facts.output_snapshots.find(named);
      stamp != facts.output_snapshots.end() && stamp->second.present)
    return std::nullopt;
  const fs::path& target = in.outputs->front();
  const std::string ext = text::ascii_lower(target.extension().string());
  if (ext != ".html" && ext != ".htm") return std::nullopt;
  std::error_code ec;
  if (fs::exists(target, ec) || ec) return std::nullopt;
  return target;
}

void apply_website_recovery(PipelineState& st, std::string_view text,
                            const std::vector<std::string>& written) {
  st.summary = std::string(text) +
               "\n\nContinued with a lighter recovery pass after the first execution path stalled.";
  st.final_status = "done";
  std::erase_if(st.issues, [](const std::string& line) { return !keeps_issue_after_light_recovery(line); });
  st.issues.emplace_back(kWebsiteRecoveryIssue);
  for (const auto& f : written)
    if (std::ranges::find(st.files_changed, f) == st.files_changed.end()) st.files_changed.push_back(f);
}

}  // namespace sivo::operator_
