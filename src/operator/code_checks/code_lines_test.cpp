#include "operator/code_checks/code_lines.h"

#include <gtest/gtest.h>

#include "operator/code_checks/export_lists.h"

namespace sivo::operator_::code_checks {
namespace {

std::vector<std::string> names(const std::vector<CodeSymbol>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols)
    out.push_back(s.name + "/" + std::to_string(s.kind) + "@" + std::to_string(s.line));
  return out;
}

TEST(CodeLines, SymbolsPerLanguage) {
  struct Case {
    SourceLanguage language;
    const char* text;
    std::vector<std::string> symbols;
  };
  const Case cases[] = {
      {SourceLanguage::python,
       "\"\"\"Doc.\n\ndef hidden():\n\"\"\"\n'''one line'''\ndef shown(x):  # note\nclass Shop(Base):\n    "
       "async def "
       "fetch(self):\n",
       {"shown/0@6", "Shop/1@7", "fetch/0@8"}},
      {SourceLanguage::rust,
       "pub(crate) fn load(\npub(in crate::x) fn f(\npub unsafe fn raw() {}\npub struct Cfg;\n",
       {"load/0@1", "raw/0@3", "Cfg/1@4"}},
      {SourceLanguage::javascript,
       "export default async function run(a) {\nconst handler = async (req) => {\nconst MAX_SIZE = 5;\n/* "
       "fn\n"
       "function hidden() {}\n*/ class Box {\n// function nope() {}\n",
       {"run/0@1", "handler/0@2", "Box/1@6"}},
      {SourceLanguage::go,
       "func (s *Server) Start() error {\ntype Config struct {\ntype ID string\n",
       {"Start/0@1", "Config/1@2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(symbols_of(c.text, c.language)), c.symbols) << c.text;
  const auto js_constants =
      constants_of("const MAX_SIZE = 5;\nconst LIMIT = 5;\n", SourceLanguage::javascript);
  ASSERT_EQ(js_constants.size(), 1u);
  EXPECT_EQ(js_constants[0].name, "MAX_SIZE");
  EXPECT_EQ(symbol_line("X = 1\nDEFAULT_RATE = 2\n", SourceLanguage::python, "DEFAULT_RATE"), 2u);
  EXPECT_EQ(source_language_of_path("a/B.TSX"), SourceLanguage::javascript);
  EXPECT_EQ(leading_comment_lines("// a\n#! b\nx\n// c\n"), (std::vector<std::string>{"// a", "#! b"}));
}

TEST(CodeLines, NamingStyles) {
  const std::pair<const char*, int> styles[] = {{"parse_duration", 0}, {"mean", 0},     {"meanOf", 1},
                                                {"MeanOf", 2},         {"MAX_SIZE", 3}, {"URL", 4},
                                                {"Mixed_Case", 4},     {"123", 4}};
  for (const auto& [id, style] : styles) EXPECT_EQ(classify_naming_style(id), style) << id;
  EXPECT_EQ(identifier_parts("parseXMLFile"), (std::vector<std::string>{"parse", "xmlfile"}));
  EXPECT_EQ(identifier_parts("meanOf"), (std::vector<std::string>{"mean", "of"}));
  EXPECT_TRUE(identifier_parts("a_b").empty());
  EXPECT_EQ(compose_name({"divide", "cents"}, 1), "divideCents");
  EXPECT_EQ(compose_name({"divide", "cents"}, 2), "DivideCents");
  EXPECT_EQ(compose_name({"divide", "cents"}, 3), "DIVIDE_CENTS");
  EXPECT_EQ(compose_name({"divide", "cents"}, 0), "divide_cents");
  EXPECT_EQ(naming_style_name(3), "SCREAMING_SNAKE");
  EXPECT_EQ(instruction_core("In the file src/a.py, add x. Edit only that file"), "add x.");
  EXPECT_EQ(count_shared_parts("totalCartPrice", {"cart", "price", "tax"}), 2u);
  EXPECT_TRUE(is_script_identifier("$el"));
  EXPECT_FALSE(is_script_identifier("9a"));
}

TEST(ExportLists, AllListAndModuleExports) {
  EXPECT_EQ(add_to_all_list("__all__ = [\"a\", \"b\"]\n", "c"), "__all__ = [\"a\", \"b\", \"c\"]\n");
  EXPECT_EQ(add_to_all_list("__all__ = []", "c"), "__all__ = ['c']");
  EXPECT_EQ(add_to_all_list("__all__ = [\n        'a',\n    ]\nx = 1", "c"),
            "__all__ = [\n        'a',\n        'c',\n    ]\nx = 1");
  EXPECT_EQ(add_to_all_list("__all__ = [\"a\"]\n", "a"), std::nullopt);
  EXPECT_TRUE(is_in_all_list("__all__ = ['a']", "a"));
  EXPECT_EQ(
      add_to_module_exports("module.exports = { addCents, subtractCents };\nconst x = 1;\n", "divideCents"),
      "module.exports = { addCents, subtractCents, divideCents };\nconst x = 1;\n");
  EXPECT_EQ(add_to_module_exports("module.exports = {\n    a,\n};", "b"),
            "module.exports = {\n    a,\n    b,\n};");
  EXPECT_TRUE(is_in_module_exports("module.exports.divideCents = divideCents;\n", "divideCents"));
  EXPECT_TRUE(is_in_module_exports("module.exports = {\n  a,\n  divideCents,\n};\n", "divideCents"));
  EXPECT_EQ(add_to_module_exports("module.exports = {\n  a,\n", "b"), std::nullopt);
}

TEST(ExportLists, BlocksAndPlacement) {
  const char* js = "function add(a)\n{\n  return a;\n}\nfunction next() {}\n";
  EXPECT_EQ(symbol_block(js, SourceLanguage::javascript, "add"), "function add(a)\n{\n  return a;\n}");
  EXPECT_EQ(symbol_block("def a():\n    return 1\n\ndef b():\n    pass\n", SourceLanguage::python, "a"),
            "def a():\n    return 1");
  EXPECT_EQ(symbol_block("function open() {\n", SourceLanguage::javascript, "open"), std::nullopt);
  EXPECT_EQ(insert_block_before_line("a\n\n\n\nb\n", 5, "NEW\n"), "a\n\nNEW\n\nb\n");
  EXPECT_EQ(insert_block_before_line("a\n", 0, "x"), std::nullopt);
  const char* old_text = "def a():\n    pass\ndef b():\n    pass\n# legacy helpers\ndef old():\n    pass\n";
  const char* new_text =
      "def a():\n    pass\ndef b():\n    pass\n# legacy helpers\ndef old():\n    pass\ndef c():\n";
  EXPECT_TRUE(placed_in_legacy_section(old_text, new_text, SourceLanguage::python, 8));
  EXPECT_FALSE(placed_in_legacy_section(old_text, new_text, SourceLanguage::python, 4));
  const std::vector<CodeSymbol> symbols = {{"areaOfCircle", 1, 0}, {"parseRate", 2, 0}, {"rate_area", 3, 0}};
  EXPECT_EQ(names(symbols_with_first_part(symbols, "parse")), (std::vector<std::string>{"parseRate/0@2"}));
  EXPECT_EQ(names(symbols_with_area_part(symbols)),
            (std::vector<std::string>{"areaOfCircle/0@1", "rate_area/0@3"}));
  EXPECT_EQ(names(symbols_sharing_parts(symbols, {"rate", "area"})),
            (std::vector<std::string>{"rate_area/0@3"}));
}

}  // namespace
}  // namespace sivo::operator_::code_checks
