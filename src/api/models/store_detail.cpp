#include "api/models/store_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/models/store_download_route.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "http/blocking_pool.h"
#include "http/percent_decode.h"
#include "http/query_params.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

// The badge-image service whose images READMEs carry for build and version badges.
constexpr std::string_view kBadgeHost = "img.shields.io";

std::string lower(std::string_view s) { return text::ascii_lower(s); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void replace_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
}

std::string strip_leading(std::string_view s, char c) {
  size_t i = 0;
  while (i < s.size() && s[i] == c) ++i;
  return std::string(s.substr(i));
}

uint64_t unsigned_or_zero(const json& v) { return v.is_number_unsigned() ? v.get<uint64_t>() : 0; }

struct Fetched {
  std::optional<HttpError> error;
  int status = 0;
  std::string body;
};

Fetched hub_get(HttpClient& client, const std::string& url, std::chrono::seconds limit) {
  HttpRequest request;
  request.url = url;
  request.headers.emplace_back("User-Agent", "Sivo/1.0");
  request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  request.total_timeout = limit;
  request.no_proxy = is_loopback_url(url);
  request.max_body_bytes = 16u << 20;
  auto got = client.fetch(std::move(request));
  if (!got) return {got.error(), 0, {}};
  return {std::nullopt, got->head.status, std::move(got->body)};
}

}  // namespace

bool is_store_detail_id(std::string_view id) {
  if (id.empty() || id.size() > 180) return false;
  if (std::count(id.begin(), id.end(), '/') != 1) return false;
  if (id.find("..") != std::string_view::npos || id.find("://") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/';
  });
}

std::string quant_label(std::string_view filename) {
  static const char* kLabels[] = {"Q2_K", "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_0", "Q4_1", "Q4_K_S", "Q4_K_M",
                                  "Q5_0", "Q5_1",   "Q5_K_S", "Q5_K_M", "Q6_K", "Q8_0", "BF16",   "F16"};
  const std::string up = upper(filename);
  for (const char* label : kLabels)
    if (up.find(label) != std::string::npos) return label;
  return "GGUF";
}

int quant_file_rank(std::string_view quant) {
  if (quant == "Q4_K_M") return 0;
  if (quant == "Q5_K_M") return 1;
  if (quant == "Q4_K_S" || quant == "Q4_0" || quant == "Q4_1") return 2;
  if (quant == "Q6_K") return 3;
  if (quant == "Q8_0") return 4;
  if (quant == "F16" || quant == "BF16") return 5;
  return 9;
}

std::string readme_excerpt(std::string_view readme, size_t max_chars) {
  std::string excerpt;
  bool in_code = false;
  for (std::string_view raw : text::split_lines(readme)) {
    const std::string_view t = text::trim(raw);
    if (t.rfind("---", 0) == 0 && excerpt.empty()) continue;
    if (t.rfind("```", 0) == 0) {
      in_code = !in_code;
      continue;
    }
    if (in_code || t.empty() || t.front() == '!' || t.rfind("<img", 0) == 0) continue;
    if (t.find(kBadgeHost) != std::string_view::npos || t.find("badge") != std::string_view::npos) continue;
    std::string s = strip_leading(t, '#');
    s = strip_leading(s, '>');
    s = std::string(text::trim(s));
    replace_all(s, "**");
    replace_all(s, "__");
    replace_all(s, "`");
    for (;;) {
      const auto open = s.find('[');
      if (open == std::string::npos) break;
      const auto mid = s.find("](", open + 1);
      if (mid == std::string::npos) break;
      const auto close = s.find(')', mid + 2);
      if (close == std::string::npos) break;
      s = s.substr(0, open) + s.substr(open + 1, mid - open - 1) + s.substr(close + 1);
    }
    if (s.size() < 8) continue;
    if (!excerpt.empty()) excerpt += "\n\n";
    excerpt += s;
    if (text::char_count(excerpt) >= max_chars) break;
  }
  if (text::char_count(excerpt) > max_chars) excerpt = text::utf8_prefix_chars(excerpt, max_chars) + "\u2026";
  return excerpt;
}

std::optional<std::string> resolve_card_image_url(const HubOrigins& hub, std::string_view repository,
                                                  std::string_view raw) {
  std::string_view v = text::trim(raw);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  if (v.empty() || v.rfind("data:", 0) == 0) return std::nullopt;
  const std::string l = lower(v);
  if (l.rfind(lower(hub.origin) + "/", 0) == 0 || l.rfind(std::string(kHubUploadCdnOrigin) + "/", 0) == 0)
    return std::string(v);
  if (l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0) return std::nullopt;
  while (v.rfind("./", 0) == 0) v.remove_prefix(2);
  if (v.empty() || v.front() == '/' || v.find("..") != std::string_view::npos ||
      v.find('#') != std::string_view::npos)
    return std::nullopt;
  return hub.origin + "/" + std::string(repository) + "/resolve/main/" + http::percent_encode_component(v);
}

