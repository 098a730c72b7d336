// Path-like words of a line and the failure-count readers: the trims and the lower-case test of
// the extension list, and which digits beside a marker are read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/failure_count_phrases.h"
#include "core/path_like_words.h"

namespace sivo {
namespace {

TEST(PathLikeWords, PicksPathsAndSourceNames) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"Edit (src/Main.RS), then run.", {"src/Main.RS"}},
      {"See README.MD and notes.txt", {"README.MD"}},
      {"open `config.json`; then", {"config.json"}},
      {"a / b", {"/"}},
      {"read https://example.test/a?b=1 now", {"https://example.test/a?b=1"}},
      {"(),:; [] {} `' \"", {}},
      {"", {}},
      {"app.tsx\u00a0main.py\u2003x.rsx", {"app.tsx", "main.py"}},
      {"{\"path\": \"lib/x.ts\"}", {"lib/x.ts"}},
      {"index.HTML style.Css data.JSONL", {"index.HTML", "style.Css"}},
  };
  for (const auto& c : cases) EXPECT_EQ(list_path_like_words(c.line), c.words) << c.line;
}

TEST(FailureCountPhrases, DigitsBesideTheMarker) {
  const struct {
    const char* text;
    const char* marker;
    bool after_nonzero;
    bool after_zero;
    bool before_nonzero;
  } cases[] = {
      {"ran: 3 failed", " failed", false, false, true},
      {"ran: 0 failed", " failed", false, false, false},
      {"ran: 30 failed", " failed", false, false, true},
      {"ran: 100 failed", " failed", false, false, true},
      {"0 failed, then 2 failed", " failed", false, false, true},
      {"2 failed, then 0 failed", " failed", false, false, true},
      {"failures: 0", "failures:", false, true, false},
      {"failures:   7", "failures:", true, false, false},
      {"failures: none", "failures:", false, false, false},
      {"failures: 0 ... failures: 2", "failures:", false, true, false},
      {"failures:", "failures:", false, false, false},
      {"all good", "errors:", false, false, false},
      {"Errors: 4", "errors:", false, false, false},
      {"x10\u3000failed", "failed", false, false, true},
      // An empty marker occurs at every position, the end of the text included.
      {"7", "", true, false, true},
      {"ok 0", "", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_after_marker_is_nonzero(c.text, c.marker), c.after_nonzero) << c.text;
    EXPECT_EQ(number_after_marker_is_zero(c.text, c.marker), c.after_zero) << c.text;
    EXPECT_EQ(number_before_marker_is_nonzero(c.text, c.marker), c.before_nonzero) << c.text;
  }
}

}  // namespace
}  // namespace sivo
