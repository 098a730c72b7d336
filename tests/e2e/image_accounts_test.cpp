// The image tools and uploads of several accounts through the built node: the owner, a registered
// account and a sub-account of the owner. An upload is stored under a name nobody can guess; an
// account other than the owner reaches only its own pictures (and the public outputs), and what it
// makes lands in its own folder, served to it alone; a file that only claims to be a picture never
// reaches ffmpeg as anything else; members of the wrong kind are refused with 400.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/whole_file.h"
#include "image_node.h"
#include "media/ops/image_bytes.h"
#include "media/ops/inpaint.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string small_png() {
  media::RgbaImage picture{24, 16, std::vector<uint8_t>(24 * 16 * 4, 200)};
  for (size_t i = 0; i < picture.pixels.size(); i += 8) picture.pixels[i] = 30;
  return *media::encode_png(picture);
}

// The files directly in a folder (none when it is missing).
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().filename().string());
  return out;
}

struct AccountsNode : ImageNode {
  TwoAccountTokens tokens;
  std::string other;  // the token of a sub-account the owner made

  AccountsNode() {
    prepare("sd-turbo-q8.gguf", 4096);
    start({{"SIVO_LLAMA_SERVER_BIN", (work.path() / "no-engine").string()}});
    tokens = sign_in_owner_and_guest(port, node->output());
    const std::string credentials = R"({"username":"kim","password":"a third long phrase"})";
    auto made = http_send(port, "POST", "/accounts/sub",
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tokens.owner}},
                          credentials);
    auto login = http_send(port, "POST", "/auth/login", {{"Content-Type", "application/json"}}, credentials);
    if (made && made->status == 200 && login && login->status == 200)
      other = json::parse(login->body, nullptr, false).value("token", "");
  }
  // POST /api/upload of one file as the holder of `token`: the answer.
  json upload(const std::string& token, const std::string& name, const std::string& bytes) {
    const std::string boundary = "p1cture";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\nContent-Type: image/png\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    auto reply = http_send(port, "POST", "/api/upload",
                           {{"Authorization", "Bearer " + token},
                            {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                           form, 10s);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    return reply ? json::parse(reply->body, nullptr, false) : json();
  }
  std::pair<int, json> post(const std::string& token, const std::string& path, const json& body) {
    auto reply = http_send(port, "POST", path,
                           {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                           body.dump(), 60s);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  int get_status(const std::string& path, const std::string& token = "") {
    Headers headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = http_request(port, "GET", path, headers, 10s);
    return reply ? reply->status : 0;
  }
};

TEST(ImageAccounts, UploadsAreStoredUnderNamesNobodyCanGuess) {
  AccountsNode n;
  ASSERT_FALSE(n.tokens.owner.empty() || n.tokens.guest.empty()) << n.node->output();
  const std::string png = small_png();
  const json stored = n.upload(n.tokens.owner, "private.png", png);
  EXPECT_EQ(stored["original_name"], "private.png") << stored;
  const std::string name = stored.value("filename", "");
  // 32 hexadecimal digits of randomness before the client's own name.
  ASSERT_TRUE(name.size() == 32 + 1 + 11 && name.ends_with("_private.png")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
  EXPECT_EQ(read_whole_file(stored.value("path", "")), png);
  // The client's name opens nothing; the stored name is the link the owner was given.
  EXPECT_EQ(n.get_status("/api/uploads/private.png"), 404);
  EXPECT_EQ(n.get_status("/api/uploads/" + name), 200);
  // Two uploads of one name are two files.
  EXPECT_NE(n.upload(n.tokens.owner, "private.png", png).value("filename", ""), name);
}

TEST(ImageAccounts, AnAccountReachesOnlyItsOwnPicturesAndOwnsWhatItMakes) {
  AccountsNode n;
  ASSERT_FALSE(n.tokens.owner.empty() || n.tokens.guest.empty() || n.other.empty()) << n.node->output();
  const std::string png = small_png();
  const json owners = n.upload(n.tokens.owner, "private.png", png);
  const json guests = n.upload(n.tokens.guest, "mine.png", png);
  const std::string guest_path = guests.value("path", "");
  ASSERT_NE(guest_path.find("/uploads/accounts/"), std::string::npos) << guests;

  // The sub-account names the owner's upload by its link and its path, and the registered
  // account's by its path: none of them is read, and nothing is made from them.
  const std::vector<std::string> foreign{"/api/uploads/" + owners.value("filename", ""), owners.value("path", ""),
                                         guest_path};
  for (const std::string& reference : foreign) {
    auto [status, upscaled] = n.post(n.other, "/api/image/upscale", {{"image_path", reference}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(upscaled.value("error", ""), "image_path must reference an existing Sivo upload or media output")
        << reference << " " << upscaled;
    auto [edit_status, edited] =
        n.post(n.other, "/api/image/edit", {{"image_path", reference}, {"instruction", "make it black and white"}});
    EXPECT_EQ(edited.value("error", ""), "image_path must be an existing file inside the Sivo media output/upload folder")
        << reference << " " << edited;
    auto [seen_status, seen] = n.post(n.other, "/api/vision/describe", {{"image_path", reference}});
    EXPECT_EQ(seen.value("error", ""), "image_path must be an existing file inside the Sivo media folder")
        << reference << " " << seen;
  }
  EXPECT_TRUE(files_in(n.outputs).empty());

  // The registered account's own picture, by its path and by its link: the results are its own.
  for (const std::string& reference : {guest_path, "/api/uploads/" + guests.value("filename", "")}) {
    auto [status, upscaled] = n.post(n.tokens.guest, "/api/image/upscale", {{"image_path", reference}});
    ASSERT_EQ(upscaled.value("ok", false), true) << reference << " " << upscaled;
    const std::string url = upscaled["url"];
    ASSERT_TRUE(url.starts_with("/media/account/sivo_native_upscale_")) << url;
    const fs::path made = upscaled["path"].get<std::string>();
    EXPECT_EQ(made.parent_path().parent_path(), n.outputs / "accounts");
    EXPECT_EQ(media::decode_image_fully(read_whole_file(made).value_or("")).value_or(media::ImageSize{}).width, 48u);
    const std::string name = url.substr(std::string("/media/account/").size());
    // Served to its account alone: not without a credential, not to another account, not as a
    // public output.
    EXPECT_EQ(n.get_status(url), 401);
    EXPECT_EQ(n.get_status(url, n.tokens.guest), 200);
    EXPECT_EQ(n.get_status(url + "?token=" + n.tokens.guest), 200);
    EXPECT_EQ(n.get_status(url, n.other), 404);
    EXPECT_EQ(n.get_status("/media/outputs/" + name), 404);
    // And the account goes on from it; the sub-account cannot.
    auto [again_status, again] = n.post(n.tokens.guest, "/api/image/upscale", {{"image_path", url}});
    EXPECT_EQ(again.value("ok", false), true) << again;
    auto [stolen_status, stolen] = n.post(n.other, "/api/image/upscale", {{"image_path", url}});
    EXPECT_TRUE(stolen.contains("error")) << stolen;
  }
  auto [edit_status, grey] =
      n.post(n.tokens.guest, "/api/image/edit", {{"image_path", guest_path}, {"instruction", "make it black and white"}});
  ASSERT_EQ(grey.value("ok", false), true) << grey;
  EXPECT_TRUE(grey["url"].get<std::string>().starts_with("/media/account/sivo_nledit_")) << grey;
  EXPECT_TRUE(files_in(n.outputs).empty()) << "a result of another account landed in the public outputs";
  // The owner's own results stay where they were: the public outputs.
  auto [owner_status, owner_made] =
      n.post(n.tokens.owner, "/api/image/upscale", {{"image_path", owners.value("path", "")}});
  ASSERT_EQ(owner_made.value("ok", false), true) << owner_made;
  EXPECT_TRUE(owner_made["url"].get<std::string>().starts_with("/media/outputs/")) << owner_made;
  EXPECT_EQ(n.get_status(owner_made["url"]), 200);
}

// The other roads that take a picture of the request: image generation's references (one, and a
// contact sheet of several), the camera move, a video's frames, a storyboard's shots, a
// sequence's clips and a music video's pictures. The sub-account reaches neither the owner's upload
// nor the registered account's; what the registered account makes from its own pictures is its
// own; the owner's results stay in the public outputs.
TEST(ImageAccounts, ReferencesAndCameraMovesReadOnlyTheAccountsOwnPictures) {
  AccountsNode n;
  ASSERT_FALSE(n.tokens.owner.empty() || n.tokens.guest.empty() || n.other.empty()) << n.node->output();
  const std::string png = small_png();
  const json owners = n.upload(n.tokens.owner, "private.png", png);
  const json guests = n.upload(n.tokens.guest, "mine.png", png);
  const json others = n.upload(n.other, "kims.png", png);
  const std::string guest_path = guests.value("path", "");
  const std::string other_link = "/api/uploads/" + others.value("filename", "");
  const std::string refusal = "must be an existing file inside the Sivo media output/upload folder";
  // A short keyframe-motion clip (ffmpeg alone) of the request's frames.
  auto keyframe_video = [](json frames) {
    frames.update({{"prompt", "slow drift"}, {"video_engine", "sd_keyframe_motion"}, {"width", 64},
                   {"height", 48}, {"seconds", 1}, {"fps", 8}});
    return frames;
  };
  const std::vector<std::string> foreign{"/api/uploads/" + owners.value("filename", ""), owners.value("path", ""),
                                         guest_path};
  for (const std::string& reference : foreign) {
    const std::vector<std::pair<std::string, json>> asks{
        {"/api/generate/image", {{"prompt", "a fox"}, {"reference_images", {reference}}}},
        {"/api/generate/image", {{"prompt", "a fox"}, {"reference_images", {other_link, reference}}}},
        {"/api/video/camera-move", {{"source", reference}, {"frames", 4}, {"fps", 12}}},
        {"/api/generate/video", keyframe_video({{"first_frame_path", reference}})},
        {"/api/generate/video", keyframe_video({{"last_frame", reference}})},
        {"/api/generate/video/storyboard",
         keyframe_video({{"shots", {{{"prompt", "one"}, {"first_frame_path", reference}}}}})},
        {"/api/generate/video/music-project", {{"prompt", "a song video"}, {"identity_reference_path", reference}}},
    };
    for (const auto& [route, body] : asks) {
      auto [status, answer] = n.post(n.other, route, body);
      EXPECT_EQ(status, 200) << route;
      const std::string error = answer.value("error", "");
      EXPECT_NE(error.find(refusal), std::string::npos) << route << " " << body << " " << error;
      EXPECT_FALSE(answer.contains("url") && answer["url"].is_string()) << route << " " << answer["url"];
    }
  }
  // A clip of the registered account's, put in a sequence by the sub-account.
  const fs::path clip = n.work.path() / "clip.mp4";
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=8 -t 1 -pix_fmt yuv420p '" +
                 clip.string() + "'");
  const json guest_clip = n.upload(n.tokens.guest, "clip.mp4", read_whole_file(clip).value_or(""));
  auto [sequence_status, sequence] = n.post(
      n.other, "/api/generate/video/sequence", {{"clips", {guest_clip.value("path", "")}}, {"width", 64}, {"height", 48}});
  EXPECT_NE(sequence.value("error", "").find(refusal), std::string::npos) << sequence;
  EXPECT_TRUE(n.lines_of(".requests.jsonl").empty()) << "a foreign picture reached the runtime";
  EXPECT_TRUE(files_in(n.outputs).empty());
  std::error_code ec;
  for (fs::recursive_directory_iterator it(n.outputs, ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->is_regular_file()) << it->path();

  // The registered account's own pictures: its link and its path.
  const std::string guest_link = "/api/uploads/" + guests.value("filename", "");
  const std::vector<std::tuple<std::string, json, std::string>> own{
      {"/api/generate/image", {{"prompt", "a fox"}, {"reference_images", {guest_link}}}, "/media/account/sivo_img"},
      {"/api/generate/image",
       {{"prompt", "a fox"}, {"reference_images", {guest_path, guest_link}}},
       "/media/account/sivo_img"},
      {"/api/video/camera-move", {{"source", guest_path}, {"frames", 4}, {"fps", 12}}, "/media/account/sivo_camera"},
      {"/api/generate/video", keyframe_video({{"first_frame_path", guest_link}}), "/media/account/sivo_kfvideo"},
  };
  for (const auto& [route, body, prefix] : own) {
    auto [status, answer] = n.post(n.tokens.guest, route, body);
    const std::string url = answer.value("url", "");
    ASSERT_TRUE(url.starts_with(prefix)) << route << " " << url << " " << answer.value("error", "");
    // A generation job names its artifact by the same link.
    if (answer.contains("artifact")) {
      EXPECT_EQ(answer["artifact"].value("url", ""), url) << route;
    }
    EXPECT_EQ(n.get_status(url), 401);
    EXPECT_EQ(n.get_status(url, n.tokens.guest), 200);
    EXPECT_EQ(n.get_status(url, n.other), 404);
    EXPECT_EQ(n.get_status("/media/outputs/" + url.substr(std::string("/media/account/").size())), 404);
  }
  const auto requests = n.lines_of(".requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/sdapi/v1/img2img");
  EXPECT_TRUE(files_in(n.outputs).empty()) << "a result of another account landed in the public outputs";

  // The owner's references and camera moves read its uploads and publish as before.
  const std::vector<std::pair<std::string, json>> owner_asks{
      {"/api/generate/image", {{"prompt", "a fox"}, {"reference_images", {owners.value("path", "")}}}},
      {"/api/video/camera-move", {{"source", "/api/uploads/" + owners.value("filename", "")}, {"frames", 4}}},
      {"/api/generate/video", keyframe_video({{"first_frame_path", owners.value("path", "")}})},
  };
  for (const auto& [route, body] : owner_asks) {
    auto [status, answer] = n.post(n.tokens.owner, route, body);
    const std::string url = answer.value("url", "");
    ASSERT_TRUE(url.starts_with("/media/outputs/")) << route << " " << url << " " << answer.value("error", "");
    EXPECT_EQ(n.get_status(url), 200);
  }
}

// The media studio's effects and mixes: the sub-account reaches no other account's audio, by its
// path or its bare name; the registered account's result is its own; the owner's stays where the
// studio always wrote it.
TEST(ImageAccounts, StudioEffectsReadAndKeepOnlyTheAccountsOwnAudio) {
  AccountsNode n;
  ASSERT_FALSE(n.tokens.owner.empty() || n.tokens.guest.empty() || n.other.empty()) << n.node->output();
  const fs::path tone = n.work.path() / "tone.wav";
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 '" + tone.string() +
                 "'");
  const std::string wav = read_whole_file(tone).value_or("");
  ASSERT_FALSE(wav.empty());
  const json owners = n.upload(n.tokens.owner, "tone.wav", wav);
  const json guests = n.upload(n.tokens.guest, "tone.wav", wav);
  for (const std::string& reference : {owners.value("path", ""), owners.value("filename", ""), guests.value("path", "")}) {
    for (const char* route : {"/media/apply_fx", "/media/export"}) {
      auto [status, answer] =
          n.post(n.other, route, {{"audio_url", reference}, {"effect", "tremolo"}, {"clips", {reference}}});
      EXPECT_EQ(answer.value("ok", true), false) << route << " " << reference << " " << answer;
      EXPECT_NE(answer.value("error", "").find("must be an existing file inside the Sivo media output/upload folder"),
                std::string::npos)
          << route << " " << reference << " " << answer;
    }
  }
  auto [status, mine] =
      n.post(n.tokens.guest, "/media/apply_fx", {{"audio_url", guests.value("filename", "")}, {"effect", "tremolo"}});
  const std::string url = mine.value("url", "");
  ASSERT_TRUE(url.starts_with("/media/account/fx_")) << mine;
  EXPECT_EQ(n.get_status(url, n.tokens.guest), 200);
  EXPECT_EQ(n.get_status(url, n.other), 404);
  EXPECT_EQ(n.get_status("/uploads/media/" + url.substr(std::string("/media/account/").size())), 404);
  auto [owner_status, owner_fx] =
      n.post(n.tokens.owner, "/media/apply_fx", {{"audio_url", owners.value("path", "")}, {"effect", "tremolo"}});
  ASSERT_TRUE(owner_fx.value("url", "").starts_with("/uploads/media/fx_")) << owner_fx;
  EXPECT_EQ(n.get_status(owner_fx["url"]), 200);
}

// The file manager's upload into the uploads folder (its default target, or named) stores each
// file under a name nobody can guess, since that folder is served to anyone by name; a folder of
// its own keeps the cleaned name.
TEST(ImageAccounts, FileManagerUploadsIntoTheUploadsFolderGetNamesNobodyCanGuess) {
  AccountsNode n;
  ASSERT_FALSE(n.tokens.owner.empty()) << n.node->output();
  const std::string png = small_png();
  auto send = [&](const std::string& query) {
    const std::string boundary = "f1les";
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             "private.png\"\r\nContent-Type: image/png\r\n\r\n" + png + "\r\n--" + boundary + "--\r\n";
    auto reply = http_send(n.port, "POST", "/files/upload" + query,
                           {{"Authorization", "Bearer " + n.tokens.owner},
                            {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                           form, 10s);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    const json answer = reply ? json::parse(reply->body, nullptr, false) : json();
    EXPECT_EQ(answer.value("count", 0), 1) << answer;
    const json uploaded = answer.value("uploaded", json::array());
    return uploaded.empty() ? json::object() : uploaded.front();
  };
  const fs::path uploads = fs::path(n.upload(n.tokens.owner, "first.png", png).value("path", "")).parent_path();
  ASSERT_FALSE(uploads.empty());
  std::vector<std::string> stored;
  for (const std::string& query : {std::string(), "?path=" + uploads.string()}) {
    const json entry = send(query);
    EXPECT_EQ(entry.value("filename", ""), "private.png") << entry;
    const fs::path path = entry.value("path", "");
    const std::string name = path.filename().string();
    ASSERT_TRUE(name.size() == 32 + 1 + 11 && name.ends_with("_private.png")) << entry;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
    EXPECT_EQ(read_whole_file(path), png);
    EXPECT_EQ(n.get_status("/api/uploads/" + name), 200);
    stored.push_back(name);
  }
  EXPECT_NE(stored[0], stored[1]);
  EXPECT_EQ(n.get_status("/api/uploads/private.png"), 404);
  // A folder that no route serves by name keeps the cleaned name, as the file manager shows it.
  const fs::path own = uploads / "kept";
  const json entry = send("?path=" + own.string());
  EXPECT_EQ(entry.value("path", ""), (own / "private.png").string()) << entry;
}

// An HLS playlist uploaded under a picture's name, whose one segment is a clip outside every media
// folder: ffmpeg would read the playlist and publish the clip's first frame.
TEST(ImageAccounts, APlaylistUnderAPictureNameIsNotRead) {
  AccountsNode n;
  ASSERT_FALSE(n.tokens.guest.empty()) << n.node->output();
  const fs::path clip = n.work.path() / "elsewhere" / "secret.ts";
  fs::create_directories(clip.parent_path());
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=32x24:rate=5 -t 1 -c:v mpeg2video '" +
                 clip.string() + "'");
  ASSERT_TRUE(fs::is_regular_file(clip));
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1,\nfile:" + clip.string() + "\n#EXT-X-ENDLIST\n";
  const json stored = n.upload(n.tokens.guest, "pic.png", playlist);
  auto [status, edited] = n.post(n.tokens.guest, "/api/image/edit",
                                 {{"image_path", stored.value("path", "")}, {"instruction", "make it black and white"}});
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(edited.contains("url")) << edited;
  EXPECT_TRUE(edited.value("error", "").starts_with("Could not read source image: ")) << edited;
  EXPECT_TRUE(files_in(n.outputs).empty());
  EXPECT_TRUE(files_in(n.outputs / "accounts").empty());
  std::error_code ec;
  for (fs::recursive_directory_iterator it(n.outputs, ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->is_regular_file()) << it->path();
}

TEST(ImageAccounts, MembersOfTheWrongKindAreRefused) {
  AccountsNode n;
  ASSERT_FALSE(n.tokens.guest.empty()) << n.node->output();
  const json stored = n.upload(n.tokens.guest, "mine.png", small_png());
  const std::string path = stored.value("path", "");
  const std::vector<std::tuple<std::string, json, std::string>> cases{
      {"/api/image/upscale", {{"image_path", 5}}, "image_path must be a string"},
      {"/api/image/upscale", {{"image_path", path}, {"scale", "x"}}, "scale must be a number"},
      {"/api/image/upscale", {{"image_path", path}, {"method", 5}}, "method must be a string"},
      {"/api/image/upscale", {{"image_path", path}, {"mode", json::array()}}, "mode must be a string"},
      {"/api/image/edit", {{"image_path", 5}, {"instruction", "sharpen"}}, "image_path must be a string"},
      {"/api/image/edit", {{"image_path", path}, {"instruction", 7}}, "instruction must be a string"},
      {"/api/image/edit", {{"image_path", path}, {"action", true}}, "action must be a string"},
      {"/api/image/edit", {{"image_path", path}, {"prompt", json::object()}}, "prompt must be a string"},
      {"/api/image/edit", {{"action", "save"}, {"image_data", 1}}, "image_data must be a string"},
  };
  for (const auto& [route, body, error] : cases) {
    auto [status, answer] = n.post(n.tokens.guest, route, body);
    EXPECT_EQ(status, 400) << route << " " << body;
    EXPECT_EQ(answer.value("error", ""), error) << route << " " << body;
  }
  EXPECT_TRUE(files_in(n.outputs / "accounts").empty());
  // A null member counts as absent.
  auto [status, answer] = n.post(n.tokens.guest, "/api/image/upscale", {{"image_path", path}, {"scale", nullptr}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer.value("requested_scale", 0.0), 2.0) << answer;
}

}  // namespace
}  // namespace sivo::e2e
