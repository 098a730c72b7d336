// The test-first gate: before a small model builds a page, one model call derives three to five
// concrete, user-checkable acceptance properties from the task. They join the goal as an
// acceptance contract, go with the page to its completion check, and are kept beside the page in
// its acceptance manifest (`{stem}.acceptance.json`: index.html gives index.acceptance.json).
#pragma once

#include <cstdint>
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

// The properties as the browser verifier is told to assert them, numbered P1, P2, ...
std::string acceptance_verifier_manifest(const std::vector<std::string>& properties);

// "1 checkable property" / "3 checkable properties" without the count: "y" or "ies" after "propert".
std::string_view property_suffix(size_t count);

// What the finished page is driven with at completion, and what the drive found.
struct AcceptanceDrive {
  std::filesystem::path page;
  std::string page_text;
  std::string request;
  std::string manifest;
  bool expects_interaction = false;
  bool is_game = false;
  // The previous drive's failure (empty before the first) and the number of this drive (the
  // failures so far plus one, at most 255).
  std::string prior_failure;
  uint8_t attempt = 1;
};
// A failed drive is accepted with it as a caveat only when it repeats the previous failure word for
// word and the run has failed its drives four times or more; otherwise it refuses the claim.
bool acceptance_failure_at_cap(uint32_t failures, bool repeats);

struct AcceptanceVerdict {
  enum class Outcome { not_run, passed, failed };
  Outcome outcome = Outcome::not_run;
  std::string text;  // why it did not run, or what failed
};

}  // namespace sivo::operator_::kernel
