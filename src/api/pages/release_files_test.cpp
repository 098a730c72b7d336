#include "api/pages/release_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/pages/testing/page_server.h"

namespace sivo::api::pages {
namespace {

using testing::PageServer;

std::string release_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

http::Headers range_header(const std::string& value) {
  http::Headers h;
  h.set("range", value);
  return h;
}

TEST(ReleaseFiles, RangesOfAThousandByteFile) {
  PageServer server;
  const std::string content = release_bytes(1000);
  server.write("server/ui/sivora.apk", content);
  struct Case {
    const char* range;  // nullptr: no header
    int status;
    const char* content_range;
    size_t first;
    size_t count;
  };
  const Case cases[] = {
      {nullptr, 200, nullptr, 0, 1000},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=500-100", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=0-10,20-30", 416, "bytes */1000", 0, 0},
      {"bytes=abc", 416, "bytes */1000", 0, 0},
      {"items=0-10", 200, nullptr, 0, 1000},
  };
  for (const auto& c : cases) {
    const auto r = c.range ? server.get("/sivora.apk", range_header(c.range)) : server.get("/sivora.apk");
    const std::string label = c.range ? c.range : "(none)";
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(std::string(r.headers.get("content-range").value_or("")), c.content_range ? c.content_range : "")
        << label;
    EXPECT_EQ(r.body, content.substr(c.first, c.count)) << label;
    if (c.status == 416) continue;
    EXPECT_EQ(r.headers.get("content-type"), "application/vnd.android.package-archive") << label;
    EXPECT_EQ(r.headers.get("content-disposition"), "attachment; filename=\"sivora.apk\"") << label;
    EXPECT_EQ(r.headers.get("accept-ranges"), "bytes") << label;
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache, no-store, max-age=0, must-revalidate") << label;
  }
}

TEST(ReleaseFiles, EmptyMissingFolderAndUntrustedFiles) {
  PageServer server;
  server.write("server/ui/CHECKSUMS.sha256", "");
  const auto whole = server.get("/CHECKSUMS.sha256");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("content-length"), "0");
  EXPECT_TRUE(whole.body.empty());
  const auto ranged = server.get("/CHECKSUMS.sha256", range_header("bytes=0-"));
  EXPECT_EQ(ranged.status, 416);
  EXPECT_EQ(ranged.headers.get("content-range"), "bytes */0");

  const auto missing = server.get("/sivora-debug.apk");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "sivora-debug.apk not found");

  std::filesystem::create_directories(server.ui_folder() / "sivora-desktop-linux-x86_64");
  const auto folder = server.get("/sivora-desktop-linux-x86_64");
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(folder.body, "sivora-desktop-linux-x86_64 not found");

  server.write("server/ui/sivora-desktop-windows-x86_64.exe", "MZ");
  EXPECT_EQ(server.get("/sivora-desktop-windows-x86_64.exe").body, "MZ");
  std::filesystem::permissions(server.ui_folder(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(server.get("/sivora-desktop-windows-x86_64.exe").status, 404);
}

TEST(ReleaseFiles, VersionManifestFromTheFolderOrGenerated) {
  PageServer server;
  const auto generated = server.get("/version.json");
  EXPECT_EQ(generated.status, 200);
  EXPECT_EQ(generated.headers.get("content-type"), "application/json");
  EXPECT_EQ(generated.body,
            "{\"downloads\":{\"android\":\"/sivora-debug.apk\",\"android_signed\":\"/sivora.apk\",\"linux\":"
            "\"/sivora-desktop-linux-x86_64\",\"linux_deb\":\"/sivora-desktop-linux-x86_64.deb\",\"windows\":"
            "\"/sivora-desktop-windows-x86_64.exe\"},\"version\":\"1.3.6\"}");
  EXPECT_TRUE(nlohmann::json::accept(generated.body));

  server.write("server/ui/version.json", std::string("{\"version\":\"9\xff\"}"));
  EXPECT_EQ(server.get("/version.json").body, generated.body);
  server.write("server/ui/version.json", "{\"version\": \"2.0.0\"}");
  EXPECT_EQ(server.get("/version.json").body, "{\"version\": \"2.0.0\"}");
}

TEST(ReleaseFiles, EditorExtensionIsTheNewestPackage) {
  PageServer server;
  EXPECT_EQ(server.get("/sivora.vsix").status, 404);
  EXPECT_EQ(server.get("/sivora.vsix").body, "VS Code extension not found");
  const auto older = server.write("app/vscode-extension/sivo-1.0.vsix", "old");
  const auto newer = server.write("app/vscode-extension/sivo-1.1.vsix", "new");
  server.write("app/vscode-extension/notes.txt", "not a package");
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(older, now - std::chrono::hours(2));
  std::filesystem::last_write_time(newer, now - std::chrono::hours(1));
  const auto r = server.get("/sivora.vsix");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "new");
  EXPECT_EQ(r.headers.get("content-disposition"), "attachment; filename=\"sivo-1.1.vsix\"");
  std::filesystem::last_write_time(older, now);
  EXPECT_EQ(server.get("/sivora.vsix").body, "old");
}

}  // namespace
}  // namespace sivo::api::pages
