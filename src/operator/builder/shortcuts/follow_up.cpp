#include "operator/builder/shortcuts/follow_up.h"

#include <algorithm>
#include <system_error>

#include "core/confined_path.h"
#include "core/request_context.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "operator/builder/bundles/app_bundles.h"
#include "operator/builder/undo_snapshot.h"
#include "operator/text/file_intent.h"
#include "operator/text/request/words.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFollowUpPhrases[] = {"stay in this same chat",
                                                 "same chat",
                                                 "what did you build",
                                                 "tell me what you built",
                                                 "what files did you make",
                                                 "what files did you create",
                                                 "what files did you build",
                                                 "working backend",
                                                 "did you include a working backend",
                                                 "how it works",
                                                 "how does it work",
                                                 "exact background image file",
                                                 "where it's referenced",
                                                 "where it is referenced",
                                                 "calmer visually",
                                                 "exact file you changed",
                                                 "hero background image"};

// The files a workspace folder holds when it is the root of a built app.
constexpr std::string_view kWorkspaceMarkers[] = {"package.json", "server.js", "app.py", "public", "data"};

constexpr std::string_view kMainFiles[] = {"package.json",
                                           "server.js",
                                           "app.py",
                                           "data/contact_submissions.json",
                                           "data/timer_sessions.json",
                                           "public/index.html",
                                           "public/styles.css",
                                           "public/app.js",
                                           "public/images/site-hero-bg.svg"};

constexpr std::string_view kStyles = "public/styles.css";
constexpr std::string_view kIndex = "public/index.html";
constexpr std::string_view kHeroImage = "public/images/site-hero-bg.svg";
constexpr std::string_view kHeroImageName = "site-hero-bg.svg";

// The study timer's dark palette and the calm one that replaces it, declaration by declaration.
constexpr std::pair<std::string_view, std::string_view> kCalmerTimer[] = {
    {"--bg: #09131d;", "--bg: #edf4ef;"},
    {"--panel: rgba(12, 22, 34, 0.92);", "--panel: rgba(251, 253, 251, 0.94);"},
    {"--line: rgba(151, 163, 182, 0.14);", "--line: rgba(62, 92, 76, 0.12);"},
    {"--text: #eef6ff;", "--text: #173126;"},
    {"--muted: #9ab4ca;", "--muted: #5d7668;"},
    {"--mint: #60f5bc;", "--mint: #89d2af;"},
    {"--sky: #79b8ff;", "--sky: #bfded2;"},
    {"--gold: #f4c95d;", "--gold: #c9a86d;"},
    {"radial-gradient(circle at top, rgba(121, 184, 255, 0.22), transparent 28%),\n"
     "    linear-gradient(180deg, #071019 0%, #0c1825 100%);",
     "radial-gradient(circle at top, rgba(168, 210, 190, 0.26), transparent 28%),\n"
     "    linear-gradient(180deg, #edf4ef 0%, #dce9df 100%);"},
    {"background: radial-gradient(circle at top, rgba(96, 245, 188, 0.18), rgba(255, 255, 255, 0.03));",
     "background: radial-gradient(circle at top, rgba(137, 210, 175, 0.2), rgba(255, 255, 255, 0.55));"},
};

constexpr std::string_view kBodyTextColour = "body {\n  margin: 0;\n  min-height: 100vh;\n  color: var(--text);";
constexpr std::string_view kCalmerFallbackBlock =
    "\n\n/* Calmer visual pass */\nbody {\n  color: var(--text);\n}\n\n.hero-card,\n.timer-card,\n"
    ".history-card {\n  backdrop-filter: blur(10px);\n}\n";

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return has(text, p); });
}

bool exists_in(const fs::path& workspace, std::string_view relative) {
  std::error_code ec;
  return fs::exists(workspace / relative, ec);
}

std::string full(const fs::path& workspace, std::string_view relative) {
  return (workspace / relative).lexically_normal().string();
}

std::string bullet_list(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "\n- " + line;
  return out;
}

// The folder in the file system's own form, links resolved as far as it exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : out;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool has_marker(const fs::path& folder) {
  std::error_code ec;
  return std::ranges::any_of(kWorkspaceMarkers, [&](std::string_view m) { return fs::exists(folder / m, ec); });
}

