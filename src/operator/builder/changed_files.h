// The files a build reported as changed, as the person is shown them: a file the run never
// touched since it began is dropped (a tool listed it, the disk says otherwise), the files whose
// names the request speaks of come first, and within each group the newest first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::builder {

// The runs of ASCII letters and digits of at least four characters, in order, repeats kept.
std::vector<std::string> request_keywords(std::string_view text);

// The file's stem (its name without the last extension; ".env" is its own stem), lower-cased,
// equals a request word, or one of them is the other with an "s" added.
bool stem_matches_request_word(std::string_view path, const std::vector<std::string>& words);

// `changed` without the files last modified before `run_start` (each dropped one told on standard
// output), then ordered: stems the request names first, newest first inside each group, files
// whose time cannot be read last, equal ones in their given order. `request` is the run's request
// after its heading, as the run cleaned it. Blocking (reads file times).
std::vector<std::string> order_changed_files(std::string_view request, const std::vector<std::string>& changed,
                                             std::chrono::system_clock::time_point run_start);

}  // namespace sivo::operator_::builder
