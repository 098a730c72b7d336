// The fixed prompt texts and the small readers around the prompt: text lengths, switches,
// placeholder names, date paragraphs, the time zone, screens and the capability section.
#include <gtest/gtest.h>

#include <fstream>

#include "chat/prompt/capability_section.h"
#include "chat/prompt/chat_persona.h"
#include "chat/prompt/chat_system_prompt.h"
#include "chat/prompt/date_paragraphs.h"
#include "chat/prompt/fixed_chat_prompt.h"
#include "chat/prompt/hardware_line.h"
#include "chat/prompt/prompt_switches.h"
#include "chat/prompt/user_display_name.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "sivo_chat_prompt_embedded.h"

namespace sivo::chat {
namespace {

namespace res = prompt_resources;

TEST(PromptTexts, LengthsAndEnds) {
  struct Case {
    const char* name;
    std::string_view text;
    size_t chars;
    std::string_view begins, ends;
  };
  const Case cases[] = {
      {"web results with the tool loop", res::web_results_tool_loop_txt(), 445,
       "receive live web results - some searches have ALREADY BEEN RUN before you were asked and their "
       "results are "
       "in this conversation",
       "checking it first."},
      {"web results without it", res::web_results_no_loop_txt(), 626,
       "receive live web results automatically - the search has ALREADY BEEN RUN before you were asked, and "
       "its "
       "results are in this conversation.",
       "rather than inventing figures"},
      {"studios", res::studios_ability_txt(), 291,
       "produce 3D models and printable objects in the 3D studio, rooms and scenes in Vudir Odi, and video "
       "in the "
       "video studio - all through Operator.",
       "scenes or video"},
      {"mid-answer search", res::mid_answer_search_txt(), 732,
       "\n\nMID-ANSWER SEARCH: if, while writing, you find you need a fact that changes with time or that "
       "you are "
       "not certain of - a current price, a latest version, today's news, a live figure - you may look it up "
       "without finishing first.",
       "with the figure in hand.)"},
      {"tools paragraph opening", res::tools_paragraph_head_txt(), 567,
       "\n\nTOOLS YOU CAN USE: you are not limited to what you already know.",
       "<tool_call>{\"name\": \"web_search\", \"arguments\": {\"query\": \"...\"}}</tool_call>\n\nWHAT EACH "
       "ONE "
       "DOES:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::char_count(c.text), c.chars);
    EXPECT_TRUE(c.text.starts_with(c.begins));
    EXPECT_TRUE(c.text.ends_with(c.ends));
  }
  EXPECT_NE(res::mid_answer_search_txt().find("<search>bitcoin price today</search>"),
            std::string_view::npos);
}

TEST(PromptTexts, FixedChatPromptIsPersonaBlankLineSelfKnowledge) {
  const std::string prompt = fixed_chat_system_prompt();
  const std::vector<std::string_view> persona_lines = text::split_lines(res::fixed_persona_txt());
  ASSERT_EQ(persona_lines.size(), 12u);
  EXPECT_EQ(persona_lines[0],
            "You are Sivo, a personal AI assistant. You are helpful, concise, practical, and clear.");
  EXPECT_TRUE(persona_lines[10].empty());
  EXPECT_TRUE(persona_lines[11].ends_with("Do not fabricate \"Changed the X to Y\" responses."));
  EXPECT_EQ(prompt, std::string(res::fixed_persona_txt()) + "\n\n" + std::string(res::self_knowledge_txt()));
  const std::string_view knowledge = res::self_knowledge_txt();
  EXPECT_NEAR(static_cast<double>(text::char_count(knowledge)), 1550.0, 100.0);
  EXPECT_EQ(knowledge.find('\n'), std::string_view::npos) << "one paragraph";
  EXPECT_NE(knowledge.find("NEVER INVENT FACTS ABOUT THE PERSON."), std::string_view::npos);
  EXPECT_TRUE(knowledge.ends_with(
      "A remembered fact you invented is a lie to the person who trusts you with the real ones."));
  // The same text on every call: the plan's stable prefix hash depends on it.
  EXPECT_EQ(fixed_chat_system_prompt(), prompt);
}

TEST(PromptTexts, PersonaAndToolsParagraph) {
  const std::string p = build_chat_persona("Ada");
  EXPECT_TRUE(
      p.starts_with("You are Sivo, a personal AI assistant for Ada.\nBe warm, natural, and concise. Reason "
                    "before answering.\n"));
  EXPECT_NE(p.find("\nSivolith:"), std::string::npos);
  EXPECT_NE(p.find("\n\nTOOLS YOU CAN USE:"), std::string::npos);
  EXPECT_TRUE(p.ends_with("without reading it first."));
  // One line per tool in the fixed order; blank names or descriptions give no line.
  const auto docs = default_chat_tool_docs();
  ASSERT_EQ(docs.size(), 14u);
  EXPECT_EQ(docs.front().name, "record_capability_gap");
  EXPECT_EQ(docs.back().name, "date_offset");
  const std::string para =
      chat_tools_paragraph({{"a", "  one\n\t two  "}, {"", "x"}, {"b", "  "}, {"c", "three"}});
  EXPECT_NE(para.find("WHAT EACH ONE DOES:\n- a: one two\n- c: three\n\nAnything that BUILDS"),
            std::string::npos);
}

TEST(PromptSwitches, ToolLoop) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"Enabled", true}, {" yes ", true}, {"1", true}, {"ON", true},
      {"2", false},         {"0", false},      {"off", false},  {"", false},
  };
  for (const auto& [value, want] : cases) {
    MapEnv env;
    if (value) env.set("SIVO_CHAT_TOOL_LOOP", *value);
    EXPECT_EQ(chat_tool_loop_enabled(env), want) << value.value_or("(unset)");
  }
  const auto hooks = session_hooks();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].event, "on_session_start");
  EXPECT_EQ(hooks[1].decision, "allow");
}

