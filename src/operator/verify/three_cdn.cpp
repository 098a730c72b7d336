#include "operator/verify/three_cdn.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>

#include "core/base64.h"
#include "core/env_table.h"
#include "core/text.h"

namespace sivo::operator_::verify {

namespace {

// The host of an "https://host[:port]/..." address, lower-cased; empty for anything else.
std::string https_host(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (!origin.starts_with(scheme)) return {};
  std::string_view rest = origin.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return {};
  return text::ascii_lower(rest);
}

}  // namespace

ThreeCdn three_cdn(const Env& env) {
  ThreeCdn cdn;
  cdn.origin = std::string(kDefaultThreeCdnOrigin);
  if (std::optional<std::string> set = env::text(env, "SIVO_THREE_CDN_ORIGIN"); set && !https_host(*set).empty())
    cdn.origin = *set;
  while (cdn.origin.ends_with('/')) cdn.origin.pop_back();
  const std::string hosts =
      env::text(env, "SIVO_THREE_CDN_HOSTS").value_or("cdn.jsdelivr.net unpkg.com cdnjs.cloudflare.com");
  std::string word;
  auto keep = [&cdn](std::string host) {
    if (!host.empty() && std::find(cdn.hosts.begin(), cdn.hosts.end(), host) == cdn.hosts.end())
      cdn.hosts.push_back(std::move(host));
  };
  for (char c : hosts) {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n') {
      keep(text::ascii_lower(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  keep(text::ascii_lower(word));
  keep(https_host(cdn.origin));
  return cdn;
}

std::string three_cdn_url(const ThreeCdn& cdn, std::string_view version, std::string_view path) {
  return cdn.origin + "/three@" + std::string(version) + "/" + std::string(path);
}

std::string three_umd_script(const ThreeCdn& cdn, const std::filesystem::path& copies) {
  const std::string url = three_cdn_url(cdn, kThreeUmdVersion, "build/three.min.js");
  const std::string sri =
      file_integrity(copies / ("three@" + std::string(kThreeUmdVersion)) / "build" / "three.min.js");
  if (sri.empty()) return "<script src=\"" + url + "\"></script>";
  return "<script src=\"" + url + "\" integrity=\"" + sri + "\" crossorigin=\"anonymous\"></script>";
}

std::filesystem::path pinned_three_dir(const std::filesystem::path& modules_dir) {
  return modules_dir.parent_path() / "server" / "ui" / "vendor" / "three";
}

std::string file_integrity(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha384(), nullptr) != 1) return {};
  return "sha384-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace sivo::operator_::verify
