#include "files/projects/bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::files {
namespace {

const StarterFile* find(const std::vector<StarterFile>& files, const std::string& path) {
  for (const StarterFile& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

TEST(Bootstrap, SlugsAndTheNameNeverBecomeMarkupOrCode) {
  EXPECT_EQ(bootstrap_slug("My First App!"), "my-first-app");
  EXPECT_EQ(bootstrap_slug("Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF"
                           "code"),
            "caf-n-code");
  EXPECT_EQ(bootstrap_slug("???"), "");
  const std::string hostile = "</title><script>alert(1)</script>\";process.exit()//";
  auto site = starter_files("website", hostile, {});
  ASSERT_TRUE(site.has_value());
  const std::string& page = find(*site, "index.html")->content;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;/title&gt;&lt;script&gt;"), std::string::npos);
  auto app = starter_files("fullstack_app", hostile, {});
  ASSERT_TRUE(app.has_value());
  const std::string& server = find(*app, "server.js")->content;
  EXPECT_NE(server.find("const APP_NAME = \"</title><script>alert(1)</script>\\\";process.exit()//\";"),
            std::string::npos)
      << server;
  EXPECT_NE(
      find(*app, "package.json")->content.find("\"name\": \"title-script-alert-1-script-process-exit\""),
      std::string::npos);
  // The package file is the two-space pretty print and nothing after it.
  auto shop = starter_files("fullstack_app", "Shop", {});
  ASSERT_TRUE(shop.has_value());
  const std::string& package = find(*shop, "package.json")->content;
  const nlohmann::json parsed = nlohmann::json::parse(package);
  EXPECT_EQ(parsed, (nlohmann::json{{"name", "shop"},
                                    {"private", true},
                                    {"type", "module"},
                                    {"scripts", {{"dev", "node server.js"}, {"start", "node server.js"}}},
                                    {"dependencies", {{"express", "^4.21.2"}}}}));
  EXPECT_EQ(package, nlohmann::ordered_json::parse(package).dump(2));
}

TEST(Bootstrap, TheSceneCarriesThreeFromTheNodesOwnCopy) {
  sivo::testing::TempDir dir;
  EXPECT_FALSE(starter_files("three_d_game", "World", dir.path()).has_value());
  std::ofstream(dir.path() / "three.module.js") << "export const REVISION = '149';";
  std::ofstream(dir.path() / "OrbitControls.js") << "export class OrbitControls {}";
  auto scene = starter_files("three_d_game", "World", dir.path());
  ASSERT_TRUE(scene.has_value());
  ASSERT_NE(find(*scene, "vendor/three/three.module.js"), nullptr);
  EXPECT_EQ(find(*scene, "index.html")->content.find("cdn"), std::string::npos);
}

}  // namespace
}  // namespace sivo::files
