#include "operator/contracts/name_lookups.h"

#include <gtest/gtest.h>

#include "operator/contracts/quoting.h"

namespace sivo::operator_::contracts {
namespace {

TEST(NameLookups, IdentifierAfterAPhrase) {
  EXPECT_EQ(identifier_after_phrase("the dict Produced By to_dict()", "produced by"), "to_dict");
  EXPECT_EQ(identifier_after_phrase("produced by 2x", "produced by"), std::nullopt);
  EXPECT_EQ(identifier_after_phrase("nothing here", "produced by"), std::nullopt);
}

TEST(NameLookups, FilesDefiningAClassOrAFunction) {
  const std::vector<SourceFile> files = {
      {"a.py", "class Points:\n    pass\ndef loader():\n    pass\n"},
      {"b.py", "import x\n  class  Point (Base):\n    pass\n"},
      {"c.py", "class Point:\n    pass\nasync def   load (x):\n    pass\n"},
  };
  EXPECT_EQ(find_file_defining_class(files, "Point"), "b.py");
  EXPECT_EQ(find_file_defining_class(files, "Points"), "a.py");
  EXPECT_EQ(find_file_defining_class(files, "Missing"), std::nullopt);
  EXPECT_EQ(find_file_defining_function(files, "load"), "c.py");
  EXPECT_EQ(find_file_defining_function(files, "loader"), "a.py");
  EXPECT_EQ(find_file_defining_function({{"d.py", "x = load(1)\n"}}, "load"), std::nullopt);
}

TEST(NameLookups, CharacterQuestions) {
  EXPECT_EQ(identifier_start_kind(""), IdentifierStart::none);
  EXPECT_EQ(identifier_start_kind("_x"), IdentifierStart::letter_or_underscore);
  EXPECT_EQ(identifier_start_kind("9x"), IdentifierStart::other);
  EXPECT_TRUE(all_identifier_chars(""));
  EXPECT_TRUE(all_identifier_chars("a_9"));
  EXPECT_FALSE(all_identifier_chars("a-9"));
  EXPECT_TRUE(is_identifier("handlers"));
  EXPECT_FALSE(is_identifier("os; import x"));
  EXPECT_FALSE(is_identifier(""));
}

TEST(NameLookups, PythonLiteralsKeepRequestTextAsData) {
  EXPECT_EQ(python_single_quoted(""), "''");
  EXPECT_EQ(python_single_quoted("it's\t\\ok\n\r"), "'it\\'s\\t\\\\ok\\n\\r'");
  EXPECT_EQ(python_double_quoted("/a\"b\\c\x01"), "\"/a\\\"b\\\\c\\x01\"");
  EXPECT_EQ(names_with_flag({{"debug", true}, {"cache", false}, {"trace", true}}, true),
            (std::vector<std::string>{"'debug'", "'trace'"}));
  EXPECT_EQ(names_with_flag({{"debug", true}, {"cache", false}, {"trace", true}}, false),
            (std::vector<std::string>{"'cache'"}));
}

}  // namespace
}  // namespace sivo::operator_::contracts
