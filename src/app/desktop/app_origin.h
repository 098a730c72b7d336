// The app's own origin: the window's pages come from the custom scheme "sivo" on the host
// "localhost" (the origin the server's CORS and Origin lists name), served from the page-file
// table. The same scheme carries deep links on other hosts ("sivo://chat?msg=..."), which the
// window hands to the deep-link handling instead of loading.
#pragma once

#include <string_view>

namespace sivo::app::desktop {

inline constexpr std::string_view kAppScheme = "sivo";
inline constexpr std::string_view kAppOrigin = "sivo://localhost";

// True when the URI lies on the app origin ("sivo://localhost", then "/", "?", "#" or the end).
bool is_app_origin_uri(std::string_view uri);

// Whether the window may navigate (any frame) to the URI: the app origin and about:blank only.
bool window_may_navigate(std::string_view uri);

}  // namespace sivo::app::desktop
