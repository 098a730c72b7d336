// GET /api/setup/smart-defaults, GET /api/sivolith/device-defaults and GET /api/sivolith/candidates.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

boost::asio::awaitable<http::Response> get_sivolith_device_defaults(http::Request& request,
                                                                    const ModelsDeps& deps);
boost::asio::awaitable<http::Response> get_sivolith_candidates(http::Request& request,
                                                               const ModelsDeps& deps);

}  // namespace sivo::api::models
