// GET /api/models/store/detail?id=owner/name: the model card of one hub repository (name,
// author, description and README excerpt, licence, tags, counts, its GGUF files with quant labels
// in preference order, and a card image with the address the node proxies it under), read from
// the hub on every call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/models/model_download_job.h"
#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

// The hub's upload CDN, where card images live.
inline constexpr std::string_view kHubUploadCdnOrigin = "https://cdn-uploads.huggingface.co";

// A repository id as the card route takes it: 1 to 180 bytes, exactly one "/", no ".." or "://",
// only ASCII letters, digits, "-", ".", "_" and "/".
bool is_store_detail_id(std::string_view id);
// The quant label of a file name ("Q4_K_M", ..., "GGUF" when none) and its preference rank.
std::string quant_label(std::string_view filename);
int quant_file_rank(std::string_view quant);
// The README as card text: front-matter delimiters, code, images and badges left out, markup
// removed, cut to `max_chars` characters with "…".
std::string readme_excerpt(std::string_view readme, size_t max_chars);
// A card image address accepted for the repository (on the hub or its upload CDN, or a path
// inside the repository); none when refused.
std::optional<std::string> resolve_card_image_url(const HubOrigins& hub, std::string_view repository,
                                                  std::string_view raw);
// The card from the repository document (null when it was not JSON) and the README.
nlohmann::json build_store_detail(const HubOrigins& hub, const std::string& repository,
                                  const nlohmann::json& detail, std::string_view readme);

boost::asio::awaitable<http::Response> get_store_detail(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
