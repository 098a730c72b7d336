// The preview picture an iWork package (.pages, .numbers, .key: a ZIP archive) carries: a PDF or
// a thumbnail image, found by name (the QuickLook preview first) and read without converting the
// document. Only the central directory and the chosen entry are read; the entry is held to 120 MiB
// and must begin with its type's signature.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace sivo::files {

inline constexpr uint64_t kEmbeddedPreviewLimit = 125'829'120;

struct EmbeddedPreview {
  std::string bytes;
  std::string media_type;  // "application/pdf", "image/png" or "image/jpeg"
};

struct NoEmbeddedPreview {};

// A preview, none (the package carries none), or why the package could not be read.
using EmbeddedPreviewResult = std::variant<EmbeddedPreview, NoEmbeddedPreview, std::string>;

// Blocking: call it from blocking work.
EmbeddedPreviewResult extract_embedded_preview(const std::filesystem::path& package);

}  // namespace sivo::files
