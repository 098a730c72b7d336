// The face gallery's routes through the built node against a stand-in of the face identity script
// (fixtures/face_identity_standin.py: no face model runs here) installed as the node's face
// install: enrol, list, identify and forget; consent and photo count checked before the script
// runs; only pictures of the media folders handed to it; the owner's alone; and the runner's
// answers for a missing install and a script that prints no JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "image_node.h"
#include "media/ops/inpaint.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct FaceNode : ImageNode {
  fs::path root = work.path() / "face-install";
  explicit FaceNode(bool installed = true) {
    fs::create_directories(outputs);
    if (installed) {
      fs::create_directories(root / "scripts");
      fs::create_directories(root / ".venv-face" / "bin");
      fs::copy_file(fs::path(SIVO_SOURCE_DIR) / "tests/e2e/fixtures/face_identity_standin.py",
                    root / "scripts" / "face_identity.py");
      ::chmod((root / "scripts" / "face_identity.py").c_str(), 0700);
      fs::create_symlink("/usr/bin/python3", root / ".venv-face" / "bin" / "python");
    }
    start({{"SIVO_FACE_IDENTITY_ROOT", root.string()},
           {"SIVO_LLAMA_SERVER_BIN", (work.path() / "no-engine").string()}});
  }
  // A photo of one shade in the outputs folder; its media URL.
  std::string photo(const std::string& name, uint8_t shade) const {
    std::ofstream(outputs / name, std::ios::binary)
        << *media::encode_png(media::RgbaImage{16, 16, std::vector<uint8_t>(16 * 16 * 4, shade)});
    return "/media/outputs/" + name;
  }
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto reply = method == "GET" ? http_request(port, "GET", path, {{"x-sivo-local-key", key}}, 30s)
                                 : post_json_with_local_key(port, key, path, body, 30s);
    if (!reply) return json{{"transport", "failed"}};
    EXPECT_EQ(reply->status, 200) << path << reply->body;
    return json::parse(reply->body);
  }
  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(root / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST(FaceGallery, EnrolIdentifyAndForgetThroughTheScript) {
  FaceNode n;
  const std::string a = n.photo("ada-1.png", 90), b = n.photo("ada-2.png", 140), other = n.photo("bob.png", 200);
  const json enrolled = n.call("POST", "/api/identity/faces/enroll",
                               json{{"name", "  Ada  "}, {"images", {a, 7, b}}, {"consent", true}}.dump());
  EXPECT_EQ(enrolled, (json{{"ok", true}, {"enrolled", "Ada"}, {"photos", 2}}));
  // The script was handed the trimmed name and the photos' resolved paths, in order.
  ASSERT_EQ(n.calls().size(), 1u);
  EXPECT_EQ(n.calls()[0], (json{"enroll", "--name", "Ada", "--consent", "--images",
                                (fs::canonical(n.outputs) / "ada-1.png").string(),
                                (fs::canonical(n.outputs) / "ada-2.png").string()}));
  EXPECT_EQ(n.call("GET", "/api/identity/faces"), (json{{"ok", true}, {"people", {{{"name", "Ada"}, {"photos", 2}}}}}));
  EXPECT_EQ(n.call("POST", "/api/identity/faces/identify", json{{"image", " " + b + " "}}.dump())["matches"],
            (json{{{"name", "Ada"}, {"score", 1.0}}}));
  EXPECT_EQ(n.call("POST", "/api/identity/faces/identify", json{{"image", other}}.dump())["matches"], json::array());
  EXPECT_EQ(n.call("POST", "/api/identity/faces/forget", json{{"name", "Ada"}}.dump()),
            (json{{"ok", true}, {"forgotten", true}}));
  EXPECT_EQ(n.call("GET", "/api/identity/faces")["people"], json::array());
  // The script's own refusal (it exits 1 after its JSON line) is passed through unchanged.
  std::ofstream(n.outputs / "notes.png") << "not a photo";
  EXPECT_EQ(n.call("POST", "/api/identity/faces/identify", json{{"image", "/media/outputs/notes.png"}}.dump()),
            (json{{"ok", false}, {"error", (fs::canonical(n.outputs) / "notes.png").string() + " is not a photo"}}));
}

TEST(FaceGallery, ConsentPhotosAndCallersAreCheckedBeforeTheScriptRuns) {
  FaceNode n;
  const std::string a = n.photo("a.png", 10), b = n.photo("b.png", 20);
  const json consent{{"ok", false},
                     {"error", "consent required"},
                     {"detail", "face data is special-category personal data - enrol only with the person's "
                                "explicit agreement"}};
  const json too_few{{"ok", false}, {"error", "need a name and at least two photos"}};
  const std::vector<std::pair<json, json>> enrolments{
      {{{"name", "Ada"}, {"images", {a, b}}, {"consent", false}}, consent},
      {{{"name", "Ada"}, {"images", {a, b}}, {"consent", "true"}}, consent},
      {{{"name", "Ada"}, {"images", {a}}, {"consent", false}}, too_few},
      {{{"name", "   "}, {"images", {a, b}}, {"consent", true}}, too_few},
      {{{"name", "Ada"}, {"images", {a, (n.data / "sivora.db").string()}}, {"consent", true}},
       {{"ok", false},
        {"error", "photo '" + (n.data / "sivora.db").string() +
                      "' must be an existing file inside the Sivo media output/upload folder"}}},
  };
  for (const auto& [body, want] : enrolments)
    EXPECT_EQ(n.call("POST", "/api/identity/faces/enroll", body.dump()), want) << body.dump();
  EXPECT_EQ(n.call("POST", "/api/identity/faces/identify", json{{"image", "  "}}.dump()),
            (json{{"ok", false}, {"error", "image path is required"}}));
  EXPECT_EQ(n.call("POST", "/api/identity/faces/identify", json{{"image", "/etc/passwd"}}.dump())["error"],
            "image must be an existing file inside the Sivo media output/upload folder");
  EXPECT_EQ(n.call("POST", "/api/identity/faces/forget", "{}"), (json{{"ok", false}, {"error", "name is required"}}));
  const auto unreadable = post_json_with_local_key(n.port, n.key, "/api/identity/faces/forget", "{nope", 10s);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 400);

  const auto tokens = sign_in_owner_and_guest(n.port, n.node->output());
  ASSERT_FALSE(tokens.guest.empty());
  const auto anonymous = http_request(n.port, "GET", "/api/identity/faces", {});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  const auto guest = http_send(n.port, "POST", "/api/identity/faces/forget",
                               {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tokens.guest}},
                               json{{"name", "Ada"}}.dump());
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->status, 403);
  EXPECT_TRUE(n.calls().empty()) << "the script ran for a refused request";
}

