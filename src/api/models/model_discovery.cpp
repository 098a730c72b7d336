#include "api/models/model_discovery.h"

#include <fmt/format.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/models/off_io.h"
#include "api/models/store_labels.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "lanes/gpu_inventory.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

constexpr size_t kAnswerSize = 8;
constexpr size_t kCollectLimit = 3 * kAnswerSize;
constexpr auto kRequestLimit = std::chrono::seconds(20);
// A whole discovery (waiting for another one included) ends within this.
constexpr auto kRunLimit = std::chrono::seconds(150);
constexpr auto kCacheLife = std::chrono::hours(24);

struct HfModel {
  std::string id;
  uint64_t downloads = 0;
  uint64_t likes = 0;
  std::optional<std::string> last_modified;
};

// A listing; none when the body is not an array of entries with a text `id` and unsigned counts.
std::optional<std::vector<HfModel>> read_listing(const json& body) {
  if (!body.is_array()) return std::nullopt;
  std::vector<HfModel> out;
  for (const auto& entry : body) {
    if (!entry.is_object()) return std::nullopt;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    HfModel m;
    m.id = id->get<std::string>();
    for (auto [key, slot] : {std::pair{"downloads", &m.downloads}, std::pair{"likes", &m.likes}}) {
      const auto it = entry.find(key);
      if (it == entry.end()) continue;
      if (!it->is_number_unsigned()) return std::nullopt;
      *slot = it->get<uint64_t>();
    }
    if (const auto lm = entry.find("lastModified"); lm != entry.end()) {
      if (lm->is_string())
        m.last_modified = lm->get<std::string>();
      else if (!lm->is_null())
        return std::nullopt;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The `siblings` of a repository document; none when the document is unreadable.
std::optional<json> read_siblings(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto siblings = body.find("siblings");
  if (siblings == body.end() || !siblings->is_array()) return std::nullopt;
  for (const auto& s : *siblings) {
    if (!s.is_object()) return std::nullopt;
    const auto name = s.find("rfilename");
    if (name == s.end() || !name->is_string()) return std::nullopt;
    const auto size = s.find("size");
    if (size != s.end() && !size->is_null() && !size->is_number_unsigned()) return std::nullopt;
  }
  return *siblings;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_split_part(std::string_view lower) {
  for (size_t at = lower.find("-of-"); at != std::string_view::npos; at = lower.find("-of-", at + 1)) {
    if (at > 0 && is_digit(lower[at - 1]) && at + 4 < lower.size() && is_digit(lower[at + 4])) return true;
  }
  return lower.find("part1") != std::string_view::npos || lower.find("-split-") != std::string_view::npos;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The day number of the first ten bytes of a time stamp ("2025-01-31..."); none when they do not
// read as a year, month and day.
std::optional<int64_t> day_number(std::string_view stamp) {
  if (stamp.size() < 10) return std::nullopt;
  if (stamp.size() > 10 && (static_cast<unsigned char>(stamp[10]) & 0xC0) == 0x80) return std::nullopt;
  const std::string_view head = stamp.substr(0, 10);
  int64_t parts[3] = {};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = head.find('-', start);
    if (end == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      end = head.size();
    }
    const std::string_view piece = head.substr(start, end - start);
    const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    start = end + 1;
  }
  return days_from_civil(parts[0], parts[1], parts[2]);
}

bool is_major_publisher(std::string_view owner) {
  static constexpr std::string_view kMakers[] = {
      "qwen",   "google",      "meta-llama", "mistralai", "microsoft",     "deepseek-ai",  "allenai",
      "nvidia", "ibm-granite", "liquidai",   "openbmb",   "huggingfaceth", "huggingfacetb"};
  return std::find(std::begin(kMakers), std::end(kMakers), owner) != std::end(kMakers);
}

bool is_quantizer(std::string_view owner) {
  return owner == "unsloth" || owner == "ggml-org" || owner == "lmstudio-community" ||
         owner == kPublisherHandleA || owner == kPublisherHandleB;
}

struct Picked {
  HfModel listing;
  DiscoveryFile file;
  std::optional<float> params;
  double score = 0;
};

std::string model_display_name(std::string_view repository) {
  std::string name(repo_name(repository));
  for (std::string_view marker : {std::string_view("-GGUF"), std::string_view("-gguf")}) {
    for (size_t at = name.find(marker); at != std::string::npos; at = name.find(marker, at))
      name.erase(at, marker.size());
  }
  return name;
}

std::string tokens_per_second(float v) {
  return fmt::format("~{} tok/s", static_cast<int64_t>(std::nearbyint(v)));
}

json model_object(const HubOrigins& hub, const Picked& p, uint64_t budget, size_t rank) {
  const float params = p.params.value_or(0.0f);
  uint32_t quality = 3;
  if (params > 0) {
    quality = params < 1.5f ? 2 : params < 3 ? 4 : params < 5 ? 6 : params < 10 ? 8 : params < 20 ? 9 : 10;
  }
  const float per_cpu = params <= 0 ? 10.0f : std::clamp(32.0f / params, 0.5f, 80.0f);
  const float per_gpu = params <= 0 ? 30.0f : 3.0f * std::clamp(32.0f / params, 0.5f, 80.0f);
  const std::string& repo = p.listing.id;
  return json{{"category", "general"},
              {"description", fmt::format("fits {}MB budget; {} quant; {} downloads", budget,
                                          p.file.quant.value_or("unknown"), p.listing.downloads)},
              {"discovered", true},
              {"downloads", p.listing.downloads},
              {"family", std::string(repo_author(repo))},
              {"filename", p.file.name},
              {"id", "hf:" + repo},
              {"min_ram_gb", discovery_min_ram_gb(p.file.size_mb)},
              {"min_vram_mb", p.file.size_mb + 512},
              {"multi_gpu", false},
              {"name", model_display_name(repo)},
              {"params", p.params ? fmt::format("{}B", *p.params) : std::string()},
              {"quality", quality},
              {"quant", p.file.quant ? json(*p.file.quant) : json(nullptr)},
              {"rank", rank},
              {"repo", repo},
              {"size_mb", p.file.size_mb},
              {"speed_cpu", tokens_per_second(per_cpu)},
              {"speed_gpu", tokens_per_second(per_gpu)},
              {"url", hub.origin + "/" + repo + "/resolve/main/" + p.file.name}};
}

void rank_picks(std::vector<Picked>& picks, int64_t today_days) {
  std::map<std::string, std::vector<float>> versions;
  std::vector<std::optional<std::pair<std::string, float>>> families;
  for (const auto& p : picks) {
    families.push_back(model_family_key(p.listing.id));
    if (!families.back()) continue;
    auto& list = versions[families.back()->first];
    const float v = families.back()->second;
    if (std::none_of(list.begin(), list.end(), [&](float o) { return std::fabs(o - v) < 1.1920929e-7f; }))
      list.push_back(v);
  }
  for (auto& [_, list] : versions) std::sort(list.begin(), list.end(), std::greater<float>());
  for (size_t i = 0; i < picks.size(); ++i) {
    Picked& p = picks[i];
    double score = 10 * std::log10(static_cast<double>(p.listing.downloads) + 1) +
                   4 * std::log10(static_cast<double>(p.listing.likes) + 1);
    if (p.listing.last_modified) {
      if (auto day = day_number(*p.listing.last_modified)) {
        const double age = static_cast<double>(today_days - *day);
        score += 25 * std::min(1.0, std::max(-0.5, 1 - age / 365));
      }
    }
    if (p.file.quant) score += 0.15 * quant_preference_score(*p.file.quant);
    const std::string owner = text::ascii_lower(repo_author(p.listing.id));
    if (is_major_publisher(owner))
      score += 12;
    else if (is_quantizer(owner))
      score += 8;
    if (families[i]) {
      const auto& list = versions[families[i]->first];
      size_t g = 0;
      while (g < list.size() && std::fabs(list[g] - families[i]->second) >= 1.1920929e-7f) ++g;
      score -= 100.0 * static_cast<double>(std::min<size_t>(g, 2));
    }
    p.score = score;
  }
  std::stable_sort(picks.begin(), picks.end(),
                   [](const Picked& a, const Picked& b) { return a.score > b.score; });
}

uint64_t total_ram_mb() {
  uint64_t total = 0;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0)
    total = static_cast<uint64_t>(info.totalram) * static_cast<uint64_t>(info.mem_unit) / 1048576;
  total = std::max(total, lanes::read_mem_total_mb());
  return total == 0 ? 1 : total;
}

int64_t today_day_number(const Clock& clock) {
  const auto now = clock.system_now().time_since_epoch();
  if (now.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::days>(now).count();
}

}  // namespace

uint64_t discovery_budget_mb(uint64_t t) {
  const uint64_t reserve = std::min<uint64_t>(t / 3, 3000);
  return static_cast<uint64_t>(static_cast<double>(t - reserve) * 0.75);
}

uint64_t discovery_min_ram_gb(uint64_t size_mb) {
  if (size_mb > discovery_budget_mb(1048576)) return 1024;
  uint64_t lo = 1, hi = 1048576;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (discovery_budget_mb(mid) < size_mb)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::max<uint64_t>((lo + 1023) / 1024, 1);
}

std::optional<float> parse_param_billions(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (size_t i = lower.find('b'); i != std::string::npos; i = lower.find('b', i + 1)) {
    size_t start = i;
    bool dot_crossed = false;
    while (start > 0) {
      const char c = lower[start - 1];
      if (is_digit(c)) {
        --start;
      } else if (c == '.' && !dot_crossed && start - 1 != 1 && start >= 2 && is_digit(lower[start - 2])) {
        dot_crossed = true;
        --start;
      } else {
        break;
      }
    }
    if (start == i) continue;
    float value = 0;
    const char* first = lower.data() + start;
    const auto [end, ec] = std::from_chars(first, lower.data() + i, value);
    if (ec == std::errc() && end == lower.data() + i && value > 0 && value < 2000) return value;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, float>> model_family_key(std::string_view repository) {
  const std::string name = text::ascii_lower(repo_name(repository));
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '-' || name[i] == '_') {
      if (i > start) tokens.emplace_back(std::string_view(name).substr(start, i - start));
      start = i + 1;
    }
  }
  const auto letters = [](std::string_view s) {
    return s.size() >= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  const auto version = [](std::string_view s) -> std::optional<float> {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c) || c == '.'; }) ||
        std::none_of(s.begin(), s.end(), is_digit))
      return std::nullopt;
    float v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const size_t digit = token.find_first_of("0123456789");
    if (digit != std::string_view::npos) {
      if (letters(token.substr(0, digit)))
        if (auto v = version(token.substr(digit))) return std::pair{std::string(token.substr(0, digit)), *v};
    } else if (letters(token) && i + 1 < tokens.size()) {
      if (auto v = version(tokens[i + 1])) return std::pair{std::string(token), *v};
    }
  }
  return std::nullopt;
}

