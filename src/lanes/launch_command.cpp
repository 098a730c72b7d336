#include "lanes/launch_command.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/text.h"
#include "lanes/context_rungs.h"
#include "lanes/gpu_inventory.h"

namespace sivo::lanes {
namespace {

std::optional<uint32_t> parse_u32_text(std::string_view s) {
  s = text::trim(s);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_agent_record(const nlohmann::json& a, std::string_view id) {
  if (!a.is_object()) return false;
  const auto it = a.find("id");
  return it != a.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Tool calls need the engine's template engine (on by default in newer builds, off in older ones):
// a request's tools and tool choice reach the model, and a required call is held by the grammar
// its template gives. A model whose own template shows no tools runs with ours, which an engine
// without the template engine would refuse.
void append_template_engine(const LaunchFacts& f, std::vector<std::string>& a) {
  if (!f.supports("--jinja")) return;
  a.push_back("--jinja");
  if (f.chat_template_file) a.insert(a.end(), {"--chat-template-file", *f.chat_template_file});
}

}  // namespace

bool is_operator_lane(std::string_view lane_name) {
  return text::ascii_lower(text::trim(lane_name)).find("operator") != std::string::npos;
}

std::optional<uint32_t> agent_context_window_override(const std::optional<std::string>& agents,
                                                      std::string_view id) {
  if (!agents) return std::nullopt;
  const auto doc = parse_json_or_discarded(*agents);
  if (!doc.is_array()) return std::nullopt;
  // The first record of the agent that holds a readable number decides; records of the same id
  // without one are passed over.
  for (const auto& a : doc) {
    if (!is_agent_record(a, id)) continue;
    const auto field = a.find("context_window_override");
    if (field == a.end()) continue;
    std::optional<uint64_t> n;
    if (field->is_number_unsigned()) {
      n = field->get<uint64_t>();
    } else if (field->is_string()) {
      const std::string_view t = text::trim(field->get_ref<const std::string&>());
      uint64_t x = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) n = x;
    }
    if (!n) continue;
    if (*n <= 8191) return std::nullopt;
    return static_cast<uint32_t>(std::min<uint64_t>(*n, kMaxLaunchWindow));
  }
  return std::nullopt;
}

std::optional<std::string> agent_context_mode(const std::optional<std::string>& agents, std::string_view id) {
  if (!agents) return std::nullopt;
  const auto doc = parse_json_or_discarded(*agents);
  if (!doc.is_array()) return std::nullopt;
  for (const auto& a : doc) {
    if (!is_agent_record(a, id)) continue;
    const auto field = a.find("context_mode");
    if (field == a.end() || !field->is_string()) continue;
    std::string m = text::ascii_lower(text::trim(field->get_ref<const std::string&>()));
    if (m.empty()) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

std::optional<uint32_t> lane_context_window_override(const LaunchSettings& s, std::string_view lane_name) {
  if (is_operator_lane(lane_name)) return agent_context_window_override(s.agents, "operator");
  if (auto v = agent_context_window_override(s.agents, "sivo")) return v;
  if (!s.chat_context_window_override) return std::nullopt;
  auto v = parse_u32_text(*s.chat_context_window_override);
  if (!v || *v < 8192) return std::nullopt;
  return std::min<uint32_t>(*v, kMaxLaunchWindow);
}

std::string resolve_context_mode(const LaunchSettings& s, bool operator_lane) {
  if (operator_lane) return agent_context_mode(s.agents, "operator").value_or("auto");
  const std::string chat = text::ascii_lower(text::trim(s.chat_context_mode.value_or("")));
  if (!chat.empty()) return chat;
  return agent_context_mode(s.agents, "sivo").value_or("auto");
}

std::string planning_kv_type(const LaunchSettings& s) {
  const std::string t = text::ascii_lower(text::trim(s.kv_cache_type.value_or("auto")));
  return is_known_kv_type(t) ? t : "q8_0";
}

uint64_t vram_budget_mb(const LaneLaunchRequest& r, const std::vector<GpuInfo>& gpus) {
  if (!r.gpu_idx) return 0;
  const bool split = r.tensor_split && !text::trim(*r.tensor_split).empty();
  uint64_t budget = 0;
  if (split) {
    std::vector<uint32_t> idx;
    if (r.visible_gpu_indices && !r.visible_gpu_indices->empty())
      idx = *r.visible_gpu_indices;
    else
      for (size_t i = 0; i < gpus.size(); ++i) idx.push_back(static_cast<uint32_t>(i));
    for (uint32_t i : idx)
      if (i < gpus.size()) budget += usable_memory_after_reserve(gpus[i].vram_mb, gpus[i].free_vram_mb);
  } else {
    budget = *r.gpu_idx < gpus.size()
                 ? usable_memory_after_reserve(gpus[*r.gpu_idx].vram_mb, gpus[*r.gpu_idx].free_vram_mb)
                 : 8192;
  }
  return std::max<uint64_t>(budget, 1024);
}

std::string shell_quote_arg(std::string_view a) {
  if (a.empty()) return "''";
  const bool plain = std::all_of(a.begin(), a.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view(",./:=_-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(a);
  std::string out = "'";
  for (char c : a) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

uint32_t startup_grace_secs(uint64_t model_bytes, bool split) {
  const uint64_t base = std::min<uint64_t>(90 + model_bytes / 734003200ULL, 600);
  return static_cast<uint32_t>(split ? std::min<uint64_t>(base, 540) + 60 : base);
}

LaunchCommand build_launch_command(const LaneLaunchRequest& r, const LaunchSettings& s,
                                   const LaunchFacts& f) {
  LaunchCommand c;
  auto& a = c.args;
  auto& log = c.log;
  const bool op = is_operator_lane(r.lane_name);
  // GPU mode: layers offloaded to one chosen GPU, or the visible GPUs, or none.
  int32_t layers = 0;
  bool cpu_lane = true;
  if (r.gpu_idx) {
    layers = r.n_gpu_layers;
    cpu_lane = layers == 0;
    c.uses_gpu = layers != 0;
  } else {
    c.uses_gpu = r.n_gpu_layers != 0 && r.visible_gpu_indices && !r.visible_gpu_indices->empty();
  }
  c.split = r.tensor_split && !text::trim(*r.tensor_split).empty();
  c.budget_mb = vram_budget_mb(r, f.gpus);

  // Base arguments, then our loopback safety: the model is reported by its file name,
  // every call must carry the per-launch key, and no web page may read the lane's answers.
  const std::string file_name = std::filesystem::path(f.model_path).filename().string();
  a = {"-m",
       f.model_path,
       "--port",
       std::to_string(r.port),
       "--host",
       "127.0.0.1",
       "-c",
       std::to_string(std::max<uint32_t>(r.n_ctx, 4096)),
       "-ngl",
       std::to_string(layers),
       "--no-warmup",
       "-np",
       "1"};
  a.insert(a.end(), {"--log-file", f.engine_log_path});
  a.insert(a.end(), {"--alias", file_name});
  if (f.api_key_file)
    a.insert(a.end(), {"--api-key-file", *f.api_key_file});
  else if (!f.api_key.empty())
    a.insert(a.end(), {"--api-key", f.api_key});
  if (f.supports("--cors-origins")) a.insert(a.end(), {"--cors-origins", "http://sivora.invalid"});
  // A vision model loads its multimodal projector beside it.
  if (f.mmproj_path) {
    log.push_back(fmt::format("[Sivo] VLM detected — loading multimodal projector: {}", *f.mmproj_path));
    a.insert(a.end(), {"--mmproj", *f.mmproj_path});
  }
  // The engine's own reasoning mode stays off.
  if (f.supports("--reasoning")) a.insert(a.end(), {"--reasoning", "off"});
  append_template_engine(f, a);

  // The context window.
  ContextInputs ci;
  ci.lane_name = r.lane_name;
  ci.operator_lane = op;
  ci.n_ctx = r.n_ctx;
  ci.model_name = r.model;
  ci.model_mb = std::max<uint64_t>(f.model_mb, 1);
  ci.catalogue_native = f.catalogue_native;
  if (s.yarn_context_tokens)
    if (auto y = parse_u32_text(*s.yarn_context_tokens); y && *y > 0) ci.yarn_tokens = y;
  ci.override_value = lane_context_window_override(s, r.lane_name);
  ci.mode = resolve_context_mode(s, op);
  ci.planning_kv = planning_kv_type(s);
  ci.profile = f.profile;
  if (c.split) {
    std::vector<uint32_t> idx;
    if (r.visible_gpu_indices && !r.visible_gpu_indices->empty())
      idx = *r.visible_gpu_indices;
    else
      for (size_t i = 0; i < f.gpus.size(); ++i) idx.push_back(static_cast<uint32_t>(i));
    for (uint32_t i : idx)
      if (i < f.gpus.size())
        ci.budgets.push_back(usable_memory_after_reserve(f.gpus[i].vram_mb, f.gpus[i].free_vram_mb));
    const size_t count = r.visible_gpu_indices && !r.visible_gpu_indices->empty()
                             ? r.visible_gpu_indices->size()
                             : f.gpus.size();
    if (count == 1) {
      ci.weights = {1.0};
    } else {
      std::vector<double> values;
      size_t start = 0;
      const std::string ts = *r.tensor_split;
      for (;;) {
        const size_t at = ts.find(',', start);
        const std::string piece(text::trim(
            std::string_view(ts).substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (!piece.empty()) {
          char* end = nullptr;
          const double v = std::strtod(piece.c_str(), &end);
          if (end && *end == '\0') values.push_back(v);
        }
        if (at == std::string::npos) break;
        start = at + 1;
      }
      ci.weights = normalize_split_weights(values, count);
    }
  } else if (r.gpu_idx) {
    if (*r.gpu_idx < f.gpus.size())
      ci.budgets.push_back(
          usable_memory_after_reserve(f.gpus[*r.gpu_idx].vram_mb, f.gpus[*r.gpu_idx].free_vram_mb));
    ci.weights = {1.0};
  }
  ci.kv_q8_pair = f.kv_q8_pair;
  c.context = decide_context_window(ci, log);

  // Parallel slots.
  c.slots = decide_slots(ci, c.context, s.chat_slots.value_or(""), f.supports("--kv-unified"), a, log);
  if (f.slot_save_path) a.insert(a.end(), {"--slot-save-path", *f.slot_save_path});
  // The -c value becomes the total window the slots share.
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "-c") {
      a[i + 1] = std::to_string(c.slots.ctx_value);
      break;
    }
  for (auto& line : context_decision_log(ci, c.context, c.slots.slot_window)) log.push_back(std::move(line));

  // KV cache type, host memory and YaRN.
  const uint64_t M = r.gpu_idx ? std::max<uint64_t>(c.budget_mb, 1024) : f.host.avail_mb;
  KvLaunchInputs kvi;
  kvi.setting = s.kv_cache_type.value_or("");
  kvi.model_name = r.model;
  kvi.model_mb = ci.model_mb;
  kvi.slot_window = c.slots.slot_window;
  kvi.has_gpu_idx = r.gpu_idx.has_value();
  kvi.total_mem_mb = f.host.total_mb;
  kvi.budget_mb = M;
  if (f.profile) kvi.profile_kv_type = f.profile->kv_cache_type;
  kvi.head_key = f.head_key;
  kvi.head_value = f.head_value;
  c.kv = decide_launch_kv_cache(kvi, a, log);

  HostMemoryInputs hi;
  hi.has_gpu_idx = r.gpu_idx.has_value();
  hi.cpu_lane = cpu_lane;
  hi.model_name = r.model;
  hi.model_mb = ci.model_mb;
  hi.slot_window = c.slots.slot_window;
  hi.ctx_value = c.slots.ctx_value;
  hi.slots = c.slots.slots;
  hi.kv = c.kv;
  hi.kv_q8_pair = f.kv_q8_pair;
  hi.planning_kv = ci.planning_kv;
  hi.budget_mb = M;
  hi.n_ctx = r.n_ctx;
  hi.host = f.host;
  hi.storage_mb_s = f.storage_mb_s;
  hi.limits = parse_inference_limits(s.inference_limits);
  if (s.prefill_ubatch_tokens) hi.prefill_ubatch_setting = parse_u32_text(*s.prefill_ubatch_tokens);
  hi.profile = f.profile;
  hi.supports = f.supports;
  c.host = decide_host_memory(hi, a, log);
  auto yarn = yarn_arguments(ci, c.context, c.slots.slot_window, log);
  a.insert(a.end(), yarn.begin(), yarn.end());

  // A split across GPUs names its weights and its main GPU.
  if (c.split) {
    a.insert(a.end(), {"--split-mode", "layer", "--tensor-split", std::string(text::trim(*r.tensor_split)),
                       "--main-gpu", std::to_string(r.main_gpu.value_or(0))});
  }
  a.push_back("-cb");
  append_cache_reuse(s.long_context_cache_reuse_tokens, a);
  append_prefill_ubatch(hi, c.host, a, log);
  append_optional_features(f.executable, r.lane_name, s.ngram_speculative_decoding, f.supports, a, log);
  // Flash attention where the GPU supports it (or the split operator lane of gpt-oss-120b).
  if (r.gpu_idx && r.flash_attn && *r.gpu_idx < f.gpus.size() &&
      (f.gpus[*r.gpu_idx].supports_flash_attn ||
       (op && c.split && text::ascii_lower(r.model).find("gpt-oss-120b") != std::string::npos)))
    a.insert(a.end(), {"--flash-attn", "on"});
  // The engine runs from its own folder and sees only the chosen GPUs.
  const std::filesystem::path exe(f.executable);
  if (exe.has_parent_path()) c.working_dir = exe.parent_path().string();
  c.env["CUDA_DEVICE_ORDER"] = "PCI_BUS_ID";
  if (!c.split) {
    c.env["CUDA_VISIBLE_DEVICES"] = r.gpu_idx ? std::to_string(*r.gpu_idx) : "";
  } else if (r.visible_gpu_indices && !r.visible_gpu_indices->empty()) {
    c.env["CUDA_VISIBLE_DEVICES"] = fmt::format("{}", fmt::join(*r.visible_gpu_indices, ","));
  }
  // The per-slot context the lane reports: from the arguments, else the -c value, else the slot
  // window.
  if (auto per = per_slot_context_from_args(a))
    c.context_tokens = *per;
  else {
    std::optional<uint32_t> cval;
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "-c") {
        cval = parse_u32_text(a[i + 1]);
        break;
      }
    c.context_tokens = cval.value_or(c.slots.slot_window);
  }
  c.fit_context_tokens = c.context.fit_window;
  c.adaptive_context = c.context.adaptive;
  return c;
}

}  // namespace sivo::lanes
