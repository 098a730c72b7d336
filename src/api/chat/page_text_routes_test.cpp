// The visible text of a fetched page: markup, scripts and styles dropped, white space collapsed,
// the length capped in characters.
#include "api/chat/page_text_routes.h"

#include <gtest/gtest.h>

namespace sivo::api::chat {
namespace {

TEST(VisiblePageText, DropsMarkupScriptsAndStyles) {
  EXPECT_EQ(visible_page_text("a<script>x</script>b<p>c</p>"), "abc");
  EXPECT_EQ(visible_page_text("<STYLE>p{}</STYLE>  one\n\n two <b>three</b> "), "one two three");
  EXPECT_EQ(visible_page_text(std::string(12000, 'a')).size(), 10000u);
  // The cap counts characters, and a cut never splits one.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(visible_page_text(wide, 5), "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

}  // namespace
}  // namespace sivo::api::chat
