// The node's operator services reach the node's own parts: what a finished run asks of the
// librarian lands in the node's filing requests.
#include "app/operator_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/testing/app_fixtures.h"
#include "chat/state/chat_state.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::app {
namespace {

TEST(NodeOperatorServices, AFilingAskReachesTheNodesLibrarianQueue) {
  testing::TempDir dir;
  server::AppStateInit init;
  init.database = server::testing::open_db(dir.file("sivora.db"));
  auto state = std::make_shared<server::AppState>(std::move(init));
  const operator_::OperatorServices services = node_operator_services(*state, dir.path());
  ASSERT_TRUE(services.stores);
  services.stores->ask_memory_filing(operator_::node_reach(*state), 7);
  services.stores->ask_memory_filing(operator_::node_reach(*state), 7);
  EXPECT_EQ(chat::chat_state(*state).take_memory_filing_requests(), std::vector<int64_t>{7})
      << "one pass per account, however often it is asked";
}

}  // namespace
}  // namespace sivo::app