json build_store_detail(const HubOrigins& hub, const std::string& repository, const json& detail,
                        std::string_view readme) {
  const json empty = json::object();
  const json& d = detail.is_object() ? detail : empty;
  auto at = [&](const json& obj, const char* key) -> const json& {
    static const json null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
  };
  const json& card = d.contains("cardData") && d["cardData"].is_object() ? d["cardData"] : empty;

  json quants = json::array();
  if (at(d, "siblings").is_array()) {
    std::vector<json> entries;
    for (const HubFileEntry& file : hub_gguf_entries(d)) {
      const std::string& name = file.name;
      const uint64_t size = file.stated_size;
      const double gb =
          size == 0 ? 0.0 : std::round(static_cast<double>(size) / 1073741824.0 * 100.0) / 100.0;
      entries.push_back({{"download_url", hub.origin + "/" + repository + "/resolve/main/" +
                                              http::percent_encode_component(name)},
                         {"filename", name},
                         {"quant", quant_label(name)},
                         {"size_bytes", size},
                         {"size_gb", gb}});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
      const int ra = quant_file_rank(a["quant"].get<std::string>());
      const int rb = quant_file_rank(b["quant"].get<std::string>());
      if (ra != rb) return ra < rb;
      return a["filename"].get<std::string>() < b["filename"].get<std::string>();
    });
    for (auto& e : entries) quants.push_back(std::move(e));
  }

  std::optional<std::string> image;
  for (const char* key : {"thumbnail", "image"}) {
    if (image) break;
    if (at(card, key).is_string())
      image = resolve_card_image_url(hub, repository, card[key].get<std::string>());
  }
  for (std::string_view line : text::split_lines(readme)) {
    if (image) break;
    const std::string l = lower(line);
    if (l.find(kBadgeHost) != std::string::npos || l.find("badge") != std::string::npos) continue;
    if (const auto bang = line.find("!["); bang != std::string_view::npos) {
      const auto mid = line.find("](", bang + 2);
      const auto close = mid == std::string_view::npos ? mid : line.find(')', mid + 2);
      if (close != std::string_view::npos)
        image = resolve_card_image_url(hub, repository, line.substr(mid + 2, close - mid - 2));
    }
    if (image) break;
    if (const auto src = l.find("src="); src != std::string::npos) {
      size_t i = src + 4;
      while (i < line.size() && (line[i] == ' ' || line[i] == '=')) ++i;
      if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
        const auto end = line.find(line[i], i + 1);
        if (end != std::string_view::npos)
          image = resolve_card_image_url(hub, repository, line.substr(i + 1, end - i - 1));
      }
    }
  }

  std::string description;
  if (at(d, "description").is_string())
    description = std::string(text::trim(d["description"].get<std::string>()));
  if (description.empty()) description = readme_excerpt(readme, 900);
  json tags = json::array();
  if (at(d, "tags").is_array())
    for (const auto& t : d["tags"])
      if (t.is_string()) tags.push_back(t);
  const json& modified = d.contains("lastModified") ? d["lastModified"] : at(d, "last_modified");
  const json& name = d.contains("modelId") ? d["modelId"] : at(d, "id");
  const json& license = card.contains("license") ? card["license"] : at(d, "license");
  json proxied =
      image ? json("/api/models/store/image?url=" + http::percent_encode_component(*image)) : json();
  return {
      {"author", repository.substr(0, repository.find('/'))},
      {"card_image_url", image ? json(*image) : json()},
      {"description", description},
      {"downloads", unsigned_or_zero(at(d, "downloads"))},
      {"has_image", !proxied.is_null()},
      {"hf_url", hub.origin + "/" + repository},
      {"id", repository},
      {"last_modified", modified.is_string() ? modified.get<std::string>() : std::string()},
      {"license", license.is_string() ? license.get<std::string>() : std::string()},
      {"likes", unsigned_or_zero(at(d, "likes"))},
      {"name", name.is_string() ? name.get<std::string>() : repository},
      {"pipeline", at(d, "pipeline_tag").is_string() ? d["pipeline_tag"].get<std::string>() : std::string()},
      {"proxied_image_url", proxied},
      {"quant_files", quants},
      {"readme_excerpt", readme_excerpt(readme, 1200)},
      {"source", "huggingface"},
      {"tags", tags}};
}

boost::asio::awaitable<http::Response> get_store_detail(http::Request& request, const ModelsDeps& deps) {
  const http::QueryParams query(request.query);
  const std::string id(text::trim(query.get("id").value_or("")));
  if (!is_store_detail_id(id))
    co_return http::Response::json(400, dump_json(json{{"error", "valid HuggingFace repo id required"}}));
  const HubOrigins hub = hub_origins_from_env();
  std::shared_ptr<HttpClient> client = deps.lanes.http_client;
  auto fetch_both = [client, hub, id] {
    std::pair<Fetched, Fetched> out;
    out.first = hub_get(*client, hub.origin + "/api/models/" + id + "?blobs=true", std::chrono::seconds(12));
    if (!out.first.error && out.first.status >= 200 && out.first.status <= 299)
      out.second = hub_get(*client, hub.origin + "/" + id + "/raw/main/README.md", std::chrono::seconds(8));
    return out;
  };
  http::BlockingPool* pool = deps.lanes.blocking_pool.load();
  std::pair<Fetched, Fetched> got;
  if (pool) {
    auto fetching = http::run_blocking(*pool, fetch_both);
    got = co_await std::move(fetching);
  } else {
    got = fetch_both();
  }
  const Fetched& detail = got.first;
  if (detail.error)
    co_return http::Response::json(
        502, dump_json(json{{"error", "HuggingFace detail fetch failed: " + detail.error->message}}));
  if (detail.status < 200 || detail.status > 299)
    co_return http::Response::json(
        502, dump_json(json{{"error", fmt::format("HuggingFace returned {} {}", detail.status,
                                                  http_reason_phrase(detail.status))}}));
  const std::string readme = !got.second.error && got.second.status >= 200 && got.second.status <= 299
                                 ? got.second.body
                                 : std::string();
  json doc = parse_json_or_discarded(detail.body);
  if (doc.is_discarded()) doc = json();
  co_return http::Response::json(200, dump_json(build_store_detail(hub, id, doc, readme)));
}

}  // namespace sivo::api::models
