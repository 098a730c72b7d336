// Small readings of the request the kernel steers by: the request without its framing, whether
// the primary file is to be created, edited or first found, and whether a path is a web page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/run_context.h"

namespace sivo::operator_::gates {

enum class TargetState { fresh_create, existing_edit, discovery };

// The text after the "## Operator request" heading, trimmed; the text unchanged without one.
std::string clean_request_text(std::string_view text);

// An existing file is an edit and an unknown one a discovery; a missing one is a fresh create when
// the request makes something, and a discovery when it asks to repair or reuse what exists.
TargetState decide_target_state(std::string_view request, std::optional<bool> file_exists,
                                const RequestRead& read);

bool is_web_page_path(const std::optional<std::filesystem::path>& path);

}  // namespace sivo::operator_::gates
