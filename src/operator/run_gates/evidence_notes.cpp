#include "operator/run_gates/evidence_notes.h"

#include <cctype>

#include "operator/text/request/phrases.h"

namespace sivo::operator_::run_gates {

std::optional<std::string> browser_evidence_note(std::string_view results) {
  if (results.find("[browser_open]") == std::string_view::npos) return std::nullopt;
  std::string compact;
  for (const char c : results)
    if (!std::isspace(static_cast<unsigned char>(c)))
      compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool missing = false;
  for (std::string_view marker : {R"("evidence_ok":false)", R"("preview_ok":false)",
                                  R"("requires_followup_tool":"browser_screenshot")"})
    missing = missing || compact.find(marker) != std::string::npos;
  if (!missing && compact.find("previewcapturefailed") == std::string::npos) return std::nullopt;
  return "Browser visual evidence is incomplete: a browser_open result had evidence_ok=false or "
         "preview_ok=false. "
         "Do not claim that you inspected the page yet. Call browser_screenshot with all_viewports=true, or "
         "computer_capture for device UI, and base the final answer on that evidence.";
}

std::optional<std::string> runtime_evidence_note(bool desktop_task, bool named_app_observed,
                                                 std::string_view request) {
  if (!desktop_task || named_app_observed || requested_output_extensions(request).empty())
    return std::nullopt;
  return "No runtime evidence for the named application/tool has been observed yet. Standalone artifact "
         "creation is blocked; launch, observe, or control the requested tool first, then export through "
         "that route.";
}

}  // namespace sivo::operator_::run_gates
