// The import's address check, the addresses it tries, the header reader and the record a fetched
// description becomes.
#include "api/skills/skill_import.h"

#include <gtest/gtest.h>

namespace sivo::api::skills {
namespace {

TEST(SkillImportUrl, OnlyHttpsToAHostOutsideTheMachinePasses) {
  const struct {
    const char* url;
    const char* refusal;  // empty: accepted
  } kCases[] = {
      {"", "url required"},
      {"   ", "url required"},
      {"no address", "valid https URL required"},
      {"http://example.org/SKILL.md", "skill imports require https URLs"},
      {"ftp://example.org/SKILL.md", "skill imports require https URLs"},
      {"https://127.0.0.1/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://localhost/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://10.1.2.3/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://192.168.0.4/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://169.254.169.254/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://172.16.0.1/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://172.31.9.9/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://100.64.0.1/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://[::1]/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://[fd00::1]/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://0.0.0.0/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://printer.local/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://172.32.0.1/SKILL.md", ""},
      {"HTTPS://example.org/skills/SKILL.md", ""},
  };
  for (const auto& c : kCases) {
    const CheckedImportUrl checked = check_import_url(c.url);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked.url) << c.url << ": " << checked.refusal;
    } else {
      EXPECT_FALSE(checked.url) << c.url;
      EXPECT_EQ(checked.refusal, c.refusal) << c.url;
    }
  }
}

TEST(SkillImportUrl, RepositoryPagesBecomeTheRawFilesASkillLivesIn) {
  const std::string raw = "https://raw.githubusercontent.com/";
  const struct {
    const char* url;
    std::vector<std::string> candidates;
  } kCases[] = {
      {"https://github.com/ann/tools",
       {raw + "ann/tools/main/SKILL.md", raw + "ann/tools/main/skill.md", raw + "ann/tools/master/SKILL.md",
        raw + "ann/tools/master/skill.md"}},
      {"https://github.com/ann/tools.git",
       {raw + "ann/tools/main/SKILL.md", raw + "ann/tools/main/skill.md", raw + "ann/tools/master/SKILL.md",
        raw + "ann/tools/master/skill.md"}},
      {"https://github.com/ann/tools/blob/dev/docs/pdf/SKILL.md", {raw + "ann/tools/dev/docs/pdf/SKILL.md"}},
      {"https://github.com/ann/tools/tree/dev/pdf",
       {raw + "ann/tools/dev/pdf/SKILL.md", raw + "ann/tools/dev/pdf/skill.md"}},
      {"https://github.com/ann/tools/tree/dev",
       {raw + "ann/tools/dev/SKILL.md", raw + "ann/tools/dev/skill.md"}},
      {"https://github.com/ann", {"https://github.com/ann"}},
      {"https://raw.githubusercontent.com/ann/tools/main/SKILL.md", {raw + "ann/tools/main/SKILL.md"}},
      {"https://example.org/a/SKILL.md", {"https://example.org/a/SKILL.md"}},
  };
  for (const auto& c : kCases) {
    const CheckedImportUrl checked = check_import_url(c.url);
    ASSERT_TRUE(checked.url) << c.url;
    std::vector<std::string> sorted = c.candidates;
    std::ranges::sort(sorted);
    EXPECT_EQ(import_candidates(*checked.url), sorted) << c.url;
  }
}

TEST(SkillImportSource, TheHeaderBlockIsReadOnlyAtTheStart) {
  const std::string header =
      "\n  ---\nName: \"PDF tools\"\ndescription: 'Split and merge'\nempty:\n---\nname: later\n";
  EXPECT_EQ(frontmatter_field(header, "name"), "PDF tools");
  EXPECT_EQ(frontmatter_field(header, "NAME"), "PDF tools");
  EXPECT_EQ(frontmatter_field(header, "description"), "Split and merge");
  EXPECT_FALSE(frontmatter_field(header, "empty"));
  EXPECT_FALSE(frontmatter_field(header, "title"));  // past the closing line
  EXPECT_FALSE(frontmatter_field("# Heading\nname: x\n", "name"));
}

TEST(SkillImportSource, TheRecordIsNamedByHeaderHeadingOrAddressAndLeftDisabled) {
  const struct {
    const char* url;
    std::string text;
    const char* display_name;
    const char* id;
    const char* description_start;
  } kCases[] = {
      {"https://example.org/x/SKILL.md",
       "---\nname: PDF Tools!\ndescription: Split and merge PDFs\n---\nbody", "PDF Tools!",
       "imported_pdf_tools", "Split and merge PDFs\n\nImported from https://example.org/x/SKILL.md."},
      {"https://example.org/x/SKILL.md", "# Chart maker\n\nDraws charts from tables.\n", "Chart maker",
       "imported_chart_maker", "Draws charts from tables."},
      {"https://example.org/x/SKILL.md", "## Only a second level\n- a list\ntext line", "Imported Skill",
       "imported_imported_skill", "text line"},
      {"https://example.org/x/notes-helper", "plain words", "notes-helper", "imported_notes_helper",
       "plain words"},
      {"https://example.org/x/notes-helper?v=2#top", "plain words", "notes-helper", "imported_notes_helper",
       "plain words"},
      {"https://example.org/x/helpers/", "plain words", "Imported Skill", "imported_imported_skill",
       "plain words"},
      {"https://example.org/x/SKILL.md", "---\nname: \xC3\xA9\xC3\xA9\n---\n", "\xC3\xA9\xC3\xA9",
       "imported_skill", "name: \xC3\xA9\xC3\xA9\n\nImported from"},
      {"https://example.org/x/SKILL.md", "---\n```\n", "Imported Skill", "imported_imported_skill",
       "Imported skill source awaiting review."},
      {"https://example.org/x/SKILL.md", "# " + std::string(90, 'a') + "b", "", "", ""},
  };
  for (const auto& c : kCases) {
    const db::Skill skill = imported_skill(c.url, c.text);
    if (*c.display_name == '\0') {  // the long name: cut to 80 characters, the id from the cut
      EXPECT_EQ(skill.display_name, std::string(80, 'a'));
      EXPECT_EQ(skill.id, "imported_" + std::string(80, 'a'));
      continue;
    }
    EXPECT_EQ(skill.display_name, c.display_name) << c.text;
    EXPECT_EQ(skill.id, c.id) << c.text;
    EXPECT_EQ(skill.name, skill.id);
    EXPECT_TRUE(skill.description.starts_with(c.description_start)) << skill.description;
    EXPECT_FALSE(skill.enabled);
    EXPECT_FALSE(skill.builtin);
    EXPECT_EQ(skill.trust_level, "untrusted");
    EXPECT_EQ(skill.import_status, "review_required");
    EXPECT_EQ(skill.source_type, "url_import");
    EXPECT_EQ(skill.source_url, c.url);
    ASSERT_EQ(skill.triggers.size(), 1u);
  }
}

TEST(SkillImportSource, HtmlAndEmptyBodiesAreNoDescription) {
  EXPECT_EQ(source_refusal("  \n\t"), "skill source was empty");
  EXPECT_EQ(source_refusal("<!DOCTYPE HTML><p>hi"), "fetched HTML instead of a skill manifest");
  EXPECT_EQ(source_refusal(std::string(100, ' ') + "<HTML>"), "fetched HTML instead of a skill manifest");
  // Past the first 512 bytes the marker is content, not a page.
  EXPECT_FALSE(source_refusal(std::string(600, 'x') + "<html>"));
  EXPECT_FALSE(source_refusal("# A skill"));
}

}  // namespace
}  // namespace sivo::api::skills
