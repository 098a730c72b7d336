#include "core/code_literal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "core/testing/temp_dir.h"

namespace sivo::text {
namespace {

using namespace std::string_view_literals;

// The literal a code generator writes must come back as the very text from the real interpreters,
// whatever quotes, backslashes and control bytes it holds; the table pins the written form.
TEST(TextCodeLiteral, EachInterpreterReadsBackTheText) {
  struct Case {
    std::string_view input;
    char quote;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", '"', R"("")"},
      {"", '\'', "''"},
      {R"(a"b\c)", '"', R"("a\"b\\c")"},
      {"it's \"so\"", '\'', R"('it\'s "so"')"},
      {"\t\r\n", '"', R"("\t\r\n")"},
      {"x\0y\x1b\x7f"sv, '"', R"("x\x00y\x1b\x7f")"},
      {"d\xC3\xA9j\xC3\xA0 \xE6\x97\xA5", '\'', "'d\xC3\xA9j\xC3\xA0 \xE6\x97\xA5'"},
      {"${x} `y` </b>", '"', R"("${x} `y` </b>")"},
  };
  const sivo::testing::TempDir dir;
  const std::string script = (dir.path() / "literal_script").string();
  for (const auto& c : cases) {
    const std::string literal = code_string_literal(c.input, c.quote);
    EXPECT_EQ(literal, c.expected) << c.input;
    const std::string python = "import sys; sys.stdout.buffer.write(" + literal + ".encode())";
    const std::string node = "process.stdout.write(" + literal + ")";
    for (const auto& [program, source] : {std::pair{"python3", python}, std::pair{"node", node}}) {
      std::FILE* file = std::fopen(script.c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fwrite(source.data(), 1, source.size(), file);
      std::fclose(file);
      std::FILE* run = ::popen((std::string(program) + " '" + script + "'").c_str(), "r");
      ASSERT_NE(run, nullptr);
      std::string read;
      char buffer[256];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;) read.append(buffer, n);
      EXPECT_EQ(::pclose(run), 0) << program << " " << literal;
      EXPECT_EQ(read, c.input) << program << " " << literal;
    }
  }
}

}  // namespace
}  // namespace sivo::text
