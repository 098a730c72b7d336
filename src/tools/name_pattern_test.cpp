#include "tools/name_pattern.h"

#include <gtest/gtest.h>

namespace sivo::tools {
namespace {

TEST(NamePattern, Matches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.{yml,yaml}", "config/app.YAML", true},
      {"*.{yml,yaml}", "ci.yml", true},
      {"*.yml", "a/b/c/x.yml", true},
      {"src/**/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "src/a/b/c.rs", true},
      {"src/**/*.rs", "lib/src/main.rs", false},
      {"./src/*.rs", "./src/./main.rs", true},
      {"[!a-c]*", "dog.txt", true},
      {"[!a-c]*", "bird.txt", false},
      {"[]]x", "]x", true},
      {"file[1", "file[1", true},
      {"file[1", "file1", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"**/*.test.ts", "web/x.test.ts", true},
      {"README.md", "docs/readme.MD", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern_set_matches(compile_name_pattern(c.pattern, false), c.path), c.matches)
        << c.pattern << " vs " << c.path;
  }
  EXPECT_FALSE(pattern_set_matches(compile_name_pattern("*.yml", true), "a/x.yml"));
}

TEST(NamePattern, BraceExpansion) {
  EXPECT_EQ(expand_braces("{a,b{c,d}}.txt"), (std::vector<std::string>{"a.txt", "bc.txt", "bd.txt"}));
  EXPECT_EQ(expand_braces("x{,y}"), (std::vector<std::string>{"x", "xy"}));
  EXPECT_EQ(expand_braces("open{a,b"), std::vector<std::string>{"open{a,b"});
  std::string many = "{";
  for (int i = 0; i < 70; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "}";
  const auto out = expand_braces(many);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.back(), "63");
  EXPECT_EQ(compile_name_pattern(many, false).size(), 64u);
}

}  // namespace
}  // namespace sivo::tools
