#include "lanes/gpu_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/gpu_inventory.h"

namespace sivo::lanes {
namespace {

uint64_t memory_of(const GpuInfo& g) { return g.free_vram_mb != 0 ? g.free_vram_mb : g.vram_mb; }

std::optional<uint64_t> to_u64(std::string_view s) {
  s = text::trim(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

const std::vector<std::string> kDetectQuery = {"--query-gpu=name,memory.total,memory.free,compute_cap",
                                               "--format=csv,noheader,nounits"};

std::vector<GpuInfo> parse_rows(std::string_view out) {
  std::vector<GpuInfo> rows;
  for (auto line : text::split_lines(out))
    if (auto g = parse_gpu_info_line(line)) rows.push_back(*g);
  return rows;
}

}  // namespace

std::optional<GpuInfo> parse_gpu_info_line(std::string_view line) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (pieces.size() < 3) {
    const size_t at = line.find(',', start);
    if (at == std::string_view::npos) break;
    pieces.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(line.substr(start));
  if (pieces.size() < 2) return std::nullopt;
  GpuInfo g;
  g.name = std::string(text::trim(pieces[0]));
  g.vram_mb = to_u64(pieces[1]).value_or(0);
  g.free_vram_mb = pieces.size() > 2 ? to_u64(pieces[2]).value_or(g.vram_mb) : g.vram_mb;
  if (pieces.size() > 3) {
    std::string digits;
    for (char c : pieces[3])
      if (c >= '0' && c <= '9') digits += c;
    if (digits.size() == 1)
      g.sm_version = static_cast<uint32_t>(digits[0] - '0') * 10;
    else if (digits.size() >= 2)
      g.sm_version = static_cast<uint32_t>((digits[0] - '0') * 10 + (digits[1] - '0'));
  }
  g.supports_flash_attn = g.sm_version >= 75;
  return g;
}

std::vector<GpuInfo> detect_gpus() {
  std::vector<GpuInfo> list;
  if (auto out = run_nvidia_smi(kDetectQuery); out && out->exit_code == 0) {
    list = parse_rows(text::lossy_utf8(out->out));
    if (!list.empty()) return list;
  }
  for (uint32_t minor : nvidia_device_minors()) {
    std::vector<std::string> args{"-i", std::to_string(minor)};
    args.insert(args.end(), kDetectQuery.begin(), kDetectQuery.end());
    auto out = run_nvidia_smi(args);
    std::vector<GpuInfo> rows;
    if (out && out->exit_code == 0) rows = parse_rows(text::lossy_utf8(out->out));
    if (!rows.empty()) {
      list.push_back(rows.front());
    } else {
      log::out(
          fmt::format("[Sivo] GPU minor {} did not answer nvidia-smi (dead/fallen off bus) — keeping its "
                      "ordinal as an unusable placeholder",
                      minor));
      list.push_back(GpuInfo{fmt::format("unavailable GPU (minor {})", minor), 0, 0, 0, false});
    }
  }
  if (std::none_of(list.begin(), list.end(), [](const GpuInfo& g) { return g.vram_mb != 0; })) return {};
  return list;
}

std::optional<GpuIndices> parse_gpu_choice(std::string_view text_in) {
  const std::string t = text::ascii_lower(text::trim(text_in));
  if (t.empty() || t == "auto" || t == "all") return std::nullopt;
  if (t == "none" || t == "off" || t == "cpu" || t == "cpu-only") return GpuIndices{};
  GpuIndices out;
  size_t start = 0;
  for (;;) {
    const size_t at = t.find(',', start);
    std::string_view piece = text::trim(
        std::string_view(t).substr(start, at == std::string::npos ? std::string::npos : at - start));
    while (piece.starts_with("gpu")) piece.remove_prefix(3);
    piece = text::trim(piece);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (!piece.empty() && ec == std::errc() && p == piece.data() + piece.size() &&
        std::find(out.begin(), out.end(), v) == out.end())
      out.push_back(v);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<GpuIndices> parse_gpu_spec(std::string_view text_in, size_t gpu_count) {
  const std::string t = text::ascii_lower(text::trim(text_in));
  if (t.empty() || t == "auto") return std::nullopt;
  if (t == "all") {
    GpuIndices all;
    for (size_t i = 0; i < gpu_count; ++i) all.push_back(static_cast<uint32_t>(i));
    return all;
  }
  return parse_gpu_choice(t);
}

GpuIndices default_gpu_indices(const std::vector<GpuInfo>& gpus) {
  GpuIndices out;
  for (size_t i = 0; i < gpus.size(); ++i)
    if (memory_of(gpus[i]) >= 4096) out.push_back(static_cast<uint32_t>(i));
  if (!out.empty() || gpus.empty()) return out;
  size_t best = 0;
  for (size_t i = 1; i < gpus.size(); ++i)
    if (memory_of(gpus[i]) >= memory_of(gpus[best])) best = i;
  if (memory_of(gpus[best]) >= 2048) out.push_back(static_cast<uint32_t>(best));
  return out;
}

GpuIndices filter_usable_gpu_indices(const std::vector<GpuInfo>& gpus, const GpuIndices& indices,
                                     const GpuIndices& reserved, bool explicit_choice) {
  GpuIndices out;
  for (uint32_t i : indices) {
    if (i >= gpus.size()) continue;
    if (!explicit_choice && std::find(reserved.begin(), reserved.end(), i) != reserved.end()) continue;
    const uint64_t mem = explicit_choice ? gpus[i].vram_mb : memory_of(gpus[i]);
    if (mem >= 2048) out.push_back(i);
  }
  return out;
}

GpuIndices reserved_gpu_indices(const SettingReader& settings, const Env& env) {
  if (auto s = settings("llama_reserved_gpu_indices"); s && parse_gpu_choice(*s))
    return *parse_gpu_choice(*s);
  if (auto e = env.get("SIVO_RESERVED_GPU_INDICES"); e && parse_gpu_choice(*e)) return *parse_gpu_choice(*e);
  return {};
}

std::optional<GpuIndices> configured_lane_gpu_indices(const SettingReader& settings, const Env& env,
                                                      const std::vector<GpuInfo>& gpus,
                                                      std::string_view role) {
  std::string agent, key, var;
  if (role == "operator")
    agent = "operator", key = "llama_operator_gpu_indices", var = "SIVO_OPERATOR_GPU_INDICES";
  else if (role == "main" || role == "chat")
    agent = "sivo", key = "llama_main_gpu_indices", var = "SIVO_MAIN_GPU_INDICES";
  else
    return std::nullopt;

  std::optional<GpuIndices> chosen;
  if (auto agents = settings("agents")) {
    auto doc = parse_json_or_discarded(*agents);
    if (doc.is_array())
      for (const auto& a : doc)
        if (a.is_object() && a.value("id", nlohmann::json()).is_string() && a["id"] == agent) {
          if (a.contains("gpu") && a["gpu"].is_string())
            chosen = parse_gpu_spec(a["gpu"].get<std::string>(), gpus.size());
          break;
        }
  }
  if (!chosen) {
    if (auto s = settings(key)) chosen = parse_gpu_spec(*s, gpus.size());
    if (!chosen)
      if (auto e = env.get(var)) chosen = parse_gpu_spec(*e, gpus.size());
  }
  return chosen;
}

GpuIndices resolve_lane_gpu_indices(const SettingReader& settings, const Env& env,
                                    const std::vector<GpuInfo>& gpus, std::string_view role) {
  const GpuIndices reserved = reserved_gpu_indices(settings, env);
  const std::string mode = settings("gpu_mode").value_or("");
  auto default_choice = [&] {
    return filter_usable_gpu_indices(gpus, default_gpu_indices(gpus), reserved, false);
  };
  if (mode == "all") return default_choice();
  if (mode == "single") {
    std::optional<uint32_t> choice;
    for (size_t i = 0; i < gpus.size(); ++i) {
      if (std::find(reserved.begin(), reserved.end(), i) != reserved.end() || memory_of(gpus[i]) < 2048)
        continue;
      if (!choice || memory_of(gpus[i]) >= memory_of(gpus[*choice])) choice = static_cast<uint32_t>(i);
    }
    if (choice) return filter_usable_gpu_indices(gpus, {*choice}, reserved, true);
  }
  if (auto chosen = configured_lane_gpu_indices(settings, env, gpus, role))
    return filter_usable_gpu_indices(gpus, *chosen, reserved, true);
  return default_choice();
}

std::optional<std::string> tensor_split_for(const std::vector<GpuInfo>& gpus, const GpuIndices& indices) {
  if (indices.size() < 2) return std::nullopt;
  uint64_t sum = 0;
  for (uint32_t i : indices)
    if (i < gpus.size()) sum += gpus[i].vram_mb;
  if (sum == 0) return std::nullopt;
  std::vector<std::string> parts;
  for (uint32_t i : indices) {
    if (i >= gpus.size()) continue;
    std::string r = fmt::format("{:.4f}", static_cast<double>(gpus[i].vram_mb) / static_cast<double>(sum));
    while (r.find('.') != std::string::npos && r.ends_with('0')) r.pop_back();
    if (r.ends_with('.')) r.pop_back();
    parts.push_back(r.empty() ? "0" : r);
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace sivo::lanes
