// Context window resolution and its backend probes.
#include "lanes/context_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "context/context_mode.h"
#include "context/context_plan.h"
#include "context/token_estimate.h"
#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "lanes/lane_probes.h"
#include "lanes/llama_pid.h"
#include "lanes/slot_lease.h"
#include "lanes/slot_policy.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;

// The window bounds every planned window keeps to.
constexpr uint32_t kMinWindow = context::kMinContextWindow;
constexpr uint32_t kMaxWindow = context::kMaxContextWindow;

std::optional<uint64_t> unsigned_value(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<uint32_t> parse_u32(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string_view t = text::trim(*raw);
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

bool is_local_engine_kind(std::string_view word) {
  return word == "llama-server" || word == "ollama" || word == "vllm" || word == "sglang";
}

uint32_t clamp_window(uint64_t v) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(v, kMinWindow, kMaxWindow));
}

}  // namespace

json context_window_json(const ContextWindowResolution& r) {
  auto opt = [](const std::optional<uint32_t>& v) { return v ? json(*v) : json(nullptr); };
  return {{"backend_context_source", r.backend_context_source},
          {"backend_context_window", opt(r.backend_context_window)},
          {"adaptive_num_ctx", opt(r.adaptive_num_ctx)},
          {"theoretical_context_window", r.theoretical_context_window},
          {"context_computed_max_window", r.theoretical_context_window},
          {"desired_context_window", r.desired_context_window},
          {"context_window", r.context_window}};
}

std::optional<uint32_t> largest_slot_window(const json& slots) {
  if (!slots.is_array()) return std::nullopt;
  std::optional<uint32_t> window;
  for (const auto& slot : slots) {
    if (const auto n = read_slot_n_ctx(slot); n && *n > 0) {
      window = std::max<uint32_t>(window.value_or(0),
                                  static_cast<uint32_t>(std::min<uint64_t>(*n, context::kTokenMax)));
    }
  }
  return window;
}

std::optional<uint32_t> props_n_ctx(const json& props) {
  if (!props.is_object()) return std::nullopt;
  std::optional<uint64_t> v;
  const json::json_pointer ptr("/default_generation_settings/n_ctx");
  if (props.contains(ptr)) v = unsigned_value(props.at(ptr));
  if (!v) {
    if (const auto it = props.find("n_ctx"); it != props.end()) v = unsigned_value(*it);
  }
  if (!v || *v == 0) return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(*v, context::kTokenMax));
}

bool is_vllm_or_sglang(std::string_view word) { return word == "vllm" || word == "sglang"; }

std::optional<uint32_t> hosted_family_window(std::string_view model) {
  const std::string_view t = text::trim(model);
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view provider = text::trim(t.substr(0, slash));
  const std::string_view name = text::trim(t.substr(slash + 1));
  if (provider.empty() || name.empty() || is_local_engine_kind(provider)) return std::nullopt;
  const std::string lower = text::ascii_lower(name);
  static constexpr std::pair<std::string_view, uint32_t> kFamilies[] = {
      {"claude", 200000}, {"gemini-2", 1048576},   {"gpt-3.5", 16385},
      {"gpt-4o", 128000}, {"gpt-4-turbo", 128000}, {"gpt-4.", 128000}};
  for (const auto& [word, window] : kFamilies) {
    if (lower.find(word) != std::string::npos) return window;
  }
  return 32768;
}

std::optional<uint32_t> read_yarn_context_tokens(const std::optional<std::string>& setting) {
  const auto v = parse_u32(setting);
  if (!v || *v < 262144) return std::nullopt;
  return std::min<uint32_t>(*v, kMaxWindow);
}

void merge_ollama_ps(const json& answer, uint16_t port, OllamaModelWindows& into) {
  if (!answer.is_object()) return;
  const auto models = answer.find("models");
  if (models == answer.end() || !models->is_array()) return;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    const std::string key =
        strip_engine_prefix(m.value("name", json("")).is_string() ? m.value("name", "") : "");
    uint32_t window = 0;
    if (const auto it = m.find("context_length"); it != m.end()) {
      if (const auto v = unsigned_value(*it)) window = static_cast<uint32_t>(*v & 0xFFFFFFFFull);
    }
    if (key.empty() || window == 0) continue;
    auto [entry, inserted] = into.try_emplace(key, OllamaModelWindow{window, port});
    if (!inserted && window > entry->second.context_length) entry->second = OllamaModelWindow{window, port};
  }
}

