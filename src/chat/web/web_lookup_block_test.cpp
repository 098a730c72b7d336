// The web lookup block: numbered lines for at most six hits (a hit without title and snippet keeps
// its number), snippets cut at 260 characters, and the no-results instruction.
#include "chat/web/web_lookup_block.h"

#include <gtest/gtest.h>

namespace sivo::chat::web {
namespace {

TEST(WebLookupBlock, ListsSixNumberedHitsOrSaysNothingCameBack) {
  WebSearchOutcome outcome;
  outcome.backend = "brave";
  outcome.results.push_back({.title = "One", .url = "https://1.example/", .snippet = "first"});
  outcome.results.push_back({.url = "https://2.example/"});
  for (int i = 3; i <= 8; ++i) {
    outcome.results.push_back(
        {.title = "T" + std::to_string(i), .url = "https://x.example/", .snippet = std::string(300, 'w')});
  }
  auto block = format_web_lookup_block("say \"hi\"", outcome);
  EXPECT_TRUE(block.starts_with(
      "[Web lookup] Searched the web for \"say \\\"hi\\\"\" (via brave). Results:\n[1] One - "
      "first (https://1.example/)\n[3] T3 - "))
      << block;
  EXPECT_EQ(block.find("[2]"), std::string::npos);
  EXPECT_NE(block.find("[6] T6"), std::string::npos);
  EXPECT_EQ(block.find("[7]"), std::string::npos);
  EXPECT_NE(block.find(std::string(260, 'w') + "... (https://x.example/)"), std::string::npos);
  EXPECT_TRUE(block.ends_with("never fill the gap from memory."));

  auto empty =
      format_web_lookup_block("zzz", WebSearchOutcome{{}, "none", "all search backends unavailable"});
  EXPECT_EQ(empty,
            "[Web lookup] Searched the web for \"zzz\": no usable results came back. Tell the user you "
            "looked this up "
            "and could not find it, and what you searched for. Do not answer from memory, and do not turn "
            "the empty "
            "result into a negative such as \"no one\", \"there is no\" or \"does not exist\" - nothing "
            "found is not "
            "evidence of absence.");
}

}  // namespace
}  // namespace sivo::chat::web
