#include "lanes/slot_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace sivo::lanes {
namespace {

std::optional<uint32_t> parse_u32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> value_after(const std::vector<std::string>& args,
                                       std::initializer_list<const char*> names) {
  for (size_t i = 0; i < args.size(); ++i)
    for (const char* n : names)
      if (args[i] == n) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

}  // namespace

uint32_t max_parallel_slots(uint32_t window, uint64_t model_mb, const std::vector<uint64_t>& budgets,
                            const std::vector<double>& weights, uint64_t kv_bpt) {
  if (window == 0 || budgets.empty()) return 1;
  const uint64_t largest = *std::max_element(budgets.begin(), budgets.end());
  const int64_t reserve =
      static_cast<int64_t>(std::min<uint64_t>(std::max<uint64_t>(largest * 3 / 100, 256), 512));
  uint32_t last = 1;
  for (uint32_t n = 2; n <= 32; ++n) {
    uint32_t total = 0;
    if (__builtin_mul_overflow(n, window, &total)) break;
    auto f = fits_split_vram(total, model_mb, budgets, weights, kv_bpt);
    if (!f.fits || f.margin < reserve) break;
    last = n;
  }
  return last;
}

SlotDecision decide_slots(const ContextInputs& in, const ContextDecision& d, const std::string& chat_slots,
                          bool engine_has_kv_unified, std::vector<std::string>& args,
                          std::vector<std::string>& log) {
  SlotDecision s;
  const uint32_t L = d.launch_window;
  const uint64_t bpt = d.kv_bytes_per_token;
  s.fit_count = max_parallel_slots(L, in.model_mb, in.budgets, in.weights, bpt);
  const std::string asked_text = text::ascii_lower(text::trim(chat_slots));
  const auto asked = asked_text == "auto" ? std::nullopt : parse_u32(asked_text);
  if (!asked || *asked == 0) {
    s.slots = s.fit_count;
    s.slot_window = L;
  } else if (*asked <= s.fit_count) {
    s.slots = *asked;
    s.slot_window = L;
  } else {
    const uint32_t S = *asked;
    std::optional<uint32_t> found;
    for (uint32_t w = L; w >= 4096; w /= 2)
      if (max_parallel_slots(w, in.model_mb, in.budgets, in.weights, bpt) >= S) {
        found = w;
        break;
      }
    if (found) {
      s.slots = S;
      s.slot_window = *found;
      log.push_back(fmt::format(
          "[Sivo] {} slots asked for; {} tokens each does not fit — using {} tokens each so all {} fit", S, L,
          *found, S));
    } else {
      s.slots = std::max<uint32_t>(s.fit_count, 1);
      s.slot_window = L;
      log.push_back(
          fmt::format("[Sivo] {} slots asked for; this device holds {} at {} tokens each — using {}", S,
                      s.fit_count, L, s.fit_count));
    }
  }
  if (s.slots <= 1) {
    s.ctx_value = s.slot_window;
    return s;
  }
  uint32_t ceiling = UINT32_MAX;
  if (d.fit_status != FitStatus::none) {
    const int64_t spare = std::max<int64_t>(std::max<int64_t>(d.margin_mb, 0) - 1024, 0);
    uint64_t tokens = static_cast<uint64_t>(spare) * 1048576 / std::max<uint64_t>(bpt, 1);
    tokens = std::min<uint64_t>(tokens, UINT32_MAX);
    const uint64_t total = std::min<uint64_t>(uint64_t{d.fit_window} + tokens, UINT32_MAX);
    ceiling = std::max<uint32_t>(static_cast<uint32_t>(total / s.slots), 4096);
  }
  s.ctx_value = std::min({s.slot_window, ceiling, uint32_t{32768}});
  if (s.ctx_value < s.slot_window)
    log.push_back(
        fmt::format("[Sivo] Multi-slot: capping the per-slot window at {} tokens ({} slots) — the fit "
                    "allowed {} but that size has "
                    "crash-looped this engine",
                    s.ctx_value, s.slots, ceiling == UINT32_MAX ? s.slot_window : ceiling));
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-np") {
      args[i + 1] = std::to_string(s.slots);
      break;
    }
  if (engine_has_kv_unified) {
    args.push_back("--kv-unified");
    s.kv_unified = true;
  } else {
    log.push_back(
        fmt::format("[Sivo] engine has no --kv-unified: {} slots will SHARE the -c window", s.slots));
  }
  log.push_back(fmt::format(
      "[Sivo] Multi-slot (unified KV): {} slots x {}K each, -c {}K per slot, device holds up to {}", s.slots,
      s.slot_window / 1024, s.ctx_value / 1024, s.fit_count));
  return s;
}

std::optional<uint32_t> per_slot_context_from_args(const std::vector<std::string>& args) {
  auto c = value_after(args, {"-c", "--ctx-size"});
  if (!c) return std::nullopt;
  auto ctx = parse_u32(*c);
  if (!ctx) return std::nullopt;
  uint32_t result = *ctx;
  if (std::find(args.begin(), args.end(), "--kv-unified") == args.end()) {
    uint32_t np = 1;
    if (auto n = value_after(args, {"-np", "--parallel"}); n)
      if (auto v = parse_u32(*n); v && *v > 0) np = *v;
    result /= np;
  }
  if (result == 0) return std::nullopt;
  return result;
}

}  // namespace sivo::lanes