std::optional<std::string> BackendWindowProbes::get_body(uint16_t port, std::string_view path,
                                                         bool require_ok) {
  auto resp = client_.fetch(lane_get_request(keys_, port, path, std::chrono::seconds(2)));
  if (!resp) return std::nullopt;
  if (require_ok && (resp->head.status < 200 || resp->head.status > 299)) return std::nullopt;
  return std::move(resp->body);
}

std::optional<uint32_t> BackendWindowProbes::fetch_llama_slots(uint16_t main_port) {
  const auto now = clock_.steady_now();
  {
    std::lock_guard lock(mutex_);
    if (slots_ && now - slots_->first < kTtl) return slots_->second;
  }
  std::optional<uint32_t> window;
  if (const auto body = get_body(main_port, "/slots", true)) {
    if (auto doc = parse_json(*body)) window = largest_slot_window(*doc);
  }
  std::lock_guard lock(mutex_);
  slots_ = std::make_pair(now, window);
  return window;
}

std::optional<uint32_t> BackendWindowProbes::fetch_llama_props_n_ctx(uint16_t port) {
  const auto now = clock_.steady_now();
  {
    std::lock_guard lock(mutex_);
    if (const auto it = props_.find(port); it != props_.end() && now - it->second.first < kTtl)
      return it->second.second;
  }
  std::optional<uint32_t> window;
  if (const auto body = get_body(port, "/props", true)) {
    if (auto doc = parse_json(*body)) window = props_n_ctx(*doc);
  }
  std::lock_guard lock(mutex_);
  props_[port] = {now, window};
  return window;
}

OllamaModelWindows BackendWindowProbes::fetch_ollama_ps() {
  const auto now = clock_.steady_now();
  {
    std::lock_guard lock(mutex_);
    if (ollama_ && now - ollama_->first < kTtl) return ollama_->second;
  }
  OllamaModelWindows map;
  for (uint16_t port : ollama_ports_) {
    const auto body = get_body(port, "/api/ps", false);  // the status is not checked
    if (!body) continue;
    if (auto doc = parse_json(*body)) merge_ollama_ps(*doc, port, map);
  }
  std::lock_guard lock(mutex_);
  ollama_ = std::make_pair(now, map);
  return map;
}

namespace {

// How a model is served, read from its specification alone.
struct ModelBackend {
  std::string engine;  // the part before the first '/'
  bool vllm_sglang = false;
  std::optional<uint32_t> declared;  // a hosted family's window
  std::string stripped;              // without an engine prefix, lower-cased
  bool ollama = false;
  bool llama_server = false;
};

ModelBackend model_backend(const std::string& model) {
  ModelBackend kind;
  const auto slash = model.find('/');
  kind.engine = slash == std::string::npos ? model : model.substr(0, slash);
  kind.vllm_sglang = is_vllm_or_sglang(kind.engine);
  kind.declared = hosted_family_window(model);
  kind.stripped = strip_engine_prefix(model);
  kind.ollama = !kind.stripped.empty() && (model.find(':') != std::string::npos || kind.engine == "ollama");
  kind.llama_server = is_llama_server_model(model);
  return kind;
}

}  // namespace

void read_backend_window_ahead(const std::string& model, uint16_t main_port, BackendWindowProbes& probes) {
  const ModelBackend kind = model_backend(model);
  if (kind.vllm_sglang || kind.declared || !kind.llama_server) return;
  (void)probes.fetch_llama_slots(main_port);
}

