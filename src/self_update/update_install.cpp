#include "self_update/update_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/confined_path.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "self_update/update_signature.h"

namespace sivo::self_update {
namespace fs = std::filesystem;
namespace {

constexpr off_t kMaxCandidateBytes = off_t{2} << 30;  // 2 GiB

InstallOutcome held(std::string word, std::string detail) {
  InstallOutcome o;
  o.held = std::move(word);
  o.detail = std::move(detail);
  return o;
}

// Empty when the path is an absolute plain file of ours that only we may change.
std::string screen_file(const fs::path& path) {
  if (!path.is_absolute()) return path.string() + " is not an absolute path";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path.string() + " cannot be read: " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path.string() + " is not a plain file";
  if (st.st_uid != ::geteuid()) return path.string() + " belongs to another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return path.string() + " may be changed by other users";
  if (st.st_size > kMaxCandidateBytes) return path.string() + " is larger than a build may be";
  return "";
}

// Copies `from` (never through a link) into a new file `to` with `mode`, synced; empty or the error.
std::string copy_synced(const fs::path& from, const fs::path& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return fmt::format("could not open {}: {}", from.string(), std::strerror(errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) return fmt::format("could not create {}: {}", to.string(), std::strerror(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) return fmt::format("could not read {}: {}", from.string(), std::strerror(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0) return fmt::format("could not write {}: {}", to.string(), std::strerror(errno));
      done += w;
    }
  }
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
    return fmt::format("could not finish {}: {}", to.string(), std::strerror(errno));
  return "";
}

void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

// Empty when the candidate may go in as far as its version goes: it states one no older than the
// running build's, or the owner named it. Otherwise why it is held, naming what to ask for.
std::string downgrade_refusal(const std::optional<std::string>& version, const InstallRequest& r,
                              const std::string& fingerprint) {
  const std::string asked =
      r.allow_downgrade_to ? std::string(text::trim(*r.allow_downgrade_to)) : std::string();
  if (version) {
    const auto order = compare_versions(*version, r.running_version);
    if (order && *order >= 0) return "";
    if (!asked.empty() && asked == *version) return "";
    if (order)
      return fmt::format(
          "the staged build is version {}, older than the running {}; to install it anyway, ask for it by "
          "name (allow_downgrade_to \"{}\")",
          *version, r.running_version, *version);
    return fmt::format(
        "the staged build's signed version \"{}\" cannot be compared with the running {}, so it may be "
        "older; to install it anyway, ask for it by name (allow_downgrade_to \"{}\")",
        *version, r.running_version, *version);
  }
  if (!asked.empty() && asked == fingerprint) return "";
  return fmt::format(
      "the staged build's signature names no version, so it may be older than the running {}; to install "
      "it anyway, ask for it by name (allow_downgrade_to \"{}\")",
      r.running_version, fingerprint);
}

}  // namespace

fs::path kept_build_path(const fs::path& executable) {
  return executable.parent_path() / (executable.filename().string() + ".previous");
}

InstallRequest node_install_request(const Env& env, const Clock& clock, const std::filesystem::path& executable,
                                    const std::filesystem::path& candidate, const std::filesystem::path& data_dir) {
  InstallRequest install;
  install.executable = executable;
  install.candidate = candidate;
  install.keys_folder = update_keys_folder(env, data_dir);
  if (auto root = ensure_private_temp_root(data_dir)) install.temp_root = *root;
  install.now_unix = static_cast<uint64_t>(std::max<int64_t>(unix_seconds(clock.system_now()), 0));
  install.under_launcher = env.get("SIVO_LAUNCHER_PID").has_value();
  return install;
}

InstallOutcome install_signed_update(const InstallRequest& r) {
  if (!r.under_launcher)
    return held("no_launcher",
                "this node was not started by sivora-launcher, so nothing would start the new build "
                "or bring this one back");
  const fs::path exe = r.executable;
  if (exe.empty() || exe.string().starts_with("/usr/") || exe.string().starts_with("/opt/"))
    return held("package_install",
                "the running program was installed by the system's packages; update it there");
  if (std::string refused = screen_file(exe); !refused.empty()) return held("package_install", refused);

  const fs::path lock_path = exe.parent_path() / ("." + exe.filename().string() + ".update-lock");
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return held("install_running", "another install of this program is under way");

  const fs::path sig = r.candidate.string() + ".sig";
  if (std::string refused = screen_file(r.candidate); !refused.empty())
    return held("candidate_unsafe", refused);
  std::error_code sig_ec;
  if (!fs::exists(fs::symlink_status(sig, sig_ec)))
    return held("candidate_unsigned",
                "the candidate has no signature beside it (" + sig.filename().string() + ")");
  if (std::string refused = screen_file(sig); !refused.empty()) return held("candidate_unsafe", refused);
  if (r.temp_root.empty())
    return held("candidate_unsafe", "there is no private place to check the candidate");
  auto work = make_private_temp_dir(r.temp_root, "sivo-update-");
  if (!work)
    return held("candidate_unsafe",
                "there is no private place to check the candidate: " + work.error().message);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{*work};
  const fs::path copy = *work / "candidate";
  const fs::path sig_copy = *work / "candidate.sig";
  if (std::string failed = copy_synced(r.candidate, copy, 0700); !failed.empty())
    return held("candidate_unsafe", failed);
  if (std::string failed = copy_synced(sig, sig_copy, 0600); !failed.empty())
    return held("candidate_unsafe", failed);

  std::vector<std::string> refused_keys;
  const std::vector<PublicKey> keys = load_trusted_update_keys(r.keys_folder, &refused_keys);
  for (const auto& why : refused_keys) log::err("[SelfUpdate] an update key is not trusted: " + why);
  if (keys.empty())
    return held("candidate_unsigned", "no trusted update key is set up, so no build can be checked");
  const std::string digest = file_sha256_hex(copy);
  std::string signature;
  {
    UniqueFd fd(::open(sig_copy.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[512];
    const ssize_t n = fd.valid() ? ::read(fd.get(), buffer, sizeof buffer) : -1;
    if (n > 0) signature.assign(buffer, static_cast<size_t>(n));
  }
  const UpdateStatement statement = read_update_statement(signature);
  const std::string message =
      statement.version ? update_signed_message(digest, *statement.version) : update_signed_message(digest);
  if (digest.empty() || !update_signature_valid(message, statement.signature_base64, keys))
    return held("candidate_unsigned", "the candidate's signature is missing or not made by a trusted key");

  const auto candidate_fp = server::file_fingerprint(copy);
  const auto running_fp = server::file_fingerprint(exe);
  if (!candidate_fp || !running_fp) return held("candidate_unsafe", "the builds could not be read");
  if (*candidate_fp == *running_fp) return held("already_running", "that build is the one running");
  if (std::string refused = downgrade_refusal(statement.version, r, *candidate_fp); !refused.empty())
    return held("downgrade", refused);

  InstallOutcome o;
  const fs::path fresh = exe.parent_path() / ("." + exe.filename().string() + ".sivo-new");
  ::unlink(fresh.c_str());
  if (std::string failed = copy_synced(copy, fresh, 0755); !failed.empty()) {
    ::unlink(fresh.c_str());
    o.error = "could not write the new build beside the program: " + failed;
    return o;
  }
  if (server::file_fingerprint(fresh) != candidate_fp) {
    ::unlink(fresh.c_str());
    o.error = "the new build did not land whole";
    return o;
  }
  const fs::path kept = kept_build_path(exe);
  ::unlink(kept.c_str());
  if (::link(exe.c_str(), kept.c_str()) != 0) {
    o.error = fmt::format("could not keep the running build: {}", std::strerror(errno));
    ::unlink(fresh.c_str());
    return o;
  }
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    o.error = fmt::format("could not put the new build in place: {}", std::strerror(errno));
    ::unlink(fresh.c_str());
    return o;
  }
  sync_folder(exe.parent_path());
  server::UpdateReceipt receipt{r.now_unix, *running_fp, kept.string(), *candidate_fp, r.commit, false};
  if (!write_confined_file(exe.parent_path(), server::kUpdateReceiptFileName,
                           server::update_receipt_json(receipt))) {
    // Without a receipt nothing would settle the trial: the old build goes back at once.
    (void)::rename(kept.c_str(), exe.c_str());
    o.error = "could not write the receipt, so the install was undone";
    return o;
  }
  o.receipt = receipt;
  return o;
}

}  // namespace sivo::self_update
