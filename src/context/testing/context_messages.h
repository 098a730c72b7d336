// Test helpers for context fitting: texts of a known token count, chat messages, and budgets
// whose usable tokens are exactly a given number.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "context/context_budget.h"

namespace sivo::context::testing {

// A text the estimator counts as exactly `t` tokens (no white space: 3 characters a token).
inline std::string tok(uint32_t t) { return std::string(3 * static_cast<size_t>(t), 'a'); }

inline nlohmann::json msg(const char* role, std::string content) {
  return nlohmann::json{{"role", role}, {"content", std::move(content)}};
}

// A budget with no reply room and no safety margin: its usable tokens are the whole window.
inline ContextBudget usable_budget(uint32_t usable) { return ContextBudget{usable, 0, 0, 0.0f}; }

}  // namespace sivo::context::testing
