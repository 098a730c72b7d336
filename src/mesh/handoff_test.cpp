// The sending side of a hand-off: which device a request names, the request as the peer reads it,
// and what each answer of the peer becomes.
#include "mesh/handoff.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/testing/stub_http_server.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;
using Kind = HandoffOutcome::Kind;

TEST(HandoffTarget, ARequestNamesADeviceByIdThenNameThenItsClass) {
  const std::vector<HandoffDevice> devices = {{"a1", "Office PC", "windows"},
                                              {"b2", "Laptop", "macos-arm64"},
                                              {"c3", "Work Phone", "ios"},
                                              {"laptop", "Hall", "linux"}};
  const struct {
    const char* requested;
    DeviceResolution::Kind kind;
    size_t index;
    const char* matched_by;
  } cases[] = {
      {"A1", DeviceResolution::Kind::found, 0, "id"},
      {"  office \t pc ", DeviceResolution::Kind::found, 0, "name"},
      // An id that is another device's name wins over that name, wherever it stands.
      {"laptop", DeviceResolution::Kind::found, 3, "id"},
      {"work  PHONE", DeviceResolution::Kind::found, 2, "name"},
      {"phone", DeviceResolution::Kind::none, 0, ""},  // a word of a name is no name
      {"mac", DeviceResolution::Kind::found, 1, "class"},
      {"macos", DeviceResolution::Kind::found, 1, "class"},
      {"iphone", DeviceResolution::Kind::found, 2, "class"},
      {"windows", DeviceResolution::Kind::found, 0, "class"},
      {"arm64", DeviceResolution::Kind::none, 0, ""},
      {"android", DeviceResolution::Kind::none, 0, ""},
      {"   ", DeviceResolution::Kind::none, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const DeviceResolution r = resolve_target_device(c.requested, devices);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind != DeviceResolution::Kind::found) continue;
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.matched_by, c.matched_by);
  }
  EXPECT_EQ(resolve_target_device("laptop", {}).kind, DeviceResolution::Kind::none);

  // Two candidates at one step are ambiguous, named as stored.
  const std::vector<HandoffDevice> two = {
      {"x", "Laptop", "linux"}, {"y", "laptop", "linux"}, {"z", "Home Laptop", "macos"}};
  const DeviceResolution same_name = resolve_target_device("LAPTOP", two);
  EXPECT_EQ(same_name.kind, DeviceResolution::Kind::ambiguous);
  EXPECT_EQ(same_name.names, (std::vector<std::string>{"Laptop", "laptop"}));
  // A word of a name is no name: "laptop" names neither of these.
  EXPECT_EQ(resolve_target_device("laptop", {two[2], {"w", "Work Laptop", ""}}).kind, DeviceResolution::Kind::none);
  EXPECT_EQ(resolve_target_device("linux", two).names, (std::vector<std::string>{"Laptop", "laptop"}));
}

