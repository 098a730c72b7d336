#include "lanes/host_memory_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/text.h"

namespace sivo::lanes {
namespace {

bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

uint32_t floor_pow2(uint64_t v) {
  uint32_t p = 1;
  while (uint64_t{p} * 2 <= v) p *= 2;
  return p;
}

}  // namespace

CapacityTier capacity_tier(const HostFigures& h) {
  if (h.total_mb < 4097 || h.avail_mb < 2049) return CapacityTier::tight;
  if (h.total_mb < 8193 || h.avail_mb < 4097) return CapacityTier::low;
  if (h.total_mb < 16385 || h.avail_mb < 8193) return CapacityTier::balanced;
  return CapacityTier::roomy;
}

const char* tier_name(CapacityTier t) {
  switch (t) {
    case CapacityTier::tight:
      return "tight";
    case CapacityTier::low:
      return "low";
    case CapacityTier::balanced:
      return "balanced";
    case CapacityTier::roomy:
      return "roomy";
  }
  return "roomy";
}

std::vector<std::string> memory_mapping_args(std::string_view mode,
                                             const std::function<bool(std::string_view)>& supports) {
  const bool old_flags = supports("--mmap") || supports("--no-mmap") || supports("--mlock");
  if (mode == "mmap") {
    if (old_flags) return {"--mmap"};
    if (supports("--load-mode")) return {"--load-mode", "mmap"};
  } else if (mode == "mmap+mlock") {
    if (old_flags) return {"--mmap", "--mlock"};
    if (supports("--load-mode")) return {"--load-mode", "mmap+mlock"};
  } else if (mode == "no-mmap+mlock") {
    if (old_flags) return {"--no-mmap", "--mlock"};
    if (supports("--load-mode")) return {"--load-mode", "mlock"};
  }
  return {};
}

InferenceLimits parse_inference_limits(const std::optional<std::string>& setting) {
  InferenceLimits l;
  if (!setting) return l;
  auto doc = parse_json_or_discarded(*setting);
  if (!doc.is_object()) return l;
  auto u = [&](const char* k) -> std::optional<uint64_t> {
    auto it = doc.find(k);
    if (it != doc.end() && it->is_number_unsigned()) return it->get<uint64_t>();
    return std::nullopt;
  };
  l.threads = u("threads");
  l.batch_size = u("batch_size");
  l.max_context = u("max_context");
  return l;
}

std::optional<uint64_t> measure_storage_throughput(const std::string& path, const Clock& clock) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  const auto start = clock.steady_now();
  while (total < (uint64_t{16} << 20)) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    total += static_cast<uint64_t>(got);
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  const double secs = std::chrono::duration<double>(clock.steady_now() - start).count();
  if (total < (uint64_t{1} << 20) || secs < 0.001) return std::nullopt;
  return static_cast<uint64_t>(std::llround((static_cast<double>(total) / 1048576.0) / secs));
}

