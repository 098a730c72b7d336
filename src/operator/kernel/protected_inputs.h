// The files a task reads and must never rewrite: an existing file the request names is an input
// unless the request names it with a writing verb (or it is the deliverable itself). A write_file
// to one is refused with words that point the model at the deliverable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// True when the request (lower-cased) names the file (lower-cased) as something to write: after
// "to", "at", "into", "as", "under", "inside", after "in" with a writing verb among the six words
// before, or with a writing verb ("fix", "edit", "update", "tidy", "save", "write", ...) right before it
// or before "the"/"this" ahead of it, or the verb and the name together anywhere.
bool request_names_file_to_write(std::string_view request, std::string_view file_name);

// The normalised absolute paths of the existing files the goal names that it only reads: each
// named file as written when absolute, else in the output folder; the primary artifact never.
std::vector<std::filesystem::path> protected_inputs(std::string_view goal,
                                                    const std::optional<std::filesystem::path>& folder,
                                                    const std::optional<std::filesystem::path>& primary);

// The refusal of a write to an input; `deliverable` is the first requested file that is no input.
std::string protected_input_refusal(std::string_view path, const std::vector<std::filesystem::path>& inputs,
                                    const std::optional<std::string>& deliverable);

}  // namespace sivo::operator_::kernel
