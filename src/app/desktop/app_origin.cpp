#include "app/desktop/app_origin.h"

namespace sivo::app::desktop {

bool is_app_origin_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool window_may_navigate(std::string_view uri) { return is_app_origin_uri(uri) || uri == "about:blank"; }

}  // namespace sivo::app::desktop
