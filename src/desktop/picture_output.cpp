#include "desktop/picture_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/workspace_roots.h"

namespace sivo::desktop {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec || r.empty()) return false;
  auto p = path.begin();
  for (auto it = r.begin(); it != r.end(); ++it, ++p) {
    if (p == path.end() || *p != *it) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> resolve_picture_output(std::string_view raw, const Env& env, const fs::path& uploads,
                                        const fs::path& data_dir) {
  std::string text(text::trim(raw));
  if (text.starts_with("~/")) text = (home_folder(env) / text.substr(2)).string();
  std::vector<fs::path> roots{uploads};
  for (auto& r : list_workspace_roots(WorkspaceAccess::write, env)) roots.push_back(std::move(r));
  auto resolved = resolve_inside_roots(text, roots);
  if (!resolved) return fail("path is outside the allowed SIVO workspace roots: " + text);
  const fs::path target = *resolved;
  if (!data_dir.empty() && inside(target, data_dir))
    return fail("the node's data folder is not a place for screenshots: " + text);
  for (const auto& part : target) {
    const std::string name = part.string();
    if (name == "sivora.db" || name.starts_with("sivora.db-") || name == "local_key" ||
        name == "browser-profile")
      return fail("that path names one of the node's own files: " + text);
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec)))
    return fail("a file already exists at " + text + "; name a new file");
  return target;
}

Status write_new_private_file(const fs::path& target, std::string_view bytes) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("could not create " + target.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("could not write " + target.string() + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status capture_web_page(DesktopControl& desktop, const std::string& url, const std::string& pin,
                        const fs::path& target, uint32_t width, uint32_t height,
                        std::chrono::milliseconds limit) {
  const auto chromium = find_program("chromium");
  if (!chromium) return fail("Screenshot failed: no browser for page captures (chromium) is installed");
  auto profile = make_private_temp_dir(desktop.settings().temp_root, "sivo-page-capture-");
  if (!profile) return fail("Screenshot failed: " + profile.error().message);
  ProcessSpec spec;
  spec.program = *chromium;
  spec.args = {"--headless",
               "--disable-gpu",
               "--hide-scrollbars",
               "--no-first-run",
               "--user-data-dir=" + profile->string(),
               "--window-size=" + std::to_string(width) + "," + std::to_string(height),
               "--screenshot=" + target.string()};
  // The name goes to the address the screen checked, so a second lookup cannot lead elsewhere.
  if (!pin.empty()) spec.args.push_back("--host-resolver-rules=MAP " + pin);
  if (::geteuid() == 0) spec.args.push_back("--no-sandbox");
  spec.args.push_back(url);
  spec.allow_listed_env = true;
  spec.env = {{"HOME", profile->string()}};
  spec.time_limit = limit;
  spec.kill_grace = std::chrono::milliseconds(500);
  const auto run = run_process(spec);
  std::error_code ec;
  fs::remove_all(*profile, ec);
  if (!run) return fail("Screenshot failed: " + run.error().message);
  if (run->timed_out)
    return fail(fmt::format("Screenshot failed: the page did not render in {:.3g} seconds",
                            std::chrono::duration<double>(limit).count()));
  if (run->exit_code != 0 || !fs::exists(target, ec))
    return fail("Screenshot failed: chromium could not capture the page (exit " +
                std::to_string(run->exit_code) + ")");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

}  // namespace sivo::desktop
