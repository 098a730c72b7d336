#include "operator/model/operator_persona.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(OperatorPersona, TheLineSaysTheKindOfRunAndTheTone) {
  struct Case {
    const char* makes;
    const char* status;
    const char* line;
  };
  const Case cases[] = {
      {"web_page", "error", "- After build runs, sound calm, concrete, and recovery-oriented after a snag"},
      {"game", "done", "- After build runs, close with concise evidence and the next useful handoff"},
      {"words", "partial", "- After writing runs, close with concise evidence and the next useful handoff"},
      {"document", "FAILED",
       "- After writing runs, sound calm, concrete, and recovery-oriented after a snag"},
      {"program", "done", "- After coding runs, close with concise evidence and the next useful handoff"},
      {"service", "done", "- After coding runs, close with concise evidence and the next useful handoff"},
      {"drive_this_computer", "done",
       "- After desktop runs, close with concise evidence and the next useful handoff"},
      {"image", "done", "- After operator runs, close with concise evidence and the next useful handoff"},
      {"", "incomplete", "- After operator runs, close with concise evidence and the next useful handoff"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(operator_persona_line(c.makes, c.status), std::optional<std::string>(c.line)) << c.makes;
}

TEST(OperatorPersona, TheLineMovesToTheEndAndTheOldestDropOut) {
  const std::string line = "- After build runs, close with concise evidence and the next useful handoff";
  // The same sentence in another form is the same line: it moves to the end, not doubled.
  EXPECT_EQ(
      next_operator_persona("  - after build runs: close with concise evidence and the next useful handoff.\n"
                            "\n- Keep answers short\n",
                            line),
      "- Keep answers short\n" + line);
  std::string persona;
  for (int i = 1; i <= 16; ++i) persona += "- Distinct habit number " + std::to_string(i) + "\n";
  const std::string next = next_operator_persona(persona, line);
  EXPECT_EQ(next.find("number 1\n"), std::string::npos) << "the seventeenth line pushes the first out";
  EXPECT_TRUE(next.starts_with("- Distinct habit number 2\n")) << next;
  EXPECT_TRUE(next.ends_with(line)) << next;
}

TEST(OperatorPersona, EachRunUpdatesThePersonaFileOnce) {
  sivo::testing::TempDir root;
  update_operator_persona(root.path(), "web_page", "error");
  update_operator_persona(root.path(), "program", "done");
  update_operator_persona(root.path(), "web_page", "error");
  std::ifstream in(root.path() / "agents" / "operator" / "PERSONA.md");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "- After coding runs, close with concise evidence and the next useful handoff\n"
            "- After build runs, sound calm, concrete, and recovery-oriented after a snag");
}

}  // namespace
}  // namespace sivo::operator_
