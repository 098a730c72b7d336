// The final status decision of a run: after the run and its repairs are over, the status, the
// summary and the changed-files list are mended so they say only what can be checked on disk now.
// No model is asked; every rule is a fixed test of the request, the summary, the files and the
// evidence the run left. Rules run in order; each may change the result and some end the decision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/account_cache.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_result.h"
#include "operator/text/request/read.h"

namespace sivo::operator_ {

namespace verify {
class SiteFinalizeStore;
}

// What a request that only sorts a kind of file from one folder into another left on disk: the
// files of the kind it covers, those not yet in the destination, and a sentence saying how far
// the sort is.
struct FileSortEffect {
  std::string source;
  std::string destination;
  std::string kinds;                  // the kind's extensions joined by "/"
  std::vector<std::string> expected;  // the kind's file names the request covers
  // Expected names not in the destination; for a move also "{name} (still in the source too)".
  std::vector<std::string> missing;
  std::string effect;  // how many of the kind reached the destination and which are missing
};
// Reads a request as such a sort.
class FileSortReader {
 public:
  virtual ~FileSortReader() = default;
  // The sort the request asks for; none: it is not one, or its source holds no file of the kind.
  virtual std::optional<FileSortEffect> read(std::string_view request) const = 0;
};

struct FinalStatusInputs {
  std::string core_request;
  // The whole request as the run holds it (a sort is read from it).
  std::string request;
  // None: no request is read as a file sort.
  const FileSortReader* read_file_sort = nullptr;
  // The run's entry in the evidence watch (none: the run is not watched, nothing is refused).
  EvidenceWatch* watch = nullptr;
  std::string run_id;
  std::optional<std::filesystem::path> notes;  // where handle notes go
  // The files the request asks for, as it names them.
  std::vector<std::string> requested_files;
  // The request only looks (at local files or a web page): a "done" run changed nothing.
  bool read_only_look = false;
  // What the run said at its start the finished page would offer (none: nothing is checked).
  std::vector<std::string> expected_features;
  // The request builds a game: a "done" game must pass its play-test.
  bool makes_game = false;
  // The folder a requested file named without an absolute path lies in (empty: such a file is
  // found only among the changed files).
  std::filesystem::path project_folder;
  // The files this run's tools recorded as written.
  std::vector<std::string> run_writes;
  // The requested files that were already on disk when the run started, by normalised path, with
  // their measure then (`file_measure`): a file whose measure has not changed was not written.
  std::map<std::string, std::string> measures_before_run;
  // The person's home folder ("~/" in a requested path names it; empty: not expanded).
  std::string home;
  // The rich final reports kept for answer texts, by account and answer text (none: no report
  // is kept), and the run's account they are read for.
  const PerAccountCache<nlohmann::json>* stored_reports = nullptr;
  int64_t account_id = 0;
  // The answer needs no closing offer to try it: the request makes no deliverable and no game,
  // or it changes files, or it only looks.
  bool cut_follow_up_question = false;
  // The request changes source code: a file merely being there proves nothing of the change.
  bool code_task = false;
  // The run's one reading of its request: a "done" run whose request may change files must have
  // written something, and the files the request names (none: that check is not made).
  std::optional<RequestRead> request_read;
  // Every requested file must be written, not only one of them (the strict artifact gate).
  bool strict_artifact_gate = false;
  // The run's product is a project it saved (a build scoped into milestones), not a file: no
  // write is asked of it.
  bool saved_a_project = false;
  // Where the run's checks of its pages are recorded, keyed by `run_id`: a game's play-test that
  // could not confirm it plays is recorded as a check that did not run (none: nothing is recorded).
  verify::SiteFinalizeStore* site_records = nullptr;
};

// What the decision found that the steps after it act on.
struct FinalStatusVerdict {
  // The game page rendered but its play-test did not confirm it plays: what the play-test found.
  std::optional<std::string> play_test_unconfirmed;
};

// The size and fingerprint of a non-empty readable file; none otherwise.
std::optional<std::string> file_measure(std::string_view path);
// The key a path is compared by: absolute, normalised, "/" for "\", lower-cased.
std::string normalized_path_key(const std::string& path);
// The requested files as they lie on disk: absolute ones as named ("~/" is the home folder),
// others in the project folder; a request naming none, or no folder, gives none.
std::vector<std::string> requested_paths_on_disk(const std::vector<std::string>& requested,
                                                 const std::filesystem::path& project_folder,
                                                 const std::filesystem::path& home);
// The measures of those of the paths that are on disk now (kept at the run's start).
std::map<std::string, std::string> measure_existing_files(const std::vector<std::string>& paths);

// Says which of the expected features the run's page shows (" It has ...") and which it still
// lacks (" Not yet: ..."); a "done" run missing more than half of them becomes "partial". The page
// is the request's named page (a bare name is the written file of that name), else the first page
// the run wrote; an unreadable page or no features leaves the result as it is.
void append_expected_features_note(std::string_view core_request, const std::vector<std::string>& features,
                                   OperatorResult& result);

// The placeholder markers a deliverable must not still hold, searched in this order.
inline constexpr const char* kPlaceholderMarkers[] = {
    "PLACEHOLDER", "TODO:", "FIXME:", "<fill in", "[fill in", "YOUR_ANSWER", "<answer here>"};

// The first placeholder of a text: a marker, else an angle-bracket blank ("<" letters and spaces,
// at least one space and 6 characters, ">"); none when the text holds neither.
std::optional<std::string> find_placeholder(std::string_view content);

// The files under the folder (it and six levels of sub-folders) whose extension is one of the
// extensions, any case; with "/" for every backslash, sorted. An unreadable folder gives none.
std::vector<std::string> list_files_of_kind(const std::filesystem::path& folder,
                                            const std::vector<std::string>& extensions);

// Rules: files de-duplicated and measured again; "done" with no handle that still holds becomes
// "partial" (and the decision ends); a written file that still holds a blank makes it "partial";
// a file sort's summary is made to say what is on disk, a sort that left files behind becomes
// "partial" and its files are the destination's files of the kind, a count question about it is
// answered; a page the person named without a folder is given its location; a look-only request that ended
// "done" lists no files. True when the decision ended here (nothing later may change the result).
bool finalize_run_status(const FinalStatusInputs& inputs, OperatorResult& result);

}  // namespace sivo::operator_