HostMemoryDecision decide_host_memory(const HostMemoryInputs& in, std::vector<std::string>& args,
                                      std::vector<std::string>& log) {
  HostMemoryDecision d;
  const HostFigures& h = in.host;
  // The host KV estimate.
  if (in.has_gpu_idx) {
    d.host_kv_estimate_mb = in.slot_window < 524288 ? 1024 : 2048;
  } else {
    const uint64_t bpt = kv_bytes_per_token(in.kv_q8_pair, in.kv.k_type, in.kv.v_type);
    uint64_t prod = 0;
    d.host_kv_estimate_mb = __builtin_mul_overflow(uint64_t{in.slot_window}, bpt, &prod)
                                ? (uint64_t{1} << 44) - 1
                                : std::max<uint64_t>((prod + 1048575) / 1048576, 256);
  }
  // The automatic memory-mapping mode.
  std::string mode = "mmap";
  const bool can_lock = in.supports("--mlock") || in.supports("--load-mode");
  const bool can_no_mmap = in.supports("--no-mmap") || in.supports("--load-mode");
  if (in.cpu_lane) {
    const uint64_t need = d.host_kv_estimate_mb + in.model_mb;
    if (h.total_mb >= need + 6144 && can_lock && h.avail_mb >= need + 4096) {
      mode =
          can_no_mmap && in.storage_mb_s && *in.storage_mb_s >= 800 && h.avail_mb >= need + in.model_mb + 8192
              ? "no-mmap+mlock"
              : "mmap+mlock";
    }
  }
  // The safety profile's mode wins.
  if (in.profile && in.profile->memory_mapping_mode) {
    const std::string p = text::ascii_lower(text::trim(*in.profile->memory_mapping_mode));
    if (p == "mmap")
      mode = "mmap";
    else if (p == "mmap+mlock" || p == "mmap_mlock")
      mode = "mmap+mlock";
    else if (p == "no-mmap+mlock" || p == "no_mmap_mlock")
      mode = "no-mmap+mlock";
  }
  d.mapping_mode = mode;
  const auto mapping = memory_mapping_args(mode, in.supports);
  args.insert(args.end(), mapping.begin(), mapping.end());
  log.push_back(fmt::format(
      "[Sivo] Memory mapping: {} (ram={}MB avail={}MB model={}MB host_kv_est={}MB storage={}MB/s)", mode,
      h.total_mb, h.avail_mb, in.model_mb, d.host_kv_estimate_mb,
      in.storage_mb_s ? std::to_string(*in.storage_mb_s) : "unknown"));
  // MoE offload.
  if (in.has_gpu_idx && in.budget_mb != 0) {
    const std::string lower = text::ascii_lower(in.model_name);
    bool moe = false;
    for (const char* w : {"moe", "mixtral", "deepseek", "gpt-oss", "a3b", "a14b", "a22b"})
      if (lower.find(w) != std::string::npos) moe = true;
    if (moe) {
      const uint64_t M = in.budget_mb;
      const uint32_t W = in.slot_window;
      std::optional<uint32_t> n;
      if (M <= 6144)
        n = 35;
      else if (M <= 8192)
        n = W < 131072 ? 24 : 35;
      else if (M <= 12288)
        n = W < 131072 ? std::nullopt : std::optional<uint32_t>(24);
      else if (M <= 16384)
        n = W < 262144 ? std::nullopt : std::optional<uint32_t>(16);
      if (n && in.supports("--n-cpu-moe")) {
        args.insert(args.end(), {"--n-cpu-moe", std::to_string(*n)});
        d.moe_cpu_layers = n;
        log.push_back(fmt::format(
            "[Sivo] MoE memory fit: keeping first {} expert layers on CPU for {}MB VRAM / {}K ctx", *n, M,
            W / 1024));
      }
    }
  }
  // CPU capacity.
  const uint64_t model = std::min<uint64_t>(in.model_mb, UINT32_MAX);
  const uint64_t free = h.avail_mb > model ? h.avail_mb - model : 0;
  const CapacityTier tier = capacity_tier(h);
  const uint64_t bpt = kv_bytes_per_token(in.kv_q8_pair, in.planning_kv, in.planning_kv);
  uint64_t base = 0;
  if (in.limits.max_context) {
    base = *in.limits.max_context;
  } else {
    const uint64_t reserve = tier == CapacityTier::tight ? 768
                             : h.total_mb < 8193         ? 1536
                             : h.avail_mb >= 6145        ? 2048
                                                         : 1536;
    const uint64_t allowance = tier == CapacityTier::tight ? 512 : tier == CapacityTier::low ? 2048 : 4096;
    const uint64_t room = std::min<uint64_t>(allowance, free > reserve ? free - reserve : 0);
    const uint64_t divisor = bpt != 0 ? bpt : model >= 10001 ? 65536 : 32768;
    uint64_t tokens = room * 1048576 / divisor;
    tokens = floor_pow2(std::clamp<uint64_t>(tokens, 2048, 262144));
    if (in.slot_window != 0) tokens = std::min<uint64_t>(tokens, in.slot_window);
    base = tokens;
  }
  d.cpu_window = static_cast<uint32_t>(std::clamp<uint64_t>(base, 2048, 262144));
  uint64_t threads = 0;
  if (in.limits.threads) {
    threads = *in.limits.threads;
  } else {
    const uint64_t c = h.cores;
    switch (tier) {
      case CapacityTier::tight:
        threads = 1;
        break;
      case CapacityTier::low:
        threads = c < 4 ? 1 : 2;
        break;
      case CapacityTier::balanced:
        threads = std::min<uint64_t>(std::max<uint64_t>(c / 2, 2), 4);
        break;
      case CapacityTier::roomy:
        threads = std::min<uint64_t>(
            std::max<uint64_t>(c > 0 ? c - 1 : 0, 2),
            std::max<uint64_t>(static_cast<uint64_t>(std::floor(0.75 * static_cast<double>(c))), 2));
        break;
    }
  }
  if (threads == 0) threads = 1;
  threads = std::min<uint64_t>(threads, std::max<uint32_t>(h.cores, 1));
  d.threads = static_cast<uint32_t>(threads);
  uint64_t batch = 0;
  if (in.limits.batch_size)
    batch = std::clamp<uint64_t>(*in.limits.batch_size, 16, 512);
  else if (h.avail_mb <= model + 768 || tier == CapacityTier::tight)
    batch = 32;
  else if (tier == CapacityTier::low)
    batch = 64;
  else if (tier == CapacityTier::balanced)
    batch = free >= 3072 ? 256 : 128;
  else
    batch = 256;
  if (in.profile && in.profile->max_batch_size)
    batch = std::max<uint64_t>(std::min<uint64_t>(batch, *in.profile->max_batch_size), 16);
  d.batch = static_cast<uint32_t>(batch);
  uint32_t per_slot = in.n_ctx != 0 ? std::min(in.slot_window, d.cpu_window) : d.cpu_window;
  per_slot = std::min(per_slot, in.ctx_value);
  d.per_slot_cpu_window = per_slot;
  uint64_t total = per_slot;
  if (!has(args, "--kv-unified"))
    total = std::min<uint64_t>(uint64_t{per_slot} * std::max<uint32_t>(in.slots, 1), UINT32_MAX);
  total = std::min<uint64_t>(total, d.cpu_window);
  total = std::max<uint64_t>(total, std::min<uint64_t>(std::max<uint64_t>(base, 2048), 4096));
  d.total_cpu_window = static_cast<uint32_t>(total);
  // Weights are not repacked for a GPU lane or when the host lacks room for a second copy.
  if (!in.cpu_lane || 2 * model + 1536 >= h.avail_mb) args.push_back("--no-repack");
  // A lane without a chosen GPU sets its thread counts, batch size and CPU window.
  if (!in.has_gpu_idx) {
    args.insert(args.end(), {"-t", std::to_string(d.threads)});
    if (in.supports("--threads-batch"))
      args.insert(args.end(), {"--threads-batch", std::to_string(d.threads)});
    else if (in.supports("-tb"))
      args.insert(args.end(), {"-tb", std::to_string(d.threads)});
    args.insert(args.end(), {"-b", std::to_string(d.batch)});
    if (in.n_ctx == 0 || d.cpu_window < in.slot_window)
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-c") {
          args[i + 1] = std::to_string(d.total_cpu_window);
          break;
        }
    log.push_back(fmt::format(
        "[Sivo] Capacity CPU inference: {} tier, {}t/{}b/{}ctx per slot (-c {}) ({}MB free/{}MB total, {}MB "
        "model, {} "
        "cores) — {} B/token means {}MB of KV",
        tier_name(tier), d.threads, d.batch, d.per_slot_cpu_window, d.total_cpu_window, h.avail_mb,
        h.total_mb, model, h.cores, bpt, uint64_t{d.total_cpu_window} * bpt / 1048576));
  }
  return d;
}

