#include "api/files/upload_routes.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;

TEST(UploadRoutes, ServesTheUploadsFolderByNameAndNothingOutsideIt) {
  sivo::testing::TempDir dir;
  const fs::path uploads = dir.path() / "uploads";
  dir.write("uploads/shot.png", "PNGDATA");
  dir.write("uploads/op_preview_index_abc.html", "<button>0</button>");
  dir.write("uploads/SHOT.PNG", "upper");
  dir.write("secret.txt", "not served");
  fs::create_symlink(dir.path() / "secret.txt", uploads / "link.txt");
  std::atomic<http::BlockingPool*> no_pool{nullptr};
  FilesDeps deps{nullptr, {}, "/nonexistent-home", &no_pool, nullptr, nullptr, nullptr, uploads};
  const server::RouteTable table = upload_routes(std::make_shared<const FilesDeps>(deps));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].access, server::RouteAccess::public_);
  auto state = server::testing::make_state(nullptr);

  struct Case {
    const char* name;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"shot.png", 200, "image/png", "PNGDATA"},
      {"op_preview_index_abc.html", 200, "text/html", "<button>0</button>"},
      {"SHOT.PNG", 200, "application/octet-stream", "upper"},
      {"missing.png", 404, "text/plain; charset=utf-8", "File not found"},
      {"link.txt", 403, "text/plain; charset=utf-8", "Access denied"},
      {"..", 403, "text/plain; charset=utf-8", "Access denied"},
      {"../secret.txt", 404, "text/plain; charset=utf-8", "File not found"},  // the slash is no separator
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = "GET";
    request.path = std::string("/api/uploads/") + c.name;
    request.params = {{"filename", c.name}};
    const http::Response response = sivo::testing::run_awaitable(table[0].handler(request, *state));
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.headers.get("content-type"), std::optional<std::string_view>(c.type)) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(response.headers.get("content-disposition"),
                std::optional<std::string>("inline; filename=\"" + std::string(c.name) + "\""));
    }
  }
}

// The media studio answers its mixes and effects as "/uploads/media/<name>": that address serves the
// uploads folder's media folder, and only that folder.
TEST(UploadRoutes, ServesTheMediaStudiosFilesFromTheUploadsMediaFolder) {
  sivo::testing::TempDir dir;
  const fs::path uploads = dir.path() / "uploads";
  dir.write("uploads/media/mix_1.mp4", "MP4DATA");
  dir.write("uploads/top.png", "top level");
  std::atomic<http::BlockingPool*> no_pool{nullptr};
  FilesDeps deps{nullptr, {}, "/nonexistent-home", &no_pool, nullptr, nullptr, nullptr, uploads};
  const server::RouteTable table = upload_routes(std::make_shared<const FilesDeps>(deps));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].path, "/uploads/media/{filename}");
  EXPECT_EQ(table[1].access, server::RouteAccess::public_);
  auto state = server::testing::make_state(nullptr);

  const std::tuple<const char*, int, const char*> cases[] = {
      {"mix_1.mp4", 200, "MP4DATA"},
      {"top.png", 404, "File not found"},
      {"..", 403, "Access denied"},
      {"../top.png", 404, "File not found"},  // the slash is no separator
  };
  for (const auto& [name, status, body] : cases) {
    http::Request request;
    request.method = "GET";
    request.path = std::string("/uploads/media/") + name;
    request.params = {{"filename", name}};
    const http::Response response = sivo::testing::run_awaitable(table[1].handler(request, *state));
    EXPECT_EQ(response.status, status) << name;
    EXPECT_EQ(response.body, body) << name;
    if (status == 200) {
      EXPECT_EQ(response.headers.get("content-type"), std::optional<std::string_view>("video/mp4"));
    }
  }
}

}  // namespace
}  // namespace sivo::api::files
