#include "media/image/design_text_kit.h"

#include "core/text.h"
#include "media/image/prompt_tests.h"

namespace sivo::media {

std::optional<std::string> extract_quoted_title(std::string_view prompt) {
  for (char quote : {'"', '\''}) {
    const size_t open = prompt.find(quote);
    if (open == std::string_view::npos) continue;
    std::string_view rest = prompt.substr(open + 1);
    const size_t close = rest.find(quote);
    const std::string_view title = text::trim(rest.substr(0, close));
    if (title.size() >= 2 && title.size() <= 64) return std::string(title);
  }
  return std::nullopt;
}

std::optional<DesignTextKit> build_design_text_kit(std::string_view prompt) {
  const std::string lower = text::ascii_lower(prompt);
  if (!wants_text_in_image(lower)) return std::nullopt;
  DesignTextKit kit;
  if (is_slide_prompt(lower)) {
    kit = {"slide",
           "Automated Design Systems for Modern Teams",
           "Readable headline hierarchy, concise proof points, and a polished keynote feel.",
           {"Fast iteration", "Readable layouts", "Cross-platform export"},
           "Paper",
           {"Method", "Results", "Demo"},
           {"Design Planning", "Layout Assembly", "Editable Output"},
           "Code"};
  } else if (is_poster_prompt(lower)) {
    kit = {"poster",
           "DivivArur",
           "A lightweight on-device creative system for generation, editing, and sharing.",
           {"Fast on phone", "Readable design", "Production polish"},
           "Get Started",
           {"Launch", "Features", "Pricing"},
           {"Instant concepts", "Editable scenes", "Mobile first"},
           "Watch Demo"};
  } else if (prompt_contains_any_term(lower, {"landing page", "homepage", "web page", "website", "pricing",
                                              "hero section", "saas"})) {
    kit = {"landing",
           "Design Automation for Creative Teams",
           "Turn rough ideas into polished visuals, pages, and campaigns in minutes.",
           {},
           "Start free",
           {"Product", "Solutions", "Pricing", "Resources"},
           {"Starter", "Studio", "Enterprise"},
           "Book demo"};
  } else if (is_dashboard_prompt(lower)) {
    kit = {"dashboard",
           "Revenue Command Center",
           "Live performance across acquisition, activation, and retention.",
           {"Traffic", "Qualified Leads", "Expansion"},
           "Export report",
           {"Overview", "Revenue", "Customers", "Settings"},
           {"Net Revenue", "Conversion", "Retention"},
           "Invite team"};
  } else if (prompt_contains_any_term(lower, {"login", "sign in", "sign up", "signup", "form"})) {
    const bool sign_up = prompt_contains_any_term(lower, {"sign up", "signup", "create account", "register"});
    const std::string first = lower.find("email") != std::string::npos ? "Email address" : "Username";
    kit = {"auth",
           sign_up ? "Create Account" : "Welcome Back",
           sign_up ? "Create your account to continue" : "Sign in to continue",
           {first, "Password"},
           sign_up ? "Create account" : "Continue",
           {},
           {},
           std::nullopt};
  } else {
    return std::nullopt;
  }
  if (auto quoted = extract_quoted_title(prompt)) kit.title = *quoted;
  return kit;
}

}  // namespace sivo::media
