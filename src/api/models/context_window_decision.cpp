#include "api/models/context_window_decision.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

std::optional<uint32_t> parse_u32(std::string_view text) {
  const std::string_view t = text::trim(text);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

uint32_t clamp_window(uint64_t v, uint32_t low = kMinContextWindow, uint32_t high = kMaxContextWindow) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(v, low, std::max(low, high)));
}

bool is_local_engine_kind(std::string_view word) {
  return word == "llama-server" || word == "ollama" || word == "vllm" || word == "sglang";
}

// A model this machine serves itself: no "/", or a first segment "ollama" or "llama-server".
bool is_local_model(std::string_view model) {
  const size_t slash = model.find('/');
  if (slash == std::string_view::npos) return true;
  const std::string_view first = model.substr(0, slash);
  return first == "ollama" || first == "llama-server";
}

// The window of a hosted model family, by the words of its model part.
uint32_t declared_hosted_window(const std::string& lower_model_part) {
  static constexpr std::pair<std::string_view, uint32_t> kFamilies[] = {
      {"claude", 200000}, {"gemini-2", 1048576},   {"gpt-3.5", 16385},
      {"gpt-4o", 128000}, {"gpt-4-turbo", 128000}, {"gpt-4.", 128000},
  };
  for (const auto& [word, window] : kFamilies)
    if (lower_model_part.find(word) != std::string::npos) return window;
  return 32768;
}

uint64_t saturating_u32(uint64_t v) { return std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()); }

