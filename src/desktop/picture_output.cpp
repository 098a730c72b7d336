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
  // The first browser of the list that is installed (a path that is an executable file, or a name
  // on PATH), else the last resort name, whose start then fails.
  fs::path chromium = "chromium-browser";
  for (const char* candidate : {"/snap/bin/chromium", "chromium-browser", "chromium", "google-chrome"}) {
    if (auto found = find_program(candidate)) {
      chromium = *found;
      break;
    }
  }
  // A profile of its own: the person's browser profile is never opened by a capture.
  auto profile = make_private_temp_dir(desktop.settings().temp_root, "sivo-page-capture-");
  if (!profile) return fail("Web capture failed: " + profile.error().message);
  ProcessSpec spec;
  spec.program = chromium;
  spec.args = {"--headless=new", "--disable-gpu"};
  // Chromium refuses its sandbox only to root.
  if (::geteuid() == 0) spec.args.push_back("--no-sandbox");
  for (const char* arg : {"--hide-scrollbars", "--run-all-compositor-stages-before-draw", "--timeout=20000",
                          "--virtual-time-budget=8000"})
    spec.args.emplace_back(arg);
  spec.args.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
  spec.args.push_back("--screenshot=" + target.string());
  spec.args.push_back("--user-data-dir=" + profile->string());
  // The name goes to the address the screen checked, so a second lookup cannot lead elsewhere.
  if (!pin.empty()) spec.args.push_back("--host-resolver-rules=MAP " + pin);
  spec.args.push_back(url);
  spec.allow_listed_env = true;
  spec.env = {{"HOME", profile->string()}};
  spec.time_limit = limit;
  spec.kill_grace = std::chrono::milliseconds(500);
  const auto run = run_process(spec);
  std::error_code ec;
  fs::remove_all(*profile, ec);
  if (!run) return fail("Web capture failed: " + run.error().message);
  if (run->timed_out)
    return fail(fmt::format("Web capture timed out after {}s (page never settled)",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (run->exit_code != 0) {
    const std::string said = text::utf8_prefix_chars(text::trim(text::lossy_utf8(run->err)), 500);
    return fail(said.empty() ? "Web capture failed: chromium exit " + std::to_string(run->exit_code) : said);
  }
  if (!fs::is_regular_file(target, ec))
    return fail(std::string("Web capture copy failed: ") + std::strerror(ENOENT));
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

}  // namespace sivo::desktop
