// Requests that only move or copy a kind of file from one folder into another ("move all the
// videos of this folder into Clips"): read into a plan from the request's words and carried out
// by the kernel at set-up, with no model turn. Anything unclear (no sort verb, no kind, no
// existing source folder) gives no plan, and the run goes on as usual.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/final_status.h"

namespace sivo::operator_::kernel {

struct FileSortPlan {
  std::filesystem::path source;       // an existing folder
  std::filesystem::path destination;  // may not exist yet
  std::vector<std::string> extensions;
  std::string kind;  // "video", "photo", "document", "music file", or the extension
  bool move = false;
};

// The text's words that hold no "/" or "\", each followed by one blank: split at white space and
// at the characters of scripts written without spaces (`request_word_text`).
std::string path_free_words(std::string_view text);
// A folder named by one word: surrounding punctuation trimmed, longer than 3 bytes, holding a
// path separator, normalised; none when it is the source (any case) or ends like a file name.
std::optional<std::string> folder_candidate(std::string_view word, std::string_view lower_source);

// The plan of the request, or none. Each reading below takes the goal after its heading, as the
// run cleaned it (the kernel's goal): none of them cleans it again.
std::optional<FileSortPlan> plan_file_sort_effect(std::string_view goal);

struct FileSortResult {
  std::string summary;
  std::vector<std::string> placed;  // the files where they now are
};
// Places every file of the kind under the source (seven levels deep, none already inside the
// destination) into the destination: moved or copied, renamed "name (2).ext" and so on when the
// name is taken. None when no file matched or one could not be placed (those placed stay).
std::optional<FileSortResult> run_direct_file_sort(const FileSortPlan& plan);

// The check of such a request on disk: which files of the kind have arrived in the destination,
// and which have not (for a move, a file still in the source too is open as well).
struct FileSortCheck {
  std::string source;
  std::string destination;
  std::string kinds;                  // the extensions looked for, joined by "/"
  std::vector<std::string> expected;  // the kind's file names in the source tree, outside the destination
  std::vector<std::string> in_destination;  // the kind's file names in the destination tree
  std::vector<std::string> missing;         // not arrived yet, then "{name} (still in the source too)"
};
// None when the request is not of this shape (a verb, a kind, two folders of which the first
// exists) or the source holds no file of the kind.
std::optional<FileSortCheck> parse_file_sort_request(std::string_view goal);
// How far the sort is, for a refusal: "in {destination}: {moved} of {total} {kind}", then the files
// still only in the source, then the copies left in both.
std::string file_sort_progress_text(std::string_view goal, const FileSortCheck& check);

// A request read as a file sort, with the sentence of how far it is, for the run's final status;
// none when the request is no file sort.
std::optional<FileSortEffect> file_sort_effect(std::string_view request);
// The node's reader of a request as a file sort: file_sort_effect.
const FileSortReader& file_sort_reader();

}  // namespace sivo::operator_::kernel
