// The node's provider chain for a chat turn reads a provider's cool-down on the node's clock (the
// application state's), the clock its provider calls record the cool-down with.
#include "chat/turn/session_turn_services.h"

#include <gtest/gtest.h>

#include "providers/app_provider_runtime.h"
#include "server/auth/testing/auth_fixtures.h"

namespace sivo::chat {
namespace {

TEST(NodeProviderChain, AProvidersCoolDownEndsOnTheNodesClock) {
  server::auth::testing::AuthFixture f;  // the state's clock is the fixture's ManualClock
  const MapEnv env;
  const RequestContext ctx;
  const ProviderChainServices chain = node_provider_chain_services(*f.state, ctx, env, false);
  ASSERT_TRUE(chain.providers);
  EXPECT_EQ(chain.clock, f.state->auth.clock);
  auto runtime = providers::provider_runtime(*f.state, env);
  runtime->record_provider_cooldown("cloud", providers::CooldownReason::rate_limited,
                                    f.clock.steady_now() + std::chrono::seconds(60));
  const struct {
    std::chrono::seconds later;
    std::optional<providers::CooldownReason> expected;
  } steps[] = {{std::chrono::seconds(0), providers::CooldownReason::rate_limited},
               {std::chrono::seconds(59), providers::CooldownReason::rate_limited},
               {std::chrono::seconds(1), std::nullopt}};
  for (const auto& step : steps) {
    f.clock.advance(step.later);
    EXPECT_EQ(chain.providers->recorded_state("cloud"), step.expected)
        << "after " << step.later.count() << " s more";
  }
}

}  // namespace
}  // namespace sivo::chat