std::optional<std::string> discovery_quant_label(std::string_view filename) {
  std::string upper(filename);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  size_t start = 0;
  for (size_t i = 0; i <= upper.size(); ++i) {
    const bool word =
        i < upper.size() && ((upper[i] >= 'A' && upper[i] <= 'Z') || is_digit(upper[i]) || upper[i] == '_');
    if (word) continue;
    const std::string_view piece = std::string_view(upper).substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    const size_t digit =
        piece.starts_with("IQ") || piece.starts_with("TQ") ? 2 : (piece.starts_with("Q") ? 1 : 0);
    if ((digit > 0 && digit < piece.size() && is_digit(piece[digit])) || piece == "F16" || piece == "BF16" ||
        piece == "F32")
      return std::string(piece);
  }
  return std::nullopt;
}

bool is_low_bit_quant(std::string_view label) {
  std::string upper(label);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const size_t digit = upper.starts_with("IQ") || upper.starts_with("TQ") ? 2 : (upper.starts_with("Q") ? 1 : 0);
  return digit > 0 && digit < upper.size() && (upper[digit] == '1' || upper[digit] == '2');
}

int quant_preference_score(std::string_view label) {
  static constexpr std::pair<std::string_view, int> kScores[] = {
      {"Q4_K_M", 100}, {"Q4_K_S", 90}, {"Q5_K_M", 85}, {"Q4_0", 80}, {"Q5_K_S", 75}, {"Q6_K", 60},
      {"Q3_K_M", 40},  {"Q8_0", 30},   {"F16", 0},     {"BF16", 0},  {"F32", 0}};
  for (auto [name, score] : kScores)
    if (name == label) return score;
  return is_low_bit_quant(label) ? -1073741824 : 35;
}