TEST(HandoffTarget, APlatformGivesItsFirstWordWithTheAliasesOfMacAndIphone) {
  const struct {
    const char* platform;
    std::vector<std::string> words;
  } cases[] = {
      {"macos-arm64", {"macos", "mac"}}, {"macOS", {"macos", "mac"}}, {"iOS 17", {"ios", "iphone"}},
      {"windows", {"windows"}},          {"linux/x86_64", {"linux"}}, {"/linux", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(device_class_words(c.platform), c.words) << c.platform;
}

TEST(HandoffAnswer, EachStatusAndBodyIsClassified) {
  const struct {
    int status;
    const char* body;
    Kind kind;
    const char* text;
  } cases[] = {
      {200, R"({"job_id":0})", Kind::unresolved, "answered without saying which job it started"},
      {200, R"({"job_id":"7"})", Kind::unresolved, "answered without saying which job it started"},
      {200, R"({"reason":"  queued nowhere "})", Kind::unresolved, "queued nowhere"},
      {409, R"({"ok":false,"conflict":true,"job_id":3,"error":"other work"})", Kind::conflict, "other work"},
      {409, R"({"conflict":true,"reason":"   "})", Kind::conflict,
       "that request already names different work there"},
      // A "reason" that says nothing is not passed over for the "error".
      {409, R"({"reason":"","error":"on battery"})", Kind::refused, "it would not say why"},
      {409, R"({"ok":false,"refused":true,"reason":"on battery"})", Kind::refused, "on battery"},
      {409, R"({"conflict":"yes"})", Kind::refused, "it would not say why"},
      {404, R"({"error":"no such route"})", Kind::unreachable, "no such route"},
      {401, "{}", Kind::unreachable, "answered 401"},
      {503, R"({"error":" restarting "})", Kind::unresolved, "restarting"},
      {500, "[]", Kind::unresolved, "answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const HandoffOutcome out = classify_handoff_answer(c.status, c.body);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.job_id, 0);
  }
  const HandoffOutcome taken =
      classify_handoff_answer(201, R"({"job_id":7,"device_id":"dev-b","device_name":7})");
  EXPECT_TRUE(taken.accepted());
  EXPECT_EQ(taken.job_id, 7);
  EXPECT_EQ(taken.device_id, "dev-b");
  EXPECT_EQ(taken.device_name, "") << "a name that is not text is none";
  // The body is read first, whatever the status: an empty 404 is not known to have missed.
  for (const int status : {200, 404, 503}) {
    const HandoffOutcome unreadable = classify_handoff_answer(status, "");
    EXPECT_EQ(unreadable.kind, Kind::unresolved) << status;
    EXPECT_TRUE(unreadable.text.starts_with("answered " + std::to_string(status) +
                                            " with something that could not be read ("))
        << unreadable.text;
  }
}

// The request reaches the peer's run route once, with its token and its members in order; a
// closed port is unreachable, a peer that never answers unresolved.
TEST(HandoffFanout, AChildNamingAPeerIsSentThereAndItsOutcomeRendered) {
  std::atomic<int> status{200};
  std::string body = R"({"job_id":7})";
  sivo::testing::StubHttpServer peer([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send_response(status.load(), "application/json", body);
  });
  HttpClient client;
  const std::vector<PairedPeer> peers = {
      {.device_id = "d1", .name = "Desk", .base_url = "http://127.0.0.1:" + std::to_string(peer.port()), .token = "t"}};
  const auto send = [&](std::string_view device) {
    return fanout_child_handoff(client, peers, device, "build it", true, "me", "Mine", "req-1",
                                std::chrono::seconds(5));
  };
  // No device, or one no peer has byte for byte: the fan-out keeps the child.
  EXPECT_FALSE(send(""));
  EXPECT_FALSE(send("D1"));
  const auto accepted = send("d1");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->answer, (json{{"device", "d1"}, {"accepted", true}, {"remote_job_id", 7}}));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].body,
            R"({"task":"build it","weight":"agentic","origin_device_id":"me","origin_device_name":"Mine",)"
            R"("origin_job_id":0,"request_id":"req-1"})");
  status = 409;
  body = R"({"reason":"not now"})";
  EXPECT_EQ(send("d1")->answer, (json{{"device", "d1"}, {"accepted", false}, {"refused", "not now"}}));
  // The other outcomes name their kind and show it in its debug form, the text quoted and escaped.
  status = 503;
  body = R"({"error":"said \"busy\"\\again"})";
  EXPECT_EQ(send("d1")->answer, (json{{"device", "d1"},
                                      {"accepted", false},
                                      {"not_taken", "unresolved"},
                                      {"detail", R"(Unresolved("said \"busy\"\\again"))"}}));
}

TEST(HandoffAnswer, TheRequestReachesThePeersRunRouteWithItsToken) {
  sivo::testing::StubHttpServer peer([](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
    if (r.method == "POST" && r.target == "/api/mesh/handoff/run" && r.header("authorization") == "Bearer tok")
      c.send_response(200, "application/json", R"({"job_id":12,"device_id":"dev-work","device_name":"Work"})");
    else
      c.send_response(401, "application/json", R"({"error":"Authentication required."})");
  });
  HttpClient client;
  const HandoffRequest request{.task = "open maps",
                               .weight = "agentic",
                               .origin_device_id = "dev-node",
                               .origin_device_name = "Node",
                               .origin_job_id = 4,
                               .request_id = "req-9"};
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "//";
  const HandoffOutcome sent = post_handoff_request(client, base, "tok", request, std::chrono::seconds(5));
  EXPECT_TRUE(sent.accepted()) << sent.text;
  EXPECT_EQ(sent.job_id, 12);
  EXPECT_EQ(sent.device_name, "Work");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].body,
            R"({"task":"open maps","weight":"agentic","origin_device_id":"dev-node","origin_device_name":"Node",)"
            R"("origin_job_id":4,"request_id":"req-9"})");
  const HandoffOutcome refused = post_handoff_request(client, base, "wrong", request, std::chrono::seconds(5));
  EXPECT_EQ(refused.kind, Kind::unreachable);
  EXPECT_EQ(refused.text, "Authentication required.");

  const uint16_t closed = peer.port();
  peer.stop();
  const HandoffOutcome gone = post_handoff_request(client, "http://127.0.0.1:" + std::to_string(closed), "tok",
                                                   request, std::chrono::seconds(5));
  EXPECT_EQ(gone.kind, Kind::unreachable);
  EXPECT_TRUE(gone.text.starts_with("could not be reached (")) << gone.text;

  sivo::testing::StubHttpServer silent(
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) { c.wait_release(); });
  const HandoffOutcome stalled = post_handoff_request(client, "http://127.0.0.1:" + std::to_string(silent.port()),
                                                      "tok", request, std::chrono::milliseconds(300));
  EXPECT_EQ(stalled.kind, Kind::unresolved);
  EXPECT_TRUE(stalled.text.starts_with("did not answer (")) << stalled.text;
}