std::optional<uint64_t> unsigned_number(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

ChatContextSettings chat_context_settings_from(const std::optional<std::string>& mode,
                                               const std::optional<std::string>& window_override) {
  ChatContextSettings s;
  if (mode && !text::trim(*mode).empty()) s.mode = *mode;
  if (window_override)
    if (auto v = parse_u32(*window_override); v && *v >= kMinContextWindow) s.window_override = v;
  return s;
}

std::string normalize_context_mode(std::string_view mode) {
  const std::string m = text::ascii_lower(text::trim(mode));
  return m == "max" || m == "manual" ? m : "auto";
}

uint64_t usable_vram_mb(const std::vector<lanes::GpuInventoryEntry>& gpus) {
  uint64_t sum = 0, largest = 0;
  bool any = false;
  for (const auto& g : gpus) {
    sum += g.vram_free_mb;
    if (g.vram_total_mb != 0 || g.vram_free_mb != 0) {
      any = true;
      largest = std::max(largest, g.vram_free_mb);
    }
  }
  if (!any) return 8192;
  if (sum >= largest + 4096) return sum > 1024 ? sum - 1024 : 0;
  return sum;
}

std::optional<uint32_t> props_n_ctx(const json& props) {
  if (!props.is_object()) return std::nullopt;
  const json::json_pointer pointer("/default_generation_settings/n_ctx");
  if (props.contains(pointer))
    if (auto v = unsigned_number(props.at(pointer))) {
      if (*v == 0) return std::nullopt;
      return static_cast<uint32_t>(saturating_u32(*v));
    }
  if (auto it = props.find("n_ctx"); it != props.end())
    if (auto v = unsigned_number(*it); v && *v > 0) return static_cast<uint32_t>(saturating_u32(*v));
  return std::nullopt;
}

bool is_llama_server_model(std::string_view model) {
  const std::string lower = text::ascii_lower(model);
  return lower.find(".gguf") != std::string::npos || lower.starts_with("llama-server/") ||
         (model.find('/') == std::string_view::npos && model.find(':') == std::string_view::npos);
}

ContextWindowDecision decide_model_context_window(std::string_view model, const ChatContextSettings& settings,
                                                  const ContextWindowFacts& facts) {
  const bool local = is_local_model(text::trim(model));
  // The plan before anything is asked: the local fallback window, or the hosted one.
  uint32_t planned = clamp_window(local ? 32768 : 131072);

  std::optional<uint32_t> declared;
  const std::string_view trimmed = text::trim(model);
  if (const size_t slash = trimmed.find('/'); slash != std::string_view::npos) {
    const std::string_view first = text::trim(trimmed.substr(0, slash));
    const std::string_view rest = text::trim(trimmed.substr(slash + 1));
    if (!first.empty() && !rest.empty() && !is_local_engine_kind(first)) {
      declared = declared_hosted_window(text::ascii_lower(rest));
      planned = *declared;
    }
  }
  if (facts.yarn_context_tokens)
    if (auto v = parse_u32(*facts.yarn_context_tokens); v && *v >= 262144)
      planned = std::max(planned, std::min(*v, kMaxContextWindow));

  const size_t slash = model.find('/');
  const std::string engine(slash == std::string_view::npos ? model : model.substr(0, slash));
  const bool vllm_sglang = engine == "vllm" || engine == "sglang";
  uint32_t acceleration = kMaxContextWindow;
  if (facts.long_context_acceleration_window)
    if (auto v = parse_u32(*facts.long_context_acceleration_window)) acceleration = clamp_window(*v);
  if (vllm_sglang) planned = std::max(planned, acceleration);

  const std::string stripped = [&] {
    std::string s(text::trim(model));
    if (const size_t cut = s.find('/'); cut != std::string::npos) {
      const std::string first = s.substr(0, cut);
      if (first == "ollama" || first == "llama-server") s = std::string(text::trim(s.substr(cut + 1)));
    }
    return text::ascii_lower(s);
  }();
  const bool is_ollama =
      !stripped.empty() && (model.find(':') != std::string_view::npos || engine == "ollama");
  const bool llama_server = is_llama_server_model(model);

  // Detection: the first rule that applies decides. The configured vLLM/SGLang providers and the
  // Ollama servers are not asked, so those models read as planned.
  ContextWindowDecision d;
  std::optional<std::string> detected_source;
  if (vllm_sglang) {
  } else if (declared) {
    d.backend_window = declared;
    detected_source = "provider-declared";
  } else if (llama_server && facts.llama_server) {
    d.backend_window = facts.llama_server->window;
    detected_source = facts.llama_server->source;
  }

  const uint32_t cap = clamp_window(d.backend_window ? std::max(planned, *d.backend_window) : planned);
  // The model's own limit within the cap; an override below it replaces it.
  uint32_t theoretical =
      clamp_window(local ? 65536 : 131072, kMinContextWindow, std::min(cap, kMaxContextWindow));
  if (settings.window_override && *settings.window_override != 0 && *settings.window_override < theoretical)
    theoretical = std::max(*settings.window_override, kMinContextWindow);
  d.theoretical = theoretical;

  const std::string mode = normalize_context_mode(settings.mode);
  if (mode == "max") {
    d.desired = theoretical;
  } else if (mode == "manual") {
    d.desired = clamp_window(settings.window_override.value_or(theoretical), kMinContextWindow, theoretical);
  } else {
    // An empty prompt: the smallest step (4096) within the model's limit, and at least 8192 to
    // leave room for the reply.
    const uint32_t step = std::clamp<uint32_t>(4096, std::min<uint32_t>(theoretical, 4096), theoretical);
    const uint32_t d_auto = clamp_window(step, kMinContextWindow, theoretical);
    d.desired = clamp_window(std::max<uint32_t>(d_auto, 8192), kMinContextWindow, theoretical);
  }
  d.adaptive_num_ctx = d.desired;
  d.context_window = d.backend_window ? std::min(d.desired, *d.backend_window) : d.desired;
  d.zero_prompt_plan = d.context_window;

  if (detected_source)
    d.source = *detected_source;
  else if (vllm_sglang)
    d.source = "planned-" + engine;
  else if (llama_server)
    d.source = "planned-llama-server";
  else if (is_ollama)
    d.source = "planned-local";
  else
    d.source = "planned-provider";
  return d;
}

}  // namespace sivo::api::models
