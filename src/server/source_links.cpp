#include "server/source_links.h"

#include <array>
#include <string>

#include "core/text.h"

namespace sivo::server {

namespace {

// Google's search host and main domain come first, as the list is compared in order.
constexpr std::array<std::string_view, 10> kResultHosts = {
    "www.google.com", "google.com",           "bing.com",   "duckduckgo.com", "search.brave.com",
    "startpage.com",  "search.marginalia.nu", "mojeek.com", "qwant.com",      "yandex.com",
};

constexpr std::string_view kFileExtensions[] = {
    // text and structured data, dumps
    "txt",
    "csv",
    "tsv",
    "json",
    "jsonl",
    "ndjson",
    "xml",
    "yaml",
    "yml",
    "sql",
    "dump",
    "parquet",
    "dat",
    "log",
    // archives
    "zip",
    "gz",
    "tgz",
    "tar",
    "bz2",
    "xz",
    "7z",
    "rar",
    // arrays and model weights
    "npy",
    "npz",
    "pkl",
    "pickle",
    "h5",
    "hdf5",
    "ckpt",
    "pt",
    "pth",
    "safetensors",
    "bin",
    // executables and installer images
    "exe",
    "dmg",
    "iso",
    "img",
    "deb",
    "rpm",
    "apk",
    "msi",
    // page resources
    "css",
    "js",
    "map",
    "woff",
    "woff2",
    "ttf",
    "otf",
};

constexpr std::array<std::string_view, 7> kForumNames = {
    "reddit", "twitter", "x.com", "hacker news", "stack overflow", "quora", "mastodon",
};

}  // namespace

bool is_search_page_or_file_link(std::string_view link) {
  std::string_view work = link;
  if (auto first = link.find("://"); first != std::string_view::npos) {
    auto rest = link.substr(first + 3);
    work = rest.substr(0, rest.find("://"));
  }
  auto host_view = work.substr(0, work.find('/'));
  while (host_view.starts_with("www.")) host_view.remove_prefix(4);
  auto host = text::ascii_lower(host_view);
  for (auto h : kResultHosts) {
    if (host == h ||
        (host.size() > h.size() && host.ends_with(h) && host[host.size() - h.size() - 1] == '.')) {
      return true;
    }
  }
  auto path = text::ascii_lower(work.substr(0, work.find_first_of("?#")));
  auto segment =
      std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = segment.substr(dot + 1);
  if (ext.empty()) return false;
  for (auto e : kFileExtensions) {
    if (e == ext) return true;
  }
  return false;
}

bool mentions_forum_or_social_site(std::string_view text) {
  auto lower = text::ascii_lower(text);
  for (auto name : kForumNames) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace sivo::server
