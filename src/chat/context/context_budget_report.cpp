// The budget report's JSON form.
#include "chat/context/context_budget_report.h"

#include <nlohmann/json.hpp>

namespace sivo::chat {

nlohmann::ordered_json serialize_context_budget(const ContextBudgetReport& report) {
  size_t include = 0, summarize = 0, drop = 0;
  for (const auto& c : report.chunks) {
    switch (c.budget_class) {
      case context::BudgetClass::include:
        ++include;
        break;
      case context::BudgetClass::summarize:
        ++summarize;
        break;
      case context::BudgetClass::drop:
        ++drop;
        break;
    }
  }
  nlohmann::ordered_json out;
  out["total_tokens"] = report.total_tokens;
  out["retained_tokens"] = report.retained_tokens;
  out["effective_budget_tokens"] = report.effective_budget_tokens;
  out["over_budget"] = report.over_budget;
  out["stable_tokens"] = report.stable_tokens;
  out["volatile_tokens"] = report.volatile_tokens;
  out["cacheable_tokens"] = report.cacheable_tokens;
  out["stable_prefix_hash"] = report.stable_prefix_hash ? nlohmann::ordered_json(*report.stable_prefix_hash)
                                                        : nlohmann::ordered_json();
  out["chunk_count"] = report.chunks.size();
  out["include_count"] = include;
  out["summarize_count"] = summarize;
  out["drop_count"] = drop;
  out["warnings"] = report.warnings;
  return out;
}

}  // namespace sivo::chat
