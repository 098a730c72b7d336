#include "app/desktop/microphone_rule.h"

#include <string>

#include "app/desktop/app_origin.h"
#include "core/text.h"

namespace sivo::app::desktop {

bool microphone_allowed(std::string_view page_uri, uint16_t server_port) {
  const auto uri = text::trim(page_uri);
  if (is_app_origin_uri(uri)) return true;
  if (server_port == 0) return false;
  const std::string port = std::to_string(server_port);
  for (const std::string& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://[::1]:" + port}) {
    if (!uri.starts_with(origin)) continue;
    const auto rest = uri.substr(origin.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return true;
  }
  return false;
}

}  // namespace sivo::app::desktop
