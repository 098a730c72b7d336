// The node's way to the photographs of a page's design: the image search at SIVO_OPENVERSE_URL
// (its public address when unset) and every download it names fetched through the node's one
// outbound fetcher. The search's own origin is the only loopback origin the screen lets through,
// so an owner who points the setting at a search on this machine reaches it and nothing else
// there.
#pragma once

#include <memory>
#include <string>

#include "core/env.h"
#include "operator/kernel/site_design.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::builder {

inline constexpr const char* kDefaultImageSearch = "https://api.openverse.org/v1/images/";

// SIVO_OPENVERSE_URL trimmed, or the public search when unset or blank.
std::string image_search_endpoint(const Env& env);

kernel::SiteImageSource node_site_image_source(server::AppState& state, const Env& env,
                                               std::shared_ptr<RunContext> run);

}  // namespace sivo::operator_::builder
