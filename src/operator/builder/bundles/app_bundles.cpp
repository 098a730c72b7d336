#include "operator/builder/bundles/app_bundles.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "core/confined_path.h"
#include "core/process.h"
#include "core/json.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/exact_content.h"
#include "operator/text/request/phrases.h"
#include "operator/text/request/shapes.h"
#include "operator_bundle_templates_embedded.h"

namespace sivo::operator_::bundles {
namespace fs = std::filesystem;
namespace tpl = operator_bundle_templates;

namespace {

using sivo::text::contains;

bool contains_any_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return contains(text, w); });
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> endings) {
  return std::ranges::any_of(endings, [&](std::string_view e) { return text.ends_with(e); });
}

std::string file_name_lower(const std::string& path) { return text::ascii_lower(fs::path(path).filename().string()); }

// The three conditions every Node bundle shares: a server.js, a package.json and one of the
// public page files among the requested paths.
bool names_node_bundle_files(const std::vector<std::string>& paths) {
  bool server = false, package = false, page = false;
  for (const std::string& p : paths) {
    const std::string name = file_name_lower(p);
    server = server || name == "server.js";
    package = package || name == "package.json";
    page = page || ends_with_any(text::ascii_lower(p), {"/public/index.html", "/public/app.js", "/public/styles.css"});
  }
  return server && package && page;
}

enum class Kind { notes, timer, contact, fastapi };

struct Slots {
  std::optional<std::string> package, server, data, index, styles, app, app_py;
};

// Each requested path fills the first slot whose rule it matches; a later path replaces an
// earlier one in the same slot.
Slots classify(Kind kind, const std::vector<std::string>& paths) {
  Slots s;
  for (const std::string& p : paths) {
    const std::string n = text::ascii_lower(text::replace_all(p, "\\", "/"));
    auto is = [&](std::string_view name) { return n == name || n.ends_with("/" + std::string(name)); };
    if (kind == Kind::fastapi) {
      if (is("app.py"))
        s.app_py = p;
      else if (is("index.html"))
        s.index = p;
      continue;
    }
    bool data = false;
    switch (kind) {
      case Kind::notes: data = ends_with_any(n, {"/data/notes.json", "/notes.json"}); break;
      case Kind::timer:
        data = ends_with_any(n, {"/data/timer_sessions.json", "/data/sessions.json", "/timer_sessions.json"});
        break;
      case Kind::contact: data = ends_with_any(n, {"/data/contact_submissions.json", "/contact_submissions.json"}); break;
      case Kind::fastapi: break;
    }
    if (is("package.json"))
      s.package = p;
    else if (is("server.js"))
      s.server = p;
    else if (data)
      s.data = p;
    else if (n.ends_with("/index.html"))
      s.index = p;
    else if (n.ends_with("/styles.css"))
      s.styles = p;
    else if (n.ends_with("/app.js"))
      s.app = p;
  }
  return s;
}

// `target` as the server text names it: relative to `folder` when it lies inside, else whole;
// always with forward slashes.
std::string relative_text(const fs::path& folder, const fs::path& target) {
  std::string out = target.generic_string();
  if (folder.empty()) {
    if (target.is_relative()) return out;
  } else if (folder.is_absolute() == target.is_absolute()) {
    const fs::path rel = target.lexically_normal().lexically_relative(folder.lexically_normal());
    if (!rel.empty() && *rel.begin() != "..") out = rel.generic_string();
  }
  return text::replace_all(out, "\\", "/");
}

std::string js_string(std::string_view s) { return dump_json(nlohmann::json(std::string(s))); }

std::string fill(std::string_view tpl_text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out(tpl_text);
  for (const auto& [key, value] : values) out = text::replace_all(out, key, value);
  return out;
}

std::string package_json(std::string_view name, std::string_view description) {
  return fmt::format(
      "{{\n  \"name\": {},\n  \"version\": \"1.0.0\",\n  \"private\": true,\n  \"description\": {},\n"
      "  \"scripts\": {{\n    \"start\": \"node server.js\"\n  }}\n}}\n",
      js_string(name), js_string(description));
}

struct NodeBundleSpec {
  std::string_view who;  // the start of the missing-path messages
  std::string_view default_data;
  std::string_view initial_state;  // the data file's first content
  std::string_view routes;
  std::string_view start_message;
};

