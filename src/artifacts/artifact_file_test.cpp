// The entry of the artifact check: the generic checks in their order, the dispatch by extension
// with its size floors, the text reading, and the record of check_artifact_file.
#include "artifacts/artifact_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "artifacts/artifact_fixtures.h"
#include "core/testing/temp_dir.h"

namespace sivo::artifacts {
namespace {

namespace fx = fixtures;
using sivo::testing::TempDir;

TEST(ValidateArtifactFile, GenericChecksComeFirstInTheirOrder) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "folder.stl");
  // A pipe is no file either: reading it whole would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.stl").c_str(), 0600), 0);
  dir.write("empty.png", "");
  dir.write("model.stl", fx::binary_stl(1, 134));
  const struct {
    std::string name;
    std::vector<std::string> allowed;
    std::string message;
  } cases[] = {
      {"missing.stl", {"stl"}, "artifact metadata unavailable: No such file or directory"},
      {"folder.stl", {"stl"}, "artifact path is not a file"},
      {"pipe.stl", {"stl"}, "artifact path is not a file"},
      // Empty is said before the extension is looked at.
      {"empty.png", {"stl"}, "artifact file is empty"},
      {"model.stl", {"glb"}, "artifact extension .stl was not requested"},
      {"model.stl", {}, "artifact extension .stl was not requested"},
  };
  for (const auto& c : cases) {
    const auto message = validate_artifact_file(dir.path() / c.name, c.allowed);
    ASSERT_TRUE(message.has_value()) << c.name;
    EXPECT_EQ(*message, c.message) << c.name;
  }
}

TEST(ValidateArtifactFile, ExtensionsCompareWithoutCaseOrDot) {
  TempDir dir;
  const auto upper = dir.write("model.STL", fx::binary_stl(1, 134));
  EXPECT_EQ(validate_artifact_file(upper, {"stl"}), std::nullopt);
  EXPECT_EQ(validate_artifact_file(upper, {".Stl"}), std::nullopt);
  // The rules of the row still run on an upper-case name.
  const auto broken = dir.write("broken.STL", fx::binary_stl(0, 84));
  EXPECT_EQ(validate_artifact_file(broken, {"stl"}), "binary STL reports zero triangles");
  const auto bare = dir.write("Makefile", "all:\n");
  EXPECT_EQ(validate_artifact_file(bare, {"stl"}), "artifact extension . was not requested");
}

TEST(ValidateArtifactFile, SizeFloorsAnswerWithoutReading) {
  TempDir dir;
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"a.png", "PNG is too small to contain image structure"},
      {"x.docx", "DOCX package is too small"},
      {"x.pptx", "PPTX package is too small"},
      {"s.stl", "STL is too small to contain geometry"},
      {"m.glb", "GLB is too small to contain a header and JSON chunk"},
      {"m.step", "STEP is too small to contain a CAD exchange document"},
      {"m.igs", "IGES is too small to contain CAD exchange records"},
      {"v.mp4", "MP4 is too small to contain video structure"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.name, std::string(10, 'x'));
    const std::string ext = path.extension().string().substr(1);
    EXPECT_EQ(validate_artifact_file(path, {ext}), c.message) << c.name;
  }
  // A file the process may not read still gets the floor's answer: it was never opened.
  const auto locked = dir.write("locked.png", std::string(10, 'x'));
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  EXPECT_EQ(validate_artifact_file(locked, {"png"}), "PNG is too small to contain image structure");
}

TEST(ValidateArtifactFile, ExtensionsWithoutARuleOnlyNeedBytes) {
  TempDir dir;
  EXPECT_EQ(validate_artifact_file(dir.write("notes.txt", "hello"), {"txt"}), std::nullopt);
  EXPECT_EQ(validate_artifact_file(dir.write("page.html", "<p>"), {"html"}), std::nullopt);
}

TEST(ValidateArtifactFile, TextFormatsMustBeValidUtf8) {
  TempDir dir;
  std::string svg = fx::kSvg;
  svg.insert(svg.size() - 6, "\xff\xfe");
  const auto message = validate_artifact_file(dir.write("logo.svg", svg), {"svg"});
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->starts_with("could not read SVG: ")) << *message;
  const auto obj = validate_artifact_file(dir.write("m.obj", "v 0 0 0\n\xc3\nf 1 1 1\n"), {"obj"});
  ASSERT_TRUE(obj.has_value());
  EXPECT_TRUE(obj->starts_with("could not read OBJ: ")) << *obj;
}

TEST(ValidateArtifactFile, UnreadableFileGivesTheRowLabel) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const auto locked = dir.write("scene.docx", fx::zip({"[Content_Types].xml", "word/document.xml"}));
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  EXPECT_EQ(validate_artifact_file(locked, {"docx"}), "could not read OOXML package: Permission denied");
}

TEST(CheckArtifactFile, RecordsPathSizeAndOutcome) {
  TempDir dir;
  const std::string bytes = fx::glb(fx::gltf_json("{\"byteLength\":36}"), std::string(36, '\0'));
  const auto scene = dir.write("scene.glb", bytes);
  const ArtifactFileCheck ok = check_artifact_file(scene);
  EXPECT_TRUE(ok.valid);
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(ok.size_bytes, bytes.size());
  EXPECT_EQ(ok.path, scene.string());

  const ArtifactFileCheck missing = check_artifact_file(dir.path() / "gone.glb");
  EXPECT_FALSE(missing.valid);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(missing.error->starts_with("artifact metadata unavailable: ")) << *missing.error;
  EXPECT_EQ(missing.size_bytes, 0u);

  // The file's own extension is the one allowed, so a broken file is judged by its format.
  const auto broken = dir.write("Part.STL", fx::binary_stl(10, 583));
  const ArtifactFileCheck bad = check_artifact_file(broken);
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.error, "binary STL is truncated: 583 bytes for 10 triangle(s)");
  EXPECT_EQ(bad.size_bytes, 583u);
}

TEST(CheckArtifactContents, AppliesTheRowToBytesAlreadyRead) {
  EXPECT_EQ(check_artifact_contents("png", "tiny", 4, "a.png"),
            "PNG is too small to contain image structure");
  EXPECT_EQ(check_artifact_contents("png", fx::png(), fx::png().size(), "a.png"), std::nullopt);
  EXPECT_EQ(check_artifact_contents("txt", "", 0, "a.txt"), std::nullopt);
  EXPECT_EQ(check_artifact_contents("xlsx", std::string(20, 'x'), 20, "a.xlsx"), "XLSX package is too small");
}

}  // namespace
}  // namespace sivo::artifacts
