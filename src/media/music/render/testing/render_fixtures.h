// Test helper of the render and finishing tests: a media folder set in a temporary folder, short
// clips made by ffmpeg's test sources and songs made by sox (a tone with a click on every beat).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/user_folders.h"

namespace sivo::media::music::testing {

// The media folders of a test inside `root`, the outputs and uploads folders made.
inline MediaFolderRoots make_media_roots(const std::filesystem::path& root) {
  MediaFolderRoots roots{root, root};
  std::filesystem::create_directories(media_outputs_dir(roots));
  std::filesystem::create_directories(uploads_dir(roots));
  return roots;
}

// Runs a tool to its end; false when it could not run or failed.
inline bool run_tool(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec;
  auto found = find_program(program);
  if (!found) return false;
  spec.program = *found;
  spec.args = std::move(args);
  spec.time_limit = std::chrono::seconds(120);
  auto run = run_process(spec);
  return run && run->exit_code == 0 && !run->timed_out;
}

// A clip of ffmpeg's `source` ("testsrc2", "color=c=red", ...) of `seconds` at `size` and `fps`.
inline bool make_clip(const std::filesystem::path& path, double seconds,
                      const std::string& source = "testsrc2", const std::string& size = "320x180",
                      int fps = 24) {
  return run_tool("ffmpeg",
                  {"-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   source + (source.find('=') == std::string::npos ? "=" : ":") + "s=" + size +
                       ":r=" + std::to_string(fps) + ":d=" + std::to_string(seconds),
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()});
}

// A stereo 48 kHz song of `seconds`: a 220 Hz tone with a short click twice a second.
inline bool make_song(const std::filesystem::path& path, double seconds) {
  const std::string length = std::to_string(seconds);
  return run_tool("sox", {"-n", "-r", "48000", "-c", "2", path.string(), "synth", length, "sine", "220",
                          "synth", length, "square", "amod", "2", "gain", "-n", "-3"});
}

}  // namespace sivo::media::music::testing
