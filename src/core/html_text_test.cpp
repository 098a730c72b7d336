#include "core/html_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace sivo::html {
namespace {

TEST(HtmlText, EscapingForElementTextAndForAttributeValues) {
  const struct {
    std::string_view in;
    std::string_view text;
    std::string_view attribute;
    std::string_view all;  // escape_html
  } cases[] = {
      {"", "", "", ""},
      {"plain words", "plain words", "plain words", "plain words"},
      {"a & <b> c", "a &amp; &lt;b&gt; c", "a &amp; &lt;b&gt; c", "a &amp; &lt;b&gt; c"},
      // The double quote only matters inside an attribute; the apostrophe is left in both forms,
      // and only the full escape writes it as a reference.
      {"a&b<c>\"d'", "a&amp;b&lt;c&gt;\"d'", "a&amp;b&lt;c&gt;&quot;d'", "a&amp;b&lt;c&gt;&quot;d&#39;"},
      // An escaped text escapes again: nothing is taken for a reference already.
      {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
      {"&#39;", "&amp;#39;", "&amp;#39;", "&amp;#39;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_html_text(c.in), c.text) << c.in;
    EXPECT_EQ(escape_html_attribute(c.in), c.attribute) << c.in;
    EXPECT_EQ(escape_html(c.in), c.all) << c.in;
  }
}

// Each reader decodes its own references in its own order; what one decodes another may keep.
TEST(HtmlText, EachReaderDecodesItsReferencesInItsOrder) {
  const struct {
    const char* name;
    std::span<const Entity> order;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"page text", kPageTextEntities, "Bread &amp; Butter&nbsp;&quot;x&quot; &lt;p&gt;",
       "Bread & Butter \"x\" <p>"},
      {"page text, a reference made by the first", kPageTextEntities, "&amp;gt; &amp;amp;", "> &amp;"},
      {"page text, its apostrophe", kPageTextEntities, "&#39; &#x27;", "' &#x27;"},
      {"search page, its apostrophe", kSearchPageEntities, "&#39; &#x27;", "&#39; '"},
      {"search page, a reference made by the first", kSearchPageEntities, "&amp;lt;b&amp;gt;", "<b>"},
      {"snippet, its apostrophe", kSnippetEntities, "B&#39;s &#x27;", "B's &#x27;"},
      {"snippet, blanks", kSnippetEntities, "&nbsp;&nbsp;", "  "},
      // The quote is decoded before the ampersand: an escaped quote reference stays one.
      {"encyclopedia", kEncyclopediaSnippetEntities, "&quot;a&quot; &amp; &lt;b&gt; &amp;quot;",
       "\"a\" & &lt;b&gt; &quot;"},
      {"no reference", kPageTextEntities, "a & b; &unknown;", "a & b; &unknown;"},
      {"empty", kSnippetEntities, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_entities(std::string(c.in), c.order), c.out) << c.name;
}

TEST(HtmlText, DroppingTags) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"<p>one <b>two</b> three</p>", "one two three"},
      {"a > b", "a > b"},                // a ">" outside a tag is text
      {"keep <unclosed rest", "keep "},  // an open tag swallows the rest
      {"<a href=\"x\">t</a>", "t"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_tags(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sivo::html
