// One last look at every file a finished run reports as changed, before its result goes out: a
// file named like a picture that holds no picture, or a text deliverable (page, document, style
// sheet, script) that misses what the request asked for, adds a warning to the end of the run's
// summary, and a run that called itself done becomes partial. The look never changes a file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/operator_result.h"

namespace sivo::operator_ {

// Why a text deliverable misses what the request asked for, or none.
using ArtifactCheck =
    std::function<std::optional<std::string>(std::string_view request, std::string_view text)>;

// True when the bytes begin as a PNG, JPEG, GIF, WEBP or BMP file does (12 bytes at least).
bool looks_like_picture(std::string_view bytes);

// Adds the caveat to the result (blocking: it reads the files). Without a checker only pictures
// are looked at.
void add_deliverable_caveat(OperatorResult& result, std::string_view core_request,
                            const ArtifactCheck& check);

}  // namespace sivo::operator_
