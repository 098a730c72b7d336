// The pass every writer of a canvas game page runs over what it wrote on the verified 2D path: the
// plumbing prelude is injected when the page has none, the pre-render script clean-ups run, and a
// page that changed is written back with its change event and a note of what was done. The path
// is on for a run whose setting asks for it and whose request makes a 2D game that keeps moving on
// its own.
#pragma once

#include <filesystem>
#include <string>

#include "core/env.h"
#include "operator/builder/web_repair.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::builder {

// SIVO_ENABLE_VERIFIED_2D_GAME_PRIMITIVES_PATH on, and the read says a game, not real-time 3D,
// that keeps moving on its own.
bool verified_2d_primitives_enabled(const Env& env, const RequestRead& read);

// The page text to go on with: `text` unchanged when nothing was to be done or the write failed;
// a failed write of the changed text is told in `write_error` when one is given.
std::string apply_verified_2d_primitives(WebRepairPorts& ports, const std::filesystem::path& path,
                                         std::string text, bool enabled, std::string* write_error = nullptr);

}  // namespace sivo::operator_::builder
