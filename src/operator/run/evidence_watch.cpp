#include "operator/run/evidence_watch.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "operator/run/run_notes.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHint =
    "Finishing needs one thing I can check myself and re-check without taking your word for it: a file that "
    "is "
    "on disk now, the exit status of a command you ran, an HTTP response that came back, or a check that "
    "passed. "
    "Do the work with a tool that leaves one of those behind, then call task_complete again.";

std::string hex16(std::string_view digest) {
  std::string out;
  for (unsigned char c : digest.substr(0, 8)) out += fmt::format("{:02x}", c);
  return out;
}

std::string clip(std::string_view text, size_t limit) {
  std::string out(text::trim(text));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (text::char_count(out) > limit) out = text::utf8_prefix_chars(out, limit) + "...";
  return out;
}

std::string measure(const FileHandle& h) {
  if (h.hashed_prefix)
    return fmt::format("{} bytes, sha256 {} over the first {}", h.size, h.fingerprint, *h.hashed_prefix);
  return fmt::format("{} bytes, sha256 {}", h.size, h.fingerprint);
}

// Whether the handle still stands: a file is still a plain file that can be read back (and not
// empty unless that was expected); any other kind is a record of something that happened. The
// failure says which of the three ways the file let the run down.
std::optional<std::string> failure_of(const ArtifactHandle& handle) {
  const auto* file = std::get_if<FileHandle>(&handle);
  if (!file) return std::nullopt;
  std::error_code ec;
  const auto status = fs::symlink_status(file->path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fmt::format("{} is there and could not be read back: {}", file->path, ec.message());
  if (ec || !fs::is_regular_file(status)) return file->path + " is not there any more";
  const uint64_t size = fs::file_size(file->path, ec);
  if (ec) return fmt::format("{} is there and could not be read back: {}", file->path, ec.message());
  if (size == 0) {
    if (file->empty_expected) return std::nullopt;
    return file->path + " is there and empty, and nothing this run wrote asked for that";
  }
  std::ifstream in(file->path, std::ios::binary);
  char first = 0;
  if (!in || !in.read(&first, 1))
    return fmt::format("{} is there and could not be read back: {}", file->path,
                       std::error_code(errno, std::generic_category()).message());
  return std::nullopt;
}

}  // namespace

std::optional<FileHandle> build_file_handle(std::string_view raw_path) {
  const std::string path(text::trim(raw_path));
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const uint64_t size = fs::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const uint64_t take = std::min(size, kHandleHashLimit);
  std::string content(take, '\0');
  in.read(content.data(), static_cast<std::streamsize>(take));
  if (static_cast<uint64_t>(in.gcount()) != take) return std::nullopt;
  FileHandle handle{.path = path, .size = size};
  if (size > kHandleHashLimit) {
    std::string size_bytes(8, '\0');
    for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    handle.fingerprint = hex16(server::auth::sha256({content, size_bytes}));
    handle.hashed_prefix = take;
  } else {
    handle.fingerprint = hex16(server::auth::sha256({content}));
  }
  return handle;
}

std::string describe_artifact_handle(const ArtifactHandle& handle) {
  struct Describe {
    std::string operator()(const FileHandle& h) const {
      return fmt::format("{} exists, {}", h.path, measure(h));
    }
    std::string operator()(const CommandExitHandle& h) const {
      return fmt::format("exit {} from `{}`", h.exit_code, clip(h.command, 120));
    }
    std::string operator()(const HttpStatusHandle& h) const {
      return fmt::format("HTTP {} from {}", h.status, clip(h.url, 160));
    }
    std::string operator()(const FetchedHandle& h) const {
      return fmt::format("fetched {} - {} characters came back", clip(h.url, 160), h.characters);
    }
    std::string operator()(const CheckPassedHandle& h) const {
      if (text::trim(h.detail).empty()) return "check passed: " + h.name;
      return fmt::format("check passed: {} - {}", h.name, clip(h.detail, 160));
    }
  };
  return std::visit(Describe{}, handle);
}

