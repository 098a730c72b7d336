#include "operator/code_checks/backend_verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "core/env.h"
#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/process.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "operator/code_checks/file_readers.h"
#include "operator/verify/browser_probe.h"
#include "sivo_operator_code_checks_embedded.h"

namespace sivo::operator_::code_checks {

namespace fs = std::filesystem;

namespace {

std::string uuid4() {
  std::random_device device;
  std::mt19937_64 bits(static_cast<uint64_t>(device()) << 32 | device());
  uint8_t b[16];
  for (auto& byte : b) byte = static_cast<uint8_t>(bits());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

// A new file holding the text, made exclusively and private.
std::optional<fs::path> stage_script(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) {
      ::close(fd);
      std::error_code ec;
      fs::remove(path, ec);
      return std::nullopt;
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

// SIVO_NODE / SIVO_NPM (a path, or a name looked up on PATH) when set, else the name on PATH.
std::optional<fs::path> node_program(const Env& env, std::string_view setting, std::string_view name) {
  if (auto chosen = env::non_blank(env, setting)) return find_program(*chosen, env);
  return find_program(std::string(name), env);
}

// The interpreter's real program (a version manager's shim resolved), which the sandbox can run
// without the shim's own set-up.
std::optional<fs::path> python_program(const Env& env) {
  const auto python = find_python(env);
  if (!python) return std::nullopt;
  ProcessSpec spec;
  spec.program = *python;
  spec.args = {"-I", "-c", "import sys; print(sys.executable)"};
  spec.time_limit = std::chrono::seconds(10);
  const auto outcome = run_process(spec);
  if (!outcome || outcome->exit_code != 0) return std::nullopt;
  const auto executable = text::trim(outcome->out);
  if (executable.empty()) return std::nullopt;
  return fs::path(executable);
}

std::string number_text(const std::optional<uint16_t>& value) {
  return value ? std::to_string(*value) : std::string();
}

}  // namespace

void read_backend_browser_waits(const Env& env, BackendVerifyServices& services) {
  services.browser_settle = env::milliseconds(env, "SIVO_BACKEND_BROWSER_SETTLE_MS");
  services.browser_click = env::milliseconds(env, "SIVO_BACKEND_BROWSER_CLICK_MS");
}

bool has_node_project_files(const fs::path& folder) {
  for (const char* name : {"package.json", "server.js", "app.js", "index.js", "main.js"}) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return true;
  }
  return false;
}

BackendVerdict read_backend_report(std::string_view output) {
  const std::string decoded = text::lossy_utf8(output);
  const std::string_view trimmed = text::trim(decoded);
  const size_t line_start = trimmed.rfind('\n');
  const std::string_view last =
      text::trim(line_start == std::string_view::npos ? trimmed : trimmed.substr(line_start + 1));
  const auto value = parse_json_or_discarded(last);
  if (value.is_discarded()) {
    return {
        "backend verifier produced an unreadable report (not JSON): " + text::utf8_prefix_chars(last, 160),
        false, true};
  }
  std::string detail = "the backend failed to run";
  if (value.is_object() && value.contains("detail") && value["detail"].is_string())
    detail = value["detail"].get<std::string>();
  const bool skipped = detail.find("skipped") != std::string::npos;
  if (value.is_object() && value.contains("ok") && value["ok"].is_boolean())
    return {detail, value["ok"].get<bool>(), !skipped};
  if (skipped) return {detail, true, false};
  return {"backend verifier report missing the ok verdict: " + detail, false, true};
}

void remove_staged_verify_files(const fs::path& folder, const std::vector<std::string>& names, int depth) {
  if (depth > 8) return;
  for_each_folder_entry(folder, [&](const fs::directory_entry& entry, fs::file_status status) {
    if (fs::is_symlink(status)) return;
    const std::string name = entry.path().filename().string();
    if (fs::is_directory(status)) {
      if (name == "node_modules" || name == ".git" || name == "dist" || name == "build" || name == "coverage")
        return;
      remove_staged_verify_files(entry.path(), names, depth + 1);
    } else if (fs::is_regular_file(status) && std::ranges::find(names, name) != names.end()) {
      std::error_code ec;
      fs::remove(entry.path(), ec);
    }
  });
}

std::optional<BackendVerdict> run_backend_verifier(const BackendVerifyServices& services,
                                                   const fs::path& folder, bool light,
                                                   const std::optional<BackendRouteContract>& contract) {
  if (!has_node_project_files(folder)) return std::nullopt;
  if (!services.sandbox) return std::nullopt;
  const auto python = python_program(services.env);
  if (!python) return std::nullopt;
  const std::string token = uuid4();
  const auto script = stage_script(services.temp_dir / ("sivo_backend_verify_" + token + ".py"),
                                   operator_code_checks_resources::backend_verify_py());
  if (!script) return std::nullopt;
  // The full mode's browser layer is a Node script beside it, run by the Python script.
  std::optional<fs::path> browser;
  if (!light && services.probes != nullptr)
    browser = stage_script(services.temp_dir / ("sivo_backend_browser_" + token + ".mjs"),
                           operator_code_checks_resources::backend_browser_mjs());
  const BackendRouteContract none;
  const BackendRouteContract& c = contract ? *contract : none;
  ProcessSpec spec;
  spec.program = *python;
  spec.args = {"-I",
               script->string(),
               fs::absolute(folder).string(),
               light ? "light" : "full",
               c.route,
               number_text(c.status),
               c.body.value_or(""),
               c.content_type.value_or(""),
               number_text(c.other_status),
               token,
               c.handler_module.value_or(""),
               "0"};
  const auto limit = light ? services.light_limit : services.full_limit;
  spec.time_limit = limit;
  spec.working_dir = folder;
  spec.cancel = services.cancel;
  if (auto node = node_program(services.env, "SIVO_NODE", "node"))
    spec.env["SIVO_VERIFY_NODE"] = node->string();
  if (auto npm = node_program(services.env, "SIVO_NPM", "npm")) spec.env["SIVO_VERIFY_NPM"] = npm->string();
  if (browser) {
    const verify::BrowserProbeConfig& probe = services.probes->config();
    spec.env["SIVO_VERIFY_BROWSER_SCRIPT"] = browser->string();
    spec.env["SIVO_PROBE_MODULES"] = probe.modules_dir.string();
    spec.env["SIVO_CHROMIUM_PATH"] = probe.chromium.string();
    spec.env["SIVO_PROBE_SANDBOX"] = probe.no_sandbox ? "off" : "on";
    spec.env["SIVO_BACKEND_BROWSER_SETTLE_MS"] = std::to_string(services.browser_settle.count());
    spec.env["SIVO_BACKEND_BROWSER_CLICK_MS"] = std::to_string(services.browser_click.count());
  }
  const auto sandboxed = services.sandbox(spec, folder);
  std::optional<Result<ProcessOutcome>> outcome;
  if (sandboxed) {
    // One permit of the node's probe limit while the project (and its browser) runs.
    std::optional<Permit> permit;
    if (services.probes != nullptr) permit = services.probes->take_permit(services.cancel);
    if (services.probes == nullptr || permit) outcome = run_process(*sandboxed);
  }
  // The clean-up of the staged files happens whatever the outcome: only the names this run made.
  std::error_code ec;
  fs::remove(folder / ("__sivo_verify_process_" + token + ".pid"), ec);
  remove_staged_verify_files(
      folder, {"__sivo_verify_entry_" + token + ".js", "__sivo_verify_preload_" + token + ".cjs",
               "__sivo_verify_handler_" + token + ".proof"});
  fs::remove(*script, ec);
  if (browser) fs::remove(*browser, ec);
  if (!outcome || !*outcome || (*outcome)->cancelled) return std::nullopt;
  if ((*outcome)->timed_out) {
    return BackendVerdict{
        "backend verifier timed out after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
            "s; its process group was killed and staged entry removed",
        false, true};
  }
  BackendVerdict verdict = read_backend_report((*outcome)->out);
  if (verdict.ok && verdict.exercised && services.record_pass) services.record_pass(verdict);
  return verdict;
}

std::optional<std::string> backend_run_check_failure(const BackendVerifyServices& services,
                                                     const fs::path& folder, bool full) {
  const auto verdict = run_backend_verifier(services, folder, /*light=*/!full, std::nullopt);
  if (!verdict || !verdict->exercised) return std::nullopt;
  if (!verdict->ok) {
    log::out("[agent_kernel] backend run-check FAILED for " + folder.string() + ": " +
             text::utf8_prefix_chars(verdict->detail, 200));
    return verdict->detail;
  }
  log::out("[agent_kernel] backend run-check PASSED for " + folder.string() +
           " (backend booted and answered)");
  return std::nullopt;
}

}  // namespace sivo::operator_::code_checks
