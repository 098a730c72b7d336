#include "api/knowledge/kb_text.h"

#include <gtest/gtest.h>

#include "api/knowledge/kb_ingest.h"

namespace sivo::api::knowledge {
namespace {

using Strings = std::vector<std::string>;

TEST(KbText, TermsStemsAndTagStripping) {
  EXPECT_EQ(tokenize_terms("Don't panic: 42 C3PO"), (Strings{"don", "panic", "42", "c3po"}));
  EXPECT_EQ(tokenize_terms("a b cc cc Ünïcode"), (Strings{"cc", "cc", "code"}));
  EXPECT_EQ(tokenize_terms(""), Strings{});

  struct StemCase {
    const char* title;
    const char* stem;
  };
  for (const auto& c :
       {StemCase{"Release Notes", "release-notes"}, StemCase{"  --Hello,  World!! ", "hello-world"},
        StemCase{"   ", "untitled"}, StemCase{"Ünïcode 2", "n-code-2"}}) {
    EXPECT_EQ(wiki_page_stem(c.title), c.stem) << c.title;
  }
  EXPECT_EQ(strip_html_tags("<p>Hello <b>world</b></p>\n<script>x</script> done >"), "Hello world x done");
}

TEST(KbText, EntitiesConceptsAndKeySentences) {
  EXPECT_EQ(extract_entities("x", "New York Times reported"), (Strings{"New York Times"}));
  EXPECT_EQ(extract_entities("note", "Alice met Bob"), Strings{});
  // A run of five capitalised words gives its first four, then the next phrase starts after them.
  EXPECT_EQ(extract_entities("x", "Alpha Beta Gamma Delta Epsilon Zeta"),
            (Strings{"Alpha Beta Gamma Delta", "Epsilon Zeta"}));
  // Repeats count once; punctuation around a word is trimmed before the test.
  EXPECT_EQ(extract_entities("x", "(Ada Lovelace) wrote; Ada Lovelace, again"), (Strings{"Ada Lovelace"}));

  // Counted, stop words and short terms dropped, ties in byte order, capitalised.
  EXPECT_EQ(extract_concepts("Solar", "solar panels solar output about this wiki panels cat zebra"),
            (Strings{"Solar", "Panels", "Output", "Zebra"}));

  EXPECT_EQ(
      split_key_sentences("Short one. This sentence is long enough to keep! Another fine sentence here?", 5),
      (Strings{"This sentence is long enough to keep", "Another fine sentence here"}));
  EXPECT_EQ(split_key_sentences("  tiny text  ", 5), (Strings{"tiny text"}));
  EXPECT_EQ(split_key_sentences("", 5), Strings{});
  EXPECT_EQ(split_key_sentences("first sentence that is long. second sentence that is long.", 1).size(), 1u);
}

TEST(KbText, FactSentencesAreBoundedAndDistinct) {
  EXPECT_EQ(
      select_fact_sentences("The office moved to Berlin last year. the office moved to berlin last year. "
                            "Short. Our team ships weekly releases now."),
      (Strings{"The office moved to Berlin last year", "Our team ships weekly releases now"}));
  EXPECT_EQ(select_fact_sentences("tiny text under limit"), Strings{});
  const std::string many =
      "Sentence number one is long enough. Sentence number two is long enough. "
      "Sentence number three is long enough. Sentence number four is long enough.";
  EXPECT_EQ(select_fact_sentences(many).size(), 3u);
  EXPECT_EQ(kb_document_hash("manual", "hello"), kb_document_hash("manual", "hello"));
  EXPECT_NE(kb_document_hash("manual", "hello"), kb_document_hash("other", "hello"));
  EXPECT_EQ(kb_document_hash("manual", "hello").size(), 16u);
}

}  // namespace
}  // namespace sivo::api::knowledge
