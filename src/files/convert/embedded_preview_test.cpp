#include "files/convert/embedded_preview.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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
// A picture that deflate cannot shrink much, so its packed bytes span several reads.
const std::string kNoisyJpeg = [] {
  std::string s("\xff\xd8\xff\xe0", 4);
  uint32_t x = 12345;
  for (int i = 0; i < 300'000; ++i) s += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return s;
}();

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
      {{{"QuickLook/Thumbnail.jpg", kNoisyJpeg}}, "image/jpeg", kNoisyJpeg},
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

// An archive (made by hand, the data left as a hole in a sparse file) whose stored entry records
// a small size but holds `stored` bytes that begin "%PDF".
fs::path sparse_stored_package(const TempDir& dir, uint64_t stored) {
  const fs::path out = dir.path() / "huge.key";
  const std::string name = "preview.pdf";
  auto le = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string local;
  le(local, 0x04034b50, 4), le(local, 20, 2), le(local, 0, 2), le(local, 0, 2), le(local, 0, 4), le(local, 0, 4);
  le(local, stored, 4), le(local, 100, 4), le(local, name.size(), 2), le(local, 0, 2);
  local += name;
  const uint64_t directory_at = local.size() + stored;
  std::string directory;
  le(directory, 0x02014b50, 4), le(directory, 20, 2), le(directory, 20, 2), le(directory, 0, 2);
  le(directory, 0, 2), le(directory, 0, 4), le(directory, 0, 4), le(directory, stored, 4), le(directory, 100, 4);
  le(directory, name.size(), 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2);
  le(directory, 0, 4), le(directory, 0, 4);
  directory += name;
  std::string end;
  le(end, 0x06054b50, 4), le(end, 0, 2), le(end, 0, 2), le(end, 1, 2), le(end, 1, 2);
  le(end, directory.size(), 4), le(end, directory_at, 4), le(end, 0, 2);
  {
    std::ofstream file(out, std::ios::binary);
    file << local << "%PDF";
    file.seekp(static_cast<std::streamoff>(directory_at));
    file << directory << end;
  }
  return out;
}

// In an address space with 600 MiB to spare: 0 when the package is refused as too large.
int refused_under_a_cap(const fs::path& package) {
  uint64_t in_use = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) in_use = std::stoull(line.substr(7)) * 1024;
  const rlimit cap{in_use + (uint64_t{600} << 20), in_use + (uint64_t{600} << 20)};
  setrlimit(RLIMIT_AS, &cap);
  const auto result = extract_embedded_preview(package);
  const auto* error = std::get_if<std::string>(&result);
  return error != nullptr && *error == "Embedded preview is too large" ? 0 : 3;
}

// The limit bounds what is held, not only what is kept: an entry that records a small size but
// stores 1.5 GiB is refused without reading it all.
TEST(EmbeddedPreviewDeathTest, AnEntryLargerThanItSaysIsNeverReadWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const fs::path huge = sparse_stored_package(dir, uint64_t{3} << 29);
  EXPECT_EXIT(std::exit(refused_under_a_cap(huge)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sivo::files
