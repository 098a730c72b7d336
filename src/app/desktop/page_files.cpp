#include "app/desktop/page_files.h"

#include <algorithm>

#include "server/mime_types.h"

namespace sivo::app::desktop {

std::string_view app_content_security_policy() {
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' https:; "
         "style-src-elem 'self' 'unsafe-inline' https:; "
         "style-src-attr 'unsafe-inline'; "
         "font-src 'self' https: data:; "
         "img-src 'self' data: blob: http://127.0.0.1:* http://localhost:* https:; "
         "media-src 'self' blob: http://127.0.0.1:* http://localhost:* https:; "
         "connect-src 'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:* https: wss:";
}

std::map<std::string, std::string> page_file_headers(std::string_view key) {
  std::map<std::string, std::string> headers;
  const std::string_view type = server::mime_type_for_path(std::string(key));
  headers["Content-Type"] = std::string(type);
  headers["Cross-Origin-Embedder-Policy"] = "credentialless";
  headers["Cross-Origin-Opener-Policy"] = "same-origin";
  if (type.starts_with("text/html")) headers["Content-Security-Policy"] = std::string(app_content_security_policy());
  return headers;
}

}  // namespace sivo::app::desktop
