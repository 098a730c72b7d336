#include "screens/protected_paths.h"

#include <array>
#include <filesystem>

#include "core/text.h"

namespace sivo::screens {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 21> kPersistenceMarkers = {
    "/.ssh/", "/.bashrc", "/.bash_profile", "/.bash_login", "/.zshrc", "/.zprofile", "/.profile",
    "/.config/fish/", "/.config/autostart/", "/.config/systemd/user/", "/.git/hooks/", "/etc/cron",
    "/var/spool/cron", "/etc/profile", "/etc/sudoers", "/etc/systemd/system/", "/etc/init.d/", "/etc/rc.local",
    "/library/launchagents/", "/library/launchdaemons/",
    "/appdata/roaming/microsoft/windows/start menu/programs/startup/"};

constexpr std::array<std::string_view, 16> kCredentialFolders = {
    "/.password-store/", "/.electrum/", "/.bitcoin/", "/.ethereum/keystore", "/.local/share/keyrings/",
    "/.mozilla/", "/.config/google-chrome/", "/.config/chromium/", "/.config/bravesoftware/",
    "/.config/microsoft-edge/", "/library/keychains/", "/library/application support/google/chrome/",
    "/library/application support/firefox/", "/appdata/local/google/chrome/user data/",
    "/appdata/roaming/mozilla/firefox/", "/.git-credentials"};

constexpr std::array<std::string_view, 3> kDatabaseNames = {"sivo.db", "sivora.db", "discovery.db"};

constexpr std::array<std::string_view, 9> kSensitiveMarkers = {
    "/etc/shadow", "/etc/passwd", ".ssh/", ".git/config", ".aws/", ".config/gcloud/", ".kube/config",
    ".docker/config.json", ".gnupg/"};

constexpr std::array<std::string_view, 7> kSensitiveNames = {
    "credentials.json", "secrets.yaml", ".npmrc", ".pypirc", ".netrc", ".bash_history", ".zsh_history"};

constexpr std::array<std::string_view, 10> kHarmlessEnvSuffixes = {
    "example", "sample", "template", "dist", "default", "defaults", "schema", "tpl", "tmpl", "docs"};

constexpr std::array<std::string_view, 16> kSecretEndings = {
    ".key", ".pem", ".p12", ".pfx", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "known_hosts", ".ppk", ".kdbx",
    ".jks", ".keystore", "wallet.dat", ".git-credentials", ".pgpass"};

std::string slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The canonical form through the nearest existing ancestor (at most 64 levels up).
std::optional<std::string> canonical_through_ancestor(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> missing;
  for (int level = 0; level <= 64; ++level) {
    fs::path canonical = fs::canonical(p, ec);
    if (!ec) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
      return slashes(canonical.string());
    }
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    missing.push_back(p.filename());
    p = p.parent_path();
  }
  return std::nullopt;
}

bool contains_any(std::string_view text, auto const& markers) {
  for (const auto marker : markers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> lowered_variants(std::string_view path) {
  std::vector<std::string> out;
  for (auto& v : path_variants(path)) out.push_back(text::ascii_lower(v));
  return out;
}

}  // namespace

std::vector<std::string> path_variants(std::string_view path) {
  std::vector<std::string> out;
  const std::string first = slashes(path);
  out.push_back(first);
  if (auto canonical = canonical_through_ancestor(first)) out.push_back(std::move(*canonical));
  std::string_view rest = first;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (!rest.empty() && rest.front() != '/' && rest.front() != '~' && !(rest.size() > 1 && rest[1] == ':')) {
    out.push_back("/" + std::string(rest));
  }
  return out;
}

std::string path_file_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::string> write_target_reason(std::string_view path) {
  const auto variants = lowered_variants(path);
  for (const auto& v : variants) {
    if (contains_any(v, kPersistenceMarkers)) {
      return "write target is a shell-startup / autostart / cron / systemd / SSH / git-hook / system path "
             "(backdoor or persistence vector)";
    }
  }
  for (const auto& v : variants) {
    if (contains_any(v, kCredentialFolders)) {
      return "write target is inside a private credential / keystore / wallet / browser-profile directory";
    }
  }
  for (const auto& v : variants) {
    const std::string name = path_file_name(v);
    for (const auto db : kDatabaseNames) {
      if (name == db) return "write target is Sivo's own database; change it through the app, not by writing the file";
    }
  }
  return std::nullopt;
}

bool classify_sensitive_path(std::string_view path) {
  for (const auto& v : lowered_variants(path)) {
    if (contains_any(v, kSensitiveMarkers) || contains_any(v + "/", kSensitiveMarkers)) return true;
    const std::string name = path_file_name(v);
    for (const auto sensitive : kSensitiveNames) {
      if (name == sensitive) return true;
    }
    if (name == ".env" || name.ends_with(".env")) return true;
    if (name.starts_with(".env.")) {
      const std::string_view suffix = std::string_view(name).substr(5);
      bool harmless = false;
      for (const auto h : kHarmlessEnvSuffixes) harmless = harmless || suffix == h;
      if (!harmless) return true;
    }
  }
  return false;
}

std::optional<std::string> check_protected_write_path(std::string_view path) {
  if (classify_sensitive_path(path)) return "blocked credential path";
  const auto variants = lowered_variants(path);
  for (const auto& v : variants) {
    if (contains_any(v, kCredentialFolders)) return "private credential / keystore / browser-profile / wallet directory";
  }
  for (const auto& v : variants) {
    for (const auto ending : kSecretEndings) {
      if (v.ends_with(ending) || v.find("/" + std::string(ending)) != std::string::npos) {
        return "secret or local database path";
      }
    }
  }
  return std::nullopt;
}

}  // namespace sivo::screens
