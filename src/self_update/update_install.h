// Installing a signed newer build over the running program. A build the signer states is older
// than the running one, or whose statement names no version (and so may be older), is held as a
// downgrade unless the owner names it: by its version, or by its fingerprint when it states none. The
// candidate and its signature are screened (absolute paths, plain files of ours, not writable by group or
// others), copied into the node's private temporary root and verified there, so the bytes that were checked
// are the bytes installed. The copy is written beside the executable (0755, synced), the running file is
// hard-linked to "<exe>.previous", and the copy is renamed over the executable in one step; the
// receipt beside it puts the install on trial, which the launcher settles. Only a node started by
// the launcher installs (nothing else would start the new build or bring the old one back), and a
// program the system's packages installed is never replaced. One install at a time per program:
// the lock is a file lock held by the installing call itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/time.h"
#include "self_update/update_candidate.h"
#include "server/self_update_receipt.h"

namespace sivo::self_update {

struct InstallRequest {
  std::filesystem::path executable;
  std::filesystem::path candidate;
  // The candidate's commit as its staging named it, recorded in the receipt; none when unnamed.
  std::optional<std::string> commit;
  std::filesystem::path keys_folder;
  std::filesystem::path temp_root;
  uint64_t now_unix = 0;
  bool under_launcher = false;
  // The version of the build that runs now, which a candidate's stated version is compared with.
  std::string running_version = std::string(kAppVersion);
  // The owner's explicit leave to install an older build: the version it states, or the
  // fingerprint of one whose statement names none. None: no older build goes in.
  std::optional<std::string> allow_downgrade_to;
};

struct InstallOutcome {
  // Why nothing was installed, as a short word and its sentence: "no_launcher", "package_install",
  // "candidate_unsafe", "candidate_unsigned", "already_running", "install_running", "downgrade"; empty when
  // the install went ahead.
  std::string held;
  std::string detail;
  std::string error;  // the install failed part way (and was undone)
  std::optional<server::UpdateReceipt> receipt;
};

// The request to install `candidate` over `executable` as the node makes it: the keys folder
// and private temporary root of `data_dir`, the time from `clock`, and whether the node runs
// under its launcher.
InstallRequest node_install_request(const Env& env, const Clock& clock, const std::filesystem::path& executable,
                                    const std::filesystem::path& candidate, const std::filesystem::path& data_dir);

InstallOutcome install_signed_update(const InstallRequest& request);

// "<exe>.previous".
std::filesystem::path kept_build_path(const std::filesystem::path& executable);

}  // namespace sivo::self_update
