// The small heartbeat model shipped beside the program: copied into the models folder on the
// first desktop start, so the window has a local model without a download.
#pragma once

#include <filesystem>

namespace sivo::app::desktop {

inline constexpr const char* kHeartbeatModelFile = "Qwen3.5-0.8B-Q4_K_M.gguf";

// Copies <resource_dir>/models/<heartbeat> to <models_dir>/<heartbeat> when the target is missing
// and the source exists. The copy goes to a temporary name first and is renamed into place, so an
// interrupted copy never leaves a truncated model under the real name. Writes the progress lines.
void install_heartbeat_model(const std::filesystem::path& resource_dir, const std::filesystem::path& models_dir);

}  // namespace sivo::app::desktop
