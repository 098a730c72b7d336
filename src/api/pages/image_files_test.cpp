#include "api/pages/image_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/pages/testing/page_server.h"

namespace sivo::api::pages {
namespace {

using testing::PageServer;

TEST(ImageFiles, ContentTypeByNameAndFolder) {
  struct Case {
    ImageFolder folder;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {ImageFolder::assets, "logo.png", "image/png"},     {ImageFolder::assets, "LOGO.PNG", "application/octet-stream"},
      {ImageFolder::assets, "a.jpeg", "image/jpeg"},      {ImageFolder::assets, "icon.svg", "image/svg+xml"},
      {ImageFolder::sprites, "icon.svg", "application/octet-stream"},
      {ImageFolder::assets, "hero.gif", "image/gif"},     {ImageFolder::sprites, "hero.gif", "application/octet-stream"},
      {ImageFolder::sprites, "s.jpg", "image/jpeg"},      {ImageFolder::assets, "notes.txt", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_content_type(c.folder, c.name), c.type) << c.name;
}

TEST(ImageFiles, ServedFromTheirFoldersAndSuspiciousNamesRefused) {
  PageServer server;
  server.write("app/src/assets/logo.png", "PNG");
  server.write("app/src/sprites/icon.svg", "<svg/>");
  server.write("app/src/secret.txt", "secret");
  const auto logo = server.get("/assets/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, "PNG");
  EXPECT_EQ(logo.headers.get("content-type"), "image/png");
  EXPECT_EQ(logo.headers.get("cache-control"), "public, max-age=86400");
  EXPECT_EQ(server.get("/sprites/icon.svg").headers.get("content-type"), "application/octet-stream");

  const auto missing = server.get("/assets/none.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Asset not found: none.png");
  EXPECT_EQ(server.get("/sprites/none.png").body, "Sprite not found: none.png");

  for (const char* target : {"/assets/..%2Fsecret.txt", "/assets/%2E%2E", "/sprites/a%5Cb.png",
                             "/assets/..%5Csecret.txt", "/sprites/x%2Fy.png"}) {
    const auto r = server.get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "Invalid filename") << target;
  }
}

TEST(ImageFiles, ShowcasePagesStayInTheirFolderAndRunSandboxed) {
  PageServer server;
  const auto absent = server.get("/showcase/demo.html");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.body, "Showcase directory not found");

  server.write("app/src/showcase/demo.html", "<h1>demo</h1>");
  server.write("app/src/outside.html", "<h1>outside</h1>");
  server.write("app/src/showcase/broken.html", std::string("\xc3\x28"));
  const auto demo = server.get("/showcase/demo.html");
  EXPECT_EQ(demo.status, 200);
  EXPECT_EQ(demo.body, "<h1>demo</h1>");
  EXPECT_EQ(demo.headers.get("content-type"), "text/html; charset=utf-8");
  const std::string policy(demo.headers.get("content-security-policy").value_or(""));
  EXPECT_TRUE(policy.starts_with("sandbox")) << policy;
  // The pages' shared shell script and style sheet go under their own types.
  server.write("app/src/showcase/showcase.js", "window.Showcase = {};");
  server.write("app/src/showcase/showcase.css", "main { margin: 0; }");
  EXPECT_EQ(server.get("/showcase/showcase.js").headers.get("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(server.get("/showcase/showcase.css").headers.get("content-type"), "text/css; charset=utf-8");

  const auto outside = server.get("/showcase/..%2Foutside.html");
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, "Path outside showcase directory");
  const auto outside_missing = server.get("/showcase/..%2Fnone.html");
  EXPECT_EQ(outside_missing.status, 404);
  EXPECT_EQ(outside_missing.body, "Showcase file not found");
  EXPECT_EQ(server.get("/showcase/broken.html").body, "Showcase file not found");
  EXPECT_EQ(server.get("/showcase/none.html").status, 404);

  // A link inside the folder that points out of it is judged by where it leads.
  std::filesystem::create_symlink(server.root() / "app" / "src" / "outside.html",
                                  server.root() / "app" / "src" / "showcase" / "link.html");
  EXPECT_EQ(server.get("/showcase/link.html").status, 403);

  // The application source folder itself need not exist: a source tree holds only its sibling.
  std::filesystem::remove(server.root() / "app" / "desktop");
  EXPECT_EQ(server.get("/showcase/demo.html").status, 200);
}

}  // namespace
}  // namespace sivo::api::pages
