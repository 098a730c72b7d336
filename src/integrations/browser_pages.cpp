#include "integrations/browser_pages.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/html_text.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/text.h"

namespace sivo::integrations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kPageTextChars = 12'000;
// Where the hosts other than the page's are sent: a proxy that is not there.
constexpr std::string_view kNowhereProxy = "http://127.0.0.1:9";

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// The text between the first "<title" element's tags, entities read; empty when none.
std::string title_of(std::string_view html) {
  const std::string low = lower(html);
  const size_t open = low.find("<title");
  if (open == std::string::npos) return {};
  const size_t start = low.find('>', open);
  if (start == std::string::npos) return {};
  const size_t end = low.find("</title", start);
  if (end == std::string::npos) return {};
  const std::string raw = html::replace_entities(html::drop_tags(html.substr(start + 1, end - start - 1)),
                                                 html::kPageTextEntities);
  return std::string(text::trim(raw));
}

// The HTML with every element of these kinds cut out whole (their text is not shown; an inline
// drawing's labels are no reading text either).
std::string without_hidden_elements(std::string_view html) {
  std::string out(html);
  for (const std::string_view tag : {"script", "style", "noscript", "template", "svg", "head"}) {
    std::string low = lower(out);
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag);
    size_t at = 0;
    while ((at = low.find(open, at)) != std::string::npos) {
      const char after = at + open.size() < low.size() ? low[at + open.size()] : '>';
      if (!(after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/')) {
        at += open.size();
        continue;
      }
      const size_t end_tag = low.find(close, at);
      const size_t end = end_tag == std::string::npos ? low.size() : low.find('>', end_tag);
      const size_t stop = end == std::string::npos ? low.size() : end + 1;
      out.erase(at, stop - at);
      low.erase(at, stop - at);
    }
  }
  return out;
}

// Every tag replaced by a space, so the text of two elements never runs together.
std::string tags_as_spaces(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (const char c : html) {
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        out.push_back(' ');
      }
      continue;
    }
    if (c == '<') {
      in_tag = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// A process spec for the browser on the page, with its fresh profile and the switches that hold it.
ProcessSpec browser_spec(const BrowserConfig& config, const ScreenedUrl& page, const fs::path& profile,
                         bool no_sandbox) {
  ProcessSpec spec;
  spec.program = config.chrome_path;
  spec.args = {"--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
               "--no-default-browser-check", "--disable-extensions", "--user-data-dir=" + profile.string()};
  if (no_sandbox) spec.args.push_back("--no-sandbox");
  for (auto& s : held_to_page_switches(page)) spec.args.push_back(std::move(s));
  spec.allow_listed_env = true;
  return spec;
}

}  // namespace

std::optional<BrowserConfig> parse_browser_config(const json& value) {
  const json* path = nullptr;
  const json* port = nullptr;
  const json* enabled = nullptr;
  if (value.is_object()) {
    if (!value.contains("chrome_path") || !value.contains("cdp_port") || !value.contains("enabled")) return std::nullopt;
    path = &value["chrome_path"];
    port = &value["cdp_port"];
    enabled = &value["enabled"];
  } else if (value.is_array() && value.size() == 3) {
    path = &value[0];
    port = &value[1];
    enabled = &value[2];
  } else {
    return std::nullopt;
  }
  if (!path->is_string() || !enabled->is_boolean() || !port->is_number_integer()) return std::nullopt;
  const int64_t p = port->get<int64_t>();
  if (p < 0 || p > 65535) return std::nullopt;
  return BrowserConfig{path->get<std::string>(), static_cast<uint16_t>(p), enabled->get<bool>()};
}

std::string find_chromium_binary(std::string_view configured, const Env& env) {
  const std::string name(text::trim(configured));
  std::error_code ec;
  if (!name.empty() && fs::path(name).is_absolute() && fs::exists(name, ec)) return name;
  if (!name.empty())
    if (auto found = find_program(name, env)) return found->string();
  if (auto chosen = env::non_blank(env, "SIVO_CHROMIUM_PATH"); chosen && fs::exists(*chosen, ec)) return *chosen;
  for (const std::string_view candidate : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"})
    if (auto found = find_program(candidate, env)) return found->string();
  return name;
}

BrowserConfig browser_config_from_settings(const json& settings, const Env& env) {
  BrowserConfig config;
  const auto text_of = [&](const char* key) -> std::string {
    if (!settings.is_object() || !settings.contains(key) || !settings[key].is_string()) return {};
    return std::string(text::trim(settings[key].get<std::string>()));
  };
  const std::string stored = text_of("chrome_path");
  config.chrome_path = find_chromium_binary(stored.empty() ? "google-chrome" : stored, env);
  for (const char* key : {"browser_cdp_port", "cdp_port"}) {
    if (!settings.is_object() || !settings.contains(key)) continue;
    const json& v = settings[key];
    if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535) {
      config.cdp_port = static_cast<uint16_t>(v.get<int64_t>());
      break;
    }
  }
  std::error_code ec;
  const bool exists = fs::path(config.chrome_path).is_absolute() && fs::exists(config.chrome_path, ec);
  const bool switched = settings.is_object() && settings.value("browser_enabled", json()) == json(true);
  config.enabled = exists || !stored.empty() || switched;
  return config;
}

