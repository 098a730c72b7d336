// The landing-page starter: one finished, self-contained landing page (styles inline, no script)
// that the single-file website writer puts on disk instead of having a model author it. Its copy
// is one of three fixed sets picked by the request's words, and every text the request demands
// word for word stands near the top in a "Required text" note.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_::builder {

// The four texts of one copy set.
struct LandingCopy {
  std::string_view brand;
  std::string_view eyebrow;
  std::string_view headline;
  std::string_view body;
};

// The productivity set when the lower-cased request holds "productivity", else the portfolio set
// when it holds "portfolio", else the product set.
const LandingCopy& landing_copy_for(std::string_view request);

// The note that carries the request's demanded phrases, each escaped and in bold, one per line;
// empty when the request demands none.
std::string required_text_note(std::string_view request);

// The whole page for the request. Never fails.
std::string render_landing_page_template(std::string_view request);

}  // namespace sivo::operator_::builder
