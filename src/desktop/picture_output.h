// Where a screenshot the caller named may be written: inside the uploads folder or a write-mode
// workspace root, never the node's data folder or its database, key or browser profile, never
// over an existing file or through a symbolic link; and the page capture through headless
// Chromium for a screened public address.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"
#include "desktop/desktop_control.h"

namespace sivo::desktop {

// The absolute target a caller's `output_path` names ("~/" is the home folder), or the refusal.
Result<std::filesystem::path> resolve_picture_output(std::string_view output_path, const Env& env,
                                                     const std::filesystem::path& uploads,
                                                     const std::filesystem::path& data_dir);

// Writes `bytes` to a new file at `target` (O_EXCL|O_NOFOLLOW, 0600); refused when it exists.
Status write_new_private_file(const std::filesystem::path& target, std::string_view bytes);

// A screenshot of a page (already screened: `pin` is "host ip" for the resolver rule, empty for
// a literal address) into `target`, with a viewport of width x height, taken by headless Chromium
// in a throwaway profile; the browser is stopped when the page has not rendered within `limit`
// ("Web capture timed out after {s}s (page never settled)"). A browser that could not start is
// "Web capture failed: ...", one that failed says so on its error output (the text returned).
Status capture_web_page(DesktopControl& desktop, const std::string& url, const std::string& pin,
                        const std::filesystem::path& target, uint32_t width, uint32_t height,
                        std::chrono::milliseconds limit = std::chrono::seconds(45));

}  // namespace sivo::desktop
