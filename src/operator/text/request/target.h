// Small readings of the request the kernel steers by: the request without its framing, whether
// the primary file is to be created, edited or first found, whether a path is a web page, the
// HTTP routes a backend request names and the subject of an app request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operator/text/request/read.h"

namespace sivo::operator_ {

enum class TargetState { fresh_create, existing_edit, discovery };

// The text after the "## Operator request" heading, trimmed; the text unchanged without one.
std::string clean_request_text(std::string_view text);

// An existing file is an edit and an unknown one a discovery; a missing one is a fresh create when
// the request makes something, and a discovery when it asks to repair or reuse what exists.
TargetState decide_target_state(std::string_view request, std::optional<bool> file_exists,
                                const RequestRead& read);

bool is_web_page_path(const std::optional<std::filesystem::path>& path);

// At most 6 distinct (method, path) routes a text names, in order: a path of 2 to 48 bytes after
// a method word, or an /api or /graphql path, or one after "endpoint", "route", "expos..." or
// "serving" in the three words before it (GET for both); system folders are no routes.
std::vector<std::pair<std::string, std::string>> extract_http_routes(std::string_view text);

// The subject of an app request: the content word before "app", "application", "manager",
// "tracker" or "list", or the one after "manage", "track", "store", "save", "organize"; nothing
// when there is none.
std::optional<std::string> app_subject_noun(std::string_view text);

}  // namespace sivo::operator_
