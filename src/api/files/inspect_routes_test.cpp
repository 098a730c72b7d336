// The spreadsheet preview's conversion run, with stand-ins for the converter: one that hangs past
// the (short) limit, one that fails with a long complaint, and one that is not there.
#include "api/files/inspect_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path stand_in(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path program = dir / name;
  std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(SheetPreview, AConverterThatHangsFailsOrIsMissingIsNamedInTheDetail) {
  sivo::testing::TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "tmp");
  std::ofstream(dir.path() / "tmp/book.xlsx") << "not really a workbook";
  const MapEnv env{{"HOME", (dir.path() / "home").string()}, {"TMPDIR", (dir.path() / "tmp").string()}};
  std::atomic<http::BlockingPool*> no_pool{nullptr};
  auto state = server::testing::make_state(nullptr);
  const struct Case {
    const char* name;
    fs::path python3;
    std::string detail;  // the whole detail, or its beginning when it ends in "..."
  } cases[] = {
      {"hangs", stand_in(dir.path(), "hangs", "exec sleep 30"), "python3 unavailable: python timed out"},
      {"fails", stand_in(dir.path(), "fails", "printf 'e%.0s' $(seq 300) >&2; exit 1"),
       "Python conversion failed: " + std::string(200, 'e')},
      {"missing", dir.path() / "no-python", "python3 unavailable: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesDeps deps{nullptr, {}, (dir.path() / "home").string(), &no_pool};
    deps.env = &env;
    deps.document_tools.python3 = c.python3;
    deps.document_tools.limit = std::chrono::milliseconds(300);
    const server::RouteTable table = inspect_routes(std::make_shared<const FilesDeps>(deps));
    const auto row = std::ranges::find_if(table, [](const auto& r) { return r.path == "/files/read-sheet"; });
    ASSERT_NE(row, table.end());
    http::Request request;
    request.method = "GET";
    request.path = "/files/read-sheet";
    request.query = "path=" + (dir.path() / "tmp/book.xlsx").string();
    const http::Response response = sivo::testing::run_awaitable(row->handler(request, *state));
    const json body = json::parse(response.body, nullptr, false);
    const std::string detail = body.value("detail", "");
    if (c.detail.ends_with("..."))
      EXPECT_TRUE(detail.starts_with(c.detail.substr(0, c.detail.size() - 3))) << detail;
    else
      EXPECT_EQ(detail, c.detail);
    EXPECT_FALSE(body.contains("html")) << body;
  }
}

}  // namespace
}  // namespace sivo::api::files
