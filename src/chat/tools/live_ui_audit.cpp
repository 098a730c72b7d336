#include "chat/tools/live_ui_audit.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "core/env_table.h"
#include "core/json.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "sivo_chat_tools_embedded.h"

namespace sivo::chat::tools {

namespace {

constexpr std::chrono::seconds kAuditTimeLimit{90};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

Result<nlohmann::json> run_audit_process(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& source_root, const std::string& url,
                                         const std::optional<std::string>& click_selector,
                                         std::chrono::milliseconds settle) {
  auto temp_root = ensure_private_temp_root(data_dir);
  if (!temp_root) return fail("could not stage the live-audit script");
  auto work = make_private_temp_dir(*temp_root, "sivo_live_ui_audit");
  if (!work) return fail("could not stage the live-audit script");
  const auto script = *work / "live_ui_audit.mjs";
  {
    std::ofstream out(script, std::ios::binary);
    out << chat_tools_resources::live_ui_audit_mjs();
    if (!out) return fail("could not stage the live-audit script");
  }
  const auto screenshot = *temp_root / fmt::format("sivo-live-audit-{}.png", ::getpid());
  auto node = find_program("node");
  if (!node) return fail("live-audit probe did not run: node is not installed");
  ProcessSpec spec;
  spec.program = *node;
  // Chromium's own sandbox stays on unless the node runs as root, where Chromium refuses it.
  spec.args = {script.string(),
               url,
               click_selector.value_or(""),
               screenshot.string(),
               (source_root / "node_modules").string(),
               "/usr/bin/chromium",
               ::geteuid() == 0 ? "no-sandbox" : "sandbox",
               std::to_string(settle.count())};
  spec.allow_listed_env = true;
  spec.time_limit = kAuditTimeLimit;
  auto ran = run_process(spec);
  std::error_code ec;
  std::filesystem::remove_all(*work, ec);
  if (!ran) return fail(fmt::format("live-audit probe did not run: {}", ran.error().message));
  if (ran->timed_out) return fail("live-audit probe did not run: it took longer than 90 seconds");
  const std::string out = text::lossy_utf8(ran->out);
  std::optional<std::string_view> last;
  for (auto line : text::split_lines(out)) {
    if (text::trim(line).starts_with("{")) last = text::trim(line);
  }
  if (!last) {
    return fail(fmt::format("live-audit produced no report: {}",
                            text::utf8_prefix_chars(text::lossy_utf8(ran->err), 200)));
  }
  auto parsed = parse_json(*last);
  if (!parsed) return fail(fmt::format("live-audit report was not valid JSON: {}", parsed.error().message));
  nlohmann::json report = std::move(*parsed);
  if (!report.is_object() || report.value("ok", false) != true) {
    std::string reason = "probe reported ok:false with no reason";
    if (report.is_object() && report.contains("error") && report["error"].is_string()) {
      reason = report["error"].get<std::string>();
    }
    return fail(fmt::format("{} (interpreter: {})", reason, node->string()));
  }
  return report;
}

std::vector<std::string> string_elements(const nlohmann::json& report, const char* key) {
  std::vector<std::string> out;
  if (!report.contains(key) || !report[key].is_array()) return out;
  for (const auto& v : report[key])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

bool is_local_audit_url(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  const std::string text(url);
  bool local = false;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    const auto scheme = url_part(u, CURLUPART_SCHEME);
    const auto host = url_part(u, CURLUPART_HOST);
    const bool has_userinfo =
        url_part(u, CURLUPART_USER).has_value() || url_part(u, CURLUPART_PASSWORD).has_value();
    if (scheme && text::ascii_lower(*scheme) == "http" && host && !has_userinfo) {
      const std::string h = text::ascii_lower(*host);
      local = h == "127.0.0.1" || h == "localhost" || h == "[::1]";
    }
  }
  curl_url_cleanup(u);
  return local;
}

std::chrono::milliseconds live_ui_settle(const Env& env) {
  return env::milliseconds(env, "SIVO_LIVE_UI_SETTLE_MS");
}

boost::asio::awaitable<Result<nlohmann::json>> run_live_ui_audit(server::AppState& state,
                                                                 std::filesystem::path source_root,
                                                                 std::string url,
                                                                 std::optional<std::string> click_selector,
                                                                 std::chrono::milliseconds settle) {
  const std::filesystem::path data_dir = std::filesystem::path(state.database->path()).parent_path();
  auto probe = [data_dir, source_root, url, click_selector, settle] {
    return run_audit_process(data_dir, source_root, url, click_selector, settle);
  };
  co_return co_await server::run_blocking_work(state, probe);
}

std::optional<std::string> copy_screenshot_to_uploads(const nlohmann::json& report,
                                                      const std::filesystem::path& uploads, int64_t unix_ms) {
  const auto shot = report.find("screenshot");
  if (shot == report.end() || !shot->is_string()) return std::nullopt;
  const std::string name = fmt::format("sivo-look-{}.png", unix_ms);
  std::error_code ec;
  std::filesystem::create_directories(uploads, ec);
  if (ec) return std::nullopt;
  if (!std::filesystem::copy_file(shot->get<std::string>(), uploads / name, std::filesystem::copy_options::none, ec))
    return std::nullopt;
  return std::string(kUploadsUrlPrefix) + name;
}

std::string describe_live_ui_report(std::string_view url, const nlohmann::json& report,
                                    std::optional<std::string_view> panel) {
  std::string title = "(no title)";
  if (report.contains("title") && report["title"].is_string()) title = report["title"].get<std::string>();
  std::string out = fmt::format("Opened {} - \"{}\".", url, title);
  if (report.value("blank", false) == true) out += " The page rendered BLANK (almost no visible text).";
  const auto buttons = string_elements(report, "buttons");
  if (!buttons.empty()) out += fmt::format(" Controls visible: {}.", fmt::join(buttons, ", "));
  const auto errors = string_elements(report, "console_errors");
  if (!errors.empty()) {
    out += fmt::format(" {} console error(s): {}", errors.size(), fmt::join(errors, " | "));
  } else {
    out += " No console errors.";
  }
  if (report.contains("screenshot") && report["screenshot"].is_string()) {
    out += fmt::format(" Screenshot: {}", report["screenshot"].get<std::string>());
    if (panel) out += fmt::format(" Panel: {}", *panel);
  }
  return out;
}

}  // namespace sivo::chat::tools