std::optional<DiscoveryFile> pick_discovery_file(const json& siblings, uint64_t budget_mb) {
  static constexpr std::string_view kNotModels[] = {
      "imatrix", "mmproj",     "-lora",        "_lora",          "lora-",         "adapter",
      "-vocab",  "vocab-only", "-draft-vocab", "control_vector", "control-vector"};
  std::optional<DiscoveryFile> chosen;
  int chosen_score = -1;
  if (!siblings.is_array()) return chosen;
  for (const auto& s : siblings) {
    const auto size = s.find("size");
    if (size == s.end() || !size->is_number_unsigned()) continue;
    const std::string name = s.value("rfilename", "");
    const std::string lower = text::ascii_lower(name);
    if (!lower.ends_with(".gguf") || is_split_part(lower)) continue;
    if (std::any_of(std::begin(kNotModels), std::end(kNotModels),
                    [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
      continue;
    const uint64_t mb = size->get<uint64_t>() / 1048576;
    if (mb < 1 || mb > budget_mb) continue;
    if (auto p = parse_param_billions(name); p && *p >= 1.0f && mb < static_cast<uint64_t>(*p * 200))
      continue;
    std::optional<std::string> quant = discovery_quant_label(name);
    // A very low-bit file scores far below the -1 a pick must beat, so it is never offered.
    const int score = quant ? quant_preference_score(*quant) : 35;
    if (score > chosen_score) {
      chosen = DiscoveryFile{name, mb, quant};
      chosen_score = score;
    }
  }
  return chosen;
}

DiscoveryRun run_model_discovery(const HubOrigins& hub, uint64_t total_ram_mb, const DiscoveryFetch& fetch,
                                 int64_t today_days, std::chrono::steady_clock::time_point deadline,
                                 const Clock& clock) {
  DiscoveryRun run;
  const uint64_t budget = discovery_budget_mb(total_ram_mb);
  static constexpr std::pair<const char*, const char*> kListings[] = {
      {"downloads", "text-generation"},
      {"downloads", "image-text-to-text"},
      {"trendingScore", "text-generation"},
      {"trendingScore", "image-text-to-text"}};
  std::vector<std::vector<HfModel>> listings;
  std::string last_error;
  for (auto [sort, tag] : kListings) {
    const std::string url = fmt::format(
        "{}/api/models?filter=gguf&pipeline_tag={}&sort={}&direction=-1&limit=45", hub.origin, tag, sort);
    auto body = fetch(url);
    if (!body) {
      last_error = "could not reach Hugging Face: " + body.error();
      continue;
    }
    auto listing = read_listing(parse_json_or_discarded(*body));
    if (!listing) {
      last_error = "unexpected model listing shape: not a list of models with ids and counts";
      continue;
    }
    listings.push_back(std::move(*listing));
  }
  if (listings.empty()) {
    run.error = last_error;
    return run;
  }
  std::vector<HfModel> candidates;
  std::set<std::string> seen;
  size_t longest = 0;
  for (const auto& l : listings) longest = std::max(longest, l.size());
  for (size_t i = 0; i < longest; ++i)
    for (const auto& l : listings)
      if (i < l.size() && seen.insert(l[i].id).second) candidates.push_back(l[i]);

  std::vector<Picked> picks;
  for (const HfModel& candidate : candidates) {
    if (picks.size() >= kCollectLimit) break;
    // The hub's slowest answers cannot hold the caller past the run's limit.
    if (clock.steady_now() >= deadline) break;
    const std::optional<float> repo_params = parse_param_billions(candidate.id);
    if (repo_params && static_cast<uint64_t>(*repo_params * 600) > 3 * budget) continue;
    auto body = fetch(hub.origin + "/api/models/" + candidate.id + "?blobs=true");
    if (!body) continue;
    auto siblings = read_siblings(parse_json_or_discarded(*body));
    if (!siblings) continue;
    run.file_list_read = true;
    auto file = pick_discovery_file(*siblings, budget);
    if (!file) continue;
    Picked p{candidate, *file, parse_param_billions(file->name), 0};
    if (!p.params) p.params = repo_params;
    picks.push_back(std::move(p));
  }
  rank_picks(picks, today_days);
  if (picks.size() > kAnswerSize) picks.resize(kAnswerSize);
  for (size_t i = 0; i < picks.size(); ++i) run.models.push_back(model_object(hub, picks[i], budget, i));
  run.ok = true;
  return run;
}

boost::asio::awaitable<http::Response> get_models_discover(http::Request&, const ModelsDeps& deps) {
  const HubOrigins hub = hub_origins_from_env();
  std::shared_ptr<HttpClient> client = deps.lanes.http_client;
  std::shared_ptr<server::ModelDiscoveryCache> cache = deps.model_discovery;
  auto discover = [hub, client, cache, &clock = *deps.lanes.clock]() -> json {
    const uint64_t total = total_ram_mb();
    const uint64_t budget = discovery_budget_mb(total);
    const auto deadline = clock.steady_now() + kRunLimit;
    std::unique_lock<std::timed_mutex> held;
    if (cache) {
      held = std::unique_lock<std::timed_mutex>(cache->run, std::defer_lock);
      if (!held.try_lock_until(deadline))
        return json{{"budget_mb", budget},
                    {"error", "another model discovery is still running"},
                    {"models", json::array()},
                    {"ok", false}};
      if (cache->models_json && cache->fetched_at && cache->total_ram_mb == total &&
          clock.steady_now() - *cache->fetched_at < kCacheLife)
        return json{{"budget_mb", budget},
                    {"cached", true},
                    {"models", parse_json(*cache->models_json).value_or(json::array())},
                    {"ok", true}};
    }
    auto fetch = [&](const std::string& url) -> std::expected<std::string, std::string> {
      HttpRequest request;
      request.url = url;
      request.connect_timeout = std::chrono::milliseconds(kRequestLimit);
      request.total_timeout = kRequestLimit;
      request.no_proxy = is_loopback_url(url);
      request.max_body_bytes = size_t{32} << 20;
      auto got = client->fetch(std::move(request));
      if (!got) return std::unexpected(got.error().message);
      return std::move(got->body);
    };
    DiscoveryRun run = run_model_discovery(hub, total, fetch, today_day_number(clock), deadline, clock);
    if (!run.ok)
      return json{{"budget_mb", budget}, {"error", run.error}, {"models", json::array()}, {"ok", false}};
    json models = std::move(run.models);
    // Only a result built from a file list is kept: an empty one made of failed reads is not news.
    if (cache && run.file_list_read) {
      cache->fetched_at = clock.steady_now();
      cache->total_ram_mb = total;
      cache->models_json = models.dump();
    }
    return json{{"budget_mb", budget}, {"cached", false}, {"models", std::move(models)}, {"ok", true}};
  };
  const json fallback = {{"error", "model discovery failed"}, {"models", json::array()}, {"ok", false}};
  const json answer = co_await off_io(deps.lanes.blocking_pool, discover, fallback);
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace sivo::api::models
