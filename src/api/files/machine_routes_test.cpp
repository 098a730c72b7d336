// The file manager's machine list: this device first, then the account's paired devices that
// have an address, each once under its label.
#include "api/files/machine_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MachineList, PairedDevicesWithAnAddressAreListedOnceAsMeshPeers) {
  sivo::testing::TempDir dir;
  fs::create_directories(dir.path() / "home");
  const MapEnv env{{"HOME", (dir.path() / "home").string()}};
  std::atomic<http::BlockingPool*> no_pool{nullptr};
  auto state = server::testing::make_state(nullptr);
  FilesDeps deps{nullptr, {}, (dir.path() / "home").string(), &no_pool};
  deps.env = &env;
  int64_t asked_for = 0;
  deps.peers_of = [&asked_for](int64_t account) {
    asked_for = account;
    return std::vector<mesh::PairedPeer>{
        {account, "abcdef0123456789", "Laptop", "linux", "http://10.0.0.5:18000", "t1"},
        {account, "0011223344556677", "Phone", "android", "", "t2"},
        {account, "abcdef01ffffffff", "Laptop", "linux", "http://10.0.0.6:18000", "t3"},
    };
  };
  const server::RouteTable table = machine_routes(std::make_shared<const FilesDeps>(deps));
  const auto row = std::ranges::find_if(
      table, [](const auto& r) { return r.method == "GET" && r.path == "/files/machines"; });
  ASSERT_NE(row, table.end());
  http::Request request;
  request.method = "GET";
  request.path = "/files/machines";
  request.context.account_id = 3;
  const http::Response response = sivo::testing::run_awaitable(row->handler(request, *state));
  const json machines = json::parse(response.body, nullptr, false).value("machines", json::array());
  EXPECT_EQ(asked_for, 3);
  ASSERT_EQ(machines.size(), 2u) << machines;
  EXPECT_EQ(machines[0].value("source", ""), "local");
  EXPECT_EQ(machines[1], (json{{"name", "Laptop \u2022 abcdef01"},
                               {"host", "http://10.0.0.5:18000"},
                               {"user", "mesh"},
                               {"machine_type", "peer"},
                               {"source", "lan"},
                               {"device_id", "abcdef0123456789"}}));
}

}  // namespace
}  // namespace sivo::api::files
