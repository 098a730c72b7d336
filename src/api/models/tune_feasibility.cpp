#include "api/models/tune_feasibility.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/models/off_io.h"
#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/query_params.h"
#include "lanes/gpu_inventory.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

bool holds(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

uint64_t whole_gb(uint64_t mb) { return (mb + 1023) / 1024; }

json requirement_json(const TuneRequirement& r) {
  return json{{"model_family", r.model_family},
              {"model_size_b", r.model_size_b},
              {"min_free_ram_mb", r.min_free_ram_mb},
              {"min_free_vram_mb", r.min_free_vram_mb},
              {"base_hf_repo", r.base_hf_repo ? json(*r.base_hf_repo) : json(nullptr)}};
}

}  // namespace

TuneRequirement tune_requirement_for_model(std::string_view model,
                                           std::optional<std::string_view> base_hf_repo) {
  const std::string lower = text::to_lower(model);
  TuneRequirement r;
  static constexpr std::string_view kFamilies[] = {"qwen", "gemma", "llama", "phi", "mistral"};
  r.model_family = "unknown";
  for (std::string_view family : kFamilies) {
    if (holds(lower, family)) {
      r.model_family = std::string(family);
      break;
    }
  }
  if (holds(lower, "0.8b") || holds(lower, "08b") || holds(lower, "0_8b")) {
    r.model_size_b = 1;
  } else {
    static constexpr uint32_t kSizes[] = {72, 70, 34, 32, 27, 14, 13, 9, 8, 7, 4, 3, 2, 1};
    for (uint32_t n : kSizes) {
      if (holds(lower, fmt::format("{}b", n)) || holds(lower, fmt::format("{}-b", n))) {
        r.model_size_b = n;
        break;
      }
    }
  }
  const uint32_t s = r.model_size_b;
  if (s <= 1) {
    r.min_free_ram_mb = 12288, r.min_free_vram_mb = 6144;
  } else if (s == 2) {
    r.min_free_ram_mb = 20480, r.min_free_vram_mb = 12288;
  } else if (s <= 4) {
    r.min_free_ram_mb = 32768, r.min_free_vram_mb = 18432;
  } else if (s <= 9) {
    r.min_free_ram_mb = 49152, r.min_free_vram_mb = 28672;
  } else {
    r.min_free_ram_mb = 98304, r.min_free_vram_mb = 45056;
  }

  std::optional<std::string> given;
  if (base_hf_repo && !text::trim(*base_hf_repo).empty()) given = std::string(text::trim(*base_hf_repo));
  if (given) {
    if (!text::to_lower(*given).ends_with(".gguf")) r.base_hf_repo = given;
    return r;
  }
  if (holds(lower, "qwen3.5") || holds(lower, "qwen35")) {
    if (holds(lower, "0.8b") || holds(lower, "08b"))
      r.base_hf_repo = "Qwen/Qwen3.5-0.8B";
    else if (holds(lower, "2b"))
      r.base_hf_repo = "Qwen/Qwen3.5-2B-Instruct";
    else if (holds(lower, "9b"))
      r.base_hf_repo = "Qwen/Qwen3.5-9B-Instruct";
    if (r.base_hf_repo) return r;
  }
  if (r.model_family != "unknown") {
    std::string base(model);
    while (base.ends_with(".gguf")) base.resize(base.size() - 5);
    r.base_hf_repo = std::move(base);
  }
  return r;
}

TuneFeasibility decide_tune_feasibility(std::string_view model, std::optional<std::string_view> base_hf_repo,
                                        uint64_t free_ram_mb, const std::vector<TuneGpu>& gpus) {
  TuneFeasibility f;
  f.requirement = tune_requirement_for_model(model, base_hf_repo);
  const TuneRequirement& r = f.requirement;
  if (!r.base_hf_repo) {
    f.reason =
        "This model does not have an obtainable Hugging Face safetensors base, so Sivo cannot QLoRA-train "
        "it.";
    return f;
  }
  if (free_ram_mb < r.min_free_ram_mb) {
    f.reason = fmt::format("Needs a laptop/desktop with at least {} GB free RAM for this tune.",
                           whole_gb(r.min_free_ram_mb));
    return f;
  }
  const TuneGpu* chosen = nullptr;
  for (const auto& gpu : gpus) {
    if (gpu.free_vram_mb >= r.min_free_vram_mb && (!chosen || gpu.free_vram_mb >= chosen->free_vram_mb))
      chosen = &gpu;
  }
  if (!chosen) {
    f.reason = fmt::format("Needs a usable GPU with at least {} GB free VRAM for this tune.",
                           whole_gb(r.min_free_vram_mb));
    return f;
  }
  f.eligible = true;
  f.reason = "Ready to tune on this laptop/desktop. Best when plugged in and idle.";
  f.selected_gpu = *chosen;
  return f;
}

json tune_feasibility_json(const TuneFeasibility& f) {
  json gpu = nullptr;
  if (f.selected_gpu)
    gpu = json{{"name", f.selected_gpu->name},
               {"total_vram_mb", f.selected_gpu->total_vram_mb},
               {"free_vram_mb", f.selected_gpu->free_vram_mb}};
  return json{{"eligible", f.eligible},
              {"reason", f.reason},
              {"requirement", requirement_json(f.requirement)},
              {"selected_gpu", std::move(gpu)}};
}

TuneFeasibility check_tune_feasibility(const std::shared_ptr<lanes::GpuInventoryCache>& inventory,
                                       std::string_view model, std::optional<std::string_view> base_hf_repo) {
  std::vector<TuneGpu> gpus;
  if (inventory)
    for (const auto& g : inventory->read()) gpus.push_back({g.name, g.vram_total_mb, g.vram_free_mb});
  const uint64_t free_ram = lanes::read_mem_available_mb().value_or(0);
  return decide_tune_feasibility(model, base_hf_repo, free_ram, gpus);
}

boost::asio::awaitable<http::Response> get_tune_status(http::Request& request, const ModelsDeps& deps) {
  const http::QueryParams query(request.query);
  std::optional<std::string> model = query.get("model");
  if (model && text::trim(*model).empty()) model.reset();
  const std::optional<std::string> base = query.get("base_hf_repo");
  db::Database* database = deps.database;
  std::shared_ptr<lanes::GpuInventoryCache> inventory = deps.lanes.gpu_inventory;
  // Settings, free memory and the GPU inventory are blocking reads.
  auto check = [database, inventory, model, base] {
    std::string name;
    if (model) {
      name = *model;
    } else {
      for (const char* key : {"operator_model", "active_model"}) {
        if (!database) break;
        auto v = db::read_setting_row(*database, kOwnerAccountId, key);
        if (v && !text::trim(*v).empty()) {
          name = *v;
          break;
        }
      }
      if (name.empty()) name = "Qwen3.5-0.8B";
    }
    const std::optional<std::string_view> base_view =
        base ? std::optional<std::string_view>(*base) : std::nullopt;
    return tune_feasibility_json(check_tune_feasibility(inventory, name, base_view));
  };
  const json answer = co_await off_io(deps.lanes.blocking_pool, check, json::object());
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace sivo::api::models
