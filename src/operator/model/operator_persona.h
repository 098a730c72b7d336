// The operator's evolving persona grows by one line after each build: what kind of run it was and
// the tone to keep after such a run. The line joins the persona file of the "operator" role under
// the policy root, as the last of at most 16 lines, without a second copy of itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_ {

// The kind of run a request's read names: "writing runs", "build runs", "coding runs", "desktop
// runs", else "operator runs" (also when nothing was read).
std::string persona_run_kind(std::string_view makes);

// The persona line a run adds ("- After build runs, ..." without a final full stop); none when the
// line would not be kept.
std::optional<std::string> operator_persona_line(std::string_view makes, std::string_view final_status);

// The persona's lines with the run's line moved to the end (a line saying the same is dropped), the
// last 16 of them, sanitised as a persona.
std::string next_operator_persona(std::string_view persona, std::string_view line);

// Adds the run's line to root/agents/operator/PERSONA.md; a file that cannot be read counts as
// empty, and a failed write is ignored.
void update_operator_persona(const std::filesystem::path& root, std::string_view makes,
                             std::string_view final_status);

}  // namespace sivo::operator_
