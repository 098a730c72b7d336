// The kernel's tool search over a small catalogue: matches by substring of name and description,
// the tools already offered left out, the general tools added when missing, and the cap of eight.
#include "operator/kernel/tool_search.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

json fn(const std::string& name, const std::string& description) {
  return {{"type", "function"}, {"function", {{"name", name}, {"description", description}}}};
}

json catalogue() {
  return json::array({fn("read_email_inbox", "Read the newest messages of the mail inbox."),
                      fn("send_email", "Send a mail message."), fn("compute", "Run a small Python program."),
                      fn("bash", "Run a shell command."),
                      json{{"name", "calendar_get"}, {"description", "Events."}},
                      json{{"description", "a schema without a name"}}});
}

TEST(ToolSearch, WordsFindToolsByNameOrDescriptionAndTheGeneralToolsJoinWhenMissing) {
  const ToolSearchAnswer found = search_kernel_tools("Mail", catalogue(), {"bash", "write_file"});
  EXPECT_EQ(found.added, (std::vector<std::string>{"read_email_inbox", "send_email", "compute"}));
  EXPECT_TRUE(
      found.text.starts_with("Found 2 tool(s) for 'Mail' - they are now available to call directly:\n"
                             "- read_email_inbox: Read the newest messages of the mail inbox.\n"
                             "- send_email: Send a mail message.\nAlso available now: compute. "))
      << found.text;

  // Only tools the model already has match: no dedicated tool, and the general tools it lacks.
  const ToolSearchAnswer none = search_kernel_tools("mail", catalogue(), {"read_email_inbox", "send_email"});
  EXPECT_EQ(none.added, (std::vector<std::string>{"compute", "bash"}));
  EXPECT_TRUE(none.text.starts_with("No dedicated tool matched 'mail'.\nAlso available now: compute, bash."))
      << none.text;

  const ToolSearchAnswer blank = search_kernel_tools("   ", catalogue(), {});
  EXPECT_EQ(blank.text, "Error: tool_search needs a non-empty query.");
  EXPECT_TRUE(blank.added.empty());
}

TEST(ToolSearch, AtMostEightToolsAreAddedCountingTheGeneralOnes) {
  json many = json::array({fn("compute", "python"), fn("bash", "shell")});
  for (int i = 0; i < 12; ++i) many.push_back(fn("tool_" + std::to_string(10 + i), "a data helper"));
  const ToolSearchAnswer with_general = search_kernel_tools("data", many, {});
  ASSERT_EQ(with_general.added.size(), 8u);
  EXPECT_EQ(with_general.added[5], "tool_15");
  EXPECT_EQ(with_general.added[6], "compute");
  EXPECT_TRUE(with_general.text.starts_with("Found 6 tool(s)")) << with_general.text;
  const ToolSearchAnswer without = search_kernel_tools("data", many, {"compute", "bash"});
  EXPECT_EQ(without.added.size(), 8u);
  EXPECT_EQ(without.text.find("Also available now"), std::string::npos);
}

TEST(ToolSearch, ACatalogueSchemaTakesTheKernelsForm) {
  const json schema = {
      {"type", "function"},
      {"function", {{"name", "send_email"}, {"description", "Send."}, {"parameters", {{"type", "object"}}}}}};
  EXPECT_EQ(kernel_form_of_schema(schema),
            (json{{"name", "send_email"}, {"description", "Send."}, {"input_schema", {{"type", "object"}}}}));
  const json plain = {{"name", "x"}, {"description", "y"}};
  EXPECT_EQ(kernel_form_of_schema(plain), plain);
}

}  // namespace
}  // namespace sivo::operator_::kernel