TEST(PeerAdmissionAsk, EachAnswerIsReadAndOnlyAFailedTryIsRepeated) {
  using K = PeerAdmission::Kind;
  const struct {
    int status;
    const char* body;
    K kind;
    const char* error;
  } answers[] = {
      {200, R"({"admitted":true,"job_id":7,"device_name":"Desk"})", K::admitted, ""},
      {200, R"({"admitted":false})", K::not_admitted, ""},
      {200, R"({"admitted":"yes"})", K::error, "did not say whether it has the request"},
      {200, R"({"admitted":true,"job_id":0})", K::error,
       "said it has the request but not which job it became"},
      {503, R"({})", K::error, "answered 503"},
  };
  for (const auto& a : answers) {
    const PeerAdmission read = classify_admission_answer(a.status, a.body);
    EXPECT_EQ(read.kind, a.kind) << a.body;
    EXPECT_EQ(read.error, a.error) << a.body;
  }
  EXPECT_TRUE(classify_admission_answer(200, "{").error.starts_with("answered 200 unreadably ("))
      << "unreadable";
  EXPECT_EQ(classify_admission_answer(200, R"({"admitted":true,"job_id":7,"device_name":"Desk"})").job_id, 7);

  // The first try fails at the peer; the second is answered, and a clear answer is not asked again.
  std::atomic<int> asked{0};
  sivo::testing::StubHttpServer peer(
      [&asked](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        const bool first = asked.fetch_add(1) == 0;
        if (first) {
          c.send_response(500, "application/json", "{}");
          return;
        }
        const bool named =
            r.target == "/api/mesh/handoff/admission?origin_device_id=dev%20a&request_id=req%2F1" &&
            r.header("authorization") == "Bearer tok";
        c.send_response(200, "application/json",
                        named ? R"({"admitted":true,"job_id":3})" : R"({"admitted":false})");
      });
  HttpClient client;
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  const PeerAdmission found = ask_peer_admission(client, base, "tok", "dev a", "req/1",
                                                 std::chrono::seconds(3), 2, std::chrono::milliseconds(10));
  EXPECT_EQ(found.kind, K::admitted) << found.error;
  EXPECT_EQ(found.job_id, 3);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(ask_peer_admission(client, base, "tok", "dev a", "req/1", std::chrono::seconds(3), 2,
                               std::chrono::milliseconds(10))
                .kind,
            K::admitted);
  EXPECT_EQ(asked.load(), 3);
}

}  // namespace
}  // namespace sivo::mesh
