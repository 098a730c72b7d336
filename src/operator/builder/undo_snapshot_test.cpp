// The undo snapshot request: the lines each answer gives, the request the node's own route gets,
// and a node that does not answer.
#include "operator/builder/undo_snapshot.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"

namespace sivo::operator_::builder {
namespace {

std::expected<HttpResponse, HttpError> answer(std::string body) {
  HttpResponse r;
  r.head.status = 200;
  r.body = std::move(body);
  return r;
}

TEST(UndoSnapshot, EachAnswerGivesItsLine) {
  const std::vector<std::string> two = {"/a", "/b"};
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {R"({"ok":true,"saved":1,"depth":4})", "Undo snapshot warning: only saved 1 of 2 requested file(s)"},
      {R"({"ok":true,"depth":4})", "Undo snapshot saved for 2 file(s), depth=4"},
      {R"({"ok":true,"saved":2})", "Undo snapshot saved for 2 file(s), depth=0"},
      {R"({"ok":false})", "Undo snapshot warning: snapshot was not accepted"},
      {R"({"ok":false,"error":"no undo snapshots could be saved"})",
       "Undo snapshot warning: no undo snapshots could be saved"},
      {R"({"ok":"yes"})", "Undo snapshot warning: snapshot was not accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(undo_snapshot_line(two, answer(c.body)), c.line) << c.body;
  const auto garbled = undo_snapshot_line(two, answer("<html>"));
  ASSERT_TRUE(garbled);
  EXPECT_TRUE(garbled->starts_with("Undo snapshot warning: response parse failed: ")) << *garbled;
  const std::expected<HttpResponse, HttpError> refused =
      std::unexpected(HttpError{.kind = HttpErrorKind::connect_refused, .message = "connection refused"});
  EXPECT_EQ(undo_snapshot_line(two, refused), "Undo snapshot warning: request failed: connection refused");
  EXPECT_FALSE(undo_snapshot_line({}, answer("{}")));
}

TEST(UndoSnapshot, AWarningMattersOnlyForAnExistingFile) {
  EXPECT_TRUE(is_undo_snapshot_warning("Undo snapshot warning: request failed: x", true));
  EXPECT_FALSE(is_undo_snapshot_warning("Undo snapshot warning: request failed: x", false));
  EXPECT_FALSE(is_undo_snapshot_warning("Undo snapshot saved for 1 file(s), depth=1", true));
}

TEST(UndoSnapshot, TheNodesRouteGetsThePathsAsTheRunsAccount) {
  std::mutex mutex;
  sivo::testing::StubRequest seen;
  sivo::testing::StubHttpServer node([&](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& conn) {
    {
      std::lock_guard lock(mutex);
      seen = request;
    }
    conn.send_response(200, "application/json",
                       R"({"ok":true,"paths":["/w/index.html"],"saved":1,"depth":3})");
  });
  HttpClient http;
  const auto line =
      sivo::testing::run_awaitable(take_undo_snapshot(http, node.port(), "Bearer t0ken", {"/w/index.html"}));
  EXPECT_EQ(line, "Undo snapshot saved for 1 file(s), depth=3");
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/undo/snapshot");
  EXPECT_EQ(seen.header("authorization"), "Bearer t0ken");
  EXPECT_EQ(nlohmann::json::parse(seen.body), (nlohmann::json{{"paths", {"/w/index.html"}}}));
}

TEST(UndoSnapshot, NoPathsSendNothingAndANodeThatIsGoneIsAWarning) {
  HttpClient http;
  EXPECT_FALSE(sivo::testing::run_awaitable(take_undo_snapshot(http, 1, "", {})));
  uint16_t gone = 0;
  {
    sivo::testing::StubHttpServer closed([](const sivo::testing::StubRequest&, sivo::testing::StubConnection&) {});
    gone = closed.port();
  }
  const auto line = sivo::testing::run_awaitable(take_undo_snapshot(http, gone, "", {"/w/a.html"}));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("Undo snapshot warning: request failed: ")) << *line;
}

}  // namespace
}  // namespace sivo::operator_::builder
