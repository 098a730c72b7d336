#include "operator/run_gates/desktop_app_hints.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::operator_::run_gates {
namespace {

// The hint's kind is the first words of its text.
std::string kind_of(std::string_view results) {
  const auto hint = desktop_app_hint(results);
  if (!hint) return "none";
  const std::string_view text = *hint;
  return std::string(text.substr(0, text.find(':')));
}

TEST(DesktopAppHints, TheFirstConditionTheResultsMeetPicksTheOneHint) {
  struct Case {
    const char* results;
    const char* kind;
  };
  const Case cases[] = {
      {"No requested desktop app surface is visible; the matching launcher is stale",
       "Desktop-app launch/install needed"},
      {"error: WINE_PREFIX_NOT_FOUND for the app", "Desktop-app install repair needed"},
      {"the wine prefix does not exist at ~/.wine-app", "Desktop-app install repair needed"},
      {"A bash command is required", "Desktop-app action needed"},
      {R"({"action": "click","visible_windows":[1],"suggested_next_actions":[]})",
       "Desktop-app navigation needed"},
      {R"({"action":"drag","visible_windows":[1],"suggested_next_actions":[]})",
       "Desktop-app navigation needed"},
      {R"({"action":"click","visible_windows":[1],"suggested_next_actions":[{"type":"possible_modal_dialog"}]})",
       "Desktop-app control needed"},
      {"visible_windows: Setup installer", "Desktop-app control needed"},
      {"err:module:import_dll Library MSVCP140.dll not found", "Desktop-app recovery needed"},
      {"the launch timed out after 30 s", "Desktop-app recovery needed"},
      {"library loaded", "none"},
      {"wrote out.png", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_of(c.results), c.kind) << c.results;
}

}  // namespace
}  // namespace sivo::operator_::run_gates
