// The pace of wrong pairing codes per client: waits that double and stop growing, requests sent
// side by side taken one wait apart, a client that queued too much refused unseen, and clients
// forgotten when old, after the right code, or when room is needed.
#include "mesh/pairing_tries.h"

#include <gtest/gtest.h>

namespace sivo::mesh {
namespace {

using namespace std::chrono_literals;
using Millis = PairingTries::Millis;

const PairingTries::Pace kPace{
    .first_delay = 100ms, .longest_delay = 1000ms, .forget_after = 60s, .max_clients = 3};
const auto kStart = PairingTries::Clock::time_point{} + 1000s;

TEST(PairingTries, EachWrongCodeWaitsTwiceTheLastUpToTheLongestWait) {
  PairingTries tries;
  EXPECT_EQ(tries.admit("127.0.0.1", kStart, kPace), Millis(0));
  const std::vector<Millis> expected = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tries.note_wrong("127.0.0.1", kStart, kPace), expected[i]) << "wrong code " << i + 1;
    EXPECT_EQ(tries.wrong_count("127.0.0.1", kStart, kPace), static_cast<int>(i + 1));
  }
  // Another client is not slowed by this one's codes.
  EXPECT_EQ(tries.admit("10.0.0.7", kStart, kPace), Millis(0));
  EXPECT_EQ(tries.wrong_count("10.0.0.7", kStart, kPace), 0);
}

TEST(PairingTries, RequestsSentSideBySideAreTakenOneWaitApartAndAFullQueueIsRefused) {
  PairingTries tries;
  tries.note_wrong("c", kStart, kPace);
  tries.note_wrong("c", kStart, kPace);  // two wrong codes: 200 ms between requests
  const std::vector<std::optional<Millis>> expected = {0ms, 200ms, 400ms, 600ms, 800ms, 1000ms, std::nullopt};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tries.admit("c", kStart, kPace), expected[i]) << i;
  // Once the reserved slots have passed, the client is taken again.
  EXPECT_EQ(tries.admit("c", kStart + 5s, kPace), Millis(0));
}

TEST(PairingTries, AClientIsForgottenWhenOldAfterTheRightCodeOrWhenRoomIsNeeded) {
  PairingTries tries;
  tries.note_wrong("old", kStart, kPace);
  EXPECT_EQ(tries.wrong_count("old", kStart + 59s, kPace), 1);
  EXPECT_EQ(tries.wrong_count("old", kStart + 60s, kPace), 0);
  EXPECT_EQ(tries.note_wrong("old", kStart + 60s, kPace), 100ms) << "counted afresh";

  tries.note_wrong("right", kStart + 61s, kPace);
  tries.forget("right");
  EXPECT_EQ(tries.wrong_count("right", kStart + 61s, kPace), 0);

  // Three clients at most: a fourth pushes out the one whose last wrong code is oldest.
  tries.note_wrong("b", kStart + 62s, kPace);
  tries.note_wrong("c", kStart + 63s, kPace);
  tries.note_wrong("d", kStart + 64s, kPace);
  EXPECT_EQ(tries.wrong_count("old", kStart + 64s, kPace), 0);
  for (const char* kept : {"b", "c", "d"}) EXPECT_EQ(tries.wrong_count(kept, kStart + 64s, kPace), 1) << kept;
}

}  // namespace
}  // namespace sivo::mesh
