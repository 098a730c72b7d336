// Follow-up questions about what the conversation's last run built: which files it made, whether
// its backend is real, where the hero image is and what refers to it, what was built, or one small
// visual change (a calmer study timer, a hero image for the dog-walking site). The answer is read
// from the workspace on disk, without a model.
//
// The workspace is never taken from the words alone: it lies inside the folder this conversation's
// last build ran in (the conversation's stored run events say which), so a path pasted into the
// question cannot point the answer, or its writes, at another folder. A path word inside that
// folder picks the workspace among the folders there; without one, the build folder itself is
// the workspace. A change first saves an undo snapshot of the files it replaces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/shortcuts/shortcut_kit.h"

namespace sivo::operator_::shortcuts {

inline constexpr std::string_view kWorkspaceFollowUpRoute = "shortcut_workspace_follow_up";

// The question: the person's own request (after the heading that follows the pasted
// conversation, before any pasted chat context), trimmed and lower-cased.
std::string follow_up_question(std::string_view full_request);

// The question holds one of the follow-up phrases ("what files did you make", "how does it
// work", "hero background image", ...).
bool follow_up_trigger(std::string_view full_request);

// Points for a candidate folder: 6 each when the lower-cased request and folder path both name
// "dog" or "timer", 2 for a server.js, 2 for a public folder, 4 each for the contact and timer
// data files.
int score_workspace_candidate(std::string_view lower_request, const std::filesystem::path& folder);

// The workspace inside `build_folder` that the request's path words point at: each word inside
// the build folder climbs from its folder (its parent when it is a file or missing) to the first
// folder holding package.json, server.js, app.py, public or data, at most five folders and never
// above the build folder; the build folder itself is the last candidate. The best score wins, the
// later on a tie. None when the build folder is not a folder.
std::optional<std::filesystem::path> find_follow_up_workspace(std::string_view full_request,
                                                              const std::filesystem::path& build_folder,
                                                              std::string_view home);

// The main files of a bundle workspace that exist, in a fixed order, as full paths.
std::vector<std::string> existing_scaffold_files(const std::filesystem::path& workspace);
bool contact_backend_present(const std::filesystem::path& workspace);
bool timer_backend_present(const std::filesystem::path& workspace);

// The existing files the answer to the question would replace (none for the answers that only
// read): they are snapshotted before the answer writes.
std::vector<std::string> follow_up_writes(std::string_view question, const std::filesystem::path& workspace);

struct FollowUpAnswer {
  std::string summary;
  std::vector<std::string> changed;
  bool done = true;
};

// The answer from the workspace, or none when no answer applies or it finds nothing to say.
// Writes stay inside the workspace. Blocking file work.
std::optional<FollowUpAnswer> answer_follow_up(std::string_view question, const std::filesystem::path& workspace);

// The route: the conversation's last build folder from the stored events, the workspace in it,
// the undo snapshot of what a change replaces (a refused snapshot of an existing file stops the
// change), the answer. None when the question is no follow-up, the conversation built nothing or
// no answer applies.
boost::asio::awaitable<std::optional<OperatorResult>> run_workspace_follow_up(ShortcutScope scope,
                                                                              uint16_t server_port);

}  // namespace sivo::operator_::shortcuts
