// A node asked to stop: it stops accepting, ends its background tasks within their bound, copies
// the write-ahead log back into the database, leaves an empty log and exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(NodeShutdown, SigtermJoinsTheTasksTruncatesTheLogAndExitsZero) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  NodeProcess node({{"SIVO_HEADLESS", "1"},
                    {"SIVO_APP_DATA_DIR", data.string()},
                    {"SIVO_SERVER_PORT", std::to_string(port)},
                    {"SIVO_BIND_TAILSCALE", "0"}},
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  ASSERT_FALSE(key.empty());
  // Rows written while serving sit in the log until a checkpoint.
  for (int i = 0; i < 20; ++i) {
    auto made = http_send(port, "POST", "/api/conversations",
                          {{"x-sivo-local-key", key}, {"Content-Type", "application/json"}},
                          nlohmann::json{{"title", "kept " + std::to_string(i)}}.dump());
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "no answer");
  }
  ASSERT_TRUE(fs::exists(data / "sivora.db-wal"));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  const auto code = node.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << "still running\n" << node.output();
  EXPECT_EQ(*code, 0) << node.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);

  const std::string out = node.output();
  const size_t tasks = out.find("stopping the background tasks");
  const size_t lanes = out.find("stopping the local model lanes");
  const size_t stopped = out.find("[Sivo] headless node stopped");
  ASSERT_NE(tasks, std::string::npos) << out;
  ASSERT_NE(lanes, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(tasks, lanes);
  EXPECT_LT(lanes, stopped);
  EXPECT_EQ(out.find("did not end within"), std::string::npos) << out;
  EXPECT_EQ(out.find("[PANIC]"), std::string::npos) << out;

  // The log is empty and every row is in the database file itself.
  std::error_code ec;
  const auto wal = fs::file_size(data / "sivora.db-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal << " bytes left in the log";
  const fs::path copy = work.path() / "copy.db";
  fs::copy_file(data / "sivora.db", copy);  // the main file alone, without its log
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM conversations WHERE title LIKE 'kept %'", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 20);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace sivo::e2e
