// The lane that serves the operator's model: the candidate ports, the listings that name a model,
// and the search over real loopback lanes (one serving another model, one serving the wanted one).
#include "operator/run/model_port.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "lanes/testing/lane_test_ports.h"
#include "operator/testing/scripted_operator_lane.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(ModelPort, CandidatePorts) {
  EXPECT_EQ(lane_candidate_ports(18090, MapEnv{}),
            (std::vector<uint16_t>{18090, 18080, 18081, 18082, 18083}));
  EXPECT_EQ(lane_candidate_ports(18081, MapEnv{{"SIVO_LLAMA_SERVER_PORTS", "18090, word ,18080"}}),
            (std::vector<uint16_t>{18081, 18080, 18082, 18083, 18090}));
}

TEST(ModelPort, ListingsNameTheModel) {
  struct Case {
    json listing;
    const char* wanted;
    bool names;
  };
  const Case cases[] = {
      {{{"data", {{{"id", "models/Tiny.gguf"}}}}}, "tiny.gguf", true},
      {{{"data", {{{"name", "a.gguf"}}}}}, "a.gguf", true},
      {{{"models", {{{"model", "qwen:7b"}}}}}, " Qwen:7B ", true},
      {{{"data", {{{"id", "other.gguf"}}}}}, "tiny.gguf", false},
      {json::array(), "tiny.gguf", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listing_names_model(c.listing, c.wanted), c.names) << c.listing.dump();
}

TEST(ModelPort, SearchesTheLanesForTheModel) {
  log::Capture capture;
  HttpClient http;
  testing::ScriptedOperatorLane other{"other.gguf", {}};
  testing::ScriptedOperatorLane wanted{"wanted.gguf", {}};
  const MapEnv env{{"SIVO_LLAMA_SERVER_PORTS", std::to_string(wanted.port())}};
  auto port_of = [&](std::string_view model, uint16_t configured, const Env& e) {
    auto got = resolve_operator_model_port(http, nullptr, model, configured, e);
    return got ? *got : uint16_t{0};
  };
  EXPECT_EQ(port_of("org/remote-model", other.port(), env), other.port()) << "a provider name needs no lane";
  EXPECT_EQ(port_of("wanted.gguf", other.port(), env), wanted.port());
  // Nobody serves it: the configured lane's own model is adopted, and said so.
  EXPECT_EQ(port_of("missing.gguf", other.port(), MapEnv{}), other.port());
  EXPECT_TRUE(capture.contains("adopting the lane's actual model 'other.gguf'"));
}

TEST(ModelPort, FindsAnOllamaBackend) {
  HttpClient http;
  auto tags = [](std::string body) {
    return [body](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
      conn.send_response(200, "application/json", body);
    };
  };
  sivo::testing::StubHttpServer empty(tags(R"({"models":[]})"));
  sivo::testing::StubHttpServer two(
      tags(R"({"models":[{"name":"llama3.2:3b"},{"name":" QWEN2.5:7B "},{"model":"x"}]})"));
  sivo::testing::StubHttpServer other(tags(R"({"models":[{"name":"mistral:7b"},{"name":"phi3"}]})"));
  const uint16_t dead = lanes::test_ports::quiet_free_port();
  auto found = find_ollama_backend(http, {dead, empty.port(), two.port()});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->port, two.port());
  EXPECT_EQ(found->model, "QWEN2.5:7B");
  auto first = find_ollama_backend(http, {other.port()});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model, "mistral:7b");
  auto none = find_ollama_backend(http, {dead, empty.port()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message.rfind("no Ollama backend available (:", 0), 0u) << none.error().message;
  EXPECT_TRUE(none.error().message.ends_with(" -> no models)")) << none.error().message;
}

}  // namespace
}  // namespace sivo::operator_
