// The launch decisions for example machines and models: context window, slots, KV cache types,
// host memory and CPU capacity, the assembled command line, and the small helpers they use.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "lanes/context_rungs.h"
#include "lanes/engine_flags.h"
#include "lanes/launch_command.h"

namespace sivo::lanes {
namespace {

using Args = std::vector<std::string>;

bool has_seq(const Args& a, const Args& seq) {
  return std::search(a.begin(), a.end(), seq.begin(), seq.end()) != a.end();
}
std::string after(const Args& a, const std::string& flag) {
  auto it = std::find(a.begin(), a.end(), flag);
  return it != a.end() && it + 1 != a.end() ? *(it + 1) : "";
}
bool any_line(const std::vector<std::string>& log, std::string_view needle) {
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

FlagProbe engine_with(std::vector<std::string> flags) {
  return [flags](std::string_view f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
}

TEST(ContextRungs, StepsAndLadder) {
  EXPECT_EQ(step_down_rung(131072), 65536u);
  EXPECT_EQ(step_down_rung(100000), 65536u);
  EXPECT_EQ(step_down_rung(8192), 8192u);
  EXPECT_EQ(context_probe_ladder(40000), (std::vector<uint32_t>{8192, 16384, 32768, 40000}));
  EXPECT_EQ(next_context_rung(32768, 40000), 40000u);
  EXPECT_EQ(next_context_rung(40000, 40000), std::nullopt);
}

TEST(ContextPolicy, SplitWeightsNormalise) {
  struct Case {
    std::vector<double> in;
    size_t n;
    std::vector<double> want;
  } cases[] = {{{3, 1}, 2, {0.75, 0.25}},
               {{0, 1}, 2, {0.5, 0.5}},
               {{-1, 1}, 2, {0.5, 0.5}},
               {{1, 1, 1}, 2, {0.5, 0.5}},
               {{}, 0, {}}};
  for (const auto& c : cases) EXPECT_EQ(normalize_split_weights(c.in, c.n), c.want);
}

TEST(ContextPolicy, WindowDecisions) {
  struct Case {
    const char* name;
    ContextInputs in;
    uint32_t requested, fit, launch;
    FitStatus status;
    const char* line;
  };
  ContextInputs yarn_tight;
  yarn_tight.lane_name = "gpu0";
  yarn_tight.yarn_tokens = 1048576;
  yarn_tight.model_mb = 17000;
  yarn_tight.mode = "max";
  yarn_tight.budgets = {24000};
  yarn_tight.weights = {1.0};
  yarn_tight.kv_q8_pair = 20000;

  ContextInputs vram;
  vram.lane_name = "gpu0";
  vram.n_ctx = 32768;
  vram.model_mb = 5000;
  vram.budgets = {8000};
  vram.weights = {1.0};
  vram.kv_q8_pair = 100000;  // q8 planning: 100000 B/token

  ContextInputs op_override;
  op_override.lane_name = "operator";
  op_override.operator_lane = true;
  op_override.n_ctx = 16384;
  op_override.override_value = 40000;

  ContextInputs capped;
  capped.lane_name = "gpu0";
  capped.n_ctx = 131072;
  capped.profile = LlamaLaunchSafetyProfile{};
  capped.profile->max_context_tokens = 32768;

  ContextInputs small;
  small.lane_name = "gpu0";
  small.n_ctx = 4096;

  ContextInputs cpu_auto;
  cpu_auto.lane_name = "gpu0";
  cpu_auto.mode = "auto";

  const Case cases[] = {
      {"weights tight fall back to native", yarn_tight, 262144, 262144, 262144, FitStatus::fits,
       "GPU ctx: 256K fits"},
      {"vram reduces 32K to 16K", vram, 32768, 16384, 16384, FitStatus::reduced,
       "requested 32K would exceed"},
      {"operator override caps n_ctx", op_override, 16384, 16384, 16384, FitStatus::none, "Context override"},
      {"safety cap lowers request", capped, 32768, 32768, 32768, FitStatus::none,
       "context cap active at 32K"},
      {"small n_ctx raised by clamp", small, 8192, 8192, 8192, FitStatus::none, ""},
      {"adaptive first probe", cpu_auto, 262144, 262144, 8192, FitStatus::none,
       "reason=first_probe -> launch 8K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    ContextDecision d = decide_context_window(c.in, log);
    EXPECT_EQ(d.requested, c.requested);
    EXPECT_EQ(d.fit_window, c.fit);
    EXPECT_EQ(d.launch_window, c.launch);
    EXPECT_EQ(d.fit_status, c.status);
    ASSERT_TRUE(any_line(log, "[Sivo] Context decision inputs: lane="));
    auto after_slots = context_decision_log(c.in, d, d.launch_window);
    if (*c.line) {
      EXPECT_TRUE(any_line(after_slots, c.line)) << (after_slots.empty() ? "" : after_slots.back());
    }
  }
}

TEST(ContextPolicy, AdaptiveGrowsFromLearnedUnlessItFailedThere) {
  ContextInputs in;
  in.lane_name = "gpu0";
  in.mode = "adaptive";
  in.profile = LlamaLaunchSafetyProfile{};
  in.profile->auto_learned_good_context_tokens = 32768;
  std::vector<std::string> log;
  EXPECT_EQ(decide_context_window(in, log).launch_window, 65536u);
  in.profile->auto_last_failed_context_tokens = 65536;
  auto d = decide_context_window(in, log);
  EXPECT_EQ(d.launch_window, 32768u);
  EXPECT_EQ(d.reason, "learned_good");
}

TEST(ContextPolicy, YarnArgumentsOnlyBeyondNative) {
  ContextInputs in;
  in.catalogue_native = 32768;
  std::vector<std::string> log;
  ContextDecision d;
  d.native = 32768;
  EXPECT_TRUE(yarn_arguments(in, d, 32768, log).empty());
  auto args = yarn_arguments(in, d, 65536, log);
  EXPECT_EQ(args, (Args{"--rope-scaling", "yarn", "--rope-scale", "2.000", "--yarn-orig-ctx", "32768",
                        "--fit", "off"}));
  EXPECT_TRUE(any_line(log, "YaRN context extension: 64K tokens (scale=2.000x native 32K)"));
}

TEST(SlotPolicy, SlotsFromFitAndAskedCount) {
  ContextInputs in;
  in.model_mb = 4000;
  in.budgets = {24000};
  in.weights = {1.0};
  ContextDecision d;
  d.launch_window = 65536;
  d.fit_window = 65536;
  d.fit_status = FitStatus::fits;
  d.margin_mb = 12000;
  d.kv_bytes_per_token = 34816;  // 65536 tokens ~ 2176 MiB
  struct Case {
    std::string asked;
    uint32_t slots, slot_window;
  } cases[] = {{"", 8, 65536}, {"auto", 8, 65536}, {"0", 8, 65536}, {"3", 3, 65536}, {"20", 20, 16384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Args args{"-c", "65536", "-np", "1"};
    std::vector<std::string> log;
    auto s = decide_slots(in, d, c.asked, true, args, log);
    EXPECT_EQ(s.slots, c.slots);
    EXPECT_EQ(s.slot_window, c.slot_window);
    EXPECT_EQ(after(args, "-np"), std::to_string(c.slots));
    EXPECT_LE(s.ctx_value, 32768u);  // never more than 32768 per slot with several slots
    EXPECT_TRUE(has_seq(args, {"--kv-unified"}));
  }
}

TEST(SlotPolicy, CpuLaneHasOneSlotAndEngineWithoutUnifiedKvShares) {
  ContextInputs cpu;
  ContextDecision d;
  d.launch_window = 8192;
  Args args{"-np", "1"};
  std::vector<std::string> log;
  auto s = decide_slots(cpu, d, "", false, args, log);
  EXPECT_EQ(s.slots, 1u);
  EXPECT_EQ(after(args, "-np"), "1");
  EXPECT_EQ(s.ctx_value, 8192u);
  EXPECT_TRUE(log.empty());

  s = decide_slots(cpu, d, "2", false, args, log);  // asked 2, fits 1, no VRAM to halve into
  EXPECT_EQ(s.slots, 1u);
  EXPECT_TRUE(any_line(log, "2 slots asked for; this device holds 1 at 8192 tokens each"));
}

TEST(SlotPolicy, PerSlotContextFromArgs) {
  EXPECT_EQ(per_slot_context_from_args({"-c", "65536", "-np", "4"}), 16384u);
  EXPECT_EQ(per_slot_context_from_args({"-c", "65536", "-np", "4", "--kv-unified"}), 65536u);
  EXPECT_EQ(per_slot_context_from_args({"-c", "65536", "-np"}), 65536u);
  EXPECT_EQ(per_slot_context_from_args({"-np", "2"}), std::nullopt);
  EXPECT_EQ(per_slot_context_from_args({"-c", "x"}), std::nullopt);
}

TEST(KvCachePolicy, TypesAndBytes) {
  EXPECT_EQ(kv_bytes_per_token(1000, "f16", "f16"), 2000u);
  EXPECT_EQ(kv_bytes_per_token(1000, "q4_0", "q4_0"), 500u);
  EXPECT_FLOAT_EQ(kv_savings_ratio("q8_0", "q8_0"), 2.0f);
  EXPECT_EQ(recommended_kv_cache_type(600000, 99999), "q4_0");
  EXPECT_EQ(recommended_kv_cache_type(32768, 9999), "q4_0");
  EXPECT_EQ(recommended_kv_cache_type(200000, 25000), "q8_0");
}

TEST(KvCachePolicy, LaunchDecisions) {
  struct Case {
    const char* name;
    KvLaunchInputs in;
    std::string k, v, profile;
    bool fa;
    const char* line;
  };
  KvLaunchInputs gpu;
  gpu.model_name = "model";
  gpu.slot_window = 32768;
  gpu.has_gpu_idx = true;
  gpu.budget_mb = 24000;
  KvLaunchInputs reason = gpu;
  reason.model_name = "Some-Reason-9B";
  reason.slot_window = 262144;
  reason.budget_mb = 30000;
  KvLaunchInputs fixed = gpu;
  fixed.setting = "F16";
  KvLaunchInputs unknown = gpu;
  unknown.setting = "q6_k";
  unknown.profile_kv_type = "q4_0";
  KvLaunchInputs forced = gpu;
  forced.profile_kv_type = " q4_0 ";
  KvLaunchInputs cpu;
  cpu.model_name = "small";
  cpu.model_mb = 2000;
  cpu.slot_window = 8192;
  cpu.total_mem_mb = 16000;
  cpu.budget_mb = 6000;  // need = 384 + 2000 + 1000 + 512 + 1536 = 5432
  const Case cases[] = {
      {"balanced gpu", gpu, "q8_0", "q8_0", "small_context_balanced", true, "K=q8_0 V=q8_0 (2.00x"},
      {"quality long context", reason, "q4_0", "q8_0", "long_context_asymmetric_guarded", true,
       "verifier=true"},
      {"user fixed f16", fixed, "f16", "f16", "fixed_user_choice", false, "(1.00x memory savings"},
      {"unknown setting ignores profile", unknown, "q8_0", "q8_0", "small_context_balanced", true,
       "Unknown kv_cache_type 'q6_k'"},
      {"profile forces compact", forced, "q4_0", "q4_0", "fixed_user_choice", true,
       "Runtime safety: forcing KV cache q4_0"},
      {"small cpu lane gets f16", cpu, "f16", "f16", "fixed_user_choice", false, "K=f16 V=f16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    std::vector<std::string> log;
    auto plan = decide_launch_kv_cache(c.in, args, log);
    EXPECT_EQ(plan.k_type, c.k);
    EXPECT_EQ(plan.v_type, c.v);
    EXPECT_EQ(plan.profile, c.profile);
    EXPECT_EQ(has_seq(args, {"-fa", "on"}), c.fa);
    EXPECT_EQ(has_seq(args, {"-ctk", c.k}), c.k != "f16");
    EXPECT_TRUE(any_line(log, c.line));
  }
}

TEST(KvCachePolicy, OneMillionThresholdFollowsTheCatalogueSize) {
  // A quality-sensitive workload at a one-million window keeps q8_0 values only when the budget
  // reaches the threshold its catalogue size gives: 64000 MB below 10000 MB, 128000 MB from
  // 20000 MB, 96000 MB between and for a model the catalogue cannot profile.
  struct Case {
    const char* model;
    uint64_t budget;
    const char* v;
  };
  const Case cases[] = {
      {"qwen3.5:9b", 70000, "q8_0"},        {"qwen3.5:9b", 63999, "q4_0"},
      {"qwen3.5:35b-a3b", 100000, "q4_0"},  {"qwen3.5:35b-a3b", 128000, "q8_0"},
      {"qwen3.5:27b", 96000, "q8_0"},       {"qwen3.5:27b", 95999, "q4_0"},
      {"unlisted", 96000, "q8_0"},          {"unlisted", 95999, "q4_0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.budget));
    const auto plan = choose_auto_kv_cache(c.model, 1048576, c.budget, 1);
    EXPECT_EQ(plan.k_type, "q4_0");
    EXPECT_EQ(plan.v_type, c.v);
    EXPECT_EQ(plan.profile, std::string(c.v) == "q8_0" ? "asymmetric_1m_evidence_guarded" : "capacity_1m_compact");
  }
}

TEST(KvCachePolicy, QuantisedCacheOnlyForHeadsOfWholeBlocks) {
  // The block sizes, and whether a head size fills whole blocks.
  struct Fit {
    const char* type;
    std::optional<uint64_t> head;
    bool suits;
  };
  for (const Fit& f : {Fit{"q8_0", 16, false}, Fit{"q4_0", 16, false}, Fit{"q8_0", 64, true},
                       Fit{"q4_0", 128, true}, Fit{"q5_1", 48, false}, Fit{"iq4_nl", 96, true},
                       Fit{"f16", 16, true}, Fit{"bf16", 7, true}, Fit{"q8_0", std::nullopt, true}}) {
    SCOPED_TRACE(std::string(f.type) + " head " + (f.head ? std::to_string(*f.head) : "unknown"));
    EXPECT_EQ(kv_type_suits_head(f.type, f.head), f.suits);
  }
  EXPECT_EQ(kv_type_block_size("Q8_0"), 32u);
  EXPECT_EQ(kv_type_block_size("f32"), 1u);

  // The launch decision: whatever chose the type (a safety profile, the user, the automatic
  // policy), a head size that does not fill whole blocks keeps that cache f16.
  struct Case {
    const char* name;
    std::string setting;
    std::optional<std::string> profile_kv;
    std::optional<uint64_t> head_k, head_v;
    std::string k, v;
    bool fa;
  };
  const Case cases[] = {
      {"profile q4_0, head 16", "", "q4_0", 16, 16, "f16", "f16", false},
      {"user q8_0, head 16", "q8_0", std::nullopt, 16, 16, "f16", "f16", false},
      {"auto q8_0, head 16", "", std::nullopt, 16, 16, "f16", "f16", false},
      {"profile q4_0, head 128", "", "q4_0", 128, 128, "q4_0", "q4_0", true},
      {"auto q8_0, head 64", "", std::nullopt, 64, 64, "q8_0", "q8_0", true},
      {"keys fit, values do not", "q8_0", std::nullopt, 64, 40, "q8_0", "f16", true},
      {"head unknown", "", "q4_0", std::nullopt, std::nullopt, "q4_0", "q4_0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KvLaunchInputs in;
    in.model_name = "model";
    in.slot_window = 32768;
    in.has_gpu_idx = true;
    in.budget_mb = 24000;
    in.setting = c.setting;
    in.profile_kv_type = c.profile_kv;
    in.head_key = c.head_k;
    in.head_value = c.head_v;
    Args args;
    std::vector<std::string> log;
    const auto plan = decide_launch_kv_cache(in, args, log);
    EXPECT_EQ(plan.k_type, c.k);
    EXPECT_EQ(plan.v_type, c.v);
    EXPECT_EQ(has_seq(args, {"-ctk", c.k}), c.k != "f16");
    EXPECT_EQ(has_seq(args, {"-ctv", c.v}), c.v != "f16");
    EXPECT_EQ(has_seq(args, {"-fa", "on"}), c.fa);
    EXPECT_EQ(any_line(log, "needs a head size that is a multiple of 32"), c.k == "f16" || c.v == "f16");
  }
}

TEST(HostMemoryPolicy, TiersAndMappingModes) {
  EXPECT_EQ(capacity_tier({4096, 4096, 4}), CapacityTier::tight);
  EXPECT_EQ(capacity_tier({8192, 8192, 4}), CapacityTier::low);
  EXPECT_EQ(capacity_tier({16384, 16384, 4}), CapacityTier::balanced);
  EXPECT_EQ(capacity_tier({32768, 20000, 4}), CapacityTier::roomy);

  // This engine build names the mapping modes with --load-mode.
  auto new_engine = engine_with({"--load-mode"});
  auto old_engine = engine_with({"--mmap", "--no-mmap", "--mlock"});
  EXPECT_EQ(memory_mapping_args("no-mmap+mlock", new_engine), (Args{"--load-mode", "mlock"}));
  EXPECT_EQ(memory_mapping_args("mmap+mlock", new_engine), (Args{"--load-mode", "mmap+mlock"}));
  EXPECT_EQ(memory_mapping_args("no-mmap+mlock", old_engine), (Args{"--no-mmap", "--mlock"}));
  EXPECT_TRUE(memory_mapping_args("mmap", engine_with({})).empty());
}

TEST(HostMemoryPolicy, CpuLaneDecisions) {
  struct Case {
    const char* name;
    HostFigures host;
    std::optional<uint64_t> storage;
    std::string mode;
    uint32_t threads;
  } cases[] = {
      {"fast disk, roomy", {32768, 20000, 12}, 1500, "no-mmap+mlock", 9},
      {"throughput unknown", {32768, 20000, 12}, std::nullopt, "mmap+mlock", 9},
      {"small machine", {6000, 3000, 2}, 1500, "mmap", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostMemoryInputs in;
    in.model_mb = 4000;
    in.slot_window = 8192;
    in.ctx_value = 8192;
    in.kv = fixed_kv_cache_plan("q8_0", "");
    in.kv_q8_pair = 65536;  // 8192 tokens -> 512 MiB
    in.host = c.host;
    in.storage_mb_s = c.storage;
    in.supports = engine_with({"--load-mode", "--threads-batch", "--ubatch-size"});
    Args args{"-c", "8192"};
    std::vector<std::string> log;
    auto d = decide_host_memory(in, args, log);
    EXPECT_EQ(d.mapping_mode, c.mode);
    EXPECT_EQ(d.threads, c.threads);
    EXPECT_EQ(after(args, "-t"), std::to_string(c.threads));
    EXPECT_EQ(after(args, "--threads-batch"), std::to_string(c.threads));
    EXPECT_TRUE(any_line(log, "[Sivo] Capacity CPU inference: "));
    append_prefill_ubatch(in, d, args, log);
    EXPECT_FALSE(after(args, "--ubatch-size").empty());
  }
}

TEST(HostMemoryPolicy, GpuLaneUsesMmapNoRepackAndMoeOffload) {
  HostMemoryInputs in;
  in.has_gpu_idx = true;
  in.cpu_lane = false;
  in.model_name = "Qwen3-30B-A3B";
  in.model_mb = 17000;
  in.slot_window = 131072;
  in.budget_mb = 10000;
  in.host = {65536, 60000, 16};
  in.supports = engine_with({"--load-mode", "--n-cpu-moe"});
  Args args;
  std::vector<std::string> log;
  auto d = decide_host_memory(in, args, log);
  EXPECT_EQ(d.mapping_mode, "mmap");
  EXPECT_TRUE(has_seq(args, {"--n-cpu-moe", "24"}));
  EXPECT_TRUE(has_seq(args, {"--no-repack"}));
  EXPECT_EQ(after(args, "-t"), "");
}

TEST(EngineFlags, HelpTextTokens) {
  const std::string help =
      "usage: server [--kv-unified] ...\n"
      "-np,   --parallel N   number of slots\n"
      "--kv-unified-x  not this one\n";
  EXPECT_TRUE(help_text_lists_flag(help, "-np"));
  EXPECT_TRUE(help_text_lists_flag(help, "--parallel"));
  EXPECT_TRUE(help_text_lists_flag(help, "--kv-unified"));
  EXPECT_FALSE(help_text_lists_flag(help, "--kv"));
  EXPECT_FALSE(help_text_lists_flag(help, "--load-mode"));
}

TEST(EngineFlags, CacheReuseAndSpeculation) {
  Args args;
  append_cache_reuse(std::string("20000"), args);
  EXPECT_EQ(args, (Args{"--cache-reuse", "8192"}));
  args.clear();
  append_cache_reuse(std::string("0"), args);
  append_cache_reuse(std::string("x"), args);
  EXPECT_TRUE(args.empty());

  auto full = engine_with({"--checkpoint-min-step", "--spec-type", "--spec-ngram-mod-n-match",
                           "--spec-ngram-mod-n-min", "--spec-ngram-mod-n-max"});
  struct Case {
    std::string lane;
    std::optional<std::string> setting;
    bool on;
  } cases[] = {{"operator", std::nullopt, true},
               {"gpu0", std::nullopt, false},
               {"gpu0", "yes", true},
               {"operator", "NO", false}};
  for (const auto& c : cases) {
    Args a;
    std::vector<std::string> log;
    std::vector<std::string> missing;
    append_optional_features("/x/llama-server", c.lane, c.setting, full, a, log, &missing);
    EXPECT_EQ(has_seq(a, {"--spec-type", "ngram-mod"}), c.on) << c.lane;
    EXPECT_TRUE(has_seq(a, {"--checkpoint-min-step", "512"}));
    EXPECT_TRUE(missing.empty());
  }
  Args a;
  std::vector<std::string> log, missing;
  append_optional_features("/x/llama-server", "operator", std::nullopt, engine_with({}), a, log, &missing);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(missing.size(), 4u);
  EXPECT_TRUE(any_line(log, "Engine optional features UNAVAILABLE on this build (/x/llama-server)"));
}

TEST(LaunchCommand, SmallHelpers) {
  EXPECT_EQ(shell_quote_arg(""), "''");
  EXPECT_EQ(shell_quote_arg("a/b.c:d=e,f_g-h"), "a/b.c:d=e,f_g-h");
  EXPECT_EQ(shell_quote_arg("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote_arg("a b"), "'a b'");
  EXPECT_EQ(startup_grace_secs(20'000'000'000ULL, false), 117u);
  EXPECT_EQ(startup_grace_secs(20'000'000'000ULL, true), 177u);
  EXPECT_EQ(startup_grace_secs(500'000'000'000ULL, false), 600u);
}

struct Machine {
  const char* name;
  LaneLaunchRequest req;
  std::vector<GpuInfo> gpus;
  HostFigures host;
  uint64_t model_mb;
  std::vector<Args> must_have;
  std::map<std::string, std::string> env;
  bool uses_gpu;
};

TEST(LaunchCommand, ExampleMachines) {
  LaneLaunchRequest cpu_req;
  cpu_req.lane_name = "gpu0";
  cpu_req.model = "tiny-llama.gguf";
  cpu_req.port = 18080;
  cpu_req.n_gpu_layers = 35;  // no GPU index: still a CPU lane

  LaneLaunchRequest gpu_req = cpu_req;
  gpu_req.gpu_idx = 0;
  gpu_req.n_gpu_layers = -1;
  gpu_req.flash_attn = true;

  LaneLaunchRequest split_req = gpu_req;
  split_req.tensor_split = "0.6667,0.3333";
  split_req.visible_gpu_indices = std::vector<uint32_t>{0, 2};
  split_req.main_gpu = 0;

  const GpuInfo rtx4090{"NVIDIA GeForce RTX 4090", 24564, 23000, 89, true};
  const GpuInfo rtx3060{"NVIDIA GeForce RTX 3060", 12288, 12000, 86, true};
  const Machine machines[] = {
      {"laptop without GPU",
       cpu_req,
       {},
       {16000, 9000, 8},
       9,
       {{"-ngl", "0"}, {"-t"}, {"-b"}},
       {{"CUDA_VISIBLE_DEVICES", ""}},
       false},
      {"desktop with one RTX 4090",
       gpu_req,
       {rtx4090},
       {65536, 50000, 16},
       5000,
       {{"-ngl", "-1"}, {"--flash-attn", "on"}, {"--no-repack"}},
       {{"CUDA_VISIBLE_DEVICES", "0"}},
       true},
      {"workstation split over two GPUs",
       split_req,
       {rtx4090, rtx3060, rtx3060},
       {131072, 100000, 32},
       20000,
       {{"--split-mode", "layer", "--tensor-split", "0.6667,0.3333", "--main-gpu", "0"}},
       {{"CUDA_VISIBLE_DEVICES", "0,2"}},
       true},
  };
  for (const auto& m : machines) {
    SCOPED_TRACE(m.name);
    LaunchFacts f;
    f.executable = "/opt/engine/llama-server";
    f.model_path = "/models/" + m.req.model;
    f.model_mb = m.model_mb;
    f.kv_q8_pair = 69632;
    f.gpus = m.gpus;
    f.host = m.host;
    f.supports = engine_with({"--load-mode", "--kv-unified", "--threads-batch", "--ubatch-size",
                              "--cors-origins", "--api-key-file"});
    f.engine_log_path = "/data/engine.log";
    f.slot_save_path = "/data/kv-slots";
    f.api_key = "k";
    f.api_key_file = "/data/lanes/llama-18080.key";
    LaunchCommand c = build_launch_command(m.req, LaunchSettings{}, f);
    const Args& a = c.args;
    ASSERT_GE(a.size(), 6u);
    EXPECT_EQ(Args(a.begin(), a.begin() + 6),
              (Args{"-m", f.model_path, "--port", "18080", "--host", "127.0.0.1"}));
    // Loopback safety: model named by its file, the key from a private file, no open CORS.
    EXPECT_TRUE(has_seq(a, {"--alias", m.req.model}));
    EXPECT_TRUE(has_seq(a, {"--api-key-file", "/data/lanes/llama-18080.key"}));
    EXPECT_EQ(std::find(a.begin(), a.end(), "k"), a.end())
        << "the key itself must not be on the command line";
    EXPECT_TRUE(has_seq(a, {"--cors-origins", "http://sivora.invalid"}));
    EXPECT_TRUE(has_seq(a, {"--slot-save-path", "/data/kv-slots"}));
    EXPECT_TRUE(has_seq(a, {"-cb"}));
    for (const auto& seq : m.must_have) EXPECT_TRUE(has_seq(a, seq)) << seq.front();
    for (const auto& [k, v] : m.env) EXPECT_EQ(c.env.at(k), v) << k;
    EXPECT_EQ(c.env.at("CUDA_DEVICE_ORDER"), "PCI_BUS_ID");
    EXPECT_EQ(c.uses_gpu, m.uses_gpu);
    EXPECT_EQ(c.working_dir, std::optional<std::string>("/opt/engine"));
    EXPECT_GE(c.context_tokens, 2048u);
    EXPECT_EQ(per_slot_context_from_args(a), c.context_tokens);
    for (const char* gone : {"--mmap", "--no-mmap", "--mlock"})
      EXPECT_EQ(std::find(a.begin(), a.end(), gone), a.end()) << gone;
  }
}

// Tool calls need the engine's template engine, and a template of ours goes only with it: an
// engine without --jinja would refuse a template it does not know.
TEST(LaunchCommand, TheTemplateEngineAndOurToolTemplate) {
  LaneLaunchRequest r;
  r.lane_name = "gpu0";
  r.model = "m.gguf";
  r.port = 18080;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::optional<std::string> tmpl;
    bool jinja, file;
  };
  const std::vector<Case> cases = {
      {"our template on a template engine", {"--jinja"}, "/data/lanes/chatml-tools.jinja", true, true},
      {"the model's own template", {"--jinja"}, std::nullopt, true, false},
      {"an engine without a template engine", {}, "/data/lanes/chatml-tools.jinja", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchFacts f;
    f.executable = "llama-server";
    f.model_path = "m.gguf";
    f.host = {32768, 20000, 8};
    f.supports = engine_with(c.flags);
    f.chat_template_file = c.tmpl;
    const Args a = build_launch_command(r, LaunchSettings{}, f).args;
    EXPECT_EQ(has_seq(a, {"--jinja"}), c.jinja);
    EXPECT_EQ(has_seq(a, {"--chat-template-file", "/data/lanes/chatml-tools.jinja"}), c.file);
    EXPECT_EQ(std::find(a.begin(), a.end(), "--chat-template-file") != a.end(), c.file);
  }
}

// The agents setting's records give each lane its window override and context mode: the first
// record of the agent that holds a readable value decides, the chat lane falls back to its own
// settings.
TEST(LaunchCommand, AgentRecordsGiveOverridesAndModes) {
  struct Case {
    const char* what;
    std::optional<std::string> agents;
    std::optional<std::string> chat_override;
    std::optional<std::string> chat_mode;
    std::optional<uint32_t> operator_override, chat_lane_override;
    std::string operator_mode, chat_lane_mode;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "auto", "auto"},
      {"numbers and texts", R"([{"id":"operator","context_window_override":40000,"context_mode":" Adaptive "},
         {"id":"sivo","context_window_override":" 65536 "}])",
       std::nullopt, std::nullopt, 40000u, 65536u, "adaptive", "auto"},
      {"a record without the field is passed over",
       R"([{"id":"operator"},{"id":"operator","context_window_override":"32768","context_mode":"fixed"}])",
       std::nullopt, std::nullopt, 32768u, std::nullopt, "fixed", "auto"},
      {"an unreadable value is passed over",
       R"([{"id":"operator","context_window_override":"big","context_mode":7},
         {"id":"operator","context_window_override":20000,"context_mode":"fixed"}])",
       std::nullopt, std::nullopt, 20000u, std::nullopt, "fixed", "auto"},
      {"the first readable value decides, too small means none",
       R"([{"id":"operator","context_window_override":4096},{"id":"operator","context_window_override":50000}])",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "auto", "auto"},
      {"capped at the largest window", R"([{"id":"sivo","context_window_override":5000000}])", std::nullopt,
       std::nullopt, std::nullopt, 1048576u, "auto", "auto"},
      {"the chat settings behind the chat agent", R"([{"id":"sivo","context_mode":"adaptive"}])", "9000",
       " FIXED ", std::nullopt, 9000u, "auto", "fixed"},
      {"a chat override below 8192 is none", "not json", "8191", std::nullopt, std::nullopt, std::nullopt,
       "auto", "auto"},
  };
  for (const Case& c : cases) {
    LaunchSettings s;
    s.agents = c.agents;
    s.chat_context_window_override = c.chat_override;
    s.chat_context_mode = c.chat_mode;
    EXPECT_EQ(lane_context_window_override(s, "operator-lane"), c.operator_override) << c.what;
    EXPECT_EQ(lane_context_window_override(s, "gpu0"), c.chat_lane_override) << c.what;
    EXPECT_EQ(resolve_context_mode(s, true), c.operator_mode) << c.what;
    EXPECT_EQ(resolve_context_mode(s, false), c.chat_lane_mode) << c.what;
  }
}

TEST(LaunchCommand, SettingsReachTheDecisions) {
  LaneLaunchRequest r;
  r.lane_name = "gpu0";
  r.model = "m.gguf";
  r.port = 18080;
  LaunchSettings s;
  s.kv_cache_type = "q4_0";
  s.chat_context_window_override = "20000";
  s.long_context_cache_reuse_tokens = "100";
  LaunchFacts f;
  f.executable = "llama-server";
  f.model_path = "m.gguf";
  f.host = {32768, 20000, 8};
  f.supports = engine_with({});
  LaunchCommand c = build_launch_command(r, s, f);
  EXPECT_TRUE(has_seq(c.args, {"-ctk", "q4_0", "-ctv", "q4_0", "-fa", "on"}));
  EXPECT_TRUE(has_seq(c.args, {"--cache-reuse", "100"}));
  EXPECT_EQ(c.context.static_upper, 20000u);
  EXPECT_FALSE(c.adaptive_context);
  EXPECT_TRUE(has_seq(c.args, {"--api-key", ""}) == false);
  EXPECT_EQ(c.working_dir, std::nullopt);
}

}  // namespace
}  // namespace sivo::lanes