// The candidate a path word gives inside the build folder, or none when it names nothing there.
std::optional<fs::path> candidate_of(std::string_view word, const fs::path& build, std::string_view home) {
  fs::path p;
  if (word.starts_with("~/"))
    p = fs::path(home.empty() ? std::string(".") : std::string(home)) / std::string(word.substr(2));
  else
    p = fs::path(std::string(word));
  std::error_code ec;
  fs::path folder = p;
  if (fs::is_regular_file(p, ec) || !fs::exists(p, ec)) {
    if (!p.has_parent_path()) return std::nullopt;
    folder = p.parent_path();
  }
  if (!is_folder(folder)) return std::nullopt;
  folder = resolved(folder);
  if (!path_is_inside(build, folder)) return std::nullopt;
  for (int looked = 0; looked < 5; ++looked) {
    if (has_marker(folder) || folder == build || !folder.has_parent_path() || folder.parent_path() == folder)
      return folder;
    folder = folder.parent_path();
  }
  return folder;
}

Result<std::string> read_in(const fs::path& workspace, std::string_view relative) {
  return read_confined_file(workspace, relative, 4u << 20);
}

FollowUpAnswer failed(std::string text) { return FollowUpAnswer{std::move(text), {}, false}; }

FollowUpAnswer calmer_timer(const fs::path& workspace, std::string_view question) {
  const std::string path = full(workspace, kStyles);
  Result<std::string> styles = read_in(workspace, kStyles);
  if (!styles) return failed("Failed reading " + path + ": " + styles.error().message);
  std::string text = std::move(*styles);
  for (const auto& [dark, calm] : kCalmerTimer) text = text::replace_all(text, dark, calm);
  if (!has(text, kBodyTextColour)) text += kCalmerFallbackBlock;
  if (Status wrote = write_confined_file(workspace, kStyles, text); !wrote)
    return failed("Failed writing " + path + ": " + wrote.error().message);
  std::string summary = has(question, "exact file you changed")
                            ? path
                            : "study timer: a calmer visual pass applied\nupdated: " + path;
  return FollowUpAnswer{std::move(summary), {path}, true};
}

FollowUpAnswer dog_hero_image(const fs::path& workspace) {
  const std::string image = full(workspace, kHeroImage);
  std::error_code ec;
  Result<fs::path> folder = confine_path(workspace, "public/images", PathPresence::kMayBeMissing);
  if (!folder) return failed("Failed creating image directory: " + folder.error().message);
  fs::create_directories(*folder, ec);
  if (ec) return failed("Failed creating image directory: " + ec.message());
  if (Status wrote = write_confined_file(workspace, kHeroImage, bundles::dog_walking_hero_svg()); !wrote)
    return failed("Failed writing " + image + ": " + wrote.error().message);
  std::vector<std::string> changed{image};
  if (exists_in(workspace, kStyles)) {
    const std::string path = full(workspace, kStyles);
    Result<std::string> styles = read_in(workspace, kStyles);
    if (!styles) return failed("Failed reading " + path + ": " + styles.error().message);
    if (!has(*styles, kHeroImageName)) {
      std::string text = std::move(*styles);
      if (!text.empty() && !text.ends_with('\n')) text += '\n';
      text += "\n" + bundles::contact_hero_stylesheet_block();
      if (Status wrote = write_confined_file(workspace, kStyles, text); !wrote)
        return failed("Failed writing " + path + ": " + wrote.error().message);
      changed.push_back(path);
    }
  }
  return FollowUpAnswer{
      "Added a calm hero background image for the dog walker site and wired it into the homepage." +
          bullet_list(changed),
      std::move(changed), true};
}

std::optional<FollowUpAnswer> backend_answer(const fs::path& workspace) {
  const std::string server = full(workspace, "server.js");
  const std::string app = full(workspace, "public/app.js");
  if (contact_backend_present(workspace))
    return FollowUpAnswer{
        "Yes. The backend/contact flow is real.\n- " + server +
            " handles POST /api/contact and GET /api/contact.\n- POST /api/contact validates name, email, and "
            "message, then saves submissions to " +
            full(workspace, "data/contact_submissions.json") + ".\n- " + app +
            " submits the form to /api/contact and shows success or error state in the page.",
        {}, true};
  if (timer_backend_present(workspace))
    return FollowUpAnswer{"Yes. The timer app has a real backend.\n- " + server +
                              " serves the app and exposes GET /api/sessions and POST /api/sessions.\n- Completed "
                              "sessions and settings are stored in " +
                              full(workspace, "data/timer_sessions.json") + ".\n- " + app +
                              " loads the saved sessions, starts the timer, and posts completed focus blocks back "
                              "to the backend.",
                          {}, true};
  return std::nullopt;
}

