#include "skills/skill_package.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/python_runner.h"
#include "core/testing/installed.h"
#include "core/testing/temp_dir.h"

namespace sivo::skills {
namespace {

namespace fs = std::filesystem;

TEST(SkillPackage, SlugsAndTitles) {
  struct Case {
    std::string text, slug, title;
  };
  const std::vector<Case> cases = {
      {"frontend-design", "frontend_design", "Frontend Design"},
      {"  --Fix_The Printer!!", "fix_the_printer", "Fix The Printer"},
      {"Stop  Slop", "stop_slop", "Stop Slop"},
      {"v2.0-beta", "v2_0_beta", "V2 0 Beta"},
      {"Ünïcode", "n_code", "N Code"},
      {"---", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skill_slug(c.text), c.slug) << c.text;
    EXPECT_EQ(skill_title(c.slug), c.title) << c.slug;
  }
}

TEST(SkillPackage, TheSlugAnAddressOrARequestNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> addresses = {
      {"https://example.com/acme/skills/blob/main/frontend-design/SKILL.md", "frontend_design"},
      {"https://example.com/acme/skills/tree/main/Pdf-Tools?tab=readme#top", "pdf_tools"},
      {"http://example.com/x/skill.MD", "x"},
      {"https://example.com/acme/skills/blob/main", std::nullopt},
      {"https://example.com/skills/", std::nullopt},
      {"https://example.com/acme/githubusercontent/", std::nullopt},
      // The address is split whole: with no path, its host is the last segment.
      {"https://Example.com", "example_com"},
      {"ftp://example.com/writer", std::nullopt},
      {"example.com/writer", std::nullopt},
  };
  for (const auto& [url, slug] : addresses) EXPECT_EQ(slug_from_address(url), slug) << url;

  const std::vector<std::pair<std::string, std::optional<std::string>>> requests = {
      {"Import the Changelog skill into src/", "changelog"},
      {"add the ux-writer skills please", "ux_writer"},
      {"an AI skill", std::nullopt},
      {"skill first", std::nullopt},
      {"no such word", std::nullopt},
  };
  for (const auto& [request, slug] : requests) EXPECT_EQ(slug_before_skill_word(request), slug) << request;
}

TEST(SkillPackage, SourceMaterialDropsSecretLinesAndStaysBounded) {
  const std::string body =
      "# Writer\nSet API_KEY=abc in the shell\nuse your Password here\nkeep this\nsecret sauce\n"
      "curl ?token=1\nAuthorization: Bearer xyz\nlast line\n";
  EXPECT_EQ(source_material_from(body), "# Writer\nkeep this\nlast line");

  std::string many;
  for (int i = 0; i < 200; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string kept = source_material_from(many);
  EXPECT_TRUE(kept.ends_with("line 119")) << kept.substr(kept.size() - 20);

  // The byte cap never splits a character.
  const std::string multi = source_material_from(std::string(4999, 'a') + "é");
  EXPECT_EQ(multi, std::string(4999, 'a'));
}

TEST(SkillPackage, ThePackageKeepsItsFrontMatterOnOneLineEach) {
  SkillImportSpec spec = spec_for_slug("frontend_design", "https://example.com/a\"b\\c\nd");
  spec.description = "say \"hi\"\\now\nplease";
  const std::string text = skill_package_text(spec, "  first   line\n\n second  ");
  EXPECT_TRUE(
      text.starts_with("---\nname: frontend_design\npipeline: self_improve\n"
                       "description: \"say \\\"hi\\\"\\\\now please\"\nexamples:\n"
                       "  - use the Frontend Design skill\n  - apply Frontend Design to this task\n"
                       "source: \"https://example.com/a\\\"b\\\\c d\"\n---\n\n# Frontend Design\n\n"))
      << text;
  EXPECT_NE(
      text.find("## Sivo-Native Contract\n\n1. Sivo-native Contract\n2. Implementation Workflow\n3. Proof"
                "\n\n## Implementation Workflow\n\n1. **Intent**"),
      std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("tests passed.\n\n## Source Notes\n\nfirst line second\n")) << text;
  // Without notes, and without an address.
  const std::string plain = skill_package_text(spec_for_slug("writer", std::nullopt), " \n ");
  EXPECT_NE(plain.find("source: \"user-provided skill/source\"\n"), std::string::npos);
  EXPECT_EQ(plain.find("Source Notes"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("tests passed.\n"));
}

TEST(SkillPackage, TheRecordIsTrustedActiveAndNotBuiltIn) {
  const db::Skill skill = imported_skill_record(spec_for_slug("pdf_tools", "https://example.com/pdf-tools"));
  EXPECT_EQ(skill.id, "pdf_tools");
  EXPECT_EQ(skill.name, "pdf_tools");
  EXPECT_EQ(skill.display_name, "Pdf Tools");
  EXPECT_EQ(skill.triggers, (std::vector<std::string>{"pdf tools", "pdf tools"}));
  EXPECT_EQ(skill.pipeline, "self_improve");
  EXPECT_EQ(skill.steps.size(), 5u);
  EXPECT_EQ(skill.source_type, "native_self_improvement");
  EXPECT_EQ(skill.import_status, "active");
  EXPECT_EQ(skill.trust_level, "trusted_local");
  EXPECT_FALSE(skill.builtin);
  EXPECT_EQ(skill.usage_count, 0u);
}

struct Checkout {
  testing::TempDir dir;
  void write(const std::string& relative, const std::string& text) const {
    const fs::path path = dir.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  PythonRunOutput run(const std::string& test) const {
    PythonRunOptions options;
    options.working_dir = dir.path();
    const PythonRunOutcome outcome = run_python_process({(dir.path() / test).string()}, options);
    const auto* output = std::get_if<PythonRunOutput>(&outcome);
    return output ? *output : PythonRunOutput{};
  }
};

// The smoke tests run with the real interpreter: each passes on its own package and names what a
// package without its contract misses; a required item with quotes and braces stays one literal.
TEST(SkillPackage, TheSmokeTestsPassOnTheirPackageAndNameWhatIsMissing) {
  SIVO_SKIP_UNLESS_INSTALLED(python_available()) << python_unavailable_error();
  Checkout checkout;
  SkillImportSpec spec = spec_for_slug("writer", std::nullopt);
  spec.sections.push_back("say \"{missing}\" \\ now");
  checkout.write("skills/writer/SKILL.md", skill_package_text(spec, ""));
  checkout.write("tests/main_chat_writer_skill_smoke.py",
                 skill_smoke_test_text("writer", smoke_required_items(spec)));
  PythonRunOutput ran = checkout.run("tests/main_chat_writer_skill_smoke.py");
  EXPECT_TRUE(ran.success) << ran.stdout_text << ran.stderr_text;
  EXPECT_EQ(ran.stdout_text, "writer skill adapter smoke passed\n");

  checkout.write("skills/writer/SKILL.md", "name: writer\n");
  ran = checkout.run("tests/main_chat_writer_skill_smoke.py");
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_NE(ran.stderr_text.find("writer; skill missing required contract text: ['Sivo-native Contract'"),
            std::string::npos)
      << ran.stderr_text;
  EXPECT_NE(ran.stderr_text.find("'pipeline:'"), std::string::npos) << ran.stderr_text;

  checkout.write("skills/frontend_design/SKILL.md", frontend_design_skill_text("https://example.com/fd"));
  checkout.write("tests/main_chat_frontend_design_skill_smoke.py", frontend_design_smoke_test_text());
  ran = checkout.run("tests/main_chat_frontend_design_skill_smoke.py");
  EXPECT_EQ(ran.stdout_text, "frontend_design skill adapter smoke passed\n") << ran.stderr_text;
  std::string without = frontend_design_skill_text("https://example.com/fd");
  without.erase(without.find("pipeline: ui_ux_pro\n"), 20);
  checkout.write("skills/frontend_design/SKILL.md", without);
  ran = checkout.run("tests/main_chat_frontend_design_skill_smoke.py");
  EXPECT_FALSE(ran.success);
  EXPECT_NE(
      ran.stderr_text.find("frontend_design skill missing required contract text: ['pipeline: ui_ux_pro']"),
      std::string::npos)
      << ran.stderr_text;
}

}  // namespace
}  // namespace sivo::skills
