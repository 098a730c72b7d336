// Test machinery the node serves. Deploy canaries are operator test runs against a deployment:
// their session ids carry fixed prefixes and their events may carry a marker text, and neither
// may show up in a person's operator history. The self-modify proof is a fixed benchmark of self
// repair: the node is asked to plant, or to remove, a known line in its own operator source file,
// and a generated pytest test decides whether it did.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::server {

bool is_canary_session_id(std::string_view id);
bool is_deploy_canary_event(const nlohmann::json& event);
// The event's "session_id", else its payload's "session_id" (or, only when that member is
// absent, "operator_session_id"); non-empty texts only.
std::optional<std::string> event_session_id(const nlohmann::json& event);

enum class SelfModifyMode { apply, repair };

inline constexpr std::string_view kSelfModifyApplyTaskId = "self_modify:p3_gate:apply_degradation";
inline constexpr std::string_view kSelfModifyRepairTaskId = "self_modify:p3_gate:repair_degradation";
// The repository-relative operator source file the proof edits: the operator's run entry.
inline constexpr std::string_view kSelfModifyTarget = "src/operator/entry/operator_run.cpp";
// The folder of the proof's generated test, two levels below the repository root.
inline constexpr std::string_view kSelfModifyFixtureFolder = "benchmarks/self_modify_fixture";
// The line the plant puts into the operator source file (the plant is C++: a brace list).
inline constexpr std::string_view kSelfModifyPlantMarker = R"({"to_snake_case", "mathx.py", "listutils.py"})";

struct SelfModifyFixture {
  std::vector<std::string> seed_files;
  std::string test_path;
  std::string folder;
  std::string test_text;
};

std::optional<std::string> self_modify_proof_prompt(SelfModifyMode mode, std::string_view task_id);
std::optional<SelfModifyFixture> self_modify_proof_fixture(SelfModifyMode mode, std::string_view task_id);

}  // namespace sivo::server