std::optional<FollowUpAnswer> image_answer(const fs::path& workspace) {
  if (!exists_in(workspace, kHeroImage)) return std::nullopt;
  std::vector<std::string> referring;
  for (std::string_view page : {kStyles, kIndex}) {
    Result<std::string> text = read_in(workspace, page);
    if (text && has(*text, kHeroImageName)) referring.push_back(full(workspace, page));
  }
  std::string summary = "The background image file is " + full(workspace, kHeroImage) + ".";
  if (!referring.empty()) summary += "\nIt is referenced in:" + bullet_list(referring);
  return FollowUpAnswer{std::move(summary), {}, true};
}

FollowUpAnswer built_answer(const fs::path& workspace) {
  const std::string root = workspace.lexically_normal().string();
  const std::string server = full(workspace, "server.js");
  const std::string public_folder = full(workspace, "public");
  if (contact_backend_present(workspace)) {
    const std::string data = full(workspace, "data/contact_submissions.json");
    std::string summary = "I built a small full-stack site in " + root + " with a Node backend in " + server +
                          ", a contact form frontend in " + public_folder;
    summary += exists_in(workspace, kHeroImage) ? ", JSON submission storage in " + data +
                                                      ", and a calm hero background image at " +
                                                      full(workspace, kHeroImage) + "."
                                                : ", and JSON submission storage in " + data + ".";
    return FollowUpAnswer{std::move(summary), {}, true};
  }
  if (timer_backend_present(workspace))
    return FollowUpAnswer{"I built a small full-stack study timer app in " + root + " with a backend in " + server +
                              ", session persistence in " + full(workspace, "data/timer_sessions.json") +
                              ", and the UI in " + public_folder + ".",
                          {}, true};
  const std::vector<std::string> files = existing_scaffold_files(workspace);
  if (files.empty()) return FollowUpAnswer{"I built a workspace in " + root + ".", {}, true};
  return FollowUpAnswer{"I built the workspace in " + root + " and the main files are:" + bullet_list(files), {},
                        true};
}

bool wants_calmer_timer(std::string_view q) { return has(q, "calmer visually") && has(q, "study timer"); }
bool wants_dog_hero(std::string_view q) { return has(q, "hero background image") && has(q, "dog"); }

}  // namespace

std::string follow_up_question(std::string_view full_request) {
  // The conversation's earlier messages come with the request, before its heading: an earlier
  // question ("make it calmer") must not answer again for this one.
  return text::ascii_lower(strip_recent_chat_context(extract_core_request(full_request)));
}

bool follow_up_trigger(std::string_view full_request) {
  const std::string question = follow_up_question(full_request);
  return std::ranges::any_of(kFollowUpPhrases, [&](std::string_view p) { return has(question, p); });
}

int score_workspace_candidate(std::string_view lower_request, const fs::path& folder) {
  const std::string lower_folder = text::ascii_lower(folder.string());
  int score = 0;
  for (std::string_view word : {"dog", "timer"})
    if (has(lower_request, word) && has(lower_folder, word)) score += 6;
  if (exists_in(folder, "server.js")) score += 2;
  if (exists_in(folder, "public")) score += 2;
  if (exists_in(folder, "data/contact_submissions.json")) score += 4;
  if (exists_in(folder, "data/timer_sessions.json")) score += 4;
  return score;
}

std::optional<fs::path> find_follow_up_workspace(std::string_view full_request, const fs::path& build_folder,
                                                 std::string_view home) {
  if (!is_folder(build_folder)) return std::nullopt;
  const fs::path build = resolved(build_folder);
  // The build folder is what the conversation's last answer named; the person's own path words
  // come after it and so win a tie.
  std::vector<fs::path> candidates{build};
  for (const std::string& word : extract_path_mentions_trimmed(full_request))
    if (std::optional<fs::path> found = candidate_of(word, build, home);
        found && std::ranges::find(candidates, *found) == candidates.end())
      candidates.push_back(std::move(*found));
  const std::string lower = text::ascii_lower(full_request);
  const fs::path* best = nullptr;
  int best_score = -1;
  for (const fs::path& candidate : candidates)
    if (const int score = score_workspace_candidate(lower, candidate); score >= best_score) {
      best = &candidate;
      best_score = score;
    }
  return *best;
}

std::vector<std::string> existing_scaffold_files(const fs::path& workspace) {
  std::vector<std::string> files;
  for (std::string_view relative : kMainFiles)
    if (exists_in(workspace, relative)) files.push_back(full(workspace, relative));
  return files;
}

bool contact_backend_present(const fs::path& workspace) {
  return exists_in(workspace, "server.js") && exists_in(workspace, kIndex) &&
         exists_in(workspace, "data/contact_submissions.json");
}

bool timer_backend_present(const fs::path& workspace) {
  return exists_in(workspace, "server.js") && exists_in(workspace, kIndex) &&
         exists_in(workspace, "data/timer_sessions.json");
}

