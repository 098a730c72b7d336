// What the chat model's record_capability_gap call does: the gap is recorded as an incident, the
// separate occasions it came up on are counted (repeats within ten minutes are one occasion), the
// tools the system built for itself are looked at, and the answer is one of four: use the tools
// that exist, improve one of them, do it by hand this first time, or build a new tool. Improving
// and building write a self-extension task into the queue a worker later carries out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tools/chat_tool_executor.h"
#include "core/env.h"
#include "db/database.h"
#include "db/stores/gap_sightings.h"

namespace sivo::chat::tools {

inline constexpr std::string_view kCapabilityGapArgsFailure =
    "say which part of Sivo is missing what, in a few plain words";

struct BuiltTool {
  std::string name;
  std::filesystem::path folder;
  std::string summary;
  std::vector<std::string> also_called;
  std::vector<std::string> run;
  std::vector<std::string> selftest;
};

enum class GapAction { reuse, improve, first_time, build };

struct GapChoice {
  GapAction action = GapAction::first_time;
  std::vector<BuiltTool> tools;  // the tools that do it (reuse, improve: one) or nearby ones
};

using db::GapSighting;
using db::load_capability_gap_sightings;

// Tabs, line breaks as blanks, "|" as "/", the first `limit` characters, trimmed.
std::string clean_gap_text(std::string_view text, size_t limit);
std::string capability_gap_fingerprint(std::string_view app, std::string_view missing);
// Subfolders with a readable tool.json that names the tool; sorted by name.
std::vector<BuiltTool> list_built_tools(const std::filesystem::path& folder);
// ".sivo/tools" under the program's repository root (skills::resolve_repo_root).
std::filesystem::path built_tools_folder(const Env& env);
// SIVO_CAPABILITY_GAP_OCCURRENCES read as a signed 64-bit number; 2 when unset, invalid or below 1.
uint64_t capability_gap_threshold(const Env& env);
// The gap's words: runs of ASCII letters and digits, lower-cased, stop words and one-letter runs
// skipped, plural and verb endings folded, each once in first-seen order.
std::vector<std::string> gap_words(std::string_view text);
// The name (dashes as blanks), the summary and every other name of the tool.
std::string tool_match_text(const BuiltTool& tool);
// The share of the gap's words the tool's text holds; 0 for a gap without words.
float gap_coverage_score(std::string_view missing, const BuiltTool& tool);
// Tools scoring 0.3 or more are near, best first (ties by name); one scoring 0.6 or more that also
// holds the gap's first word covers it. Covering tools are reused below the threshold and the best
// one improved at it; without one the gap is done by hand below the threshold and built at it.
GapChoice choose_tool_for_gap(std::string_view missing, const std::vector<BuiltTool>& tools,
                                       uint64_t occasions, uint64_t threshold);
std::string describe_capability_gap_choice(std::string_view missing, const GapChoice& choice);
// "reuse", "upgrade", "build" or "do it once".
std::string_view gap_action_name(GapAction action);

// Adds one occasion unless the last sighting is under `same_occasion_ms` old (ten minutes unless
// SIVO_CAPABILITY_GAP_SAME_OCCASION_SECS says otherwise); keeps at most 200 entries.
void note_gap_sighting(std::map<std::string, GapSighting>& sightings, const std::string& fingerprint,
                       int64_t now_ms, int64_t same_occasion_ms = 600000);

// The stored task, or none when a task of the fingerprint is already waiting.
std::optional<nlohmann::json> queue_self_extension_task(db::Database& db, const Env& env,
                                                        std::string_view fingerprint,
                                                        std::string_view incident_id, std::string_view app,
                                                        std::string_view missing, std::string_view goal,
                                                        std::string_view upgrade_of, int64_t now_ms);

// The whole tool call with its trimmed text arguments (blocking: run it on the blocking pool).
ChatToolResult record_capability_gap(db::Database& db, const Env& env, int64_t now_ms, std::string_view app,
                                     std::string_view missing, std::string_view goal,
                                     std::string_view evidence);

}  // namespace sivo::chat::tools
