#include "media/ops/face_identity.h"

#include <gtest/gtest.h>

namespace sivo::media {
namespace {

using nlohmann::json;

TEST(FaceIdentity, TheLastLineThatReadsAsJsonIsTheAnswer) {
  const std::vector<std::pair<std::string, json>> cases{
      {"loading model\n{\"ok\":true,\"faces\":[]}\n", json{{"ok", true}, {"faces", json::array()}}},
      {"{\"first\":1}\n{\"second\":2}\n", json{{"second", 2}}},
      {"{\"ok\":true}\n42\n", json(42)},
      {"{\"ok\":true}\n  \n done\n", json{{"ok", true}}},  // blank and non-JSON lines after it are passed over
      {"{\"ok\":false,\"error\":\"no face found\"}\r\n", json{{"ok", false}, {"error", "no face found"}}},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(face_identity_answer(out, ""), want) << out;
  const std::string err(400, 'e');
  const json none = face_identity_answer("progress 1\nprogress 2\n", err);
  EXPECT_EQ(none["error"], "face identity returned no result");
  EXPECT_EQ(none["detail"], std::string(300, 'e'));
  EXPECT_EQ(none["ok"], false);
}

}  // namespace
}  // namespace sivo::media
