#include "app/desktop/heartbeat_model.h"

#include "core/log.h"
#include "core/text.h"

namespace sivo::app::desktop {

void install_heartbeat_model(const std::filesystem::path& resource_dir, const std::filesystem::path& models_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  const fs::path target = models_dir / kHeartbeatModelFile;
  const fs::path source = resource_dir / "models" / kHeartbeatModelFile;
  if (fs::exists(target, ec) || resource_dir.empty() || !fs::is_regular_file(source, ec)) return;
  log::out("[Sivo] Copying bundled heartbeat model to " + text::quoted_escaped(target.string()));
  const fs::path partial = models_dir / (std::string(kHeartbeatModelFile) + ".partial");
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial);
    log::err("[Sivo] Failed to copy bundled model: " + ec.message());
    return;
  }
  log::out("[Sivo] Heartbeat model ready (530MB)");
}

}  // namespace sivo::app::desktop
