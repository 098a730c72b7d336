// The calendar, status and editor tools against stand-ins of the node's task and editor routes (they
// answer what a test needs, and record what the tool sent, bearer included).
#include "operator/tools/local_api_tools.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/testing/stub_http_server.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

struct LocalApiToolsRoute {
  std::mutex mutex;
  int status = 200;
  std::string body = "{}";
  sivo::testing::StubHttpServer server{
      [this](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        std::lock_guard lock(mutex);
        c.send_response(status, "application/json", body);
      }};
  void answer(int s, std::string b) {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
  }
};

struct LocalApiToolsFixture : ::testing::Test {
  LocalApiToolsRoute route;
  HttpClient http;
  LocalApi api{http, route.server.port(), "Bearer op-tok"};
  sivo::testing::StubRequest last() {
    const auto seen = route.server.requests();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? sivo::testing::StubRequest{} : seen.back();
  }
};

TEST_F(LocalApiToolsFixture, CalendarEventsBecomeOneTimeTasks) {
  route.answer(201, R"({"id": 7, "name": "Calendar event"})");
  EXPECT_EQ(run_calendar_create_event_tool(api, "  ", " \n", "2030-01-01T09:00", 60),
            "{\n  \"id\": 7,\n  \"name\": \"Calendar event\"\n}");
  auto sent = last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/tasks");
  EXPECT_EQ(sent.header("authorization"), "Bearer op-tok");
  EXPECT_EQ(
      json::parse(sent.body),
      json({{"name", "Calendar event"},
            {"schedule", "once:2030-01-01T09:00"},
            {"task_prompt",
             "Calendar event: Calendar event\n\n[calendar]\nstart=2030-01-01T09:00\nduration_min=60"}}));

  run_calendar_create_event_tool(api, " Dentist ", "  Bring the forms ", " 2030-02-03T10:30 ", 45);
  sent = last();
  EXPECT_EQ(
      json::parse(sent.body),
      json({{"name", "Dentist"},
            {"schedule", "once: 2030-02-03T10:30 "},
            {"task_prompt", "Bring the forms\n\n[calendar]\nstart= 2030-02-03T10:30 \nduration_min=45"}}))
      << "the start text is passed as given";

  // The route's error object is the answer, whatever the status.
  route.answer(400, R"({"error": "bad schedule"})");
  EXPECT_EQ(run_calendar_create_event_tool(api, "x", "", "soon", 5), "{\n  \"error\": \"bad schedule\"\n}");
  route.answer(200, "<html>");
  EXPECT_TRUE(
      run_calendar_create_event_tool(api, "x", "", "soon", 5).starts_with("Calendar create parse failed: "));
  route.answer(200, json{{"notes", std::string(12000, 'n')}}.dump());
  const std::string cut = run_calendar_create_event_tool(api, "x", "", "soon", 5);
  EXPECT_LT(cut.size(), 8000u);
  EXPECT_NE(cut.find("[truncated, showing first"), std::string::npos);

  const LocalApi closed{http, 1, ""};
  EXPECT_TRUE(run_calendar_create_event_tool(closed, "x", "", "soon", 5)
                  .starts_with("Calendar create request failed: "));
}

TEST_F(LocalApiToolsFixture, EditorAnswersAreWorded) {
  const struct {
    const char* answer;
    const char* result;
  } cases[] = {
      {R"({"ok":true,"editor":"code","target":"/w/t"})", "Opened /w/t in code"},
      {R"({"ok":true})", "Opened /w/a b.txt in editor"},
      {R"({"ok":true,"target":5,"editor":null})", "Opened /w/a b.txt in editor"},
      {R"({"ok":false,"detail":"no editor found"})", "no editor found"},
      {R"({"ok":false})", "Editor open failed"},
      {R"({"ok":"yes"})", "Editor open failed"},
      {R"([1, 2])", "Editor open failed"},
  };
  for (const auto& c : cases) {
    route.answer(200, c.answer);
    EXPECT_EQ(run_open_editor_tool(api, "/w/a b.txt", 12, 3), c.result) << c.answer;
  }
  const auto sent = last();
  EXPECT_EQ(sent.target, "/api/editor/open");
  EXPECT_EQ(sent.header("authorization"), "Bearer op-tok");
  EXPECT_EQ(json::parse(sent.body), json({{"path", "/w/a b.txt"}, {"line", 12}, {"column", 3}}));

  route.answer(200, "not json");
  EXPECT_TRUE(run_open_editor_tool(api, "/w", 0, 0).starts_with("Editor response parse failed: "));
  const size_t before = route.server.request_count();
  EXPECT_EQ(run_open_editor_tool(api, " \t", 0, 0), "Error: path is required");
  EXPECT_EQ(route.server.request_count(), before) << "nothing is sent without a path";
  const LocalApi closed{http, 1, ""};
  EXPECT_TRUE(run_open_editor_tool(closed, "/w", 0, 0).starts_with("Editor request failed: "));
}