TEST(FaceGallery, AMissingInstallAndAScriptWithoutAnAnswer) {
  {
    FaceNode missing(false);
    const std::string a = missing.photo("a.png", 10), b = missing.photo("b.png", 20);
    const json not_installed{{"ok", false}, {"error", "face identity is not installed on this device"}};
    EXPECT_EQ(missing.call("GET", "/api/identity/faces"), not_installed);
    EXPECT_EQ(missing.call("POST", "/api/identity/faces/enroll",
                           json{{"name", "Ada"}, {"images", {a, b}}, {"consent", true}}.dump()),
              not_installed);
    // Its own checks come first.
    EXPECT_EQ(missing.call("POST", "/api/identity/faces/forget", "{}")["error"], "name is required");
  }
  {
    // An install without its script is not installed either.
    FaceNode scriptless;
    fs::remove(scriptless.root / "scripts" / "face_identity.py");
    EXPECT_EQ(scriptless.call("GET", "/api/identity/faces"),
              (json{{"ok", false}, {"error", "face identity is not installed on this device"}}));
  }
  FaceNode silent;
  std::ofstream(silent.root / "mode") << "silent";
  EXPECT_EQ(silent.call("GET", "/api/identity/faces"),
            (json{{"ok", false}, {"error", "face identity returned no result"}, {"detail", std::string(300, 'e')}}));
  // A script others may change is not run.
  ::chmod((silent.root / "scripts" / "face_identity.py").c_str(), 0722);
  const std::string refused = silent.call("GET", "/api/identity/faces").value("error", "");
  EXPECT_TRUE(refused.starts_with("could not run face identity: ") && refused.ends_with("is writable by other users, so it is not run"))
      << refused;
  EXPECT_EQ(silent.calls().size(), 1u);
}

}  // namespace
}  // namespace sivo::e2e
