// Calls whose arguments are the tool schema's own words, told from calls with real values.
#include "operator/kernel/schema_words.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

json tools() {
  const json write = {{"name", "write_file"},
                      {"description", "Write a whole file."},
                      {"input_schema",
                       {{"type", "object"},
                        {"properties",
                         {{"path", {{"type", "string"}, {"description", "Path of the file to write"}}},
                          {"content", {{"type", "string"}, {"description", "The complete file content"}}}}}}}};
  const json bash = {
      {"name", "bash"},
      {"input_schema",
       {{"type", "object"},
        {"properties", {{"command", {{"type", "string"}, {"description", "Shell command to run"}}}}}}}};
  const json video = {
      {"name", "generate_video"},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"purpose",
           {{"type", "string"},
            {"description", "Set to music_project for one-call song production; omit for a single clip."}}}}}}}};
  return json::array({write, bash, video});
}

TEST(SchemaWords, TheSchemasOwnWordsAreRefusedAndValuesPass) {
  struct Case {
    const char* tool;
    json args;
    bool refused;
  } const cases[] = {
      {"write_file", {{"path", "Path of the file to write"}, {"content", "<p>hi</p>"}}, true},
      {"write_file", {{"path", "path of the file to write."}, {"content", "x"}}, true},
      {"write_file", {{"path", "<path>"}, {"content", "<!doctype html><html></html>"}}, true},
      {"write_file", {{"path", "index.html"}, {"content", "string"}}, true},
      {"write_file", {{"path", "index.html"}, {"content", "the file content"}}, true},
      {"write_file", {{"path", "index.html"}, {"content", "content"}}, true},
      {"bash", {{"command", "shell command"}}, true},
      // Values: a file name, markup, a command, a sentence with words of its own.
      {"write_file", {{"path", "index.html"}, {"content", "<!doctype html><html><body>0</body></html>"}}, false},
      {"write_file", {{"path", "notes/todo.txt"}, {"content", "Write the complete file of tests"}}, false},
      {"bash", {{"command", "python3 -m pytest -q"}}, false},
      {"bash", {{"command", "ls"}}, false},
      // The one value the description names for the argument.
      {"generate_video", {{"purpose", "music_project"}}, false},
      {"generate_video", {{"purpose", "single clip"}}, true},
      {"read_file", {{"path", "Path of the file to write"}}, false},  // not in the turn's list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::optional<std::string> refusal = schema_words_refusal(tools(), c.tool, c.args);
    EXPECT_EQ(refusal.has_value(), c.refused) << refusal.value_or("");
  }
  const std::optional<std::string> told =
      schema_words_refusal(tools(), "write_file", {{"path", "Path of the file to write"}, {"content", "x"}});
  ASSERT_TRUE(told);
  EXPECT_EQ(*told,
            "Refused: the write_file argument \"path\" is the tool description's own words (\"Path of the file "
            "to write\"), not a value. Send the real value the task needs. For example: write_file {\"path\": "
            "\"index.html\", \"content\": \"<!doctype html>\\n<html>...</html>\"}.");
}

}  // namespace
}  // namespace sivo::operator_::kernel
