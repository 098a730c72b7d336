// The installed launcher of an application a request names: every desktop entry of the usual
// launcher folders is scored by where the words that name the application appear in it (its Name,
// file name, Exec line and Comment), by where it lies and by what makes it doubtful (an
// uninstaller, a file-type handler, a hidden entry, a working folder or Wine prefix that is gone).
// The best one is reported with every candidate, and is offered for starting only when it is
// runnable and lies in one of the folders `open_app` starts applications from, so it starts as an
// argument vector in a session of its own, never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sivo::desktop {

// A folder searched for launchers (four levels deep) and the points an entry found there earns.
struct LauncherFolder {
  std::filesystem::path dir;
  int bonus = 0;
};

// The usual folders under `home` (Desktop +8, Applications +6, .local/share/applications +4), then
// /Applications (+4) and /usr/share/applications (+2), then each of `application_dirs` not yet
// listed (+2).
std::vector<LauncherFolder> launcher_folders(const std::filesystem::path& home,
                                             const std::vector<std::filesystem::path>& application_dirs);

struct LauncherCandidate {
  std::filesystem::path file;
  std::string name;
  std::string exec;
  std::string path;        // the entry's working folder, empty when it sets none
  std::string wineprefix;  // the WINEPREFIX its Exec line sets, empty when none
  int score = 0;
  bool stale = false;
};

// The candidate's score and staleness for `terms` (lower-case words); none when no term appears.
std::optional<LauncherCandidate> score_launcher(const std::filesystem::path& file, std::string_view body,
                                                const std::vector<std::string>& terms, int folder_bonus);

struct LauncherChoice {
  // Every line of the search: the candidates, then what became of the best one.
  std::string report;
  std::optional<LauncherCandidate> best;
  // The plain name `open_app` starts the best entry by; empty when it is not started.
  std::string app_name;
};

// The search over `folders` (the first of equal scores wins); the best entry is offered for
// starting when it has an Exec line, nothing of it is stale, and it lies directly in one of
// `application_dirs` under a plain name.
LauncherChoice choose_installed_launcher(const std::vector<std::string>& terms,
                                         const std::vector<LauncherFolder>& folders,
                                         const std::vector<std::filesystem::path>& application_dirs);

}  // namespace sivo::desktop
