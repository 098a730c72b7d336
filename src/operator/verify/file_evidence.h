// What a reader can check later of a file a verifier says it wrote (a screenshot, a report):
// whether it is there, its path, its size and the SHA-256 of its bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace sivo::operator_::verify {

// {"exists", "path" (trimmed), "size_bytes", "sha256" (lower-case hex, empty when unread)}. A file
// that cannot be read still reports whether its path exists and the size the file system gives.
nlohmann::json file_evidence_json(std::string_view path);

}  // namespace sivo::operator_::verify