TEST_F(LocalApiToolsFixture, ProviderAddFillsDefaultsAndNeverRepeatsTheKey) {
  route.answer(200, "");
  EXPECT_EQ(run_provider_add_tool(api, " groq ", "  ", " https://x/v1 ", " sk-secret ", ""),
            "provider_add: saved provider groq; has_key=true; api_key=****");
  EXPECT_EQ(json::parse(last().body), json({{"id", "groq"},
                                            {"name", "groq"},
                                            {"api_url", "https://x/v1"},
                                            {"api_key", " sk-secret "},
                                            {"provider_type", "openai-compat"},
                                            {"enabled", true}}));
  EXPECT_EQ(last().header("authorization"), "Bearer op-tok");
  route.answer(409, std::string(600, 'c'));
  EXPECT_EQ(run_provider_add_tool(api, "groq", "", "", "k", "x"),
            "Error adding provider groq: HTTP 409: " + std::string(500, 'c'));
  route.answer(200, R"({"error": {"code": 1}})");
  EXPECT_EQ(run_provider_add_tool(api, "groq", "", "", "k", "x"),
            "Error adding provider groq: unknown error");
}

TEST_F(LocalApiToolsFixture, StatusToolsAndTheCalendarDeleteAskOneRouteEach) {
  route.answer(200, R"({"connected": false})");
  const struct {
    const char* tool;
    json args;
    const char* method;
    const char* target;
  } cases[] = {
      {"calendar_get", json::object(), "GET", "/api/calendar"},
      {"domain_status", json::object(), "GET", "/settings/domain"},
      {"telegram_status", {{"ignored", 1}}, "GET", "/api/integrations/telegram/status"},
      {"whatsapp_status", json::object(), "GET", "/api/integrations/whatsapp/status"},
      {"calendar_delete_event", {{"id", 7}}, "DELETE", "/api/tasks/7"},
      {"cloudflare_tunnel_start", json::object(), "POST", "/settings/domain/tunnel/start"},
      {"cloudflare_tunnel_stop", json::object(), "POST", "/settings/domain/tunnel/stop"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_node_route_tool(c.tool)) << c.tool;
    EXPECT_EQ(run_node_route_tool(api, c.tool, c.args), "{\n  \"connected\": false\n}") << c.tool;
    const auto sent = last();
    EXPECT_EQ(sent.method, c.method) << c.tool;
    EXPECT_EQ(sent.target, c.target) << c.tool;
    EXPECT_EQ(sent.header("authorization"), "Bearer op-tok") << c.tool;
  }
  // A delete names one task by a whole number of at least 1; anything else sends nothing.
  const size_t before = route.server.request_count();
  for (const json& id : {json(0), json(-3), json("7"), json(2.5), json()})
    EXPECT_EQ(run_node_route_tool(api, "calendar_delete_event", {{"id", id}}),
              "Error: id is required for calendar_delete_event")
        << id;
  EXPECT_EQ(run_node_route_tool(api, "calendar_delete_event", json::object()),
            "Error: id is required for calendar_delete_event");
  EXPECT_EQ(route.server.request_count(), before);
  route.answer(200, "<html>");
  EXPECT_TRUE(
      run_node_route_tool(api, "domain_status", json::object())->starts_with("Domain status parse failed: "));
  const LocalApi closed{http, 1, ""};
  EXPECT_TRUE(run_node_route_tool(closed, "whatsapp_status", json::object())
                  ->starts_with("WhatsApp status request failed: "));
  // The owner's route refusing another account's run is said as such, not as a sign-in answer.
  route.answer(403, R"({"error": "owner only"})");
  EXPECT_EQ(run_node_route_tool(api, "cloudflare_tunnel_start", json::object()),
            "Error: tunnel start refused: the route is this device's owner's, and this run acts for another "
            "account (HTTP 403)");
  EXPECT_FALSE(is_node_route_tool("calendar_create_event"));
  EXPECT_EQ(run_node_route_tool(api, "read_file", json::object()), std::nullopt);
}

// A call made for a run ends when the run is cancelled: here the route takes the request, the run
// is cancelled, and the route never answers.
TEST(LocalApiCall, ACancelledRunEndsTheCallItWaitsOn) {
  auto cancel = std::make_shared<CancelToken>();
  sivo::testing::StubHttpServer server{
      [&cancel](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        cancel->cancel();
        c.wait_release();
      }};
  HttpClient http;
  const LocalApi api{.http = http, .port = server.port(), .authorization = "Bearer op-tok", .cancel = cancel};
  const LocalAnswer answer =
      call_local_api(api, "GET", "/api/generate/status", std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(answer.transport_error.has_value());
  EXPECT_NE(answer.transport_error->find("cancel"), std::string::npos) << *answer.transport_error;
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace sivo::operator_