constexpr std::string_view kTimerInitial =
    "{\n  \"sessions\": [],\n  \"settings\": {\n    \"focusMinutes\": 25,\n    \"breakMinutes\": 5\n  }\n}\n";

// The shared part of the three Node bundles: the required slots in order, the server filled from
// the paths, the package.json and the data file. `page` supplies the three public files.
struct NodeParts {
  Slots slots;
  std::string server;
  fs::path data;
  fs::path public_dir;
};

std::optional<std::string> missing_node_slot(const Slots& s, std::string_view who) {
  if (!s.package) return fmt::format("{} requires package.json", who);
  if (!s.server) return fmt::format("{} requires server.js", who);
  if (!s.index) return fmt::format("{} requires public/index.html", who);
  if (!s.styles) return fmt::format("{} requires public/styles.css", who);
  if (!s.app) return fmt::format("{} requires public/app.js", who);
  return std::nullopt;
}

NodeParts node_parts(const Slots& s, const NodeBundleSpec& spec) {
  NodeParts parts{.slots = s};
  const fs::path server_dir = fs::path(*s.server).parent_path();
  parts.data = s.data ? fs::path(*s.data) : server_dir / spec.default_data;
  const fs::path index_dir = fs::path(*s.index).parent_path();
  parts.public_dir = index_dir.empty() ? fs::path("public") : index_dir;
  std::string initial(spec.initial_state);
  while (!initial.empty() && (initial.back() == '\n')) initial.pop_back();
  parts.server = fill(tpl::server_frame_js(), {{"__DATA_FILE__", js_string(relative_text(server_dir, parts.data))},
                                              {"__PUBLIC_DIR__", js_string(relative_text(server_dir, parts.public_dir))},
                                              {"__INITIAL_STATE__", initial},
                                              {"__ROUTES__", spec.routes},
                                              {"__START_MESSAGE__", js_string(spec.start_message)}});
  return parts;
}

BundlePlan node_plan(Kind kind, const std::vector<std::string>& paths, const NodeBundleSpec& spec,
                     std::string_view name, std::string_view description, std::string index, std::string_view styles,
                     std::string_view app) {
  const Slots s = classify(kind, paths);
  if (auto missing = missing_node_slot(s, spec.who)) return {.error = *missing};
  NodeParts parts = node_parts(s, spec);
  BundlePlan plan;
  plan.files.push_back({*s.package, package_json(name, description)});
  plan.files.push_back({*s.server, std::move(parts.server)});
  plan.files.push_back({*s.index, std::move(index)});
  plan.files.push_back({*s.styles, std::string(styles)});
  plan.files.push_back({*s.app, std::string(app)});
  plan.files.push_back({parts.data.string(), std::string(spec.initial_state), true});
  return plan;
}

struct SiteTheme {
  std::string_view title;
  std::string_view tagline;
  bool dogs = false;
};

SiteTheme site_theme(std::string_view request) {
  const std::string t = text::ascii_lower(request);
  if (contains_any_of(t, {"north street dogs", "dog walker", "dog walking", "dog-walking"}))
    return {"North Street Dogs", "Friendly local dog walking with calm updates and a real contact backend.", true};
  if (contains(t, "conference")) return {"Orbit Summit", "A modern conference landing page with a built-in contact API."};
  constexpr std::string_view kSite = "A polished marketing site with a backend contact flow.";
  return {contains(t, "launch") ? "Launch Week" : "Signal Studio", kSite};
}

// The hero image: with paw prints and its own label on the dog-walking site.
std::string hero_svg(bool dogs) {
  const std::string_view label = dogs ? "Calm dog walking background" : "Hero background";
  return fill(tpl::contact_hero_svg(), {{"__LABEL__", label}, {"__EXTRA__", dogs ? tpl::contact_paws_svg() : ""}});
}

// Where the contact stylesheet's hero-image block begins (it runs to the end of the sheet).
constexpr std::string_view kHeroBlockHeading = "/* Hero background image */";

bool already_listed(const std::vector<std::string>& written, const std::string& path) {
  return std::ranges::find(written, path) != written.end();
}

