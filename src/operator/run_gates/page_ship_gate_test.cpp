// The structural ship gate on real folders: a page whose own links name missing files, and a page
// that calls a local /api route with and without a server beside it.
#include "operator/run_gates/page_ship_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::run_gates {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

TEST(ShipGate, MissingLocalFilesOfThePageMakeItPartial) {
  sivo::testing::TempDir dir;
  put_file(dir.path() / "style.css", "p{}");
  const std::string page =
      "<link href=\"style.css\"><script src='app.js?v=2'></script><a href=\"https://x.org/a.js\">x</a>"
      "<a href=\"#top\">t</a><img src=\"logo.png\"><a href=\"/about.html#team\">a</a>"
      "<svg><use xlink:href=\"icons.js\"/></svg><script src='app.js'></script><script src=\"././app.js#x\"></script>";
  // "././app.js#x" is the same local file as "app.js": listed once.
  EXPECT_EQ(missing_local_refs(page, dir.path()),
            (std::vector<std::string>{"icons.js", "/about.html", "app.js"}));
  const fs::path index = put_file(dir.path() / "index.html", page);
  const ShipGateOutcome gate = run_structural_ship_gate(index);
  EXPECT_EQ(gate.status, "partial");
  ASSERT_TRUE(gate.reason);
  EXPECT_TRUE(
      gate.reason->starts_with("The page links to file(s) that were never created (icons.js, /about.html, "
                               "app.js); its own links would 404."))
      << *gate.reason;
  put_file(dir.path() / "app.js", "");
  put_file(dir.path() / "icons.js", "");
  put_file(dir.path() / "about.html", "");
  EXPECT_EQ(run_structural_ship_gate(index).status, "done");
}

TEST(ShipGate, ALocalApiCallNeedsAServerBesideThePage) {
  sivo::testing::TempDir dir;
  const fs::path index =
      put_file(dir.path() / "index.html", "<script>fetch('/api/todos').then(r => r.json())</script>");
  EXPECT_TRUE(calls_local_api("const u = \"/api/items\";"));
  EXPECT_FALSE(calls_local_api("fetch('https://example.org/api/x')"));
  const ShipGateOutcome gate = run_structural_ship_gate(index);
  EXPECT_EQ(gate.status, "partial");
  EXPECT_TRUE(gate.reason &&
              gate.reason->starts_with("The page calls a local /api route but no backend server"));
  put_file(dir.path() / "server.py", "");
  EXPECT_EQ(run_structural_ship_gate(index).status, "done");
  // Not a page, or no artifact: nothing to look at.
  EXPECT_EQ(run_structural_ship_gate(put_file(dir.path() / "main.rs", "fn main() {}")).status, "done");
  EXPECT_EQ(run_structural_ship_gate(std::nullopt).status, "done");
}

}  // namespace
}  // namespace sivo::operator_::run_gates
