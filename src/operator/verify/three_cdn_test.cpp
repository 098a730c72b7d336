// Where the node's pages load three.js from, and which addresses its pinned copies answer.
#include "operator/verify/three_cdn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::verify {
namespace {

namespace fs = std::filesystem;

TEST(ThreeCdn, TheOriginAndHostsAreSettingsWithTheOriginsHostAlwaysRecognised) {
  const MapEnv none;
  const ThreeCdn plain = three_cdn(none);
  EXPECT_EQ(plain.origin, "https://cdn.jsdelivr.net/npm");
  EXPECT_EQ(plain.hosts, (std::vector<std::string>{"cdn.jsdelivr.net", "unpkg.com", "cdnjs.cloudflare.com"}));
  EXPECT_EQ(three_cdn_url(plain, "0.161.0", "build/three.module.js"),
            "https://cdn.jsdelivr.net/npm/three@0.161.0/build/three.module.js");

  const MapEnv set{{"SIVO_THREE_CDN_ORIGIN", "https://Mirror.Test:8443/npm//"},
                   {"SIVO_THREE_CDN_HOSTS", "UNPKG.com, esm.test\tunpkg.com"}};
  const ThreeCdn mirror = three_cdn(set);
  EXPECT_EQ(mirror.origin, "https://Mirror.Test:8443/npm");
  EXPECT_EQ(mirror.hosts, (std::vector<std::string>{"unpkg.com", "esm.test", "mirror.test"}));
  // Only an https address is taken as the origin.
  for (const char* origin : {"http://mirror.test/npm", "mirror.test", "https://user@mirror.test/", "https:///x"})
    EXPECT_EQ(three_cdn(MapEnv{{"SIVO_THREE_CDN_ORIGIN", origin}}).origin, "https://cdn.jsdelivr.net/npm") << origin;
}

TEST(ThreeCdn, AnyVersionOfThreeOnARecognisedHostIsAnsweredFromItsPin) {
  const ThreeCdn cdn = three_cdn(MapEnv{});
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"https://cdn.jsdelivr.net/npm/three@0.160.0/build/three.module.js", "three@0.161.0/build/three.module.js"},
      {"https://unpkg.com/three@0.150.0/examples/jsm/controls/OrbitControls.js?module",
       "three@0.161.0/examples/jsm/controls/OrbitControls.js"},
      {"https://cdn.jsdelivr.net/npm/three@0.161.0/addons/postprocessing/RenderPass.js",
       "three@0.161.0/examples/jsm/postprocessing/RenderPass.js"},
      {"https://unpkg.com/three", "three@0.161.0/build/three.module.js"},
      {"https://unpkg.com/three@0.120.0/build/three.min.js", "three@0.149.0/build/three.min.js"},
      {"https://cdnjs.cloudflare.com/ajax/libs/three.js/r128/three.min.js", "three@0.149.0/build/three.min.js"},
      {"https://unpkg.com/three@0.125.0/examples/js/controls/OrbitControls.js",
       "three@0.128.0/examples/js/controls/OrbitControls.js"},
      {"https://cdn.other.test/npm/three@0.161.0/build/three.module.js", std::nullopt},
      {"https://unpkg.com/three-stdlib@2.0.0/index.js", std::nullopt},
      {"https://unpkg.com/three@0.161.0/examples/jsm/../../../../etc/passwd", std::nullopt},
      {"https://unpkg.com/three@0.161.0/package.json", std::nullopt},
      {"ftp://unpkg.com/three@0.161.0/build/three.module.js", std::nullopt},
  };
  for (const auto& [url, pinned] : cases) EXPECT_EQ(pinned_three_path(url, cdn), pinned) << url;
}

TEST(ThreeCdn, APublishedPageLoadsThreeFromTheNodeWithItsCopyThere) {
  sivo::testing::TempDir copies;
  const fs::path module = copies.path() / "three@0.161.0/build/three.module.js";
  fs::create_directories(module.parent_path());
  std::ofstream(module) << "export {};";
  const ThreeCdn cdn = three_cdn(MapEnv{});
  const std::string page =
      "<!doctype html><html><head><title>t</title></head><body>"
      "<script type=\"importmap\">{\"imports\":{\"three\":\"https://cdn.jsdelivr.net/npm/three@0.160.0/build/"
      "three.module.js\",\"three/addons/\":\"https://cdn.jsdelivr.net/npm/three@0.160.0/examples/jsm/\"}}</script>"
      "<script src=\"https://unpkg.com/three@0.149.0/build/three.min.js\"></script>"
      "<a href=\"https://example.org/three@0.160.0/build/three.module.js\">x</a></body></html>";
  const std::string served = serve_three_from_node(page, cdn, copies.path());
  EXPECT_NE(served.find("\"three\":\"/vendor/three/three@0.161.0/build/three.module.js\""), std::string::npos)
      << served;
  EXPECT_EQ(served.find("<head><script"), std::string::npos) << "the page's own import map stays the only one";
  // No copy of the addon folder or the UMD build here: those addresses stay; another host is not
  // three's.
  EXPECT_NE(served.find("\"three/addons/\":\"https://cdn.jsdelivr.net/npm/three@0.160.0/examples/jsm/\""),
            std::string::npos);
  EXPECT_NE(served.find("https://unpkg.com/three@0.149.0/build/three.min.js"), std::string::npos);
  EXPECT_NE(served.find("https://example.org/three@0.160.0/build/three.module.js"), std::string::npos);
  // Without a map of its own, a page that imports by address gets one for its three prefixes.
  const std::string by_address = serve_three_from_node(
      "<html><head></head><body><script type=\"module\">import * as T from "
      "'https://unpkg.com/three@0.155.0/build/three.module.js';</script></body></html>",
      cdn, copies.path());
  EXPECT_NE(by_address.find("<head><script type=\"importmap\">{\"imports\":{\"https://unpkg.com/three@0.155.0/\":"
                            "\"/vendor/three/three@0.161.0/\"}}</script>"),
            std::string::npos)
      << by_address;
  EXPECT_NE(by_address.find("from '/vendor/three/three@0.161.0/build/three.module.js'"), std::string::npos);
  const std::string plain = "<html><body><p>No 3D here: https://unpkg.com/</p></body></html>";
  EXPECT_EQ(serve_three_from_node(plain, cdn, copies.path()), plain);
}

TEST(ThreeCdn, TheUmdScriptCarriesTheIntegrityOfTheCopy) {
  sivo::testing::TempDir copies;
  const ThreeCdn cdn = three_cdn(MapEnv{});
  EXPECT_EQ(three_umd_script(cdn, copies.path()),
            "<script src=\"https://cdn.jsdelivr.net/npm/three@0.149.0/build/three.min.js\"></script>");
  const fs::path umd = copies.path() / "three@0.149.0/build/three.min.js";
  fs::create_directories(umd.parent_path());
  std::ofstream(umd) << "abc";
  EXPECT_EQ(three_umd_script(cdn, copies.path()),
            "<script src=\"https://cdn.jsdelivr.net/npm/three@0.149.0/build/three.min.js\" "
            "integrity=\"sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn\" "
            "crossorigin=\"anonymous\"></script>");
}

}  // namespace
}  // namespace sivo::operator_::verify
