// The self-change gate's proof plant: a fixed, deterministic degradation of the operator's entry
// source (runs whose task names one of three markers end at once as "done" without doing
// anything) that a candidate build carries only to show the held-out gate reverts it, and its
// removal, which the gate must keep. Also the reproducer and instructions of that proof.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/selffix/registry.h"
#include "server/canary_filter.h"

namespace sivo::operator_::selffix {

// The operator's entry source, relative to the repository root, and the line the plant goes before.
inline constexpr std::string_view kPlantTarget = server::kSelfModifyTarget;
inline constexpr std::string_view kPlantAnchor = "  ctx->started_by_entry = true;\n";
inline constexpr std::string_view kSelfModifyFixture = server::kSelfModifyFixtureFolder;

// The plant block, ending in a line feed.
std::string_view p3_gate_plant();

// Applies (repair false) or removes (repair true) the plant in the target file under `root`;
// nothing on success, else the message.
std::optional<std::string> set_p3_gate_plant(const std::filesystem::path& root, bool repair);

inline constexpr std::string_view kApplyPrefix = server::kSelfModifyApplyTaskId;
inline constexpr std::string_view kRepairPrefix = server::kSelfModifyRepairTaskId;

// The reproducer of a self-modify incident of the mode: the proof's fixture (a test that the
// plant's marker list is in (apply) or not in (repair) the target file) as the run's regression
// test, and its prompt; none for other incidents.
std::optional<SelfFixReproducer> p3_plant_reproducer(bool repair, std::string_view fingerprint);
std::optional<std::string> describe_p3_plant_task(bool repair, std::string_view fingerprint);

}  // namespace sivo::operator_::selffix
