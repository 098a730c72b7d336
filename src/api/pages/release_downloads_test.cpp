#include "api/pages/release_downloads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/pages/testing/page_server.h"

namespace sivo::api::pages {
namespace {

using testing::PageServer;

const std::string kSum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ReleaseDownloads, AnEmptyFolderOffersNothingUnderTheAppsVersion) {
  PageServer server;
  server.write("server/ui/index.html", "<html></html>");
  const auto r = server.get("/api/releases/downloads");
  ASSERT_EQ(r.status, 200);
  const auto answer = nlohmann::json::parse(r.body);
  const std::string base(release_site_base());
  EXPECT_EQ(answer, (nlohmann::json{{"changelog", nullptr},
                                    {"checksum_url", base + "/CHECKSUMS.sha256"},
                                    {"files", nlohmann::json::array()},
                                    {"site_base", base},
                                    {"version", "1.3.6"}}));
  EXPECT_TRUE(base.starts_with("https://"));
  EXPECT_FALSE(base.ends_with("/"));
}

TEST(ReleaseDownloads, FilesAreFoundByManifestAddressOrDefaultPathWithTheirChecksums) {
  PageServer server;
  server.write("server/ui/win.exe", "windows build");
  server.write("server/ui/sivora-debug.apk", "apk");
  server.write("server/ui/sivora-desktop-linux-x86_64", "elf");
  server.write(
      "server/ui/CHECKSUMS.sha256",
      "old  sivora-debug.apk\n" + kSum + "  sivora-debug.apk\nshort\nabc  sivora-desktop-linux-x86_64 x\n");
  server.write("server/ui/version.json",
               R"({"version":"2.0.1","changelog":["faster"],"downloads":{
                   "windows":"https://cdn.example/win.exe?x=1",
                   "linux":{"url":"/missing-file","sha256":"zzz"},
                   "android_signed":{"url":"   "}}})");
  const auto answer = nlohmann::json::parse(server.get("/api/releases/downloads").body);
  const std::string base(release_site_base());
  EXPECT_EQ(answer["version"], "2.0.1");
  EXPECT_EQ(answer["changelog"], nlohmann::json::array({"faster"}));
  const auto& files = answer["files"];
  ASSERT_EQ(files.size(), 3u) << files;
  EXPECT_EQ(files[0]["id"], "android");
  EXPECT_EQ(files[0]["url"], base + "/sivora-debug.apk?v=" + kSum.substr(0, 12));
  EXPECT_EQ(files[0]["checksum"], kSum);
  EXPECT_EQ(files[0]["size_bytes"], 3);
  EXPECT_EQ(files[1]["id"], "windows");
  EXPECT_EQ(files[1]["url"], "https://cdn.example/win.exe?x=1");
  EXPECT_EQ(files[1]["filename"], "win.exe");
  EXPECT_EQ(files[1]["checksum"], "");
  EXPECT_EQ(files[2]["id"], "linux");
  EXPECT_EQ(files[2]["checksum"], "abc");
  EXPECT_EQ(files[2]["url"], base + "/sivora-desktop-linux-x86_64");
  EXPECT_EQ(files[2]["description"], "Portable Linux executable; use the .deb when available");
}

}  // namespace
}  // namespace sivo::api::pages
