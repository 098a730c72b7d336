// GET /api/models/store: one search of the model hub's GGUF repositories, each hit labelled with
// its size, speed, fit on this device and platform class, scored against the search words,
// filtered and ordered, with the device memory figures it was measured against. Nothing is
// cached: every call asks the hub and reads the device again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/model_download_job.h"
#include "api/models/models_deps.h"
#include "api/models/store_labels.h"
#include "http/message.h"
#include "http/query_params.h"

namespace sivo::api::models {

struct StoreSearchParams {
  std::string q;         // trimmed
  std::string category;  // trimmed
  std::string sort = "popular";
  std::optional<double> min_size, max_size;
  bool fit_all = false;
  std::optional<double> device_ram_gb, device_vram_gb, device_biggest_vram_gb;  // accepted values only
  uint32_t limit = 50;
  std::optional<std::vector<std::string>> installed_fixture;
  std::vector<std::string> installed_extra;
  // Handed to the setup recommendation.
  std::optional<std::string> device_class, os_theme, network;
  // The store's suggestion leaves these out: dismissed ones, and the model the page calls current.
  std::vector<std::string> hidden_recommendations;
  std::string current_model;  // trimmed
};

StoreSearchParams read_store_search_params(const http::QueryParams& query);
// The words sent to the hub: the query with ":", "_" and "/" as spaces, plus the category's words.
std::string hub_search_text(std::string_view q, std::string_view category);
// How many hits to ask the hub for.
uint32_t hub_hit_count(const StoreSearchParams& params);
// The hub's listing address for the search.
std::string hub_listing_url(const HubOrigins& hub, const StoreSearchParams& params);
// The measured figures (GPU totals in MiB, RAM in MiB) with the request's overrides applied;
// `overridden` tells whether any override was accepted.
DeviceMemory store_device_memory(const std::vector<uint64_t>& gpu_total_mb, uint64_t ram_mb,
                                 const StoreSearchParams& params, bool& overridden);
// The answer for the hub's hits (null or not an array: no hits), the device and installed names.
nlohmann::json build_store_search(const HubOrigins& hub, const StoreSearchParams& params,
                                  const nlohmann::json& hits, const DeviceMemory& device, bool overridden,
                                  const std::vector<std::string>& installed_names);

boost::asio::awaitable<http::Response> model_store_search(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
