#include "lanes/context_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "context/context_mode.h"
#include "core/text.h"
#include "lanes/context_rungs.h"
#include "lanes/kv_cache_policy.h"

namespace sivo::lanes {
namespace {

uint64_t ceil_product(double w, uint64_t v) {
  const double p = w * static_cast<double>(v);
  if (!(p > 0) || !std::isfinite(p)) return 0;
  return static_cast<uint64_t>(std::ceil(p));
}

std::string some(bool present, uint64_t v) { return present ? fmt::format("Some({})", v) : "None"; }

std::string float_list(const std::vector<double>& v) {
  std::vector<std::string> parts;
  for (double d : v) {
    std::string s = fmt::format("{}", d);
    if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".0";
    parts.push_back(s);
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

std::string k_or_none(const std::optional<uint32_t>& v) { return v ? fmt::format("{}K", *v / 1024) : "none"; }

}  // namespace

std::vector<double> normalize_split_weights(const std::vector<double>& values, size_t n) {
  if (n == 0) return {};
  double sum = 0;
  bool ok = values.size() == n;
  for (double v : values) {
    if (!(v > 0) || !std::isfinite(v)) ok = false;
    sum += v;
  }
  if (ok && sum > 0) {
    std::vector<double> out;
    for (double v : values) out.push_back(v / sum);
    return out;
  }
  return std::vector<double>(n, 1.0 / static_cast<double>(n));
}

SplitFit fits_split_vram(uint32_t window, uint64_t model_mb, const std::vector<uint64_t>& budgets,
                         const std::vector<double>& weights_in, uint64_t kv_bpt) {
  uint64_t prod = 0;
  const uint64_t kv_need = __builtin_mul_overflow(kv_bpt, uint64_t{window}, &prod)
                               ? UINT64_MAX / 1048576
                               : (prod / 1048576) + (prod % 1048576 != 0);
  const auto weights = normalize_split_weights(weights_in, budgets.size());
  SplitFit f{true, INT64_MAX};
  for (size_t i = 0; i < budgets.size(); ++i) {
    const int64_t m = static_cast<int64_t>(budgets[i]) -
                      static_cast<int64_t>(ceil_product(weights[i], model_mb)) -
                      static_cast<int64_t>(ceil_product(weights[i], kv_need));
    f.margin = std::min(f.margin, m);
    if (m < 0) {
      f.fits = false;
      break;
    }
  }
  if (budgets.empty()) f.margin = 0;
  return f;
}

ContextDecision decide_context_window(const ContextInputs& in, std::vector<std::string>& log) {
  ContextDecision d;
  d.native = clamp_window(in.catalogue_native.value_or(262144));
  d.yarn_active = in.yarn_tokens && *in.yarn_tokens > d.native;
  const uint32_t yarn = in.yarn_tokens.value_or(0);
  d.override_present = in.override_value.has_value();
  if (d.override_present) d.static_upper = std::min(d.yarn_active ? yarn : d.native, *in.override_value);
  d.manual = d.override_present || in.n_ctx != 0;
  if (!d.manual && in.operator_lane && context::context_mode_is_auto(in.mode)) {
    d.base = d.yarn_active ? std::max(d.native, yarn) : d.native;
    d.yarn_flag = true;
    d.operator_floor = true;
  } else {
    d.yarn_flag = d.yarn_active;
    d.base = yarn;
  }
  if (in.profile && in.profile->max_context_tokens)
    d.safety_cap = clamp_window(*in.profile->max_context_tokens);

  log.push_back(
      fmt::format("[Sivo] Context decision inputs: lane={} n_ctx={} yarn={} manual={} native={} "
                  "safety_cap={} model_mb={} "
                  "budgets_mb={} splits={} kv_q8_pair_b={} plan_kv={}/{}",
                  in.lane_name, in.n_ctx, some(d.yarn_flag, d.base), some(d.override_present, d.static_upper),
                  d.native, d.safety_cap ? fmt::format("Some({})", *d.safety_cap) : "None", in.model_mb,
                  fmt::format("[{}]", fmt::join(in.budgets, ", ")), float_list(in.weights), in.kv_q8_pair,
                  in.planning_kv, in.planning_kv));

  uint32_t req = 0;
  if (d.override_present)
    req = in.n_ctx != 0 ? std::min(d.static_upper, in.n_ctx) : d.static_upper;
  else if (d.yarn_flag)
    req = d.base;
  else if (in.n_ctx != 0)
    req = in.n_ctx;
  else
    req = d.native;
  req = clamp_window(req);
  if (d.safety_cap) req = std::min(req, *d.safety_cap);
  if (!d.manual && req > d.native && !in.budgets.empty()) {
    const auto w = normalize_split_weights(in.weights, in.budgets.size());
    for (size_t i = 0; i < in.budgets.size(); ++i)
      if (in.budgets[i] > 0 && ceil_product(w[i], in.model_mb) * 100 >= in.budgets[i] * 70) {
        req = d.native;
        d.tight = true;
        break;
      }
  }
  d.requested = req;

  d.kv_bytes_per_token = kv_bytes_per_token(in.kv_q8_pair, in.planning_kv, in.planning_kv);
  if (in.budgets.empty()) {
    d.fit_window = req;
    d.fit_status = FitStatus::none;
  } else {
    std::vector<uint32_t> candidates{clamp_window(req)};
    for (auto it = kContextRungs.rbegin(); it != kContextRungs.rend(); ++it)
      if (*it >= kMinLaunchWindow && *it <= req && *it != candidates.front()) candidates.push_back(*it);
    std::sort(candidates.begin(), candidates.end(), std::greater<>());
    std::optional<uint32_t> chosen;
    int64_t best_margin = INT64_MIN;
    for (uint32_t c : candidates) {
      auto f = fits_split_vram(c, in.model_mb, in.budgets, in.weights, d.kv_bytes_per_token);
      if (f.fits) {
        chosen = c;
        d.margin_mb = f.margin;
        break;
      }
      best_margin = std::max(best_margin, f.margin);
    }
    if (chosen) {
      d.fit_window = *chosen;
      d.fit_status = *chosen == req ? FitStatus::fits : FitStatus::reduced;
    } else {
      d.fit_window = kMinLaunchWindow;
      d.fit_status = FitStatus::reduced;
      d.margin_mb = best_margin;
    }
  }
  d.fit_window = clamp_window(d.fit_window);

  if (!d.manual && context::context_mode_is_auto(in.mode)) {
    d.adaptive = true;
    const uint32_t fit = d.fit_window;
    const auto& p = in.profile;
    std::optional<uint32_t> learned, next, failed, cap;
    if (p) {
      if (p->auto_learned_good_context_tokens)
        learned = std::clamp<uint32_t>(*p->auto_learned_good_context_tokens, kMinLaunchWindow,
                                       std::max(fit, kMinLaunchWindow));
      next = p->auto_next_probe_context_tokens;
      failed = p->auto_last_failed_context_tokens;
      cap = p->max_context_tokens;
    }
    const bool grow = text::ascii_lower(text::trim(in.mode)) == "adaptive";
    uint32_t start = 0;
    bool from_cap = false, grew = false;
    auto grow_from = [&](uint32_t l) {
      if (!grow) return l;
      auto n = next_context_rung(l, fit);
      return n ? *n : l;
    };
    if (cap && next && learned) {
      if (*next != *cap || *cap <= *learned)
        start = grow_from(*learned);
      else
        start = *cap, from_cap = true;
    } else if (learned) {
      start = grow_from(*learned);
    } else {
      start = context_probe_ladder(fit).front();
      if (p && grow && next && *next > 0)
        start = std::clamp<uint32_t>(*next, kMinLaunchWindow, std::max(fit, kMinLaunchWindow));
    }
    if (failed && start >= *failed) {
      start = learned ? *learned : step_down_rung(*failed);
      start = std::min(start, fit);
      from_cap = false;
    }
    d.launch_window = std::clamp<uint32_t>(start, kMinLaunchWindow, std::max(fit, kMinLaunchWindow));
    grew = learned && d.launch_window > *learned;
    if (grow) {
      auto n = next_context_rung(d.launch_window, fit);
      if (n && (!failed || *failed > *n)) d.next_probe = n;
    }
    d.learned = learned;
    if (!learned)
      d.reason = "first_probe";
    else if (from_cap)
      d.reason = "safety_cap_reprobe";
    else if (grew && d.next_probe)
      d.reason = "grow_probe";
    else
      d.reason = "learned_good";
  } else {
    d.launch_window = d.fit_window;
    d.reason = "explicit_or_max";
  }
  return d;
}

std::vector<std::string> context_decision_log(const ContextInputs& in, const ContextDecision& d,
                                              uint32_t launch) {
  std::vector<std::string> log;
  if (d.override_present)
    log.push_back(fmt::format("[Sivo] Context override: lane={} manual={}K -> launch {}K", in.lane_name,
                              d.static_upper / 1024, launch / 1024));
  else if (d.operator_floor && !d.yarn_active)
    log.push_back(fmt::format(
        "[Sivo] Context auto: operator static upper bound floored to native {}K independent of chat YaRN",
        d.native / 1024));
  else if (d.tight)
    log.push_back(fmt::format(
        "[Sivo] Context auto: model weights are tight on selected GPUs; capped YaRN/native request to {}K",
        launch / 1024));
  if (d.adaptive)
    log.push_back(
        fmt::format("[Sivo] Auto ctx adaptive: lane={} mode={} static_upper={}K learned_good={} "
                    "next_probe={} reason={} -> launch "
                    "{}K",
                    in.lane_name, text::ascii_lower(text::trim(in.mode)), d.fit_window / 1024,
                    k_or_none(d.learned), k_or_none(d.next_probe), d.reason, launch / 1024));
  if (d.safety_cap)
    log.push_back(fmt::format("[Sivo] Runtime safety: context cap active at {}K after prior launch pressure",
                              *d.safety_cap / 1024));
  if (d.fit_status == FitStatus::fits)
    log.push_back(fmt::format("[Sivo] GPU ctx: {}K fits selected split VRAM ({} B/token KV, margin {}MB)",
                              d.fit_window / 1024, d.kv_bytes_per_token, d.margin_mb));
  else if (d.fit_status == FitStatus::reduced)
    log.push_back(
        fmt::format("[Sivo] GPU ctx: requested {}K would exceed split VRAM; using {}K ({} B/token KV, "
                    "limiting margin {}MB)",
                    d.requested / 1024, d.fit_window / 1024, d.kv_bytes_per_token, d.margin_mb));
  return log;
}

std::vector<std::string> yarn_arguments(const ContextInputs& in, const ContextDecision& d, uint32_t w,
                                        std::vector<std::string>& log) {
  const uint32_t n = d.native;
  const bool gpt_oss_operator =
      in.operator_lane && text::ascii_lower(in.model_name).find("gpt-oss-120b") != std::string::npos;
  if (!(gpt_oss_operator ? w >= n : w > n)) return {};
  const double scale = std::max(static_cast<double>(w) / static_cast<double>(n), 1.0);
  log.push_back(fmt::format("[Sivo] YaRN context extension: {}K tokens (scale={:.3f}x native {}K)", w / 1024,
                            scale, n / 1024));
  return {"--rope-scaling",  "yarn",  "--rope-scale", fmt::format("{:.3f}", scale), "--yarn-orig-ctx",
          std::to_string(n), "--fit", "off"};
}

}  // namespace sivo::lanes