BundleOutcome write_plan(BundlePlan plan, std::vector<std::string>& written, std::string_view success) {
  if (!plan.error.empty()) return {false, std::move(plan.error)};
  std::vector<std::string> kept;
  for (const BundleFile& f : plan.files) {
    const fs::path target(f.path);
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return {false, fmt::format("Failed creating parent directory for {}: {}", f.path, ec.message())};
    }
    std::error_code ec;
    // What the app stored is the person's data: a data file already there stays as it is.
    if (f.data && fs::exists(fs::symlink_status(target, ec))) {
      kept.push_back(f.path);
      continue;
    }
    auto status = write_confined_file(parent.empty() ? fs::path(".") : parent, target.filename().string(), f.content);
    if (!status) return {false, fmt::format("Failed writing {}: {}", f.path, status.error().message)};
    if (!already_listed(written, f.path)) written.push_back(f.path);
  }
  std::string message = fmt::format("{} with {} file(s).", success, written.size());
  for (const std::string& k : kept) message += fmt::format(" Kept the existing data file {}.", k);
  return {true, std::move(message)};
}

}  // namespace

bool detect_notes_app_bundle_request(std::string_view request, const std::vector<std::string>& paths) {
  const std::string t = text::ascii_lower(request);
  return contains_any_of(t, {"notes app", "note-taking app"}) && names_node_bundle_files(paths);
}

bool detect_timer_app_bundle_request(std::string_view request, const std::vector<std::string>& paths) {
  const std::string t = text::ascii_lower(request);
  const bool words = contains_any_of(t, {"study timer", "timer app", "focus timer", "pomodoro"}) ||
                     (contains(t, "timer") && contains(t, "/tmp/"));
  return words && names_node_bundle_files(paths);
}

bool detect_contact_site_bundle_request(std::string_view request, const std::vector<std::string>& paths) {
  return is_fullstack_site_request(request) && paths.size() >= 5 && names_node_bundle_files(paths);
}

bool detect_fastapi_app_bundle_request(std::string_view request, const std::vector<std::string>& paths) {
  const std::string t = text::ascii_lower(request);
  if (!contains(t, "fastapi") || !contains(t, "/api/health")) return false;
  bool app = false, index = false;
  for (const std::string& p : paths) {
    const std::string n = text::ascii_lower(p);
    app = app || n == "app.py" || n.ends_with("/app.py");
    index = index || n == "index.html" || n.ends_with("/index.html");
  }
  return app && index;
}

BundlePlan plan_notes_app_bundle(std::string_view request, const std::vector<std::string>& paths) {
  const std::string_view title = contains(text::ascii_lower(request), "notes app") ? "Sivo Notes" : "Sivo Workspace";
  return node_plan(Kind::notes, paths,
                   {.who = "Notes app fallback",
                    .default_data = "data/notes.json",
                    .initial_state = "[]\n",
                    .routes = tpl::notes_routes_js(),
                    .start_message = "Notes app running on"},
                   "sivo-notes-app", "A tiny full-stack notes app scaffolded by Sivo",
                   fill(tpl::notes_index_html(), {{"__TITLE__", title}}), tpl::notes_styles_css(), tpl::notes_app_js());
}

BundlePlan plan_timer_app_bundle(std::string_view, const std::vector<std::string>& paths) {
  return node_plan(Kind::timer, paths,
                   {.who = "Timer app fallback",
                    .default_data = "data/timer_sessions.json",
                    .initial_state = kTimerInitial,
                    .routes = tpl::timer_routes_js(),
                    .start_message = "Study timer running on"},
                   "sivo-study-timer", "A focused full-stack study timer scaffolded by Sivo",
                   std::string(tpl::timer_index_html()), tpl::timer_styles_css(), tpl::timer_app_js());
}

BundlePlan plan_contact_site_bundle(std::string_view request, const std::vector<std::string>& paths) {
  const SiteTheme theme = site_theme(request);
  BundlePlan plan = node_plan(Kind::contact, paths,
                              {.who = "Site fallback",
                               .default_data = "data/contact_submissions.json",
                               .initial_state = "[]\n",
                               .routes = tpl::contact_routes_js(),
                               .start_message = "Contact site running on"},
                              "sivo-contact-site", "A polished marketing site with a tiny contact form backend",
                              fill(tpl::contact_index_html(), {{"__TITLE__", theme.title}, {"__TAGLINE__", theme.tagline}}),
                              tpl::contact_styles_css(), tpl::contact_app_js());
  if (!plan.error.empty()) return plan;
  const fs::path index_dir = fs::path(plan.files[2].path).parent_path();
  const fs::path hero = (index_dir.empty() ? fs::path("public") : index_dir) / "images" / "site-hero-bg.svg";
  plan.files.push_back({hero.string(), hero_svg(theme.dogs)});
  return plan;
}

