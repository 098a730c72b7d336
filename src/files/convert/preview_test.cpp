// In-app previews over files made here, with stand-in converters (shell scripts in the places of
// ImageMagick and LibreOffice) that write a result or fail the way the real tools do.
#include "files/convert/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

fs::path stand_in_tool(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir.write("bin/" + name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Preview, EachKindIsSentConvertedOrRefused) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  ::chmod(work.c_str(), 0700);
  std::string complaint;
  for (int i = 0; i < 400; ++i) complaint += "\xc3\xa9";  // "é": two bytes, one character
  PreviewTools ok_tools;
  // The last argument is the output picture; --outdir names the folder of the PDF.
  ok_tools.convert = stand_in_tool(dir, "convert", "for a; do last=$a; done\nprintf 'JPEG' > \"$last\"\n");
  ok_tools.soffice = stand_in_tool(dir, "soffice",
                            "while [ $# -gt 0 ]; do [ \"$1\" = --outdir ] && out=$2; shift; done\n"
                            "printf '%%PDF-1.4' > \"$out/report.pdf\"\n");
  PreviewTools failing;
  failing.convert = stand_in_tool(dir, "convert-fails", "printf '" + complaint + "' >&2\nexit 1\n");
  const PreviewTools none;

  fs::create_directories(dir.path() / "folder.pdf");
  const fs::path big = dir.write("big.pdf", "");
  fs::resize_file(big, kPreviewSourceLimit + 1);
  struct Case {
    std::string name;
    std::string content;
    const PreviewTools* tools;
    int status;
    std::string body;  // the preview's bytes, or the refusal
    std::string source;
  };
  const Case cases[] = {
      {"REPORT.PDF", "%PDF-1.7 original", &none, 200, "%PDF-1.7 original", "original"},
      {"notes.txt", "text", &ok_tools, 415, "This file type does not have a converted preview", ""},
      {"scan.TIFF", "II*", &ok_tools, 200, "JPEG", "converted-image"},
      {"scan.heic", "heic", &failing, 422, complaint.substr(200), ""},
      {"scan.tif", "II*", &none, 422, "ImageMagick is not available on this device", ""},
      {"letter.docx", "PK", &ok_tools, 200, "%PDF-1.4", "converted-document"},
      {"letter.odt", "PK", &none, 422, "LibreOffice is not available on this device", ""},
  };
  for (const Case& c : cases) {
    const Preview made = preview_local_file(dir.write(c.name, c.content), *c.tools, work);
    EXPECT_EQ(made.status, c.status) << c.name << ": " << made.body;
    EXPECT_EQ(made.body, c.body) << c.name;
    EXPECT_EQ(made.source, c.source) << c.name;
  }
  EXPECT_EQ(preview_local_file(dir.path() / "folder.pdf", ok_tools, work).status, 404);
  EXPECT_EQ(preview_local_file(big, ok_tools, work).body, "File is too large for an in-app preview");
  EXPECT_TRUE(fs::is_empty(work)) << "every work folder is removed before the answer";
}

}  // namespace
}  // namespace sivo::files
