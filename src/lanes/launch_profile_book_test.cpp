// The launch profile rule: a profile learned from a failure is tried at the next launch and kept
// only once an engine started with it; a launch that fails with a profile falls back to the last
// profile that worked (else none) and learns nothing from that failure.
#include "lanes/launch_profile_book.h"

#include <gtest/gtest.h>

namespace sivo::lanes {
namespace {

LlamaLaunchSafetyProfile with_kv(const char* kv, uint32_t failures) {
  LlamaLaunchSafetyProfile p;
  p.kv_cache_type = kv;
  p.max_context_tokens = 8192;
  p.failures = failures;
  return p;
}

constexpr uint16_t kPort = 18080;
const std::string kKey = "llama_runtime_safety:m.gguf:00:16gb";

TEST(LaunchProfileBook, ACandidateIsKeptOnlyOnceAnEngineStartedWithIt) {
  LaunchProfileBook book;
  const auto stored = with_kv("q8_0", 0);
  // Nothing learned yet: the stored profile, which nothing needs to store again.
  auto first = book.choose(kPort, kKey, stored);
  EXPECT_EQ(first.source, ProfileSource::stored);
  EXPECT_EQ(first.profile, stored);
  EXPECT_FALSE(book.started(kPort));

  // A failure taught a candidate: the next launch tries it, and only its start stores it.
  const auto learned = with_kv("q4_0", 1);
  book.propose(kKey, learned);
  auto next = book.choose(kPort, kKey, stored);
  EXPECT_EQ(next.source, ProfileSource::candidate);
  EXPECT_EQ(next.profile, learned);
  ASSERT_TRUE(next.log_line);
  auto kept = book.started(kPort);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first, kKey);
  EXPECT_EQ(kept->second, learned);
  // Stored now: later launches read it from the settings, not as a candidate.
  EXPECT_EQ(book.choose(kPort, kKey, learned).source, ProfileSource::stored);
  EXPECT_FALSE(book.started(kPort));
}

TEST(LaunchProfileBook, AFailedLaunchWithAProfileFallsBack) {
  struct Case {
    const char* name;
    std::optional<LlamaLaunchSafetyProfile> stored;
    bool candidate;
    bool clear_stored;
    ProfileSource next_source;
    const char* says;
  };
  const Case cases[] = {
      {"candidate fails, a stored one worked", with_kv("f16", 0), true, false, ProfileSource::stored,
       "the next launch uses the stored profile that last worked"},
      {"candidate fails, nothing stored", std::nullopt, true, false, ProfileSource::none,
       "the next launch uses no safety profile"},
      {"stored profile fails", with_kv("q4_0", 2), false, true, ProfileSource::none,
       "failed with the stored safety profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchProfileBook book;
    if (c.candidate) book.propose(kKey, with_kv("q4_0", 1));
    book.choose(kPort, kKey, c.stored);
    const ProfileFailureStep step = book.failed(kPort);
    EXPECT_TRUE(step.fell_back);
    EXPECT_EQ(step.clear_stored, c.clear_stored);
    EXPECT_NE(step.log_line.find(c.says), std::string::npos) << step.log_line;
    // The next launch: the candidate is gone; a cleared stored row reads as absent.
    const auto next = book.choose(kPort, kKey, c.clear_stored ? std::nullopt : c.stored);
    EXPECT_EQ(next.source, c.next_source);
    EXPECT_FALSE(book.started(kPort)) << "nothing to store after a fall-back";
  }
}

TEST(LaunchProfileBook, APlainLaunchFailureIsLearnedFromAndOnlyOnce) {
  LaunchProfileBook book;
  book.choose(kPort, kKey, std::nullopt);
  const ProfileFailureStep step = book.failed(kPort);
  EXPECT_FALSE(step.fell_back);  // the caller learns a candidate from it
  EXPECT_TRUE(step.log_line.empty());
  // A second report of the same launch (the watchdog after the monitor) finds nothing noted.
  book.propose(kKey, with_kv("q4_0", 1));
  book.choose(kPort, kKey, std::nullopt);
  EXPECT_TRUE(book.failed(kPort).fell_back);
  EXPECT_FALSE(book.failed(kPort).fell_back);
}

}  // namespace
}  // namespace sivo::lanes
