#include "operator/text/small_text.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(SmallText, ShellQuoting) {
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote("a\tb\nc"), "'a b c'");
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(shell_single_quote("x\u0085y"), "'x y'");
}

TEST(SmallText, WordsAndSlugs) {
  EXPECT_TRUE(contains_whole_word("call the api.", "api"));
  EXPECT_FALSE(contains_whole_word("rapid", "api"));
  EXPECT_FALSE(contains_whole_word("api_key", "api"));
  EXPECT_TRUE(contains_whole_word("rapid api", "api"))
      << "a glued occurrence is skipped and the search goes on";
  EXPECT_FALSE(contains_whole_word("a b", "a"));
  EXPECT_EQ(slug_with_prefix("plan", 0, "Build the UI!!"), "plan-1-build-the-ui");
  EXPECT_EQ(slug_with_prefix("plan", 0, "?!"), "plan-1");
  EXPECT_EQ(slug_with_prefix("plan", 2, std::string(60, 'a')), "plan-3-" + std::string(48, 'a'));
  EXPECT_EQ(normalize_to_words("  Hello, World!  x2 "), "hello world x2");
  EXPECT_EQ(blank_separated_words("  fix\tthe\n file.py  "),
            (std::vector<std::string_view>{"fix", "the", "file.py"}));
  EXPECT_TRUE(blank_separated_words(" \t\n").empty());
  EXPECT_EQ(single_spaced("  fix\tthe\n\n file.py  "), "fix the file.py");
  EXPECT_EQ(single_spaced(" \t\n"), "");
  EXPECT_EQ(join_texts(std::vector<std::string>{"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join_texts(std::vector<std::string_view>{"", "x"}, "\n"), "\nx");
  EXPECT_EQ(join_texts(std::vector<std::string>{"only"}, "; "), "only");
  EXPECT_EQ(join_texts(std::vector<std::string>{}, "; "), "");
  EXPECT_EQ(strip_chars("(\"a.b\")", "()\""), "a.b");
  EXPECT_EQ(strip_chars("((", "("), "");
  const std::string accented =
      "a\xC3\xA9"
      "b";  // "aéb": the é takes bytes 1 and 2
  const size_t boundaries[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {99, 4}};
  for (const auto& [at, want] : boundaries) EXPECT_EQ(utf8_boundary_before(accented, at), want) << at;
  EXPECT_EQ(collapsed_within("  a \n\t b  ", 10), "a b");
  EXPECT_EQ(collapsed_within("one two three", 13), "one two three");
  EXPECT_EQ(collapsed_within("one  two three", 10), "one two...");
  EXPECT_EQ(collapsed_within("ééééé", 4), "é...");  // counted and cut by characters
}

TEST(SmallText, TransientOrSensitive) {
  EXPECT_TRUE(is_transient_or_sensitive("ok"));
  EXPECT_TRUE(is_transient_or_sensitive("my password is in the drawer"));
  EXPECT_TRUE(is_transient_or_sensitive("I am busy today"));
  EXPECT_TRUE(is_transient_or_sensitive(std::string(241, 'a')));
  EXPECT_FALSE(is_transient_or_sensitive("prefers dark mode in every editor"));
}

TEST(SmallText, TemplateFieldsAndSmallHelpers) {
  const auto fields = particle_world_fields({{"title", std::string(40, 'T')},
                                             {"subtitle", "\"<>''"},
                                             {"colorA", "#12345"},
                                             {"colorB", "7c5cff7"},
                                             {"colorC", " #AbCdEf "}});
  EXPECT_EQ(fields["title"], std::string(28, 'T'));
  EXPECT_EQ(fields["subtitle"], "Living Particle Worlds");
  EXPECT_EQ(fields["colorA"], "#7c5cff");
  EXPECT_EQ(fields["colorB"], "#26d0ce");
  EXPECT_EQ(fields["colorC"], "#AbCdEf");
  EXPECT_EQ(particle_world_fields({{"form1", "<script>x</script>"}})["form1"], "scriptx/script");
  EXPECT_EQ(studio_route_name(1), "3d-studio");
  EXPECT_EQ(studio_route_name(4), "");
  EXPECT_TRUE(starts_with_web_scheme("https://a"));
  EXPECT_FALSE(starts_with_web_scheme("HTTP://a"));
  EXPECT_EQ(join_nonempty_lines(" a ", " b "), "a\nb");
  EXPECT_EQ(join_nonempty_lines("  ", "b"), "b");
  EXPECT_EQ(join_nonempty_lines("", ""), "");
}

TEST(SmallText, TodoChecklist) {
  const std::string plan =
      "1. Read the brief\n2) Write the page\n- [x] Pick colours\n* [ ] starred\n- [X] capital\n"
      "3.5 litres of paint\n12\n- [ ]  \n";
  EXPECT_EQ(parse_todo_checklist(plan),
            (std::vector<ChecklistItem>{
                {"Read the brief", false}, {"Write the page", false}, {"Pick colours", true}}));
}

TEST(SmallText, CharacterBalance) {
  EXPECT_EQ(char_balance(U'{', U'}', "{a{b}"), 1);
  EXPECT_EQ(char_balance(U'(', U')', "())"), -1);
  EXPECT_EQ(char_balance(U'«', U'»', "«é«»"), 1) << "counted over scalar values, not bytes";
  EXPECT_EQ(char_balance(U'{', U'}', "\xff{"), 1) << "a stray byte is counted as itself";
}

}  // namespace
}  // namespace sivo::operator_
