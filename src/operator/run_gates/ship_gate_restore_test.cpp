#include "operator/run_gates/ship_gate_restore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::operator_::run_gates {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return read_whole_file(p).value_or(""); }

TEST(ShipGateRestore, GuttedOrUnparseableFilesComeBack) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  const std::string big = "<html><body>" + std::string(20000, 'x') + "</body></html>";
  std::ofstream(page) << std::string(3000, 'y');
  EXPECT_TRUE(restore_ship_gate_integrity(page, big));
  EXPECT_EQ(read(page), big);

  const std::string small = std::string(5000, 'z');
  std::ofstream(page) << std::string(100, 'y');
  EXPECT_FALSE(restore_ship_gate_integrity(page, small)) << "the shrink guard starts above 8192 bytes";

  const fs::path script = dir.path() / "app.py";
  std::ofstream(script) << "def f(:\n";
  EXPECT_TRUE(restore_ship_gate_integrity(script, std::string("def f():\n    return 1\n")));
  EXPECT_EQ(read(script), "def f():\n    return 1\n");
  std::ofstream(script) << "def g(:\n";
  EXPECT_FALSE(restore_ship_gate_integrity(script, std::string("def f(:\n")))
      << "it did not parse before either";

  EXPECT_FALSE(restore_ship_gate_integrity(page, std::nullopt));
  EXPECT_FALSE(restore_ship_gate_integrity(dir.path() / "gone.html", big));

  // A link in the page's place that leads out of its folder is not written through.
  sivo::testing::TempDir other;
  const fs::path outside = other.path() / "notes.html";
  std::ofstream(outside) << std::string(3000, 'n');
  const fs::path linked = dir.path() / "linked.html";
  fs::create_symlink(outside, linked);
  restore_ship_gate_integrity(linked, big);
  EXPECT_EQ(read(outside), std::string(3000, 'n'));
}

}  // namespace
}  // namespace sivo::operator_::run_gates
