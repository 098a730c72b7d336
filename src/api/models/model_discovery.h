// GET /api/models/discover: up to eight GGUF models from the hub's popularity listings that fit
// this device's memory budget, one chosen file each (the best quantisation within the budget),
// ranked by popularity, freshness, quantisation, publisher and model generation. A result is kept
// a day per total-RAM size, and only a result built from at least one repository's file list.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/models/model_download_job.h"
#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

// (T - min(T / 3, 3000)) * 0.75 MiB for a machine of T MiB.
uint64_t discovery_budget_mb(uint64_t total_ram_mb);
// The smallest whole GiB of total RAM whose budget holds a file of `size_mb` (1024 above the
// budget of a 1 TiB machine).
uint64_t discovery_min_ram_gb(uint64_t size_mb);
// The number before the first "b" that has digits before it (one "." allowed), strictly between
// 0 and 2000; none otherwise.
std::optional<float> parse_param_billions(std::string_view text);
// The model family and its version from a repository id ("Qwen2.5-7B" gives qwen 2.5).
std::optional<std::pair<std::string, float>> model_family_key(std::string_view repository);
// The quantisation label of a file name ("Q4_K_M", "IQ3_XS", "F16"); none when it names none.
std::optional<std::string> discovery_quant_label(std::string_view filename);
// How well a quantisation runs on consumer hardware (Q4_K_M 100 ... F16 0, other labels 35);
// labels compared exactly; very low-bit ones far below everything.
int quant_preference_score(std::string_view label);
// IQ1/IQ2, TQ1/TQ2 and Q1/Q2 labels, in any case.
bool is_low_bit_quant(std::string_view label);

struct DiscoveryFile {
  std::string name;
  uint64_t size_mb = 0;
  std::optional<std::string> quant;
};
// The file of a repository's list (`siblings` of the hub's document) to offer within the budget.
std::optional<DiscoveryFile> pick_discovery_file(const nlohmann::json& siblings, uint64_t budget_mb);

// One hub request's body, or the client's error text.
using DiscoveryFetch = std::function<std::expected<std::string, std::string>(const std::string& url)>;

struct DiscoveryRun {
  bool ok = false;
  std::string error;  // when not ok
  std::vector<nlohmann::json> models;
  bool file_list_read = false;  // at least one repository's file list was read
};

// The whole discovery against the hub (blocking): listings, file lists until 24 picks or the
// deadline (on `clock`), ranking, the model objects. `today_days` is today's day number since
// 1970-01-01.
DiscoveryRun run_model_discovery(const HubOrigins& hub, uint64_t total_ram_mb, const DiscoveryFetch& fetch,
                                 int64_t today_days, std::chrono::steady_clock::time_point deadline,
                                 const Clock& clock = SystemClock::instance());

boost::asio::awaitable<http::Response> get_models_discover(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
