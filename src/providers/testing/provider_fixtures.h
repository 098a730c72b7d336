// Test helpers of this folder: the names of the scripted loopback server the provider and lane
// stand-ins are made of.
#pragma once

#include <nlohmann/json.hpp>

#include "core/testing/stub_http_server.h"

namespace sivo::providers::testing {

using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

}  // namespace sivo::providers::testing
