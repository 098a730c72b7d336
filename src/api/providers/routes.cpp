#include "api/providers/routes.h"

#include <algorithm>
#include <iterator>

#include "api/providers/provider_fallback_routes.h"
#include "api/providers/provider_routes.h"

namespace sivo::api::providers {

server::RouteTable routes(ProvidersDeps deps) {
  const auto shared = std::make_shared<const ProvidersDeps>(std::move(deps));
  server::RouteTable table = provider_routes(shared);
  std::ranges::move(provider_fallback_routes(shared), std::back_inserter(table));
  return table;
}

}  // namespace sivo::api::providers