TEST(PromptSwitches, SearchDisabledComparesExactCaseAfterTrim) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"TRUE", false}, {" yes ", true}, {"1", true}, {"on", true}, {"0", false}};
  for (const auto& [value, want] : cases) {
    MapEnv env;
    if (value) env.set("SIVO_SEARCH_DISABLED", *value);
    EXPECT_EQ(web_search_disabled(env), want) << value.value_or("(unset)");
  }
}

TEST(UserNames, Placeholders) {
  for (const char* n : {"owner", "Admin", " USER ", "root", "guest", "me", "localuser", "test_42", "Test-x",
                        "e2e_bob", "browser_1", "unknown"})
    EXPECT_TRUE(is_placeholder_user_name(n)) << n;
  for (const char* n : {"Ada", "testy", "owners", "adminx"}) EXPECT_FALSE(is_placeholder_user_name(n)) << n;
}

TEST(DateParagraphs, DroppedWithTheirReminderTags) {
  const auto kept = drop_date_paragraphs(
      "  keep one \n\n Today is Monday.\n\n<system-reminder><system-reminder> Today is Tuesday.\n\nlast");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], "  keep one ");  // untrimmed
  EXPECT_EQ(kept[1], "last");
  EXPECT_TRUE(is_date_paragraph("\n Today is x"));
  EXPECT_FALSE(is_date_paragraph("today is x"));
}

TEST(DateParagraphs, TimeZoneFromFileThenLinkThenOffset) {
  testing::TempDir dir;
  const auto tz_file = dir.path() / "timezone";
  const auto link = dir.path() / "localtime";
  std::ofstream(tz_file) << "  Europe/Berlin\n";
  EXPECT_EQ(detect_local_timezone(tz_file, link), "Europe/Berlin");
  std::ofstream(tz_file, std::ios::trunc) << "  \n";
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", link);
  EXPECT_EQ(detect_local_timezone(tz_file, link), "America/New_York");
  const std::string fallback = detect_local_timezone(dir.path() / "none", dir.path() / "none2");
  EXPECT_TRUE(fallback.starts_with("UTC+") || fallback.starts_with("UTC-")) << fallback;
  EXPECT_EQ(fallback.size(), 9u);
}

