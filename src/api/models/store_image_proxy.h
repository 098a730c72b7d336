// GET /api/models/store/image?url=...: a model card's image fetched from the hub (its web origin
// or its upload CDN) for the web UI. Only raster images pass (PNG, JPEG, GIF, WebP, told by their
// first bytes: an SVG can carry script), at most 10 MiB, served so that the browser neither
// sniffs another type nor runs anything in them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/models/model_download_job.h"
#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

// Whether the address lies on the hub's web origin or its upload CDN (compared lower-cased).
bool is_store_image_address(const HubOrigins& hub, std::string_view url);
// The content type of a raster image told by its first bytes; none for anything else.
std::optional<std::string> raster_image_type(std::string_view bytes);

boost::asio::awaitable<http::Response> proxy_store_image(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
