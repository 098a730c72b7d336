#include "server/static_files.h"

#include <gtest/gtest.h>

#include "server/mime_types.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

http::Request request(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = std::move(path);
  return r;
}

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "ui";
    dir_.write("ui/index.html", "<html>home</html>");
    dir_.write("ui/app.js", "console.log(1);");
    dir_.write("ui/data.bin", "0123456789");
    dir_.write("ui/sub/index.html", "sub");
    dir_.write("ui/empty/readme.txt", "no index here");
    dir_.write("secret.txt", "outside the root");
    fs::create_directories(root_ / "linked");
    fs::create_symlink(dir_.path() / "secret.txt", root_ / "escape.txt");
    fs::create_symlink(dir_.path(), root_ / "up");
    fs::create_symlink(root_ / "app.js", root_ / "alias.js");
  }
  http::Response get(std::string path, http::Headers headers = {}) {
    http::Request r = request("GET", std::move(path));
    r.headers = std::move(headers);
    return serve_static_file(root_, r);
  }

  TempDir dir_;
  fs::path root_;
};

TEST_F(StaticFiles, NoPathLeavesTheRoot) {
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/app.js", 200},
      {"/./app.js", 200},
      {"//app.js", 200},
      {"/alias.js", 200},  // a symlink that stays inside
      {"/../secret.txt", 404},
      {"/sub/../../secret.txt", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/sub%2F..%2F..%2Fsecret.txt", 404},
      {"/escape.txt", 404},     // a symlink pointing outside
      {"/up/secret.txt", 404},  // a symlinked folder pointing outside
      {"/missing.js", 404},
      {"/app.js%00.txt", 404},
      {"/%FF", 404},
  };
  for (const auto& c : cases) {
    const auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "") << c.path;
      EXPECT_FALSE(r.file.has_value()) << c.path;
    }
  }
  EXPECT_FALSE(confined_path(root_, "/../secret.txt").has_value());
  EXPECT_EQ(confined_path(root_, "/alias.js"), root_ / "app.js");
}

TEST_F(StaticFiles, FoldersIndexAndRedirect) {
  auto sub = get("/sub/");
  ASSERT_EQ(sub.status, 200);
  ASSERT_TRUE(sub.file.has_value());
  EXPECT_EQ(sub.file->path, root_ / "sub" / "index.html");
  EXPECT_EQ(sub.headers.get("content-type"), "text/html; charset=utf-8");

  // The Location is always a path on this site: "//sub/" would name a host called "sub".
  const struct {
    const char* path;
    const char* query;
    const char* location;
  } redirects[] = {
      {"/sub", "a=1", "/sub/?a=1"},
      {"//sub", "", "/sub/"},
      {"///sub", "a=1", "/sub/?a=1"},
      {"/back\\slash", "", "/back%5Cslash/"},
  };
  dir_.write("ui/back\\slash/index.html", "a folder whose name has a backslash");
  for (const auto& c : redirects) {
    http::Request r = request("GET", c.path);
    r.query = c.query;
    auto redirect = serve_static_file(root_, r);
    EXPECT_EQ(redirect.status, 307) << c.path;
    EXPECT_EQ(redirect.headers.get("location"), c.location) << c.path;
  }

  EXPECT_EQ(get("/empty/").status, 404);  // a folder without index.html
  EXPECT_EQ(get("/").file->path, root_ / "index.html");
}

TEST_F(StaticFiles, OnlyGetAndHead) {
  EXPECT_EQ(serve_static_file(root_, request("HEAD", "/app.js")).status, 200);
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto r = serve_static_file(root_, request(method, "/app.js"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers.get("allow"), "GET,HEAD") << method;
  }
}

TEST_F(StaticFiles, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    uint64_t offset;
    uint64_t length;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=2-5", 206, 2, 4, "bytes 2-5/10"},   {"bytes=7-", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-3", 206, 7, 3, "bytes 7-9/10"},    {"bytes=5-100", 206, 5, 5, "bytes 5-9/10"},
      {"bytes=10-", 416, 0, 0, "bytes */10"},     {"bytes=5-2", 416, 0, 0, "bytes */10"},
      {"bytes=0-1,4-5", 416, 0, 0, "bytes */10"},  // several ranges are refused
      {"items=0-1", 200, 0, 10, nullptr},          // another unit: the whole file
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.set("range", c.range);
    auto r = get("/data.bin", h);
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.content_range) {
      EXPECT_EQ(r.headers.get("content-range"), c.content_range) << c.range;
    }
    if (c.status != 416) {
      ASSERT_TRUE(r.file.has_value()) << c.range;
      EXPECT_EQ(r.file->offset, c.offset) << c.range;
      EXPECT_EQ(r.file->length, c.length) << c.range;
    } else {
      EXPECT_FALSE(r.file.has_value()) << c.range;
    }
  }
}

TEST_F(StaticFiles, ConditionalRequests) {
  const auto first = get("/app.js");
  const std::string modified(first.headers.get("last-modified").value());
  http::Headers same;
  same.set("if-modified-since", modified);
  EXPECT_EQ(get("/app.js", same).status, 304);
  http::Headers old;
  old.set("if-modified-since", "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(get("/app.js", old).status, 200);
  http::Headers unmodified;
  unmodified.set("if-unmodified-since", "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(get("/app.js", unmodified).status, 412);
  http::Headers garbage;
  garbage.set("if-modified-since", "yesterday");
  EXPECT_EQ(get("/app.js", garbage).status, 200);
}

TEST(MimeTypes, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.JS", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.wasm", "application/wasm"},
      {"a.glb", "model/gltf-binary"},
      {"noext", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"/ui/app.CSS", "text/css; charset=utf-8"},
      {"dir.js/noext", "application/octet-stream"},
      {"ui/.hidden", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"a.longextension", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_type_for_path(c.name), c.type) << c.name;
    EXPECT_EQ(mime_type_for_name(c.name), c.type) << c.name;
  }
}

}  // namespace
}  // namespace sivo::server