std::string dog_walking_hero_svg() { return hero_svg(true); }

std::string contact_hero_stylesheet_block() {
  const std::string_view styles = tpl::contact_styles_css();
  const size_t at = styles.find(kHeroBlockHeading);
  return std::string(at == std::string_view::npos ? std::string_view() : styles.substr(at));
}

BundlePlan plan_fastapi_app_bundle(std::string_view request, const std::vector<std::string>& paths) {
  const Slots s = classify(Kind::fastapi, paths);
  if (!s.app_py) return {.error = "FastAPI app fallback requires app.py"};
  if (!s.index) return {.error = "FastAPI app fallback requires index.html"};
  std::string page_text = "SIVO SMALL FASTAPI APP";
  if (auto exact = extract_exact_content(request)) {
    page_text = *exact;
  } else if (auto phrases = extract_exact_phrase_requirement(request); !phrases.empty()) {
    page_text = phrases.front();
  }
  const fs::path app_dir = fs::path(*s.app_py).parent_path();
  BundlePlan plan;
  plan.files.push_back({*s.app_py, fill(tpl::fastapi_app_py(), {{"__INDEX_PATH__", js_string(relative_text(app_dir, *s.index))}})});
  plan.files.push_back({*s.index, fill(tpl::fastapi_index_html(), {{"__PAGE_TEXT__", page_text}})});
  return plan;
}

BundleOutcome write_notes_app_bundle(std::string_view request, const std::vector<std::string>& paths,
                                     std::vector<std::string>& written) {
  return write_plan(plan_notes_app_bundle(request, paths), written,
                    "Created a complete small full-stack notes app bundle");
}

BundleOutcome write_timer_app_bundle(std::string_view request, const std::vector<std::string>& paths,
                                     std::vector<std::string>& written) {
  return write_plan(plan_timer_app_bundle(request, paths), written,
                    "Created a complete small full-stack timer app bundle");
}

BundleOutcome write_contact_site_bundle(std::string_view request, const std::vector<std::string>& paths,
                                        std::vector<std::string>& written) {
  return write_plan(plan_contact_site_bundle(request, paths), written,
                    "Created a complete small full-stack contact site bundle");
}

BundleOutcome write_fastapi_app_bundle(std::string_view request, const std::vector<std::string>& paths,
                                       std::vector<std::string>& written) {
  return write_plan(plan_fastapi_app_bundle(request, paths), written, "Created a minimal FastAPI app bundle");
}

ScriptCheck check_bundle_scripts(const std::vector<std::string>& written, const Env& env) {
  ScriptCheck check;
  std::vector<std::string> scripts;
  for (const std::string& p : written)
    if (text::ascii_lower(p).ends_with(".js")) scripts.push_back(p);
  if (scripts.empty()) return check;
  const std::optional<fs::path> node = find_program("node", env);
  if (!node) {
    check.note = "not checked: node is not installed on this machine, and the app needs it to run";
    return check;
  }
  for (const std::string& script : scripts) {
    ProcessSpec spec{.program = *node, .args = {"--check", script}, .allow_listed_env = true};
    spec.time_limit = std::chrono::seconds(30);
    auto ran = run_process(spec);
    if (!ran) {
      check.failure = fmt::format("JavaScript syntax check failed for {}: {}", script, ran.error().message);
      return check;
    }
    if (ran->exit_code != 0) {
      const std::string report(text::trim(ran->err.empty() ? ran->out : ran->err));
      check.failure = fmt::format("JavaScript syntax check failed for {}: {}", script,
                                  report.empty() ? (ran->timed_out ? "node --check timed out" : "node --check failed") : report);
      return check;
    }
  }
  return check;
}

}  // namespace sivo::operator_::bundles
