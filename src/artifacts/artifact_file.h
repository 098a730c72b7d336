// The check of a file a tool says it produced (an operator run's model, CAD export, image, document,
// archive or video, a Blender render or export) before it is claimed: the structural markers and
// sizes a real exporter always writes, so an empty, truncated, mislabelled or placeholder file is
// caught. Nothing is rendered or decoded; any input, however short or malformed, gives an answer
// and never a fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::artifacts {

// Nothing when the file passes; else one sentence fragment for a person, without a full stop.
// `allowed_extensions` ("stl", ".GLB") are compared without ASCII case and without a leading dot;
// a file whose extension is not among them fails, and an extension without a format rule (txt,
// html) passes once the file is a non-empty regular file.
std::optional<std::string> validate_artifact_file(const std::filesystem::path& path,
                                                  const std::vector<std::string>& allowed_extensions);

struct ArtifactFileCheck {
  std::string path;                  // as given
  std::optional<std::string> error;  // the validation message; none when the file passed
  uint64_t size_bytes = 0;           // from the file system; 0 when it cannot be read
  bool valid = false;                // exactly when `error` is none
};

// The file checked against its own (lower-cased) extension.
ArtifactFileCheck check_artifact_file(const std::filesystem::path& path);

// The format rule for `extension` (lower case, no dot) on contents already read: the row's size
// floor, its text reading and its rule; nothing for an extension without a rule. `size` is what
// the file system reported (the floor and the STL and BLEND size tests use it); `path` is where a
// .gltf file's external buffers are looked up.
std::optional<std::string> check_artifact_contents(std::string_view extension, std::string_view contents,
                                                   uint64_t size, const std::filesystem::path& path);

}  // namespace sivo::artifacts
