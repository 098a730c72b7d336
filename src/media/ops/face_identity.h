// The device's small gallery of known faces: an outside script of the face install
// (`scripts/face_identity.py`, run by `.venv-face/bin/python` of the same folder) detects faces,
// keeps their embeddings and answers one JSON line per command. This runner builds nothing but
// the argument vector (no shell), runs it for a limited time and relays the script's answer: the
// last line of its output that reads as JSON.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::media {

// SIVO_FACE_IDENTITY_ROOT, else the source tree this build was made from.
std::filesystem::path face_identity_root(const Env& env);

// The answer of a run's standard output: its last line that parses as a JSON value (of any kind),
// walking up from the end; else {"ok": false, "error": "face identity returned no result",
// "detail": the first 300 characters of `err`}.
nlohmann::json face_identity_answer(std::string_view out, std::string_view err);

// Runs the script with `args` after its path. Blocking. A missing install (its "detail" names the
// interpreter and script files that are not there), a script or interpreter
// others may write, a run that could not start or ran past SIVO_FACE_IDENTITY_MAX_SECS are
// {"ok": false, "error"} answers.
nlohmann::json run_face_identity(const std::vector<std::string>& args, const Env& env);

}  // namespace sivo::media
