#include "api/providers/routes.h"

#include <algorithm>
#include <iterator>

#include "api/providers/provider_fallback_routes.h"
#include "api/providers/provider_routes.h"
#include "api/providers/provider_test_call.h"

namespace sivo::api::providers {

server::RouteTable routes() {
  server::RouteTable table = provider_routes(provider_test_call());
  std::ranges::move(provider_fallback_routes(), std::back_inserter(table));
  return table;
}

}  // namespace sivo::api::providers
