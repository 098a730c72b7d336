#include "api/pages/ui_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "api/pages/page_table.h"
#include "api/pages/testing/page_server.h"
#include "core/text.h"

namespace sivo::api::pages {
namespace {

using testing::PageServer;

http::Headers with_header(std::string name, std::string value) {
  http::Headers h;
  h.set(std::move(name), std::move(value));
  return h;
}

std::string header_of(const http::LoopbackResponse& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or(""));
}

TEST(UiPages, EntityTagIsTheDigestOfNameAndBody) {
  const std::string tag = ui_page_entity_tag("index.html", "hello");
  ASSERT_EQ(tag.size(), 1 + 5 + 16 + 1 + 1 + 1);  // quote, "sivo-", digits, "-", "5", quote
  EXPECT_TRUE(tag.starts_with("\"sivo-"));
  EXPECT_TRUE(tag.ends_with("-5\""));
  // The name is part of the digest: the same bytes under another name get another tag.
  EXPECT_NE(tag, ui_page_entity_tag("other.html", "hello"));
  EXPECT_EQ(tag, ui_page_entity_tag("index.html", "hello"));
  // With an empty name the digest is SHA-256("abc"), which begins with these 8 bytes.
  EXPECT_EQ(ui_page_entity_tag("", "abc"), "\"sivo-ba7816bf8f01cfea-3\"");
}

// The server's compiled-in pages come out of the page-file table byte for byte as the UI folder
// holds them; a key the table lacks gives nothing.
TEST(UiPages, CompiledInPagesAreTheUiFolderFiles) {
  for (const char* name : {"index.html", "manifest.json", "favicon.png", "app-windowing.js", "sw.js"}) {
    std::ifstream in(std::filesystem::path(SIVO_UI_SOURCE_DIR) / name, std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(on_disk.empty()) << name;
    EXPECT_EQ(compiled_ui_file("/" + std::string(name)), on_disk) << name;
  }
  EXPECT_TRUE(compiled_ui_file("/no-such-page.html").empty());
  EXPECT_TRUE(compiled_ui_file("index.html").empty());  // keys begin with "/"
}

TEST(UiPages, CompiledInPageOverriddenByTheUiFolderFileAndBackAgain) {
  PageServer server;
  const auto first = server.get("/");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, compiled_ui_file("/index.html"));
  EXPECT_EQ(header_of(first, "content-type"), "text/html; charset=utf-8");
  const std::string compiled_tag = header_of(first, "etag");
  EXPECT_EQ(compiled_tag, ui_page_entity_tag("index.html", compiled_ui_file("/index.html")));

  const auto again = server.get("/index.html");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(header_of(again, "etag"), compiled_tag);

  server.write("server/ui/index.html", "<p>override</p>");
  const auto overridden = server.get("/");
  EXPECT_EQ(overridden.body, "<p>override</p>");
  EXPECT_EQ(header_of(overridden, "etag"), ui_page_entity_tag("index.html", "<p>override</p>"));

  std::filesystem::remove(server.ui_folder() / "index.html");
  const auto back = server.get("/index.html");
  EXPECT_EQ(back.body, compiled_ui_file("/index.html"));
  EXPECT_EQ(header_of(back, "etag"), compiled_tag);
}

TEST(UiPages, ReplacedFileWithSameSizeAndTimeIsSeenByItsInode) {
  PageServer server;
  const auto path = server.write("server/ui/manifest.json", "{\"name\":\"one\"}");
  EXPECT_EQ(server.get("/manifest.json").body, "{\"name\":\"one\"}");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // A new file of the same length, given the old one's time, moved over it: only the inode differs.
  const auto fresh = server.write("server/ui/manifest.tmp", "{\"name\":\"two\"}");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
  std::filesystem::rename(fresh, path);
  EXPECT_EQ(server.get("/manifest.json").body, "{\"name\":\"two\"}");
}

TEST(UiPages, OverridesComeOnlyFromAFolderOthersCannotWrite) {
  PageServer server;
  server.write("server/ui/index.html", "planted");
  std::filesystem::permissions(server.ui_folder(), std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(server.get("/").body, compiled_ui_file("/index.html"));
  std::filesystem::permissions(server.ui_folder(), std::filesystem::perms::group_write,
                               std::filesystem::perm_options::remove);
  std::filesystem::permissions(server.ui_folder(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(server.get("/").body, compiled_ui_file("/index.html"));
  std::filesystem::permissions(server.ui_folder(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(server.get("/").body, "planted");
}

TEST(UiPages, IfNoneMatchAnswers304ForTheTagOrAStar) {
  PageServer server;
  const std::string tag = header_of(server.get("/manifest.json"), "etag");
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string if_none_match;
    int status;
  };
  const Case cases[] = {
      {tag, 304},
      {"*", 304},
      {"W/" + tag, 200},
      {"\"sivo-0000000000000000-1\" ,  " + tag + " , \"x\"", 304},
      {"\"sivo-0000000000000000-1\"", 200},
  };
  for (const auto& c : cases) {
    const auto r = server.get("/manifest.json", with_header("if-none-match", c.if_none_match));
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    EXPECT_EQ(header_of(r, "etag"), tag) << c.if_none_match;
    EXPECT_EQ(header_of(r, "cache-control"), "no-cache, max-age=0, must-revalidate");
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << c.if_none_match;
    }
  }
}

TEST(UiPages, CachePolicyHeadAndPagesTheUiLacks) {
  PageServer server;
  const auto page = server.get("/");
  EXPECT_EQ(header_of(page, "cache-control"), "no-cache, must-revalidate");
  EXPECT_EQ(header_of(page, "cross-origin-opener-policy"), "same-origin");
  EXPECT_EQ(header_of(page, "cross-origin-embedder-policy"), "credentialless");
  EXPECT_EQ(header_of(server.get("/app-windowing.js"), "content-type"),
            "application/javascript; charset=utf-8");

  const auto head = server.send("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(header_of(head, "etag"), header_of(page, "etag"));
  EXPECT_EQ(header_of(head, "content-length"), std::to_string(page.body.size()));

  // The icon is not a page: it is revalidated with max-age=0 like the scripts.
  const auto icon = server.get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(header_of(icon, "content-type"), "image/x-icon");
  EXPECT_EQ(header_of(icon, "cache-control"), "no-cache, max-age=0, must-revalidate");
  EXPECT_EQ(icon.body, compiled_ui_file("/favicon.ico"));
  EXPECT_EQ(header_of(server.get("/notes.html"), "cache-control"), "no-cache, must-revalidate");

  // A file the web UI does not have is simply not found.
  EXPECT_EQ(server.get("/no-such-icon.ico").status, 404);
  EXPECT_EQ(server.send("POST", "/index.html").status, 405);
  EXPECT_EQ(server.send("POST", "/dashboard.html").status, 405);
}

// Every file of the web UI is served without a UI folder on disk, from the compiled-in copy; a file
// in the UI folder takes its place only while nobody but this user can write the folder, and the
// folder's other files are served on the same condition. Nothing is taken from an open folder.
TEST(UiPages, EveryUiFileComesCompiledInOrFromATrustedFolderOnly) {
  PageServer server;
  for (const char* key : {"/main.js", "/notes.html", "/dashboard.html", "/app.css"})
    ASSERT_FALSE(compiled_ui_file(key).empty()) << key;
  for (const char* name : {"main.js", "notes.html", "page.html"})
    server.write(std::string("server/ui/") + name, std::string("planted ") + name);
  struct Case {
    std::string_view path;
    std::string trusted;  // the body while the folder is trusted
    std::string open;     // the body while others may write the folder ("": 404)
  };
  const Case cases[] = {
      {"/main.js", "planted main.js", std::string(compiled_ui_file("/main.js"))},
      {"/notes.html", "planted notes.html", std::string(compiled_ui_file("/notes.html"))},
      {"/dashboard.html", std::string(compiled_ui_file("/dashboard.html")),
       std::string(compiled_ui_file("/dashboard.html"))},
      {"/app.css", std::string(compiled_ui_file("/app.css")), std::string(compiled_ui_file("/app.css"))},
      {"/page.html", "planted page.html", ""},
      {"/no-such-file.js", "", ""},
  };
  const auto check = [&](bool trusted) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (trusted ? " (trusted folder)" : " (open folder)"));
      const std::string& want = trusted ? c.trusted : c.open;
      const auto r = server.get(std::string(c.path));
      if (want.empty()) {
        EXPECT_EQ(r.status, 404);
        continue;
      }
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, want);
    }
  };
  check(true);
  for (const auto bit : {std::filesystem::perms::others_write, std::filesystem::perms::group_write}) {
    std::filesystem::permissions(server.ui_folder(), bit, std::filesystem::perm_options::add);
    check(false);
    std::filesystem::permissions(server.ui_folder(), bit, std::filesystem::perm_options::remove);
  }
  check(true);

  // Compiled-in files carry their type and an entity tag the browser can revalidate with.
  const auto style = server.get("/app.css");
  EXPECT_EQ(header_of(style, "content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(header_of(style, "etag"), ui_page_entity_tag("app.css", compiled_ui_file("/app.css")));
  EXPECT_EQ(server.get("/app.css", with_header("if-none-match", header_of(style, "etag"))).status, 304);
}

// How many headers of that name an answer carries.
size_t header_count(const http::LoopbackResponse& r, std::string_view name) {
  size_t count = 0;
  for (const auto& [key, value] : r.headers.items())
    if (text::ascii_iequals(key, name)) ++count;
  return count;
}

// Scripts and style sheets are sent from their cached bytes with one header block built with
// them: the layers' headers appear once each, the whole security table as on a page, and what
// depends on the request (its id, an allowed origin, a compressed form) is still added.
TEST(UiPages, ScriptsStyleSheetsAndPagesCarryEverySecurityHeaderOnce) {
  PageServer server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  constexpr std::string_view kEveryAnswer[] = {"x-content-type-options",
                                               "referrer-policy",
                                               "cross-origin-resource-policy",
                                               "vary",
                                               "etag",
                                               "cache-control",
                                               "content-type",
                                               "x-request-id"};
  constexpr std::string_view kFramingAndPolicies[] = {"x-frame-options", "cross-origin-opener-policy",
                                                "cross-origin-embedder-policy", "content-security-policy"};
  struct Case {
    const char* target;
    const char* key;
    bool large;  // a UI folder's file past the sealed-file size: its body goes out by sendfile
  };
  const Case cases[] = {{"/main.js", "/main.js", false},
                        {"/app.css", "/app.css", false},
                        {"/", "/index.html", false},
                        {"/security.js", "/security.js", true}};
  for (const auto& c : cases) {
    std::string compiled(compiled_ui_file(c.key));
    if (c.large) {
      while (compiled.size() < 2 * http::kSealedBodyMinBytes) compiled += "\n// padding to a large script";
      server.write(std::string("server/ui") + c.key, compiled);
    }
    // The shipped files go out with their head in one write, the large one from its sealed file.
    EXPECT_EQ(compiled.size() >= http::kSealedBodyMinBytes, c.large) << c.target;
    std::set<std::string> ids;
    for (int round = 0; round < 2; ++round) {  // the first answer builds the entry, the second reuses it
      const auto plain = server.get(c.target);
      EXPECT_EQ(plain.status, 200) << c.target;
      EXPECT_TRUE(plain.body == compiled) << c.target;
      for (const auto name : kEveryAnswer)
        EXPECT_EQ(header_count(plain, name), 1u) << c.target << " " << name;
      for (const auto name : kFramingAndPolicies)
        EXPECT_EQ(header_count(plain, name), 1u) << c.target << " " << name;
      EXPECT_EQ(header_of(plain, "vary"),
                "accept-encoding, origin, access-control-request-method, access-control-request-headers")
          << c.target;
      EXPECT_FALSE(plain.headers.has("access-control-allow-origin")) << c.target;
      ids.insert(header_of(plain, "x-request-id"));
    }
    EXPECT_EQ(ids.size(), 2u) << c.target;  // each answer its own id

    http::Headers asking;
    asking.set("accept-encoding", "gzip");
    asking.set("origin", origin);
    const auto compressed = server.get(c.target, asking);
    EXPECT_EQ(compressed.status, 200) << c.target;
    EXPECT_EQ(header_of(compressed, "content-encoding"), "gzip") << c.target;
    EXPECT_LT(compressed.body.size(), compiled.size()) << c.target;
    EXPECT_EQ(header_count(compressed, "access-control-allow-origin"), 1u) << c.target;
    EXPECT_EQ(header_of(compressed, "access-control-allow-origin"), origin) << c.target;
    EXPECT_EQ(header_count(compressed, "vary"), 1u) << c.target;

    const auto head = server.send("HEAD", c.target);
    EXPECT_EQ(head.status, 200) << c.target;
    EXPECT_TRUE(head.body.empty()) << c.target;
    EXPECT_EQ(header_of(head, "content-length"), std::to_string(compiled.size())) << c.target;
  }
}

TEST(UiPages, ServiceWorkerIsNeverCachedAndRedirectsAreFixed) {
  PageServer server;
  const auto compiled = server.get("/sw.js");
  EXPECT_EQ(compiled.status, 200);
  EXPECT_EQ(compiled.body, compiled_ui_file("/sw.js"));
  EXPECT_FALSE(compiled.headers.has("etag"));
  EXPECT_EQ(header_of(compiled, "clear-site-data"), "\"cache\"");
  EXPECT_EQ(header_of(compiled, "service-worker-allowed"), "/");
  EXPECT_EQ(header_of(compiled, "cache-control"), "no-store, no-cache, max-age=0, must-revalidate");
  server.write("server/ui/sw.js", "// local worker");
  EXPECT_EQ(server.get("/sw.js").body, "// local worker");

  struct Redirect {
    std::string path;
    std::string_view location;
  };
  for (const Redirect& c : {Redirect{"/settings.html", "/?settings=essentials"},
                            Redirect{"/downloads", "/download.html"}, Redirect{"/downloads.html", "/download.html"}}) {
    const auto answer = server.get(c.path);
    EXPECT_EQ(answer.status, 307) << c.path;
    EXPECT_EQ(header_of(answer, "location"), c.location) << c.path;
  }
}

// Every icon the web app manifest names is served, with the type the manifest gives it.
TEST(UiPages, EveryManifestIconIsServedWithItsType) {
  PageServer server;
  const auto manifest = nlohmann::json::parse(server.get("/manifest.json").body, nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.value("description", ""), "Your AI assistant, works everywhere");
  ASSERT_TRUE(manifest["icons"].is_array());
  ASSERT_EQ(manifest["icons"].size(), 3u);
  for (const auto& icon : manifest["icons"]) {
    const std::string src = icon.value("src", "");
    const auto answer = server.get(src);
    EXPECT_EQ(answer.status, 200) << src;
    EXPECT_FALSE(answer.body.empty()) << src;
    EXPECT_EQ(header_of(answer, "content-type"), icon.value("type", "")) << src;
  }
}

// A page served at two paths is one page: the same body and the same entity tag at both.
TEST(UiPages, APageAtTwoPathsIsOnePage) {
  PageServer server;
  struct Pair {
    std::string short_path;
    std::string file_path;
  };
  for (const Pair& c : {Pair{"/download", "/download.html"}, Pair{"/files", "/filesystem.html"},
                        Pair{"/", "/index.html"}}) {
    const auto by_short = server.get(c.short_path);
    const auto by_file = server.get(c.file_path);
    ASSERT_EQ(by_short.status, 200) << c.short_path;
    ASSERT_EQ(by_file.status, 200) << c.file_path;
    EXPECT_EQ(by_short.body, compiled_ui_file(c.file_path)) << c.short_path;
    EXPECT_EQ(by_short.body, by_file.body) << c.short_path;
    EXPECT_EQ(header_of(by_short, "etag"), header_of(by_file, "etag")) << c.short_path;
    EXPECT_EQ(header_of(by_short, "content-type"), "text/html; charset=utf-8") << c.short_path;
  }
}

TEST(UiPages, CompressedPageIsTheSameEachTimeAndFollowsAnOverride) {
  PageServer server;
  const auto gzip = with_header("accept-encoding", "gzip");
  const auto first = server.get("/app-windowing.js", gzip);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(header_of(first, "content-encoding"), "gzip");
  EXPECT_EQ(server.get("/app-windowing.js", gzip).body, first.body);
  server.write("server/ui/app-windowing.js", std::string(4000, 'w'));
  const auto changed = server.get("/app-windowing.js", gzip);
  EXPECT_EQ(header_of(changed, "content-encoding"), "gzip");
  EXPECT_NE(changed.body, first.body);
  EXPECT_EQ(server.get("/app-windowing.js").body, std::string(4000, 'w'));
}

// Within the recheck interval a page is answered from the cache without a look at the folder or
// the file: a changed override, and a folder others may now write, are seen once it has passed.
TEST(UiPages, TheFolderAndAnOverrideAreLookedAtAgainOnlyAfterTheRecheckInterval) {
  auto now = std::chrono::steady_clock::now();
  auto cache = std::make_shared<UiPageCache>(std::chrono::seconds(1), [&now] { return now; });
  PageServer server(cache);
  server.write("server/ui/main.js", "one();");
  EXPECT_EQ(server.get("/main.js").body, "one();");

  server.write("server/ui/main.js", "two(); // longer");
  now += std::chrono::milliseconds(999);
  const auto held = server.get("/main.js");
  EXPECT_EQ(held.body, "one();");
  EXPECT_EQ(header_of(held, "etag"), ui_page_entity_tag("main.js", "one();"));
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(server.get("/main.js").body, "two(); // longer");

  // A look that finds the file unchanged starts a new interval too.
  now += std::chrono::seconds(1);
  EXPECT_EQ(server.get("/main.js").body, "two(); // longer");
  std::filesystem::permissions(server.ui_folder(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  now += std::chrono::milliseconds(500);
  EXPECT_EQ(server.get("/main.js").body, "two(); // longer");
  now += std::chrono::milliseconds(500);
  EXPECT_EQ(server.get("/main.js").body, compiled_ui_file("/main.js"));

  // Each file keeps its own interval: a page first asked for now is looked at now.
  std::filesystem::permissions(server.ui_folder(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  server.write("server/ui/app.css", "p{}");
  EXPECT_EQ(server.get("/app.css").body, "p{}");
  EXPECT_EQ(server.get("/main.js").body, compiled_ui_file("/main.js"));
}

// A thread answers from its own copy of a cache slot only while the cache is as it was when the
// copy was taken: an entry put in by another thread, a look that starts a new interval and the
// interval's end are each seen at the next request; two caches never share a copy.
TEST(UiPageCache, AThreadsCopyOfAnEntryFollowsEveryInsertionAndLook) {
  auto now = std::chrono::steady_clock::now();
  UiPageCache cache(std::chrono::seconds(1), [&now] { return now; });
  UiPageCache other(std::chrono::seconds(1), [&now] { return now; });
  auto entry_of = [](const char* body, uint64_t size) {
    UiPageEntry entry;
    entry.body = std::make_shared<const std::string>(body);
    entry.stamp = FileStamp{.size = size};
    return entry;
  };
  EXPECT_EQ(cache.recent_here("main.js"), nullptr);
  cache.insert("main.js", entry_of("one", 1));
  other.insert("main.js", entry_of("elsewhere", 9));
  ASSERT_NE(cache.recent_here("main.js"), nullptr);
  EXPECT_EQ(*cache.recent_here("main.js")->body, "one");
  EXPECT_EQ(*other.recent_here("main.js")->body, "elsewhere");

  std::thread([&] { cache.insert("main.js", entry_of("two", 2)); }).join();
  EXPECT_EQ(*cache.recent_here("main.js")->body, "two");

  now += std::chrono::milliseconds(999);
  EXPECT_EQ(*cache.recent_here("main.js")->body, "two");
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(cache.recent_here("main.js"), nullptr);
  std::thread([&] { EXPECT_NE(cache.find("main.js", FileStamp{.size = 2}), nullptr); }).join();
  EXPECT_EQ(*cache.recent_here("main.js")->body, "two");
  EXPECT_EQ(other.recent_here("main.js"), nullptr);

  // More files than a thread keeps copies of: each is still answered as the cache holds it.
  for (int i = 0; i < 12; ++i) cache.insert("f" + std::to_string(i), entry_of("f", 3));
  for (int i = 0; i < 12; ++i) EXPECT_NE(cache.recent_here("f" + std::to_string(i)), nullptr) << i;
  EXPECT_EQ(*cache.recent_here("main.js")->body, "two");
}

// A request for a UI file looked at within the recheck interval is answered from the cache at
// once, whatever spelling of its path names it; every other request is left to the route's whole
// answer (a file not cached or looked at too long ago, a path that names no UI file, a method the
// files do not answer).
TEST(UiPages, ARecentAnswerComesOnlyForAUiFileLookedAtWithinTheInterval) {
  auto now = std::chrono::steady_clock::now();
  auto cache = std::make_shared<UiPageCache>(std::chrono::seconds(1), [&now] { return now; });
  const std::atomic<http::BlockingPool*> no_pool{nullptr};
  const PagesDeps deps{.folders = {}, .blocking_pool = no_pool, .page_cache = cache};
  for (const char* name : {"main.js", "index.html"}) {
    UiPageEntry entry;
    entry.body = std::make_shared<const std::string>(std::string("cached ") + name);
    entry.entity_tag = ui_page_entity_tag(name, *entry.body);
    entry.headers = ui_page_headers("text/javascript; charset=utf-8", entry.entity_tag);
    cache->insert(name, std::move(entry));
  }
  const struct {
    const char* method;
    const char* path;
    const char* body;  // nullptr: no answer from the cache
  } cases[] = {{"GET", "/main.js", "cached main.js"},   {"HEAD", "/main.js", "cached main.js"},
               {"GET", "/%6dain.js", "cached main.js"}, {"GET", "/", "cached index.html"},
               {"GET", "/%2F", nullptr},                {"POST", "/main.js", nullptr},
               {"GET", "/app.css", nullptr},            {"GET", "/no-such.js", nullptr},
               {"GET", "/%ZZ.js", nullptr},             {"GET", "/main.js/", nullptr}};
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.path = c.path;
    const auto answer = recent_ui_file_answer(request, deps);
    ASSERT_EQ(answer.has_value(), c.body != nullptr) << c.method << " " << c.path;
    if (answer) {
      EXPECT_EQ(answer->body_bytes(), c.body) << c.path;
    }
  }
  http::Request request;
  request.method = "GET";
  request.path = "/main.js";
  request.headers.set("if-none-match", ui_page_entity_tag("main.js", "cached main.js"));
  EXPECT_EQ(recent_ui_file_answer(request, deps)->status, 304);
  EXPECT_EQ(recent_ui_page_answer(request, deps, "index.html")->body_bytes(), "cached index.html");
  now += std::chrono::seconds(1);
  EXPECT_FALSE(recent_ui_file_answer(request, deps).has_value());
  EXPECT_FALSE(recent_ui_page_answer(request, deps, "index.html").has_value());
}

// The answer is the cached bytes themselves, shared with the cache rather than copied, and its
// headers are the ones built with the entry.
TEST(UiPages, AnswersShareTheCachedBytesAndHeaders) {
  UiPageEntry entry;
  entry.body = std::make_shared<const std::string>("body { color: red }");
  entry.entity_tag = ui_page_entity_tag("app.css", *entry.body);
  entry.headers = ui_page_headers("text/css; charset=utf-8", entry.entity_tag);
  const http::Response ok = build_ui_page_response(entry, {});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.shared_body.get(), entry.body.get());
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(ok.headers.items(), entry.headers.items());
  const http::Response same = build_ui_page_response(entry, with_header("if-none-match", entry.entity_tag));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body_bytes(), "");
  EXPECT_FALSE(same.headers.has("content-type"));
  EXPECT_EQ(same.headers.get("etag"), entry.entity_tag);
}

}  // namespace
}  // namespace sivo::api::pages