BackendReports ask_backend_window(const ContextWindowInputs& in, BackendWindowProbes& probes) {
  const ModelBackend kind = model_backend(in.model);
  BackendReports reports;
  if (kind.vllm_sglang || kind.declared) return reports;
  if (kind.llama_server) {
    if (const auto slots = probes.fetch_llama_slots(in.main_port)) {
      reports.llama_server = BackendWindow{"llama-server-slots", *slots};
    } else if (const auto props = probes.fetch_llama_props_n_ctx(in.main_port)) {
      reports.llama_server = BackendWindow{"llama-server-props", *props};
    } else {
      std::optional<uint32_t> from_args;
      if (in.main_lane_launch_args) from_args = per_slot_context_from_args(*in.main_lane_launch_args);
      if (!from_args) {
        if (const auto pid = find_llama_pid_for_port(in.main_port, in.proc))
          from_args = per_slot_context_from_args(read_process_args(*pid, in.proc));
      }
      if (from_args) reports.llama_server = BackendWindow{"llama-server-launch-args", *from_args};
    }
  } else if (kind.ollama) {
    const auto windows = probes.fetch_ollama_ps();
    if (const auto it = windows.find(kind.stripped); it != windows.end())
      reports.ollama_ps = it->second.context_length;
  }
  return reports;
}

ContextWindowResolution resolve_context_window(const ContextWindowInputs& in, const BackendReports& reports) {
  const ModelBackend kind = model_backend(in.model);
  uint32_t planned = clamp_window(in.initial_context_plan ? in.initial_context_plan() : 32768);
  if (kind.declared) planned = *kind.declared;
  if (const auto yarn = read_yarn_context_tokens(in.yarn_context_tokens)) planned = std::max(planned, *yarn);
  const uint32_t acceleration =
      clamp_window(parse_u32(in.long_context_acceleration_window).value_or(kMaxWindow));
  if (kind.vllm_sglang) planned = std::max(planned, acceleration);

  std::optional<uint32_t> backend;
  std::string label;
  if (kind.vllm_sglang) {
    if (in.provider_enabled && in.provider_enabled(kind.engine)) {
      backend = acceleration;
      label = fmt::format("{}-configured-openai-compatible", kind.engine);
    }
  } else if (kind.declared) {
    backend = kind.declared;
    label = "provider-declared";
  } else if (kind.llama_server) {
    if (reports.llama_server) {
      backend = reports.llama_server->window;
      label = reports.llama_server->source;
    }
  } else if (kind.ollama) {
    if (reports.ollama_ps) {
      backend = reports.ollama_ps;
      label = "ollama-ps";
    }
  }
  if (!backend) {
    label = kind.vllm_sglang    ? fmt::format("planned-{}", kind.engine)
            : kind.llama_server ? "planned-llama-server"
            : kind.ollama       ? "planned-local"
                                : "planned-provider";
  }

  const uint32_t cap = clamp_window(backend ? std::max(planned, *backend) : planned);
  const uint32_t theoretical = std::max<uint32_t>(
      in.model_context_limit ? in.model_context_limit(in.chat_context_window_override, cap) : cap,
      kMinWindow);
  uint32_t desired = theoretical;
  const std::string mode = context::normalize_context_mode(in.chat_context_mode);
  if (mode == "manual") {
    desired = std::clamp(in.chat_context_window_override.value_or(theoretical), kMinWindow, theoretical);
  } else if (mode == "auto") {
    const uint32_t d = std::clamp(
        in.auto_context_window ? in.auto_context_window(in.prompt_tokens, theoretical) : theoretical,
        kMinWindow, theoretical);
    const uint32_t g =
        context::saturating_add(context::saturating_add(in.prompt_tokens, in.prompt_tokens), 8192);
    desired = std::clamp(std::max(d, g), kMinWindow, theoretical);
  }
  ContextWindowResolution r;
  r.backend_context_source = std::move(label);
  r.backend_context_window = backend;
  r.theoretical_context_window = theoretical;
  r.desired_context_window = desired;
  r.adaptive_num_ctx = desired;
  r.context_window = backend ? std::min(desired, *backend) : desired;
  return r;
}

ContextWindowResolution resolve_model_context_window(const ContextWindowInputs& in,
                                                     BackendWindowProbes& probes) {
  return resolve_context_window(in, ask_backend_window(in, probes));
}

}  // namespace sivo::lanes
