// What a reader can check later of a file a verifier says it wrote (a screenshot, a report):
// whether it is there, its path, its size and the SHA-256 of its bytes. And the cheap comparable
// fingerprint of a produced file, by which a run tells whether a file still holds what it held
// when it was last read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sivo::operator_::verify {

// The most of a file its fingerprint reads; a larger file is fingerprinted from its first 4 MiB
// together with its size.
inline constexpr uint64_t kEvidenceHashLimit = 4ull * 1024 * 1024;

struct FileEvidence {
  enum class Kind { whole, sampled, empty, missing, not_a_file, unreadable };
  Kind kind = Kind::missing;
  std::string fingerprint;    // 16 lower-case hex characters of a SHA-256 (whole and sampled)
  uint64_t size = 0;          // the file's size in bytes (whole and sampled)
  uint64_t bytes_hashed = 0;  // the bytes the fingerprint read (sampled)
  std::string message;        // the system's error text (unreadable)

  // Only a hashed file is evidence of its content.
  bool counts() const { return kind == Kind::whole || kind == Kind::sampled; }
};

// Two evidences of one path are the same content when both count and their size and fingerprint
// agree.
bool same_evidence(const FileEvidence& a, const FileEvidence& b);

// The evidence of the file at `path` (trimmed), read with blocking calls: blank or absent paths
// are missing, folders and symbolic links are not files, a 0-byte file is empty.
FileEvidence read_file_evidence(std::string_view path);

// {"exists", "path" (trimmed), "size_bytes", "sha256" (lower-case hex, empty when unread)}. A file
// that cannot be read still reports whether its path exists and the size the file system gives.
nlohmann::json file_evidence_json(std::string_view path);

}  // namespace sivo::operator_::verify
