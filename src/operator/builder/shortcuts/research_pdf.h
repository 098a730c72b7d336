// The route of "Research X, then create a one-page PDF at ~/x.pdf with one sentence explaining
// X": a one-page HTML document (title, the phrases the request demands verbatim, one explanatory
// sentence) is converted by the outside converter (wkhtmltopdf, or the program the settings name)
// in a private work folder with its own runtime folder and a time limit after which its whole
// process group is killed. Success means the PDF at the path passes the PDF format rule, not only
// that a file is there. The path, phrases and topic come from the full request text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/builder/shortcuts/shortcut_kit.h"

namespace sivo::operator_::shortcuts {

inline constexpr std::string_view kResearchPdfRoute = "direct_pdf_shortcut";

// The lower-cased request after "research " up to " then create" or ", then create", trimmed, cut
// at its first comma and trimmed again; none when that leaves nothing.
std::optional<std::string> research_topic_from_request(std::string_view request);

struct ResearchPage {
  std::string title;
  std::string sentence;
  std::string html;
};
ResearchPage compose_research_page(std::string_view full_request);

bool research_pdf_trigger(const ShortcutRequest& r);
boost::asio::awaitable<std::optional<OperatorResult>> run_research_pdf(ShortcutScope scope);

}  // namespace sivo::operator_::shortcuts
