// The operator watching videos on a public site through the built binary. The test runs in a
// network namespace of its own (private_network.h), where a stand-in site on a documentation
// address plays a public host: a page with an HTML5 video and its English caption track, which the
// real yt-dlp reads through the watch job's screening proxy. Redirects into the machine and into
// a private network are refused by the screen, a stream that another program would fetch is not
// taken, and a title goes to the site search, whose host cannot even be resolved in here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "code_task_node.h"
#include "core/process.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using namespace code_task;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

std::vector<std::string> results_of(const std::vector<json>& events, const std::string& tool) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == tool) {
      const json& r = e["result"];
      out.push_back(r.is_object() ? r.value("output", r.dump()) : r.is_string() ? r.get<std::string>() : r.dump());
    }
  return out;
}

TEST(OperatorWatchSite, APageIsWatchedWithItsCaptionsAndEveryHopIntoTheMachineIsRefused) {
  ASSERT_TRUE(find_program("yt-dlp")) << "yt-dlp is not installed (scripts/setup installs it)";
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;

  TempDir media;
  const fs::path clip = media.path() / "clip.mp4";
  command_output("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=10 -f lavfi -i "
                 "sine=frequency=440 -t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                 clip.string() + "'");
  const std::string clip_bytes = read_file_bytes(clip);
  ASSERT_GT(clip_bytes.size(), 1000u);
  // Rolling captions repeat their last line; the report keeps it once.
  const std::string captions =
      "WEBVTT\nKind: captions\n\n1\n00:00:00.000 --> 00:00:01.500\nThe <c>tide</c> comes in over the flats\n\n"
      "2\n00:00:01.500 --> 00:00:03.000\nThe tide comes in over the flats\nand the gulls follow the fishing boats home\n";

  StubHttpServer inside([](const StubRequest&, StubConnection& c) { c.send_response(200, "video/mp4", "x"); });
  to_public_side();
  StubHttpServer site(
      [&](const StubRequest& r, StubConnection& c) {
        if (r.target == "/watch.html")
          c.send_response(200, "text/html",
                          "<html><head><title>Tide at dawn</title></head><body><video controls>"
                          "<source src=\"/clip.mp4\" type=\"video/mp4\"><track kind=\"captions\" "
                          "src=\"/subs.vtt\" srclang=\"en\" label=\"English\"></video></body></html>");
        else if (r.target == "/clip.mp4")
          c.send_response(200, "video/mp4", clip_bytes);
        else if (r.target == "/subs.vtt")
          c.send_response(200, "text/vtt", captions);
        else if (r.target == "/away.mp4")
          c.send_response(302, "text/plain", "", {"Location: http://127.0.0.1:" + std::to_string(inside.port()) + "/clip.mp4"});
        else if (r.target == "/stream.html")
          c.send_response(200, "text/html",
                          "<html><head><title>Live</title></head><body><video><source src=\"rtmp://10.0.0.1/live/x\" "
                          "type=\"video/mp4\"></video></body></html>");
        else if (r.target == "/private.mp4")
          c.send_response(302, "text/plain", "", {"Location: http://10.0.0.1/clip.mp4"});
        else
          c.send_response(404, "text/plain", "no");
      },
      0, kPublicStandIn);
  to_node_side();

  auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
  lane->add_phase(
      Lane::kStarterMarker,
      {Lane::turn({}, R"({"understood":"add subtracts; make it add","plan":["read","fix","test"]})")});
  // One turn with the four calls: the run trims a history of failed calls, which would replay a turn.
  std::vector<json> execute = {Lane::turn(
      {call("w1", "watch_video", {{"source", site.url("/watch.html")}, {"keep_frames", true}, {"moments", 2}}),
       call("w2", "watch_video", {{"source", site.url("/away.mp4")}}),
       call("w3", "watch_video", {{"source", site.url("/private.mp4")}}),
       call("w4", "watch_video", {{"source", "tide at dawn over the flats"}}),
       call("w5", "watch_video", {{"source", site.url("/stream.html")}})})};
  for (json& turn : fix_turns()) execute.push_back(std::move(turn));
  lane->add_phase(kExecuteMarker, std::move(execute));
  CodeNode n(std::move(lane), proxy_to_nowhere_env());
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const fs::path repo = make_repo(n.work.path());
  const auto started = n.start("watch-site", kTask, repo);
  ASSERT_EQ(started.first, 200) << started.second;
  n.wait_end("watch-site");
  const std::vector<std::string> results = results_of(n.finished_events(started.second["conversation_id"]), "watch_video");
  ASSERT_GE(results.size(), 5u) << n.node->output();

  // The page: no vision model here, so the report says what is said, from the page's own track.
  const std::string& page = results[0];
  EXPECT_TRUE(page.starts_with("I could not SEE \"Tide at dawn")) << page;
  EXPECT_NE(page.find("\nSource: " + site.url("/watch.html")), std::string::npos) << page;
  EXPECT_NE(page.find("What is said/sung in it (from the video's own captions):\nThe tide comes in over the flats "
                      "and the gulls follow the fishing boats home"),
            std::string::npos)
      << page;
  // Two stills, each named in the report and lying in the uploads folder.
  std::vector<std::string> stills;
  for (size_t at = page.find("/api/uploads/watch-tide-at-dawn"); at != std::string::npos;
       at = page.find("/api/uploads/watch-tide-at-dawn", at + 1))
    stills.push_back(page.substr(at + 13, page.find_first_of("\n", at) - at - 13));
  ASSERT_EQ(stills.size(), 2u) << page;
  for (const std::string& name : stills) {
    bool found = false;
    for (const auto& e : fs::recursive_directory_iterator(n.work.path()))
      found = found || (e.path().filename() == name && e.path().parent_path().filename() == "uploads");
    EXPECT_TRUE(found) << name;
    // And the node serves it at the address the report gives.
    const auto served = http_request(n.port, "GET", "/api/uploads/" + name, {{"Authorization", "Bearer " + n.owner}}, 10s);
    ASSERT_TRUE(served.has_value()) << name;
    EXPECT_EQ(served->status, 200) << name;
    EXPECT_TRUE(served->body.starts_with("\xFF\xD8")) << name;
  }
  std::set<std::string> asked;
  for (const StubRequest& r : site.requests()) asked.insert(r.target);
  EXPECT_TRUE(asked.contains("/clip.mp4") && asked.contains("/subs.vtt")) << n.node->output();

  // Redirects: asked for at the site, refused before the machine or the private network is reached.
  EXPECT_EQ(results[1], "Could not watch that video: could not resolve/download the video: loopback targets are blocked");
  EXPECT_EQ(results[2],
            "Could not watch that video: could not resolve/download the video: private network targets are blocked");
  EXPECT_TRUE(inside.requests().empty());
  EXPECT_TRUE(asked.contains("/away.mp4") && asked.contains("/private.mp4"));
  // A title is a site search; its host is judged by the same screen (and cannot resolve in here).
  EXPECT_TRUE(results[3].starts_with(
      "Could not watch that video: could not resolve/download the video: host did not resolve: "))
      << results[3];
  EXPECT_NE(results[3].find("youtube.com"), std::string::npos) << results[3];
  // A stream the downloader would hand to another program (which connects past the screen) is not taken.
  EXPECT_TRUE(results[4].starts_with("Could not watch that video: could not resolve/download the video: ")) << results[4];
  EXPECT_NE(results[4].find("Requested format is not available"), std::string::npos) << results[4];
  // No work folder of a job is left behind.
  for (const auto& e : fs::recursive_directory_iterator(n.work.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("sivo-watch-")) << e.path();
}


// A downloader that other users may change is never run, and without a downloader the watch says
// it could not run one: either way nothing is fetched.
TEST(OperatorWatchSite, ADownloaderOthersCanWriteOrNoneIsNotRun) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  TempDir tools;
  const fs::path planted = tools.path() / "yt-dlp";
  const fs::path ran = tools.path() / "ran";
  std::ofstream(planted) << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  ::chmod(planted.c_str(), 0777);
  ::chmod(tools.path().c_str(), 0755);
  // A clip the watch could fetch by itself, were it to go round the missing downloader.
  std::atomic<int> fetched{0};
  to_public_side();
  StubHttpServer site(
      [&](const StubRequest&, StubConnection& conn) {
        ++fetched;
        conn.send_response(200, "video/mp4", "not a clip");
      },
      0, kPublicStandIn);
  to_node_side();
  const std::string clip = "http://" + std::string(kPublicStandIn) + ":" + std::to_string(site.port()) + "/clip.mp4";
  struct Case {
    std::string name;
    fs::path downloader;
    std::string result_start;
  };
  const Case cases[] = {
      {"writable by others", planted,
       "Could not watch that video: the video site downloader '" + planted.string() +
           "' is writable by other users, so it is not run"},
      {"none installed", tools.path() / "missing" / "yt-dlp", "Could not watch that video: failed to run yt-dlp: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane = std::make_unique<Lane>("scripted", std::vector<json>{Lane::turn({}, "{}")});
    lane->add_phase(
        Lane::kStarterMarker,
        {Lane::turn({}, R"({"understood":"add subtracts; make it add","plan":["read","fix","test"]})")});
    std::vector<json> execute = {Lane::turn({call("w1", "watch_video", {{"source", clip}})})};
    for (json& turn : fix_turns()) execute.push_back(std::move(turn));
    lane->add_phase(kExecuteMarker, std::move(execute));
    CodeNode n(std::move(lane), {{"SIVO_YTDLP_BIN", c.downloader.string()}});
    ASSERT_FALSE(n.owner.empty()) << n.node->output();
    const auto started = n.start("watch-planted", kTask, make_repo(n.work.path()));
    ASSERT_EQ(started.first, 200) << started.second;
    n.wait_end("watch-planted");
    const std::vector<std::string> results =
        results_of(n.finished_events(started.second["conversation_id"]), "watch_video");
    ASSERT_FALSE(results.empty()) << n.node->output();
    EXPECT_TRUE(results[0].starts_with(c.result_start)) << results[0];
  }
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(fetched.load(), 0);
}

}  // namespace
}  // namespace sivo::e2e
