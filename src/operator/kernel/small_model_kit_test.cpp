// The small model's kit over the kernel's real tool list: the few tools of the phase with short
// schemas, a system text with one worked example, and both within the budget.
#include "operator/kernel/small_model_kit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include "core/testing/temp_dir.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/kernel/first_request.h"
#include "operator/text/request/words.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

std::set<std::string> names_of(const json& tools) {
  std::set<std::string> out;
  for (const auto& t : tools) out.insert(t.value("name", std::string()));
  return out;
}

TEST(SmallModelKit, APageTurnGetsTheFileToolsWithShortSchemasWithinTheBudget) {
  const json whole = kernel_tool_definitions();
  const json page = small_model_tools(whole, true);
  EXPECT_EQ(names_of(page), (std::set<std::string>{"write_file", "read_file", "str_replace", "task_complete"}));
  EXPECT_EQ(names_of(small_model_tools(whole, false)),
            (std::set<std::string>{"write_file", "read_file", "str_replace", "bash", "task_complete"}));
  for (const auto& t : page) {
    const std::string description = t.value("description", std::string());
    EXPECT_EQ(description.find(". "), std::string::npos) << "one sentence: " << description;
    // The schemas keep their types: the engine's grammar holds the arguments to them.
    for (const auto& [name, property] : t["input_schema"]["properties"].items()) {
      EXPECT_TRUE(property.contains("type")) << t.dump();
      EXPECT_EQ(property.value("description", std::string()).find(". "), std::string::npos) << t.dump();
    }
  }
  const std::string system = small_model_system_text(std::filesystem::path("/w/index.html"));
  const FirstRequest first = first_request(
      {.model_goal = "make a page with a button that counts clicks", .primary_artifact = "/w/index.html",
       .small_model = true});
  EXPECT_EQ(first.system_text, system);
  // The kit within its budget, and much smaller than the whole kit.
  const size_t kit = system.size() + page.dump().size();
  const FirstRequest full =
      first_request({.model_goal = "make a page with a button that counts clicks", .primary_artifact = "/w/index.html"});
  const size_t whole_kit = full.system_text.size() + whole.dump().size();
  ::testing::Test::RecordProperty("kit_chars", static_cast<int>(kit));
  ::testing::Test::RecordProperty("whole_kit_chars", static_cast<int>(whole_kit));
  EXPECT_LE(kit, kSmallModelKitChars) << kit;
  EXPECT_LT(kit * 3, whole_kit) << kit << " of " << whole_kit;
  // The worked example is a whole write_file call of another goal's page, with real arguments: a
  // control, the element it changes under an id of its own, and the script that keeps its state.
  const std::string lead = "switches a lamp on and off.\"):\n";
  const size_t example = system.find(lead);
  ASSERT_NE(example, std::string::npos) << system;
  const size_t end = system.find("\n\nWhen", example);
  ASSERT_NE(end, std::string::npos);
  const json call =
      json::parse(system.substr(example + lead.size(), end - example - lead.size()), nullptr, false);
  ASSERT_TRUE(call.is_object()) << system;
  EXPECT_EQ(call["name"], "write_file");
  EXPECT_EQ(call["args"]["path"], "lamp.html");
  const std::string written = call["args"]["content"].get<std::string>();
  EXPECT_TRUE(written.starts_with("<!doctype html>")) << written;
  for (const char* part :
       {"<button id=\"lamp-button\"", "id=\"lamp-text\"", "addEventListener(\"click\"", "</html>"})
    EXPECT_NE(written.find(part), std::string::npos) << part;
}

// The worked example of the system text: the page the lamp call writes.
std::string example_page_of(const std::string& system) {
  const size_t at = system.find("{\"args\"", system.find("switches a lamp on and off."));
  const size_t end = at == std::string::npos ? at : system.find("\n\nWhen", at);
  if (end == std::string::npos) return {};
  const json call = json::parse(system.substr(at, end - at), nullptr, false);
  return call.is_object() ? call["args"].value("content", std::string()) : std::string();
}

