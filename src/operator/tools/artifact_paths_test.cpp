// The artifact path rules of the build tools: what a `path` argument resolves to inside the
// entry page's folder, each refusal in its order, the containment test with links, and the asset
// file-name slug.
#include "operator/tools/artifact_paths.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(ArtifactPaths, ResolvesOrRefuses) {
  sivo::testing::TempDir dir;
  const fs::path site = dir.path() / "site";
  fs::create_directories(site / "css");
  const fs::path entry = site / "index.html";
  struct Case {
    std::optional<std::string> path;
    const char* relative;  // empty: refused with `error`
    const char* error;
  } const cases[] = {
      {std::nullopt, "index.html", ""},
      {"   ", "", "ERROR: `path` is empty"},
      {"`script`", "", "ERROR: `path` is a placeholder (``script``)"},
      {"<FILE>", "", "ERROR: `path` is a placeholder (`<FILE>`)"},
      {"css\\style.css", "css/style.css", ""},
      {" css / style.css ", "css/style.css", ""},
      {"./a/./b.js", "a/b.js", ""},
      {"a/../b.js", "", "ERROR: invalid file path; '..' traversal is not allowed."},
      {"/etc/x.html", "", "ERROR: invalid file path; path must be relative to the artifact folder."},
      {"\\\\server\\share\\x.html", "", "ERROR: invalid file path; path must be relative"},
      {"https://example.test/a.js", "", "ERROR: invalid file path; URLs, drive prefixes"},
      {"C:/site/a.js", "", "ERROR: invalid file path; URLs, drive prefixes"},
      {"a\tb.js", "", "ERROR: invalid file path; control characters are not allowed."},
      {"a\u0085b.js", "", "ERROR: invalid file path; control characters are not allowed."},
      {"./.", "", "ERROR: invalid file path; path must name a file."},
      {"notes.md", "", "ERROR: unsupported file type for `notes.md`; allowed extensions: .html, .css, .js"},
      {"app.tsx", "", "ERROR: unsupported file type for `app.tsx`"},
      {"Makefile", "", "ERROR: unsupported file type for `Makefile`"},
      {".json", "", "ERROR: unsupported file type for `.json`"},
      {"PAGE.HTML", "PAGE.HTML", ""},
      {"old.htm", "old.htm", ""},
      {"café/ünï.svg", "café/ünï.svg", ""},
  };
  for (const auto& c : cases) {
    const auto got = resolve_artifact_path(entry, c.path);
    const std::string shown = c.path.value_or("(absent)");
    if (*c.relative != '\0') {
      ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().message;
      EXPECT_EQ(got->relative, c.relative) << shown;
      EXPECT_EQ(got->full, site / c.relative) << shown;
      EXPECT_EQ(got->artifact_folder, site) << shown;
    } else {
      ASSERT_FALSE(got.has_value()) << shown;
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << shown << ": " << got.error().message;
    }
  }
  // An entry without a file name names index.html; a bare entry's folder is the working folder.
  EXPECT_EQ(resolve_artifact_path(site / "", std::nullopt)->relative, "index.html");
  EXPECT_EQ(artifact_folder_of("index.html"), fs::path());
  EXPECT_EQ(artifact_folder_of(""), fs::path("."));
  EXPECT_EQ(resolve_artifact_path("index.html", std::string("a.css"))->full, fs::path("a.css"));
}

TEST(ArtifactPaths, LinksOutOfTheFolderAreRefused) {
  sivo::testing::TempDir dir;
  const fs::path site = dir.path() / "site", outside = dir.path() / "outside";
  fs::create_directories(site / "inner");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, site / "away");
  fs::create_directory_symlink(site / "inner", site / "near");
  const fs::path entry = site / "index.html";
  const auto away = resolve_artifact_path(entry, std::string("away/x.js"));
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().message, "ERROR: invalid file path; resolved path escapes the artifact folder.");
  EXPECT_TRUE(resolve_artifact_path(entry, std::string("near/x.js")).has_value());
  // Folders that do not exist yet are judged by the path as written, which stays inside.
  EXPECT_TRUE(resolve_artifact_path(entry, std::string("new/deeper/x.js")).has_value());

  EXPECT_TRUE(path_within_folder(site, site));
  EXPECT_TRUE(path_within_folder(site, site / "inner" / "x"));
  EXPECT_FALSE(path_within_folder(site, dir.path() / "site-two"));  // a name that only starts alike
  EXPECT_FALSE(path_within_folder(site, site / "away"));
}

TEST(ArtifactPaths, HtmlPathsAndSlugs) {
  struct HtmlCase {
    const char* path;
    bool html;
  } const html_cases[] = {{"a/PAGE.HTML", true}, {"old.htm", true}, {"a.html/x.js", false},
                          {".html", false},      {"page", false},   {"x.xhtml", false}};
  for (const auto& c : html_cases) EXPECT_EQ(is_html_path(c.path), c.html) << c.path;

  struct SlugCase {
    const char* name;
    const char* slug;
  } const slug_cases[] = {
      {"Hero Image #1", "hero-image-1"},
      {"  --Sky__Night--  ", "sky-night"},
      {"Ärger über Straße", "rger-ber-stra-e"},
      {"!!!", "asset"},
      {"", "asset"},
      {"abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz-abcdefghijklmnopqrstu"},
  };
  for (const auto& c : slug_cases) EXPECT_EQ(asset_slug(c.name), c.slug) << c.name;
}

}  // namespace
}  // namespace sivo::operator_
