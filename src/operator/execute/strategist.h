// The strategist's step back: when the progress monitor finds the run stuck and writes guidance,
// one short side call asks the run's model why the recent attempts fail and which genuinely
// different route to take. Its answer goes to the main model as a reflection note, and the run
// gets a fresh stall budget for the new approach, a limited number of times per phase.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::execute {

// Fresh budgets a phase may give: 4 when the run has a concrete list of required output files,
// else 2.
uint32_t replan_limit(bool has_required_outputs);

// The side call's body: the strategist's system message and the prompt with the request (collapsed,
// 400 characters) and the newest six run notes, newest first; not streamed, temperature 0.4, 256
// tokens.
nlohmann::json strategist_request(std::string_view model, std::string_view request,
                                  const std::vector<std::string>& run_notes);

// The reflection note of a reply ("/message/content", trimmed); none when it is empty or missing.
std::optional<std::string> reflection_note(const nlohmann::json& reply);

}  // namespace sivo::operator_::execute
