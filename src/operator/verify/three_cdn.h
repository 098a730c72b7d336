// Where pages and prompts the node writes load three.js from, and which hosts the node's browsers
// answer from its pinned copies instead. The addresses stay the public CDN's (so a page also opens
// outside the node), but no browser the node starts fetches code from there: the probes answer every
// three address on the recognised hosts from the copies the set-up puts in the UI folder's
// vendor/three/ (laid out "three@<version>/<path inside the package>") and refuse the rest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::operator_::verify {

// The pinned versions: the module build with its addons, the last UMD build, the classic
// examples/js scripts.
inline constexpr std::string_view kThreeModuleVersion = "0.161.0";
inline constexpr std::string_view kThreeUmdVersion = "0.149.0";
inline constexpr std::string_view kThreeClassicVersion = "0.128.0";

inline constexpr std::string_view kDefaultThreeCdnOrigin = "https://cdn.jsdelivr.net/npm";

struct ThreeCdn {
  std::string origin;              // no trailing "/"
  std::vector<std::string> hosts;  // lower-cased, the origin's host among them
};

// SIVO_THREE_CDN_ORIGIN (an https address, else the default) and SIVO_THREE_CDN_HOSTS (else the
// three public npm CDNs), with the origin's host always recognised.
ThreeCdn three_cdn(const Env& env);

// origin + "/three@" + version + "/" + path.
std::string three_cdn_url(const ThreeCdn& cdn, std::string_view version, std::string_view path);

// The copies of the installation whose node_modules is `modules_dir`: its UI folder's vendor/three/.
std::filesystem::path pinned_three_dir(const std::filesystem::path& modules_dir);

// The script element of the pinned UMD build (0.149.0 "build/three.min.js") at the CDN, with the
// integrity of the copy's bytes when the copy is there (and crossorigin, which integrity needs).
std::string three_umd_script(const ThreeCdn& cdn, const std::filesystem::path& copies);

// The path inside the pinned copies ("three@<version>/<path>") that answers a three address on one
// of the CDN's hosts, whatever version it names: the module build and its addons ("examples/jsm/",
// or "addons/" as import maps spell it) from 0.161.0, a UMD build from 0.149.0, examples/js from
// 0.128.0; npm CDNs spell the package ".../three[@<version>]/<path>", cdnjs
// ".../three.js/<version>/<file>". None for anything else or a path with a ".." piece.
std::optional<std::string> pinned_three_path(std::string_view url, const ThreeCdn& cdn);

// The served copy of a page the node publishes: every three address on the CDN's hosts whose copy
// is in `copies` points at the node's own "/vendor/three/<pinned path>" instead, and a page without
// an import map of its own gets one at its head that maps each three package prefix it named to the
// pinned module build's folder (for addresses a script puts together). The page on disk keeps its
// CDN addresses.
std::string serve_three_from_node(std::string_view page, const ThreeCdn& cdn, const std::filesystem::path& copies);

// The subresource-integrity text ("sha384-" and the base64 digest) of a file's bytes; empty when the
// file cannot be read.
std::string file_integrity(const std::filesystem::path& file);

}  // namespace sivo::operator_::verify
