#include "background/mesh_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "background/testing/node_on_file.h"
#include "core/testing/stub_http_server.h"
#include "core/time.h"
#include "db/stores/peer_links.h"

namespace sivo::background {
namespace {

using namespace std::chrono_literals;

template <class F>
bool mesh_wait_for(F done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

struct MeshSyncRhythm : testing::NodeOnFile {
  bool sleeping() {
    auto scope = state->tasks->scope("run_peer_mesh_sync");
    return scope && scope->sleeping();
  }
  ManualClock clock;
};

// The passes keep the rhythm of their first tick: a pass that takes longer than planned does not
// push every later pass back by its own length.
TEST_F(MeshSyncRhythm, APassThatRunsLongKeepsTheNextPassOnItsTick) {
  std::atomic<int> pulls{0};
  sivo::testing::StubHttpServer peer([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    // The first pass's pull takes 30 s of the node's time.
    if (pulls.fetch_add(1) == 0) clock.advance(30s);
    c.send_response(503, "text/plain", "busy");
  });
  RequestContext ctx;
  ctx.account_id = 1;
  ASSERT_TRUE(db::store_peer_link(*db, &ctx, "peer-device",
                                  "http://127.0.0.1:" + std::to_string(peer.port()), "peer-token"));
  ASSERT_TRUE(state->tasks->start(*runtime, clock, state,
                                  server::BackgroundTask{"run_peer_mesh_sync", 1,
                                                         server::TaskStage::before_listening,
                                                         mesh_peer_sync_loop}));
  ASSERT_TRUE(mesh_wait_for([&] { return sleeping(); }));
  clock.advance(25s);  // t=25: the first pass, which ends at t=55
  ASSERT_TRUE(mesh_wait_for([&] { return pulls.load() >= 1; }));
  const int first = pulls.load();
  ASSERT_TRUE(mesh_wait_for([&] { return sleeping(); }));
  clock.advance(14s);  // t=69
  EXPECT_FALSE(mesh_wait_for([&] { return pulls.load() > first; }, 100ms));
  ASSERT_TRUE(mesh_wait_for([&] { return sleeping(); }));
  clock.advance(1s);  // t=70: the tick 45 s after the first
  EXPECT_TRUE(mesh_wait_for([&] { return pulls.load() > first; }));
}

}  // namespace
}  // namespace sivo::background