TEST(HardwareLine, FourForms) {
  EXPECT_EQ(
      format_device_hardware_line({"RTX 4090, 24564 MiB"}, 64u),
      "This device (the machine YOU run on - distinct from any computer the user is building or buying): "
      "GPUs: RTX 4090, 24564 MiB. RAM: 64 GB. Answer questions about your own hardware from this line, never "
      "from a web search.");
  EXPECT_TRUE(format_device_hardware_line({"a", "b"}, std::nullopt)
                  .starts_with("This device (the machine YOU run on): GPUs: a; b."));
  EXPECT_TRUE(format_device_hardware_line({}, 16u).starts_with(
      "This device (the machine YOU run on): no NVIDIA GPU detected. RAM: 16 GB."));
  EXPECT_TRUE(
      format_device_hardware_line({}, std::nullopt).starts_with("This device: hardware details unavailable"));
}

TEST(CapabilitySection, Screens) {
  testing::TempDir empty, ui;
  for (const char* f : {"index.html", "chat.html", "demo.html", "test-x.html", "models.html", "notes.txt"})
    std::ofstream(ui.path() / f) << "x";
  EXPECT_EQ(list_ui_screens({empty.path(), ui.path() / "missing", ui.path()}),
            (std::vector<std::string>{"chat", "models"}));
  EXPECT_TRUE(list_ui_screens({empty.path()}).empty());
}

TEST(CapabilitySection, ScreenNamesAreValidText) {
  // A file name that is not UTF-8 still names a screen, its bad byte replaced, so the prompt
  // built from the names stays valid text.
  testing::TempDir ui;
  std::ofstream(ui.path() / "caf\xff.html") << "x";
  EXPECT_EQ(list_ui_screens({ui.path()}), (std::vector<std::string>{"caf\xEF\xBF\xBD"}));
}

TEST(CapabilitySection, MinimalAbilitiesAndComposition) {
  CapabilityFacts f;
  f.web_results = false;
  f.operator_tools = 37;
  const auto abilities = collect_abilities(f);
  ASSERT_EQ(abilities.size(), 3u);
  EXPECT_TRUE(abilities[0].starts_with("build real files and working pages through Operator"));
  EXPECT_TRUE(abilities[1].starts_with("through Operator you command 37 tools. Families:"));
  EXPECT_TRUE(abilities[2].starts_with("remember things across conversations"));

  const std::string section = *compose_capability_section(f);
  EXPECT_TRUE(
      section.starts_with("WHAT YOU CAN ACTUALLY DO ON THIS DEVICE RIGHT NOW - you build real files"));
  EXPECT_NE(section.find("inline; you through Operator you command 37 tools"), std::string::npos);

  f.model_phrases = {"qwen3.5:9b on the local lane", "a second"};
  f.web_results = true;
  f.tool_loop = false;
  f.mcp_servers = first_mcp_server_names({" fs ", "", "git", "a", "b", "c", "d", "e", "f", "g"});
  EXPECT_EQ(f.mcp_servers.size(), 8u);
  const std::string full = *compose_capability_section(f);
  EXPECT_TRUE(
      full.starts_with("WHAT IS ANSWERING THIS CONVERSATION, measured on this device just now: qwen3.5:9b on "
                       "the local lane; a second. When you are asked"));
  EXPECT_NE(
      full.find(
          "file path.\n\nWHAT YOU CAN ACTUALLY DO ON THIS DEVICE RIGHT NOW - you receive live web results "
          "automatically"),
      std::string::npos);
  EXPECT_NE(full.find("MCP tool servers, whose tools are available to Operator: fs, git, a, b, c, d, e, f"),
            std::string::npos);
}

}  // namespace
}  // namespace sivo::chat
