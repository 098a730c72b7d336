// The Ollama pull relay over real sockets: the first Ollama that accepts the pull streams its
// progress to the client byte for byte; refusals and unreachable ports give the last failure.
#include "api/models/ollama_pull_route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/common/route_deps.h"
#include "api/family_deps.h"
#include "core/testing/closed_port.h"
#include "core/testing/stub_http_server.h"
#include "server/route_table.h"
#include "server/router.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using sivo::testing::RefusingLoopbackPort;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// Progress lines split across writes at odd places, as a network delivers them.
const std::vector<std::string> kPullPieces = {R"({"status":"pulling manifest"})"
                                              "\n{\"status\":\"pul",
                                              R"(ling 6a0","digest":"sha256:6a0","total":100,"completed":50})"
                                              "\n",
                                              R"({"status":"success"})"
                                              "\n"};

struct PullFixture {
  server::testing::TempDir dir;
  std::shared_ptr<server::AppState> state =
      server::testing::make_state(server::testing::open_db((dir.path() / "pull.db").string()));

  // POST `path` served by `handler` with the Ollama servers on `ports`.
  template <class Handler>
  http::LoopbackResponse post(const std::string& path, Handler handler, std::vector<uint16_t> ports,
                              const std::string& body, http::Headers headers = {}) {
    ModelsDeps deps = models_deps(*state);
    deps.ollama_ports = std::move(ports);
    auto shared = std::make_shared<const ModelsDeps>(std::move(deps));
    server::Router router;
    server::add_routes(router, {{.method = "POST",
                                 .path = path,
                                 .handler = common::with_deps(shared, handler),
                                 .access = server::RouteAccess::owner}});
    server::testing::TestServer server(std::move(router), state);
    headers.add("Content-Type", "application/json");
    return server.send("POST", path, headers, body);
  }
  http::LoopbackResponse pull(std::vector<uint16_t> ports, const std::string& body, http::Headers headers = {}) {
    return post("/api/models/pull", post_models_pull, std::move(ports), body, std::move(headers));
  }
};

TEST(OllamaPull, RelaysTheFirstAcceptingOllamaByteForByte) {
  StubHttpServer unknown_model([](const StubRequest&, StubConnection& c) {
    c.send_response(404, "application/json", R"({"error":"pull model manifest: file does not exist"})");
  });
  StubHttpServer ollama([](const StubRequest&, StubConnection& c) {
    c.send_head(200, "application/x-ndjson");
    for (const auto& piece : kPullPieces) c.send(piece);
  });
  PullFixture f;
  const RefusingLoopbackPort refusing;
  const auto r = f.pull({refusing.port(), unknown_model.port(), ollama.port()},
                        R"({"model_name":"  qwen3:0.6b ","name":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/x-ndjson");
  EXPECT_EQ(r.body, kPullPieces[0] + kPullPieces[1] + kPullPieces[2]);
  const auto seen = ollama.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/pull");
  EXPECT_EQ(json::parse(seen[0].body), (json{{"name", "qwen3:0.6b"}, {"stream", true}}));
  EXPECT_EQ(unknown_model.requests().size(), 1u);
}

TEST(OllamaPull, FailuresAnswerTheLastOne) {
  StubHttpServer failing([](const StubRequest&, StubConnection& c) {
    c.send_response(500, "text/plain", std::string(300, 'x'));
  });
  PullFixture f;
  const RefusingLoopbackPort refusing;
  const uint16_t closed = refusing.port();
  auto r = f.pull({failing.port(), closed}, R"({"name":"m"})");
  EXPECT_EQ(r.status, 502);
  const std::string not_reachable = json::parse(r.body)["error"];
  EXPECT_TRUE(not_reachable.starts_with("Ollama not reachable on port " + std::to_string(closed) + ": "))
      << not_reachable;

  r = f.pull({failing.port()}, R"({"name":"m"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body)["error"], "Ollama pull failed on port " + std::to_string(failing.port()) +
                                              ": 500 Internal Server Error " + std::string(200, 'x'));

  r = f.pull({failing.port()}, R"({"name":"   "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "model_name is required");
  // From this machine, but without the owner's key or token: refused before any port is tried.
  const size_t asked = failing.requests().size();
  http::Headers stranger;
  stranger.add("Authorization", "Bearer not-a-token");
  r = f.pull({failing.port()}, R"({"name":"m"})", stranger);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(failing.requests().size(), asked);
}

// The removal goes to every port in turn with the name as given; it is ok once any server took
// it, and says so when none did. A missing name asks nobody.
TEST(OllamaDelete, AsksEveryServerAndSaysWhetherAnyRemovedTheModel) {
  StubHttpServer unknown([](const StubRequest&, StubConnection& c) {
    c.send_response(404, "application/json", R"({"error":"model not found"})");
  });
  StubHttpServer holder([](const StubRequest&, StubConnection& c) { c.send_response(200, "application/json", "{}"); });
  PullFixture f;
  const RefusingLoopbackPort refusing;
  auto removal = [&](std::vector<uint16_t> ports, const std::string& body) {
    const auto r = f.post("/api/models/delete", post_models_delete, std::move(ports), body);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  };
  EXPECT_EQ(removal({refusing.port(), unknown.port(), holder.port()}, R"({"name":" qwen3:0.6b"})"),
            (json{{"deleted", " qwen3:0.6b"}, {"ok", true}}));
  ASSERT_EQ(holder.requests().size(), 1u);
  EXPECT_EQ(holder.requests()[0].method, "DELETE");
  EXPECT_EQ(holder.requests()[0].target, "/api/delete");
  EXPECT_EQ(json::parse(holder.requests()[0].body), (json{{"name", " qwen3:0.6b"}}));
  EXPECT_EQ(unknown.requests().size(), 1u);

  EXPECT_EQ(removal({refusing.port(), unknown.port()}, R"({"name":"gone"})"),
            (json{{"error", "no local model server removed gone"}, {"name", "gone"}, {"ok", false}}));
  EXPECT_EQ(unknown.requests().size(), 2u);
  for (const char* body : {R"({})", R"({"name":""})", R"({"name":5})"})
    EXPECT_EQ(removal({holder.port()}, body), (json{{"error", "name is required"}})) << body;
  EXPECT_EQ(holder.requests().size(), 1u) << "no request without a name";
}

}  // namespace
}  // namespace sivo::api::models