namespace {

// The line of a handle that still holds: its description, a file measured again. A file that
// changed since it was measured still holds (it is there), and says what it is now; one that only
// had its first bytes hashed says how far the sameness reaches.
std::string holding_line(const ArtifactHandle& handle) {
  const auto* file = std::get_if<FileHandle>(&handle);
  if (file == nullptr) return describe_artifact_handle(handle);
  const std::optional<FileHandle> now = build_file_handle(file->path);
  if (!now) return describe_artifact_handle(handle);  // empty, as the run itself wrote it
  if (now->size == file->size && now->fingerprint == file->fingerprint) {
    if (file->hashed_prefix)
      return fmt::format("{}, unchanged as far as the first {} bytes reach", describe_artifact_handle(handle),
                         *file->hashed_prefix);
    return describe_artifact_handle(handle);
  }
  return fmt::format("{} is now {} - it was {} when this run measured it", file->path, measure(*now),
                     measure(*file));
}

}  // namespace

bool EvidenceWatch::admit(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(run_id); it != entries_.end()) {
    it->second = Entry{.admission = next_admission_};
  } else {
    while (entries_.size() >= slots_) {
      auto oldest = entries_.end();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.sealed && (oldest == entries_.end() || e->second.admission < oldest->second.admission))
          oldest = e;
      }
      if (oldest == entries_.end()) {
        log::out(
            fmt::format("[Operator] run {} is NOT under evidence watch: {} of {} slots are held by runs that "
                        "have not finished. "
                        "Its completion will not be checked against handles.",
                        run_id, entries_.size(), slots_));
        return false;
      }
      entries_.erase(oldest);
    }
    entries_[run_id] = Entry{.admission = next_admission_};
  }
  if (next_admission_ != UINT64_MAX) ++next_admission_;
  return true;
}

void EvidenceWatch::seal(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(run_id); it != entries_.end()) it->second.sealed = true;
}

bool EvidenceWatch::is_watched(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(run_id);
  return it != entries_.end() && !it->second.sealed;
}

std::optional<std::string> EvidenceWatch::refresh(const std::string& run_id, const ArtifactHandle& handle) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(run_id);
  if (it == entries_.end() || it->second.sealed) return std::nullopt;
  auto& handles = it->second.handles;
  for (const auto& held : handles) {
    if (held == handle) return std::nullopt;
  }
  std::string note = describe_artifact_handle(handle);
  if (const auto* file = std::get_if<FileHandle>(&handle)) {
    std::optional<FileHandle> replaced;
    std::erase_if(handles, [&](const ArtifactHandle& held) {
      const auto* old = std::get_if<FileHandle>(&held);
      if (!old || old->path != file->path) return false;
      replaced = *old;
      return true;
    });
    if (replaced) note = fmt::format("{} is now {} (was {})", file->path, measure(*file), measure(*replaced));
  }
  handles.push_back(handle);
  return note;
}

std::optional<HandleRecheck> EvidenceWatch::recheck(const std::string& run_id) const {
  std::vector<ArtifactHandle> handles;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(run_id);
    if (it == entries_.end() || it->second.sealed) return std::nullopt;
    handles = it->second.handles;
  }
  HandleRecheck checked;
  for (const auto& handle : handles) {
    if (auto failure = failure_of(handle)) {
      checked.lapsed.push_back(std::move(*failure));
      continue;
    }
    checked.holding.push_back(holding_line(handle));
  }
  if (!checked.holding.empty()) return checked;
  if (checked.lapsed.empty()) {
    checked.refusal = fmt::format("nothing in this run has been checked. {}", kHint);
    return checked;
  }
  std::string joined;
  for (const auto& f : checked.lapsed) joined += (joined.empty() ? "" : "; ") + f;
  checked.refusal = fmt::format("nothing this run produced holds up now: {}. {}", joined, kHint);
  return checked;
}

void record_file_handle(EvidenceWatch& watch, const std::string& run_id, std::string_view path,
                        const std::optional<fs::path>& notes) {
  if (!watch.is_watched(run_id)) return;
  auto handle = build_file_handle(path);
  if (!handle) return;
  refresh_artifact_handle(watch, run_id, *handle, notes);
}

void refresh_artifact_handle(EvidenceWatch& watch, const std::string& run_id, const ArtifactHandle& handle,
                             const std::optional<fs::path>& notes) {
  auto note = watch.refresh(run_id, handle);
  if (note && notes) append_run_note(*notes, "handle", *note);
}

}  // namespace sivo::operator_
