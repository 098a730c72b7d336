// POST /api/models/pull (and /swarm/models/pull): pulls a model into the first local Ollama that
// accepts it and relays Ollama's own progress stream (newline-delimited JSON) to the client byte
// for byte. The owner's alone: a pull fills the device's disk.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/models/models_deps.h"
#include "http/message.h"

namespace sivo::api::models {

boost::asio::awaitable<http::Response> post_models_pull(http::Request& request, const ModelsDeps& deps);

// POST /api/models/delete (and /swarm/models/delete): asks every local Ollama, one after the other,
// to remove the named model. It answers ok once any of them accepted, and says so when none did.
boost::asio::awaitable<http::Response> post_models_delete(http::Request& request, const ModelsDeps& deps);

}  // namespace sivo::api::models
