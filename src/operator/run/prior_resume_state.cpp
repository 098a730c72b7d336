#include "operator/run/prior_resume_state.h"

#include "core/text.h"
#include "db/database.h"
#include "db/stores/operator_resume_states.h"

namespace sivo::operator_ {

std::optional<PriorResumeState> load_prior_resume_state(db::Database& db, std::string_view resume_key) {
  const std::optional<nlohmann::ordered_json> row = db::load_operator_resume_state(db, resume_key);
  if (!row) return std::nullopt;
  auto field = [&row](const char* key) {
    const auto it = row->find(key);
    return it != row->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return PriorResumeState{.status = field("status"),
                          .phase = field("phase"),
                          .findings = field("findings"),
                          .plan = field("plan"),
                          .notes = field("notes")};
}

bool prior_state_worth_resuming(const PriorResumeState& state) {
  if (text::ascii_lower(text::trim(state.status)) == "cancelled") return false;
  return !text::trim(state.findings).empty() || !text::trim(state.plan).empty() ||
         !text::trim(state.notes).empty();
}

}  // namespace sivo::operator_
