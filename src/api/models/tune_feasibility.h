// Whether this machine can tune a small local model on the operator's past runs: what a tune of a
// model needs (its family, size, free RAM and GPU memory, and the safetensors base training starts
// from), the check against the machine's free memory and GPUs, and GET /api/models/tune/status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

struct TuneRequirement {
  std::string model_family;  // qwen, gemma, llama, phi, mistral or unknown
  uint32_t model_size_b = 1;
  uint64_t min_free_ram_mb = 0;
  uint64_t min_free_vram_mb = 0;
  std::optional<std::string> base_hf_repo;  // none: the model cannot be tuned
};

struct TuneGpu {
  std::string name;
  uint64_t total_vram_mb = 0;
  uint64_t free_vram_mb = 0;
};

struct TuneFeasibility {
  bool eligible = false;
  std::string reason;
  TuneRequirement requirement;
  std::optional<TuneGpu> selected_gpu;
};

TuneRequirement tune_requirement_for_model(std::string_view model,
                                           std::optional<std::string_view> base_hf_repo);
// The check against the free RAM (MiB) and the GPUs as they are now.
TuneFeasibility decide_tune_feasibility(std::string_view model, std::optional<std::string_view> base_hf_repo,
                                        uint64_t free_ram_mb, const std::vector<TuneGpu>& gpus);
nlohmann::json tune_feasibility_json(const TuneFeasibility& feasibility);
// The check against this machine now: available memory and the node's GPU inventory. Blocking.
TuneFeasibility check_tune_feasibility(const std::shared_ptr<lanes::GpuInventoryCache>& inventory,
                                       std::string_view model, std::optional<std::string_view> base_hf_repo);

boost::asio::awaitable<http::Response> get_tune_status(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
