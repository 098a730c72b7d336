// The research context block of a chat turn: what a small model answers from after a web
// research run. It states that the search already ran, fences everything from the web as
// untrusted material, asks for inline source markers, adds rules for dates, shopping answers
// (prices, product names, current generations and links, all only as the sources give them),
// community opinion and media, then lists the numbered sources with their prices and snippets,
// the page details, what the evidence supports and where the sources disagree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/web/research_loop.h"

namespace sivo::chat::web {

struct ResearchContextInput {
  const ResearchOutcome* outcome = nullptr;
  const std::vector<SearchHit>* ranked = nullptr;  // the outcome's sources ranked for the message
  size_t picture_count = 0;
  std::string message;
  std::string local_date;  // "%A, %B %-d, %Y"
};

// The block; empty when the outcome has no sources, no finding and no disagreement.
std::string build_research_context(const ResearchContextInput& input);

// The fixed rule texts, exposed for their tests.
std::string_view research_direct_answer_rule();
std::string_view research_shopping_rules();

}  // namespace sivo::chat::web
