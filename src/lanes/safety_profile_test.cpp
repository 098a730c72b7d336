// The launch safety profile: key, JSON form, failure classes and the two update rules, and the
// choice of the profile at launch.
#include "lanes/safety_profile.h"

#include <gtest/gtest.h>

#include "core/hash.h"

namespace sivo::lanes {
namespace {

TEST(SafetyProfile, KeyParts) {
  EXPECT_EQ(safety_profile_prefix("Qwen3.5 9B (Q4)"), "llama_runtime_safety:Qwen3.5_9B__Q4_:");
  EXPECT_EQ(sanitize_model_key(""), "model");
  EXPECT_EQ(sanitize_model_key(std::string(120, 'a')).size(), 96u);
  const std::string key = safety_profile_key("m.gguf", {}, 16000);
  EXPECT_TRUE(key.starts_with("llama_runtime_safety:m.gguf:"));
  EXPECT_TRUE(key.ends_with(":16gb"));
  EXPECT_EQ(key.size(),
            std::string("llama_runtime_safety:m.gguf:").size() + 16 + std::string(":16gb").size());
  // Another GPU list is another key; the same list is the same key.
  const std::vector<GpuInfo> gpu{{"RTX 4090", 24564, 20000, 89, true}};
  EXPECT_NE(safety_profile_key("m.gguf", gpu, 16000), key);
  EXPECT_EQ(safety_profile_key("m.gguf", gpu, 16000), safety_profile_key("m.gguf", gpu, 16000));
}

TEST(SafetyProfile, SipHashKnownAnswers) {
  // SipHash-1-3 with a zero key, as CPython 3.11 hashes bytes with PYTHONHASHSEED=0.
  EXPECT_EQ(hash::siphash13_zero_key("a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(hash::siphash13_zero_key("abcdefgh"), 0x3f7b849c0b8e35eaULL);
  EXPECT_EQ(hash::siphash13_zero_key("hello world, sivora"), 0xddb2eb8446c4a7b7ULL);
}

TEST(SafetyProfile, JsonRoundTripAndRejects) {
  LlamaLaunchSafetyProfile p;
  p.max_context_tokens = 65536;
  p.kv_cache_type = "q4_0";
  p.failures = 2;
  p.updated_at_ms = 1700000000000;
  const std::string text = serialize_safety_profile(p);
  EXPECT_TRUE(
      text.starts_with("{\"max_context_tokens\":65536,\"kv_cache_type\":\"q4_0\",\"max_batch_size\":null"));
  EXPECT_EQ(parse_safety_profile(text), p);
  for (const char* bad : {"", "[]", "{\"failures\":1}", "{\"failures\":1,\"updated_at_ms\":2,\"failures\":1}",
                          "{\"failures\":\"1\",\"updated_at_ms\":2}",
                          "{\"failures\":1,\"updated_at_ms\":2,\"kv_cache_type\":3}"})
    EXPECT_FALSE(parse_safety_profile(bad)) << bad;
  EXPECT_TRUE(parse_safety_profile(
      "{\"updated_at_ms\":2,\"failures\":1,\"unknown\":true,\"max_context_tokens\":null}"));
}

TEST(SafetyProfile, FailureClasses) {
  struct Case {
    const char* text;
    const char* cls;
  } cases[] = {{"prompt too long; out of memory", "context_overflow"},
               {"thermal hard stop", "thermal_stop"},
               {"ggml_vulkan: vk_error_device_lost", "accelerator_unavailable"},
               {"cudamalloc failed", "memory_pressure"},
               {"warning: failed to mlock", "memory_lock"},
               {"no space left on device", "storage"},
               {"error loading model", "launch_timeout"}};
  for (const auto& c : cases) EXPECT_EQ(classify_launch_failure(c.text), c.cls) << c.text;
}

TEST(SafetyProfile, FailureRule) {
  FailureInputs mem;
  mem.reason = "autostart_health_timeout";
  mem.log_tail = "ggml: cannot allocate memory";
  mem.context_tokens = 131072;
  mem.now_ms = 5;
  auto first = plan_launch_failure(std::nullopt, mem, 18080);
  ASSERT_TRUE(first.profile);
  EXPECT_EQ(first.profile->max_context_tokens, 65536u);
  EXPECT_EQ(first.profile->max_batch_size, 512u);
  EXPECT_EQ(first.profile->max_ubatch_size, 256u);
  EXPECT_EQ(first.profile->kv_cache_type, "q4_0");
  EXPECT_EQ(first.profile->memory_mapping_mode, "mmap");
  EXPECT_EQ(first.profile->failures, 1u);
  EXPECT_EQ(first.failure_text, "memory_pressure: ggml: cannot allocate memory");

  // Third failure in a row: one rung down from the cap, then halved twice.
  LlamaLaunchSafetyProfile old = *first.profile;
  old.failures = 2;
  auto third = plan_launch_failure(old, mem, 18080);
  EXPECT_EQ(third.profile->max_context_tokens, 8192u);  // 32768 -> 16384 -> 8192
  EXPECT_EQ(third.profile->failures, 3u);

  // A timeout whose log says nothing specific is not counted.
  FailureInputs vague = mem;
  vague.log_tail = "error loading model";
  auto ignored = plan_launch_failure(std::nullopt, vague, 18080);
  EXPECT_FALSE(ignored.profile);
  EXPECT_NE(
      ignored.log_line.find("Ignoring non-actionable llama launch timeout on port 18080: "
                            "reason=autostart_health_timeout classified=launch_timeout: error loading model"),
      std::string::npos);

  // A slow load of a live process is not counted either.
  FailureInputs slow = mem;
  slow.process_alive = true;
  EXPECT_FALSE(plan_launch_failure(std::nullopt, slow, 18080).profile);

  // CPU lane: an accelerator message is no accelerator failure; a spawn error is still recorded.
  FailureInputs cpu = mem;
  cpu.uses_accelerator = false;
  cpu.log_tail = "failed to initialize vulkan";
  EXPECT_FALSE(plan_launch_failure(std::nullopt, cpu, 18080).profile);
  cpu.reason = "spawn_error: No such file or directory";
  auto spawn = plan_launch_failure(std::nullopt, cpu, 18080);
  ASSERT_TRUE(spawn.profile);
  EXPECT_EQ(spawn.failure_text, "launch_timeout");
  EXPECT_FALSE(spawn.pause_accelerator);

  // An accelerator failure keeps the launched window and pauses autostart.
  FailureInputs accel = mem;
  accel.reason = "accelerator_unavailable";
  accel.log_tail = "failed to initialize cuda";
  auto a = plan_launch_failure(std::nullopt, accel, 18080);
  EXPECT_EQ(a.profile->max_context_tokens, 131072u);
  EXPECT_TRUE(a.pause_accelerator);
}

TEST(SafetyProfile, HealthyRule) {
  HealthyInputs in;
  in.context_tokens = 32768;
  in.fit_context_tokens = 131072;
  in.mem_available_mb = 32000;
  in.total_mem_mb = 64000;
  in.kv_q8_pair_bytes = 69632;
  in.now_ms = 9;
  auto p = plan_healthy_launch(std::nullopt, in);
  EXPECT_EQ(p.auto_learned_good_context_tokens, 32768u);
  EXPECT_EQ(p.auto_next_probe_context_tokens, 65536u);
  EXPECT_EQ(p.max_context_tokens, 65536u);
  EXPECT_EQ(p.auto_static_upper_bound_tokens, 131072u);
  EXPECT_EQ(p.failures, 0u);
  EXPECT_EQ(p.last_reason, "auto_context_healthy: launch_monitor_generation_probe");

  LlamaLaunchSafetyProfile old;
  old.auto_last_failed_context_tokens = 65536;
  old.max_context_tokens = 32768;
  old.kv_cache_type = "q4_0";
  old.failures = 1;
  auto kept = plan_healthy_launch(old, in);
  EXPECT_EQ(kept.auto_next_probe_context_tokens, std::nullopt);
  EXPECT_EQ(kept.max_context_tokens, 32768u);
  EXPECT_EQ(kept.kv_cache_type, "q4_0");
  EXPECT_EQ(kept.auto_last_failed_context_tokens, 65536u);
}

TEST(SafetyProfile, ProfileAtLaunch) {
  auto with = [](std::optional<uint32_t> cap, std::optional<uint32_t> learned, std::string reason) {
    LlamaLaunchSafetyProfile p;
    p.max_context_tokens = cap;
    p.auto_learned_good_context_tokens = learned;
    p.last_reason = reason;
    p.failures = 1;
    return serialize_safety_profile(p);
  };
  struct Case {
    const char* name;
    std::string stored;
    bool cleared;
  } cases[] = {{"non-memory timeout cap cleared", with(65536, {}, "Launch_Timeout after 90s"), true},
               {"memory words keep it", with(65536, {}, "launch_timeout: CUDA out of memory"), false},
               {"large cap kept", with(262144, {}, "launch_timeout"), false},
               {"accelerator cleared", with(1048576, {}, "accelerator_unavailable: x"), true}};
  for (const auto& c : cases) {
    auto at = select_profile_at_launch("k", c.stored, {});
    EXPECT_EQ(at.clear, c.cleared) << c.name;
    EXPECT_EQ(at.profile.has_value(), !c.cleared) << c.name;
  }
  // Borrowing from siblings: the larger learned window wins; a sibling without cap or window is not used.
  auto borrowed = select_profile_at_launch(
      "k", std::nullopt,
      {{"a", with({}, 32768, "x")}, {"b", with({}, 65536, "x")}, {"k", with({}, 1 << 20, "x")}});
  ASSERT_TRUE(borrowed.copy);
  EXPECT_EQ(borrowed.copy->first, "b");
  EXPECT_EQ(borrowed.profile->auto_learned_good_context_tokens, 65536u);
  LlamaLaunchSafetyProfile kv_only;
  kv_only.kv_cache_type = "q4_0";
  auto none = select_profile_at_launch("k", std::nullopt, {{"a", serialize_safety_profile(kv_only)}});
  EXPECT_FALSE(none.copy);
  EXPECT_FALSE(none.profile);
}

}  // namespace
}  // namespace sivo::lanes
