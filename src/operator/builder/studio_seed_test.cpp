#include "operator/builder/studio_seed.h"

#include <gtest/gtest.h>

namespace sivo::operator_::builder {
namespace {

TEST(StudioSeed, PathsComeFromAnOkMessageOnlyEachOnce) {
  struct Case {
    const char* message;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"OK: drove 3d-studio and relocated 2 studio artifact(s) into the build folder.\nrelative_path(s):\n"
       "  models/3d-studio-1-proof.png\n  models/3d-studio-1.gltf  (model)\n  models/3d-studio-1.gltf\n",
       {"models/3d-studio-1-proof.png", "models/3d-studio-1.gltf"}},
      {"OK:\nmodels/ (none)\n  models/a", {"models/a"}},  // "models/" alone is shorter than 8 bytes
      {"ERROR: drive_studio_app produced no artifact file.\n  models/x.gltf", {}},
      {" OK: models/x.gltf", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(seeded_asset_paths(c.message), c.paths) << c.message;
}

TEST(StudioSeed, TheAuthorIsToldEachPath) {
  const std::string block = seeded_asset_block({"models/a.stl", "models/a-proof.png"});
  EXPECT_TRUE(block.starts_with("\n\nEMBEDDED STUDIO ASSET ALREADY GENERATED:"));
  EXPECT_NE(block.find("\n- models/a.stl\n- models/a-proof.png\nLink any downloadable .stl"), std::string::npos);
  EXPECT_TRUE(block.ends_with("so reference exactly these paths.\n"));
}

}  // namespace
}  // namespace sivo::operator_::builder
