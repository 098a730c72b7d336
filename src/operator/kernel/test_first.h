// The test-first gate: before a small model builds a page, one model call derives three to five
// concrete, user-checkable acceptance properties from the task. They join the goal as an
// acceptance contract, go with the page to its completion check, and are kept beside the page in
// its acceptance manifest (`{stem}.acceptance.json`: index.html gives index.acceptance.json).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// The one request of the gate.
nlohmann::json acceptance_request_body(const std::string& model, std::string_view model_goal,
                                       const std::optional<std::filesystem::path>& artifact);

// The properties of a reply: at most 5, each at most 160 characters, no case-insensitive repeat.
std::vector<std::string> parse_acceptance_properties(const nlohmann::json& reply);

// The contract text appended to the goal message.
std::string acceptance_contract_text(const std::vector<std::string>& properties);

// The panel's label for the derived contract.
std::string acceptance_contract_label(const std::vector<std::string>& properties);

// The manifest's path beside the artifact; none when the path has no file name.
std::optional<std::filesystem::path> acceptance_manifest_path(const std::filesystem::path& artifact);

// Writes the compact manifest {"task", "properties": [{"statement"}...]}; false when it failed.
bool write_acceptance_manifest(const std::filesystem::path& path, std::string_view model_goal,
                               const std::vector<std::string>& properties);

}  // namespace sivo::operator_::kernel
