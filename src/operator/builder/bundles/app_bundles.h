// Small full-stack apps written from fixed templates, without a model: a notes app, a study timer,
// a marketing site with a contact form, and a minimal FastAPI app. A detector decides from the
// request and the paths it asks for whether the request is one of these; a writer fills the
// template from those paths and writes every file of the bundle. The Node servers bind 127.0.0.1
// only, and a data file that already exists is kept, so a rerun over a bundle never loses what
// the app stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo {
class Env;
}

namespace sivo::operator_::bundles {

bool detect_notes_app_bundle_request(std::string_view request, const std::vector<std::string>& paths);
bool detect_timer_app_bundle_request(std::string_view request, const std::vector<std::string>& paths);
bool detect_contact_site_bundle_request(std::string_view request, const std::vector<std::string>& paths);
bool detect_fastapi_app_bundle_request(std::string_view request, const std::vector<std::string>& paths);

// One file of a bundle: where it goes (the requested path as given, or one the writer derived)
// and its whole text. A data file is written only when nothing is at its path yet.
struct BundleFile {
  std::string path;
  std::string content;
  bool data = false;
};

// The files of a bundle in writing order, or the first required path that is missing.
struct BundlePlan {
  std::string error;
  std::vector<BundleFile> files;
};
BundlePlan plan_notes_app_bundle(std::string_view request, const std::vector<std::string>& paths);
BundlePlan plan_timer_app_bundle(std::string_view request, const std::vector<std::string>& paths);
BundlePlan plan_contact_site_bundle(std::string_view request, const std::vector<std::string>& paths);
BundlePlan plan_fastapi_app_bundle(std::string_view request, const std::vector<std::string>& paths);

struct BundleOutcome {
  bool ok = false;
  std::string message;  // the success text, or what failed
};

// Writes the planned files in order (parent folders made, each file replaced atomically) and
// appends each written path to `written` unless it is already there. The first failure ends the
// writer; files written before it stay on disk and in `written`. Blocking file work: callers on
// the event loop run it as blocking work.
BundleOutcome write_notes_app_bundle(std::string_view request, const std::vector<std::string>& paths,
                                     std::vector<std::string>& written);
BundleOutcome write_timer_app_bundle(std::string_view request, const std::vector<std::string>& paths,
                                     std::vector<std::string>& written);
BundleOutcome write_contact_site_bundle(std::string_view request, const std::vector<std::string>& paths,
                                        std::vector<std::string>& written);
BundleOutcome write_fastapi_app_bundle(std::string_view request, const std::vector<std::string>& paths,
                                       std::vector<std::string>& written);

// The contact site's hero image in its dog-walking form, and the stylesheet block that sets the
// hero image behind the page and its hero section: a later visual change adds them to a site.
std::string dog_walking_hero_svg();
std::string contact_hero_stylesheet_block();

// Runs `node --check` on every written JavaScript file of a bundle: nothing when all parse, the
// first failure ("JavaScript syntax check failed for {path}: {report}") otherwise, or a note when
// node is not on the PATH of `env` ("not checked: ..."), which is not a failure. Blocking.
struct ScriptCheck {
  std::optional<std::string> failure;
  std::optional<std::string> note;
};
ScriptCheck check_bundle_scripts(const std::vector<std::string>& written, const Env& env);

}  // namespace sivo::operator_::bundles
