#include "operator/tools/file_tool_paths.h"

#include <array>

#include "core/confined_path.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "screens/protected_paths.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 14> kSystemRoots = {"/etc", "/usr", "/var", "/bin", "/sbin", "/boot", "/lib",
                                                           "/lib64", "/proc", "/sys", "/dev", "/run", "/opt",
                                                           "/snap"};

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

std::string refusal(std::string_view path, std::string_view why) {
  return "Error: " + std::string(path) + " is a protected location (" + std::string(why) +
         "); file tools never touch it";
}

std::optional<std::string> protected_reason(const FileToolScope& scope, const fs::path& resolved,
                                            std::string_view written) {
  const std::string text = resolved.string();
  if (text == "/") return std::string("the file-system root");
  for (const auto root : kSystemRoots) {
    if (path_is_inside(fs::path(root), resolved)) return "a system folder (" + std::string(root) + ")";
  }
  if (!scope.data_dir.empty() && path_is_inside(canonical_or_self(scope.data_dir), resolved)) {
    // A run's own workspace inside the node's private temporary folder is the one place of the
    // data folder a file tool works in.
    const fs::path temp = canonical_or_self(scope.data_dir / kPrivateTempFolderName);
    const fs::path root = canonical_or_self(scope.root);
    if (!(root != temp && path_is_inside(temp, root) && path_is_inside(root, resolved))) {
      return std::string("the node's data folder");
    }
  }
  const std::string name = text::ascii_lower(resolved.filename().string());
  if (name.starts_with("sivora.db") || name.starts_with("sivo.db")) return std::string("the node's database");
  if (auto reason = screens::write_target_reason(text)) return reason;
  if (auto reason = screens::check_protected_write_path(text)) return reason;
  if (auto reason = screens::check_protected_write_path(written)) return reason;
  return std::nullopt;
}

}  // namespace

bool has_parent_dir_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Result<fs::path> resolve_file_tool_path(const FileToolScope& scope, std::string_view raw) {
  const std::string_view path = text::trim(raw);
  if (path.empty()) return fail("Error: path is required");
  // Refused before anything on disk is looked at, so "x/missing/../../../etc/y" cannot probe.
  if (has_parent_dir_component(path)) {
    return fail("Error: refused path traversal ('..') in " + std::string(path) +
                "; name the file by its path inside the project");
  }
  if (path.find('\0') != std::string_view::npos) return fail("Error: the path holds a NUL byte");
  std::string written(path);
  if (written == "~" || written.starts_with("~/")) {
    if (scope.home.empty()) return fail("Error: " + written + ": the home folder is unknown");
    written = (fs::path(scope.home) / written.substr(written.size() > 1 ? 2 : 1)).string();
  }
  const fs::path root = canonical_or_self(scope.root);
  fs::path resolved;
  if (fs::path(written).is_absolute()) {
    const fs::path lexical = fs::path(written).lexically_normal();
    // Protected places are named as such even when they lie outside the project anyway.
    if (auto why = protected_reason(scope, canonical_or_self(lexical), written)) return fail(refusal(path, *why));
    if (path_is_inside(root, lexical)) {
      auto confined = confine_path(root, lexical.lexically_relative(root).generic_string(), PathPresence::kMayBeMissing);
      if (!confined) return fail("Error: " + std::string(path) + ": " + confined.error().message);
      resolved = *confined;
    } else if (scope.request.find(path) != std::string::npos) {
      resolved = canonical_or_self(lexical);
    } else {
      return fail("Error: " + std::string(path) + " is outside the project folder " + root.string() +
                  "; use a path inside it (an absolute path elsewhere only when the request names it)");
    }
  } else {
    auto confined = confine_path(root, written, PathPresence::kMayBeMissing);
    if (!confined) return fail("Error: " + std::string(path) + ": " + confined.error().message);
    resolved = *confined;
  }
  if (auto why = protected_reason(scope, resolved, written)) return fail(refusal(path, *why));
  return resolved;
}

}  // namespace sivo::operator_