void append_prefill_ubatch(const HostMemoryInputs& in, const HostMemoryDecision& d,
                           std::vector<std::string>& args, std::vector<std::string>& log) {
  if (has(args, "--ubatch-size") || !in.supports("--ubatch-size")) return;
  uint64_t value = 0;
  std::string source;
  if (in.prefill_ubatch_setting) {
    value = *in.prefill_ubatch_setting;
    source = "setting";
  } else {
    const HostFigures& h = in.host;
    const uint64_t model = std::min<uint64_t>(in.model_mb, UINT32_MAX);
    const uint64_t free = h.avail_mb > model ? h.avail_mb - model : 0;
    switch (capacity_tier(h)) {
      case CapacityTier::tight:
        value = 64;
        break;
      case CapacityTier::low:
        value = 128;
        break;
      case CapacityTier::balanced:
        value = free >= 3072 ? 256 : 128;
        break;
      case CapacityTier::roomy:
        value = 512;
        break;
    }
    if (d.per_slot_cpu_window >= 262144)
      value = 1024;
    else if (d.per_slot_cpu_window >= 32768)
      value = 512;
    value = std::max<uint64_t>(std::min<uint64_t>(value, d.batch), 32);
    source = "capacity";
  }
  const uint64_t u =
      std::min<uint64_t>(std::min(std::max<uint64_t>(value, 32), std::max<uint64_t>(d.batch, 32)), 4096);
  args.insert(args.end(), {"--ubatch-size", std::to_string(u)});
  log.push_back(fmt::format("[Sivo] Prefill ubatch: {} tokens (batch={}, source={})", u, d.batch, source));
}

}  // namespace sivo::lanes