TEST(SmallModelKit, APageWhoseScriptIsMadeAlreadyLoadsItInsteadOfAScriptOfItsOwn) {
  sivo::testing::TempDir dir;
  const std::filesystem::path page = dir.path() / "index.html";
  const std::string goal = "Make a page index.html with its script in a separate file app.js: a button that counts.";
  const auto system_for = [&](const std::string& g) {
    return first_request({.model_goal = g, .primary_artifact = page, .small_model = true}).system_text;
  };
  // Before the script is there the page holds its own.
  const std::string alone = system_for(goal);
  EXPECT_NE(alone.find("its JavaScript in <script>. Write no other file."), std::string::npos) << alone;
  EXPECT_NE(example_page_of(alone).find("on = !on"), std::string::npos);

  std::ofstream(dir.path() / "app.js") << "const n = document.getElementById('count');\n"
                                          "document.querySelector(\"#add\").onclick = () => {};\n"
                                          "document.getElementById('count').textContent = '1';\n";
  const std::string loading = system_for(goal + std::string(kMadeFilesBlock) + "\napp.js: ...");
  EXPECT_NE(loading.find("load it with <script src=\"app.js\"></script> as the last element of the body, and "
                         "write no script of your own and no other file. The body holds every element that "
                         "script uses, each once with the id the script gives it (id=\"count\", id=\"add\")"),
            std::string::npos)
      << loading;
  EXPECT_EQ(loading.find("its JavaScript in <script>"), std::string::npos) << loading;
  // The example loads its own script the same way, and is still the lamp a copy of is refused.
  const std::string example = example_page_of(loading);
  EXPECT_NE(example.find("<script src=\"lamp.js\"></script>\n</body>"), std::string::npos) << example;
  EXPECT_EQ(example.find("on = !on"), std::string::npos) << example;
  EXPECT_TRUE(example_page_copy_refusal("write_file", {{"path", "index.html"}, {"content", example}}));
  EXPECT_EQ(script_element_ids("x.querySelectorAll('#a-1'); getElementById(`b_2`); querySelector('.c')"),
            (std::vector<std::string>{"a-1", "b_2"}));
  // A script the request does not name, or one that is not a script, changes nothing.
  std::ofstream(dir.path() / "style.css") << "body {}\n";
  EXPECT_EQ(system_for("Make a page index.html with a button that counts, styled by style.css."),
            small_model_system_text(page));
  EXPECT_LE(loading.size() + small_model_tools(kernel_tool_definitions(), true).dump().size(), kSmallModelKitChars);
}

TEST(SmallModelKit, AWriteOfTheExamplePageIsRefusedAndAnyOtherCallPasses) {
  const std::string example(kSmallModelExamplePage);
  std::string retitled = example;
  retitled.replace(retitled.find("<title>Lamp</title>"), 19, "<title>Counter</title>");
  struct Case {
    const char* what;
    std::string tool;
    json args;
    bool refused;
    std::string named = {};
  };
  const std::vector<Case> cases = {
      {"the example as it stands",
       "write_file",
       {{"path", "index.html"}, {"content", example}},
       true,
       "it holds the lamp's `id=\"lamp-button\"`"},
      {"the example retitled", "write_file", {{"path", "index.html"}, {"content", retitled}}, true},
      {"the example's script under other ids",
       "write_file",
       {{"path", "index.html"},
        {"content",
         "<!doctype html><button id=\"click-button\">Click</button><span id=\"click-text\"></span><script>"
         "let on = false;\ndocument.getElementById(\"click-button\").addEventListener(\"click\", () => {\n"
         "  on = !on;\n});</script></html>"}},
       true,
       "it holds the lamp's `on = !on`."},
      {"a page of its own",
       "write_file",
       {{"path", "index.html"},
        {"content",
         "<!doctype html><button id=\"count-button\">0</button><script>let n = 0;</script></html>"}},
       false},
      {"a read of the example's name", "read_file", {{"path", "lamp.html"}}, false},
      {"content that is no text", "write_file", {{"path", "index.html"}, {"content", 3}}, false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> refusal = example_page_copy_refusal(c.tool, c.args);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.what;
    if (refusal) {
      EXPECT_NE(refusal->find("the page the goal asks for"), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find(c.named), std::string::npos) << *refusal;
    }
  }
}

}  // namespace
}  // namespace sivo::operator_::kernel
