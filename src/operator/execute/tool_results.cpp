#include "operator/execute/tool_results.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "context/token_estimate.h"
#include "core/log.h"
#include "core/text.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_::execute {

namespace {

namespace fs = std::filesystem;

constexpr size_t kRangeCutThreshold = 10000;
constexpr size_t kRangeCutBudget = 9680;

std::string safe_name(std::string_view tool) {
  std::string out(tool);
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) c = '_';
  return out;
}

std::optional<std::string> offload(std::string_view tool, std::string_view output, const fs::path& folder,
                                   const Clock& clock) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const int64_t ms = unix_millis(clock.system_now());
  const fs::path file = folder / (safe_name(tool) + "-" + std::to_string(ms < 0 ? 0 : ms) + ".txt");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
    if (!out) return std::nullopt;
  }
  return fmt::format(
      "[large tool output offloaded]\npath: {}\nraw_bytes: {}\nestimated_tokens: {}\npreview:\n{}",
      file.string(), output.size(), context::estimate_text_tokens("", output),
      text::utf8_safe_cut_bytes(output, kOffloadPreview));
}

bool is_read_range(std::string_view output) {
  const auto lines = text::split_lines(output);
  for (size_t i = 0; i < lines.size() && i < 3; ++i)
    if (lines[i].starts_with("[read_file ") && lines[i].find(": lines ") != std::string_view::npos)
      return true;
  return false;
}

std::string range_cut(std::string_view output) {
  const auto lines = text::split_lines(output);
  std::string kept;
  size_t kept_count = 0;
  std::optional<uint64_t> last_number;
  for (const auto line : lines) {
    const size_t add = line.size() + (kept_count == 0 ? 0 : 1);
    if (kept.size() + add > kRangeCutBudget) break;
    if (kept_count) kept += "\n";
    kept += line;
    ++kept_count;
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits > 0 && digits < 19) last_number = std::stoull(std::string(line.substr(0, digits)));
  }
  const std::string hint =
      last_number ? fmt::format(" The next line is {}: call read_file again with offset={} to carry on.",
                                *last_number + 1, *last_number + 1)
                  : std::string();
  return fmt::format(
      "{}\n\n[The range you asked for did not fit in one tool result. You are seeing the FIRST {} line(s) of "
      "it, in "
      "one unbroken run; the last {} line(s) of the range were not sent. Nothing was removed from the "
      "middle.{}]",
      kept, kept_count, lines.size() - kept_count, hint);
}

}  // namespace

std::string prepare_tool_result_text(std::string_view tool, std::string_view raw,
                                     const fs::path& offload_folder, const Clock& clock) {
  const std::string output = screens::clip_tool_output_by_limit(tool, raw);
  if (output.size() > kOffloadThreshold) {
    if (auto moved = offload(tool, output, offload_folder, clock)) return *moved;
  }
  if (tool == "read_file" && is_read_range(output)) {
    if (output.size() <= kRangeCutThreshold) return output;
    return range_cut(output);
  }
  return screens::truncate_tool_output(output, tool == "bash");
}

void track_repeated_tool_failure(FailureRepeat& state, std::string_view tool, std::string_view output,
                                 std::vector<std::string>& notes) {
  const size_t lead = output.find_first_not_of(" \t\r\n\f\v");
  const std::string_view rest = lead == std::string_view::npos ? std::string_view() : output.substr(lead);
  const std::string snippet = text::ascii_lower(text::utf8_prefix_chars(rest, 120));
  const bool failure =
      !rest.empty() && (snippet.starts_with("error") || snippet.starts_with("fail") ||
                        snippet.starts_with("[error") || snippet.find("no such file") != std::string::npos);
  if (!failure) {
    state.signature.reset();
    state.count = 0;
    return;
  }
  std::string signature = std::string(tool) + "|" + snippet;
  for (char& c : signature)
    if (c >= '0' && c <= '9') c = '#';
  if (state.signature == signature) {
    if (state.count < UINT32_MAX) ++state.count;
  } else {
    state.signature = signature;
    state.count = 1;
  }
  if (snippet.find("no such file") != std::string::npos && state.count == 1 &&
      (tool == "read_file" || tool == "edit_file" || tool == "apply_patch" || tool == "count_lines" ||
       tool == "str_replace")) {
    notes.push_back(
        fmt::format("[system] '{}' failed because that file DOES NOT EXIST yet — you have not created it. If "
                    "it is a file you are "
                    "meant to produce, use write_file to CREATE it now with its full contents, then read or "
                    "edit it. Never read "
                    "or edit a path you have not written. If it is genuinely a missing input you cannot "
                    "produce, stop and report "
                    "that as the blocker.",
                    tool));
    log::out(fmt::format("[phases] missing-file read steer: {} -> create-first", tool));
  }
  if (state.count > 2) {
    notes.push_back(
        fmt::format("[system] STOP repeating '{}' - it has failed the same way {} times and will keep "
                    "failing. Take a genuinely "
                    "different action, or finish honestly reporting the blocker.",
                    tool, state.count));
    log::out(fmt::format("[phases] repeated tool failure breaker: {} x{}", tool, state.count));
    state.signature.reset();
    state.count = 0;
  }
}

std::string step_limit_hint(uint32_t stalled_for, uint32_t stall_limit) {
  if (stalled_for >= stall_limit / 2)
    return fmt::format(
        " [no fixed limit, BUT no verified progress for {} steps — make concrete progress now or this run "
        "stops "
        "honest-incomplete in ~{} steps]",
        stalled_for, stall_limit > stalled_for ? stall_limit - stalled_for : 0);
  return " [no fixed iteration limit while you keep making verified progress — keep building]";
}

}  // namespace sivo::operator_::execute
