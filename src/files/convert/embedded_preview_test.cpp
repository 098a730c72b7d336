#include "files/convert/embedded_preview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

const std::string kPdf = "%PDF-1.4\n%fake\n";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + std::string(2000, 'j');
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(500, 'p');

// A ZIP archive of the members (name, bytes), deflated, made by Python's zipfile.
fs::path package(const TempDir& dir, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& members) {
  const fs::path out = dir.path() / name;
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  for (size_t i = 0; i < members.size(); ++i) {
    const fs::path body = dir.path() / ("member" + std::to_string(i));
    std::ofstream(body, std::ios::binary) << members[i].second;
    script += "z.write(" + std::string("'") + body.string() + "', '" + members[i].first + "')\n";
  }
  script += "z.close()\n";
  std::ofstream(dir.path() / "make.py") << script;
  const std::string command = "python3 '" + (dir.path() / "make.py").string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return out;
}

TEST(EmbeddedPreview, TheBestNamedEntryIsReadAndChecked) {
  TempDir dir;
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    std::string type;  // empty: no preview
    std::string bytes;
  };
  const Case cases[] = {
      {{{"QuickLook/Thumbnail.jpg", kJpeg}, {"QuickLook/Preview.pdf", kPdf}}, "application/pdf", kPdf},
      {{{"Data/preview.png", kPng}, {"Index/Document.iwa", "x"}}, "image/png", kPng},
      {{{"QuickLook\\Preview.pdf", kPdf}}, "application/pdf", kPdf},
      {{{"mypreview.png", kPng}, {"QuickLook/", ""}}, "", ""},
      {{{"preview-web.jpg", kJpeg}, {"preview.jpeg", kJpeg + "2"}}, "image/jpeg", kJpeg + "2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto result = extract_embedded_preview(package(dir, "p" + std::to_string(n++) + ".key", c.members));
    if (c.type.empty()) {
      EXPECT_TRUE(std::holds_alternative<NoEmbeddedPreview>(result)) << c.members.front().first;
      continue;
    }
    const auto* found = std::get_if<EmbeddedPreview>(&result);
    ASSERT_NE(found, nullptr) << c.members.front().first;
    EXPECT_EQ(found->media_type, c.type);
    EXPECT_EQ(found->bytes, c.bytes);
  }
}

TEST(EmbeddedPreview, ABadSignatureOrNoArchiveIsAFailure) {
  TempDir dir;
  const auto html = extract_embedded_preview(package(dir, "a.pages", {{"preview.pdf", "<html>not a pdf"}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(html));
  EXPECT_EQ(std::get<std::string>(html), "Embedded preview has an invalid file signature");
  const fs::path plain = dir.write("b.numbers", "just text, no archive");
  EXPECT_TRUE(std::holds_alternative<std::string>(extract_embedded_preview(plain)));
  EXPECT_TRUE(std::holds_alternative<std::string>(extract_embedded_preview(dir.path() / "missing.key")));
}

}  // namespace
}  // namespace sivo::files