BrowserConfig browser_config_for_tools(const json& settings, const Env& env) {
  BrowserConfig config = browser_config_from_settings(settings, env);
  config.enabled = true;
  return config;
}

json page_document(std::string_view html, std::string_view url) {
  std::string text = text::collapse_white_space(
      html::replace_entities(tags_as_spaces(without_hidden_elements(html)), html::kPageTextEntities));
  text = text::utf8_prefix_chars(text, kPageTextChars);
  const size_t chars = code_points(text);
  return json{{"browser_backend", "chrome-headless-dump-dom"},
              {"html_bytes", html.size()},
              {"ok", true},
              {"text", std::move(text)},
              {"text_chars", chars},
              {"title", title_of(html)},
              {"url", std::string(url)}};
}

std::vector<std::string> held_to_page_switches(const ScreenedUrl& page) {
  std::vector<std::string> out;
  if (!page.host_is_literal) out.push_back("--host-resolver-rules=MAP " + page.host + " " + page.address.text());
  out.push_back("--proxy-server=" + std::string(kNowhereProxy));
  // "<-loopback>" takes away the bypass loopback has by default: only the page's host goes direct.
  const std::string host = page.host.find(':') != std::string::npos ? "[" + page.host + "]" : page.host;
  out.push_back("--proxy-bypass-list=<-loopback>;" + host);
  return out;
}

Result<json> read_page_in_browser(const BrowserConfig& config, const ScreenedUrl& page, const fs::path& staging,
                                  bool no_sandbox, std::chrono::seconds limit) {
  if (!config.enabled) return fail("Browser automation not configured");
  std::error_code ec;
  fs::create_directories(staging, ec);
  auto profile = make_private_temp_dir(staging, "read-");
  if (!profile) return fail("Browser profile setup failed: " + profile.error().message);
  ProcessSpec spec = browser_spec(config, page, *profile, no_sandbox);
  spec.args.push_back("--dump-dom");
  spec.args.push_back(page.url);
  spec.time_limit = limit;
  spec.stdout_cap = 8 * 1024 * 1024;
  const Result<ProcessOutcome> ran = run_process(spec);
  fs::remove_all(*profile, ec);
  if (!ran) return fail("Browser read failed: " + ran.error().message);
  if (ran->cancelled) return fail("Browser read stopped: the node is stopping");
  if (ran->timed_out) return fail("Browser read timed out after " + std::to_string(limit.count()) + "s");
  if (ran->exit_code != 0 || ran->out.empty())
    return fail("Browser read failed: " + std::string(text::trim(text::utf8_prefix_chars(ran->err, 500))));
  return page_document(ran->out, page.url);
}

Result<fs::path> capture_page_in_browser(const BrowserConfig& config, const ScreenedUrl& page,
                                         const fs::path& staging, const fs::path& output, bool no_sandbox,
                                         std::chrono::seconds limit) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail("Screenshot staging setup failed: " + ec.message());
  auto profile = make_private_temp_dir(staging, "shot-");
  if (!profile) return fail("Browser profile setup failed: " + profile.error().message);
  const fs::path shot = *profile / "shot.png";
  ProcessSpec spec = browser_spec(config, page, *profile, no_sandbox);
  // The page settles (its compositor stages run, virtual time given) before the picture is taken.
  for (const char* arg : {"--hide-scrollbars", "--run-all-compositor-stages-before-draw", "--timeout=20000",
                          "--virtual-time-budget=8000", "--window-size=1920,1080"})
    spec.args.emplace_back(arg);
  spec.args.push_back("--screenshot=" + shot.string());
  spec.args.push_back(page.url);
  spec.time_limit = limit;
  const Result<ProcessOutcome> ran = run_process(spec);
  Result<fs::path> outcome = output;
  if (!ran) {
    outcome = fail("Screenshot launch failed: " + ran.error().message);
  } else if (ran->cancelled) {
    outcome = fail("Screenshot stopped: the node is stopping");
  } else if (ran->timed_out) {
    outcome = fail("Screenshot timed out (chromium hung) \xE2\x80\x94 killed");
  } else if (ran->exit_code != 0 || !fs::is_regular_file(shot, ec)) {
    outcome = fail("Screenshot failed (chromium exit " + std::to_string(ran->exit_code) + ", no output file)");
  } else {
    if (fs::create_directories(output.parent_path(), ec); ec)
      outcome = fail("Screenshot output setup failed: " + ec.message());
    else if (fs::copy_file(shot, output, fs::copy_options::overwrite_existing, ec); ec)
      outcome = fail("Screenshot copy failed: " + ec.message());
  }
  fs::remove_all(*profile, ec);
  return outcome;
}

}  // namespace sivo::integrations
