// Test helpers of this folder: JSON and the names of the shared test kit (sivo::testing), whose
// scripted loopback server the provider and lane stand-ins are made of.
#pragma once

#include <nlohmann/json.hpp>

#include "core/testing/stub_http_server.h"

namespace sivo::providers::testing {

using nlohmann::json;
using namespace sivo::testing;

}  // namespace sivo::providers::testing
