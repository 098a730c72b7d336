#include "operator/verify/three_cdn.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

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

namespace {

std::optional<std::string> pinned_inside(std::string_view inner) {
  const std::string module(kThreeModuleVersion), umd(kThreeUmdVersion), classic(kThreeClassicVersion);
  if (inner.empty()) return "three@" + module + "/build/three.module.js";
  if (inner == "build/three.module.js" || inner == "build/three.module.min.js")
    return "three@" + module + "/" + std::string(inner);
  if (inner == "build/three.js" || inner == "build/three.min.js" || inner == "build/three.cjs")
    return "three@" + umd + "/build/three.min.js";
  if (inner.starts_with("examples/jsm/")) return "three@" + module + "/" + std::string(inner);
  if (inner.starts_with("addons/")) return "three@" + module + "/examples/jsm/" + std::string(inner.substr(7));
  if (inner.starts_with("examples/js/")) return "three@" + classic + "/" + std::string(inner);
  return std::nullopt;
}

// The address at `at` up to the first quote, white space, bracket or backquote.
size_t address_end(std::string_view page, size_t at) {
  const size_t end = page.find_first_of("\"'` \t\r\n<>()", at);
  return end == std::string_view::npos ? page.size() : end;
}

}  // namespace

std::optional<std::string> pinned_three_path(std::string_view url, const ThreeCdn& cdn) {
  for (std::string_view scheme : {"https://", "http://", "//"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string host = text::ascii_lower(rest.substr(0, slash));
    if (std::find(cdn.hosts.begin(), cdn.hosts.end(), host) == cdn.hosts.end()) return std::nullopt;
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    for (size_t at = 0; at < path.size();) {
      const size_t next = path.find('/', at + 1);
      if (path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at) == "/..")
        return std::nullopt;
      if (next == std::string_view::npos) break;
      at = next;
    }
    // cdnjs: ".../three.js/<version>/<file>".
    if (const size_t js = path.find("/three.js/"); js != std::string_view::npos) {
      std::string_view after = path.substr(js + 10);
      const size_t file = after.find('/');
      if (file == std::string_view::npos) return std::nullopt;
      const std::string_view name = after.substr(file + 1);
      if (name == "three.min.js" || name == "three.js") return pinned_inside("build/three.min.js");
      if (name == "three.module.js" || name == "three.module.min.js") return pinned_inside("build/three.module.js");
      return std::nullopt;
    }
    // npm CDNs: ".../three" or ".../three@<version>", then "/<path>" or nothing.
    for (size_t at = path.find("/three"); at != std::string_view::npos; at = path.find("/three", at + 1)) {
      std::string_view after = path.substr(at + 6);
      if (after.starts_with('@')) {
        const size_t slash_after = after.find('/');
        after = slash_after == std::string_view::npos ? std::string_view() : after.substr(slash_after);
      } else if (!after.empty() && after.front() != '/') {
        continue;
      }
      if (after.starts_with('/')) after.remove_prefix(1);
      return pinned_inside(after);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string serve_three_from_node(std::string_view page, const ThreeCdn& cdn, const std::filesystem::path& copies) {
  std::string out;
  std::vector<std::string> prefixes;
  size_t from = 0;
  while (true) {
    size_t at = std::string_view::npos;
    for (std::string_view scheme : {"https://", "http://"})
      at = std::min(at, page.find(scheme, from));
    if (at == std::string_view::npos) break;
    const size_t end = address_end(page, at);
    const std::string_view url = page.substr(at, end - at);
    out.append(page.substr(from, at - from));
    const std::optional<std::string> pinned = pinned_three_path(url, cdn);
    std::error_code ec;
    if (pinned && std::filesystem::is_regular_file(copies / *pinned, ec)) {
      out.append("/vendor/three/" + *pinned);
      const size_t version = url.find("/three@");
      if (version != std::string_view::npos && pinned->starts_with("three@" + std::string(kThreeModuleVersion))) {
        const size_t slash = url.find('/', version + 7);
        if (slash != std::string_view::npos) {
          std::string prefix(url.substr(0, slash + 1));
          if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
        }
      }
    } else {
      out.append(url);
    }
    from = end;
  }
  out.append(page.substr(std::min(from, page.size())));
  // A page with an import map of its own has its addresses rewritten in it; a second map would be
  // refused by browsers that take only one.
  if (prefixes.empty() || text::ascii_lower(out).find("importmap") != std::string::npos) return out;
  nlohmann::json imports = nlohmann::json::object();
  for (const std::string& prefix : prefixes)
    imports[prefix] = "/vendor/three/three@" + std::string(kThreeModuleVersion) + "/";
  const std::string map = "<script type=\"importmap\">" + nlohmann::json{{"imports", imports}}.dump() + "</script>\n";
  const std::string lower = text::ascii_lower(out);
  size_t insert = 0;
  if (const size_t head = lower.find("<head"); head != std::string::npos && lower.find('>', head) != std::string::npos)
    insert = lower.find('>', head) + 1;
  out.insert(insert, map);
  return out;
}

}  // namespace sivo::operator_::verify
