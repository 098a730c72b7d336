// Fuzzes the format rules of produced files: any bytes, read as a file of every checked format,
// get an answer (a pass or one message), never a fault, a read past the end or a hang. The first
// byte picks how the rest is sized, so the size floors and the size tests of STL and BLEND also
// see sizes that differ from what was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "artifacts/artifact_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kExtensions[] = {
      "stl", "3mf", "zip",  "step", "iges", "dxf", "obj",  "ply", "gltf", "glb",  "fbx",  "blend",
      "svg", "pdf", "png",  "ico",  "jpg",  "gif", "mp4",  "webp", "tiff", "docx", "xlsx", "bmp"};
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A file that shrank or grew between its size and its read.
  const uint64_t reported = data[0] < 128 ? bytes.size() : bytes.size() + data[0] * 97u;
  for (std::string_view ext : kExtensions) {
    const std::string path = "/nonexistent/fuzz." + std::string(ext);
    (void)sivo::artifacts::check_artifact_contents(ext, bytes, reported, path);
  }
  return 0;
}