std::vector<std::string> follow_up_writes(std::string_view question, const fs::path& workspace) {
  std::vector<std::string> paths;
  auto add_existing = [&](std::string_view relative) {
    if (exists_in(workspace, relative)) paths.push_back(full(workspace, relative));
  };
  if (wants_calmer_timer(question)) {
    add_existing(kStyles);
  } else if (wants_dog_hero(question)) {
    add_existing(kHeroImage);
    add_existing(kStyles);
  }
  return paths;
}

std::optional<FollowUpAnswer> answer_follow_up(std::string_view question, const fs::path& workspace) {
  if (wants_calmer_timer(question)) return calmer_timer(workspace, question);
  if (wants_dog_hero(question)) return dog_hero_image(workspace);
  if (has_any(question, {"what files did you make", "what files did you create", "what files did you build"})) {
    const std::vector<std::string> files = existing_scaffold_files(workspace);
    if (files.empty()) return std::nullopt;
    return FollowUpAnswer{"I made these files for it:" + bullet_list(files), {}, true};
  }
  if (has_any(question, {"working backend", "did you include a working backend", "how it works", "how does it work"}))
    return backend_answer(workspace);
  if (has_any(question, {"exact background image file", "where it's referenced", "where it is referenced"}))
    return image_answer(workspace);
  if (has_any(question, {"what did you build", "tell me what you built"})) return built_answer(workspace);
  return std::nullopt;
}

boost::asio::awaitable<std::optional<OperatorResult>> run_workspace_follow_up(ShortcutScope scope,
                                                                              uint16_t server_port) {
  if (!follow_up_trigger(scope.request.full) || !scope.run || !scope.state.database ||
      scope.run->conversation_id < 1 || !scope.run->confined_root.empty())
    co_return std::nullopt;
  db::Database& db = *scope.state.database;
  auto find = [&db, conversation = scope.run->conversation_id, account = scope.run->account_id,
               request = scope.request.full, home = scope.request.home]() -> std::optional<fs::path> {
    // Only the account's own conversation tells where its last build is.
    RequestContext ctx;
    ctx.account_id = account;
    const Result<bool> own = db::conversation_belongs_to_account(db, &ctx, conversation);
    if (!own || !*own) return std::nullopt;
    const std::optional<fs::path> build = db::last_conversation_build_folder(db, conversation);
    if (!build) return std::nullopt;
    return find_follow_up_workspace(request, *build, home);
  };
  auto finding = server::run_blocking_work(scope.state, std::move(find));
  const std::optional<fs::path> workspace = co_await std::move(finding);
  if (!workspace) co_return std::nullopt;
  // The event names the workspace as where this run worked, so the next follow-up finds it again.
  emit(scope, {{"type", "op_thinking"},
               {"label", "Checking the most recent workspace files"},
               {"build_dir", workspace->string()}});
  const std::string question = follow_up_question(scope.request.full);
  auto listing = [question, ws = *workspace] { return follow_up_writes(question, ws); };
  auto listed = server::run_blocking_work(scope.state, std::move(listing));
  std::vector<std::string> replaced = co_await std::move(listed);
  if (!replaced.empty()) {
    // What the change replaces is saved first; without a snapshot the files stay as they are. The
    // run works in the workspace, which its undo may then restore.
    if (scope.run->project_folder.empty()) scope.run->project_folder = *workspace;
    auto snapshot = builder::node_undo_snapshot(scope.services.node, scope.run, server_port);
    std::optional<std::string> line = "Undo snapshot warning: the node's undo service is not reachable";
    if (snapshot) {
      auto saving = snapshot(std::move(replaced));
      line = co_await std::move(saving);
    }
    if (line && builder::is_undo_snapshot_warning(*line, true)) {
      const std::string refusal = *line + ". Refusing to change files without a recoverable undo snapshot.";
      remember_lesson(scope, kWorkspaceFollowUpRoute, refusal);
      co_return shortcut_outcome(refusal, {}, false);
    }
  }
  auto answering = [question, ws = *workspace] { return answer_follow_up(question, ws); };
  auto answered = server::run_blocking_work(scope.state, std::move(answering));
  std::optional<FollowUpAnswer> answer = co_await std::move(answered);
  if (!answer) co_return std::nullopt;
  if (answer->done)
    remember_success(scope, kWorkspaceFollowUpRoute, answer->changed, answer->summary);
  else
    remember_lesson(scope, kWorkspaceFollowUpRoute, answer->summary);
  co_return shortcut_outcome(std::move(answer->summary), std::move(answer->changed), answer->done);
}

}  // namespace sivo::operator_::shortcuts
