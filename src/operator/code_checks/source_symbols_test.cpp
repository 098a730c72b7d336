#include "operator/code_checks/source_symbols.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "operator/code_checks/lsp_symbols.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::code_checks {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<SourceFileSymbols>& files, const std::string& path) {
  for (const auto& f : files) {
    if (f.path == path) return f.names;
  }
  return {"<no record for " + path + ">"};
}

TEST(SourceSymbols, DeclarationsPerLanguage) {
  sivo::testing::TempDir dir;
  struct Case {
    const char* file;
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a.py",
       "class Shop:\n    async def fetch(url):\n        pass\ndef f():\n    pass\ndef total(x):\n",
       {"Shop", "fetch", "total"}},
      {"b.rs",
       "pub(crate) fn load() {}\nimpl Loader {\n    fn run(&self) {}\n}\npub struct Loader;\n",
       {"load", "run", "Loader"}},
      {"c.js",
       "const add = (a, b) => a + b;\nconst LIMIT = 5;\nexport function main() {}\n",
       {"add", "main"}},
      {"d.cpp", "#define X {\nstatic int *make_buf(size_t n) {\nint proto(int a);\n", {"make_buf"}},
      {"E.java", "public final class Parser extends Base {\n", {"Parser"}},
      {"f.go", "func Serve() {\ntype Config struct {\n", {"Serve", "Config"}},
      // Any leading white space is removed: a form feed, a no-break space.
      {"g.py", "\fdef paged(x):\n\xC2\xA0\xC2\xA0" "def spaced(y):\n", {"paged", "spaced"}},
  };
  for (const auto& c : cases) put_file(dir.path() / "src" / c.file, c.text);
  std::string many;
  for (int i = 0; i < 20; ++i) many += "def fn_" + std::to_string(i) + "():\n    pass\n";
  many += "def fn_0():\n";
  put_file(dir.path() / "src/many.py", many);
  put_file(dir.path() / "node_modules/x/skip.js", "function hidden() {}\n");
  put_file(dir.path() / ".github/skip.py", "def hidden():\n");
  put_file(dir.path() / "site-packages/skip.py", "def hidden():\n");
  const auto files = extract_source_symbols(dir.path());
  for (const auto& c : cases) EXPECT_EQ(names_of(files, std::string("src/") + c.file), c.names) << c.file;
  EXPECT_EQ(names_of(files, "src/many.py").size(), 12u);
  for (const auto& f : files) EXPECT_EQ(f.path.find("skip"), std::string::npos) << f.path;
  const auto rs =
      std::find_if(files.begin(), files.end(), [](const auto& f) { return f.path == "src/b.rs"; });
  ASSERT_NE(rs, files.end());
  EXPECT_EQ(rs->lang, "rs");
  EXPECT_EQ(rs->symbols[1].line, 3u);
  EXPECT_EQ(rs->symbols[1].signature, "fn run(&self) {}");
  EXPECT_EQ(rs->symbols[1].kind, "static");
}

TEST(SourceSymbols, IdentifiersLanguagesAndSkippedFolders) {
  EXPECT_EQ(leading_identifier("  parse_state(x)"), "parse_state");
  EXPECT_EQ(leading_identifier("f()"), std::nullopt);
  EXPECT_EQ(leading_identifier("9lives"), std::nullopt);
  EXPECT_EQ(language_of_extension("TSX"), "ts");
  EXPECT_EQ(language_of_extension("md"), std::nullopt);
  EXPECT_TRUE(is_skipped_source_folder("node_modules"));
  EXPECT_FALSE(is_skipped_source_folder("src"));
}

// The language-server client against our small server: framing, ids matched past notifications,
// the symbols of each file, the report of the session.
struct LspClient : ::testing::Test {
  sivo::testing::TempDir dir;
  fs::path root = dir.path() / "my crate";
  MapEnv env{{"PATH", ProcessEnv::instance().get("PATH").value_or("")},
             {"RUST_ANALYZER", std::string(SIVO_CHECKS_TESTDATA) + "/fake_language_server.py"}};
};

TEST_F(LspClient, SymbolsOfEveryFileFromTheServer) {
  put_file(root / "Cargo.toml", "[package]\nname = \"x\"\n");
  std::string fields;
  for (int i = 0; i < 20; ++i) fields += "    field_" + std::to_string(i) + ": u8,\n";
  put_file(root / "src/main.rs", "pub struct Config {\n" + fields + "}\nfn main() {}\n");
  put_file(root / "src/lib.rs", "pub fn load() -> u8 { 1 }\nfn x() {}\nenum Mode { A }\n");
  put_file(root / "target/debug/build.rs", "fn hidden() {}\n");
  const auto result =
      collect_lsp_symbols(env, SystemClock::instance(), root, std::chrono::milliseconds(10'000));
  EXPECT_EQ(result.report["status"], "ok") << result.report.dump();
  EXPECT_TRUE(result.report["failure"].is_null());
  EXPECT_EQ(result.report["files_discovered"], 2);
  EXPECT_EQ(result.report["files_opened"], 2);
  EXPECT_EQ(result.report["responses_seen"], 3);
  EXPECT_EQ(result.report["methods_sent"],
            nlohmann::ordered_json({"initialize", "initialized", "textDocument/didOpen",
                                    "textDocument/documentSymbol", "textDocument/didOpen",
                                    "textDocument/documentSymbol", "shutdown"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "failure", "transport", "server", "total_ms",
                                            "files_discovered", "files_opened", "document_symbol_requests",
                                            "responses_seen", "symbols", "methods_sent", "events"}));
  const auto main_names = names_of(result.files, "src/main.rs");
  ASSERT_EQ(main_names.size(), 12u);
  EXPECT_EQ(main_names.front(), "Config");
  EXPECT_EQ(names_of(result.files, "src/lib.rs"), (std::vector<std::string>{"load", "Mode"}));
  for (const auto& f : result.files) {
    EXPECT_EQ(f.lang, "rs");
    for (const auto& s : f.symbols) EXPECT_EQ(s.kind, "lsp");
  }
  const auto lib =
      std::find_if(result.files.begin(), result.files.end(), [](auto& f) { return f.path == "src/lib.rs"; });
  ASSERT_NE(lib, result.files.end());
  EXPECT_EQ(lib->symbols[1].line, 3u);
  EXPECT_EQ(lib->symbols[1].signature, "enum Mode { A }");
}

TEST_F(LspClient, SkippedAndUnavailableSessions) {
  auto none = collect_lsp_symbols(env, SystemClock::instance(), root);
  EXPECT_EQ(none.report["status"], "skipped");
  EXPECT_EQ(none.report["failure"], "missing Cargo.toml");
  EXPECT_TRUE(none.report["total_ms"].is_number());
  put_file(root / "Cargo.toml", "[package]\n");
  put_file(root / "target/a.rs", "fn hidden() {}\n");
  put_file(root / ".cargo/b.rs", "fn hidden() {}\n");
  EXPECT_EQ(collect_lsp_symbols(env, SystemClock::instance(), root).report["failure"], "no Rust files");
  put_file(root / "src/main.rs", "fn main() {}\n");
  env.set("RUST_ANALYZER", (dir.path() / "no-such-server").string());
  const auto missing = collect_lsp_symbols(env, SystemClock::instance(), root);
  EXPECT_EQ(missing.report["status"], "unavailable");
  EXPECT_EQ(missing.report["failure"], "rust-analyzer spawn failed");
  // A server that never answers is given up on after the read limit.
  env.set("RUST_ANALYZER", std::string(SIVO_CHECKS_TESTDATA) + "/silent_language_server.sh");
  const auto silent = collect_lsp_symbols(env, SystemClock::instance(), root, std::chrono::milliseconds(50));
  EXPECT_EQ(silent.report["status"], "failed");
  EXPECT_EQ(silent.report["failure"], "initialize response failed");
}

// The report counts the files whose opening was written: a server that has closed its input was
// sent nothing after its answer to initialize.
TEST_F(LspClient, OnlyWrittenOpeningsAreCounted) {
  put_file(root / "Cargo.toml", "[package]\n");
  put_file(root / "src/main.rs", "fn main() {}\n");
  env.set("RUST_ANALYZER", std::string(SIVO_CHECKS_TESTDATA) + "/hangup_language_server.py");
  const auto result = collect_lsp_symbols(env, SystemClock::instance(), root, std::chrono::milliseconds(10'000));
  EXPECT_EQ(result.report["status"], "ok") << result.report.dump();
  EXPECT_EQ(result.report["files_discovered"], 1);
  EXPECT_EQ(result.report["files_opened"], 0) << result.report.dump();
  EXPECT_EQ(result.report["responses_seen"], 1);
  EXPECT_TRUE(result.files.empty());
}

TEST(LspUris, FileUri) {
  EXPECT_EQ(file_uri("/home/a b/src/main.rs"), "file:///home/a%20b/src/main.rs");
  EXPECT_EQ(file_uri("C:\\p\\src\\main.rs"), "file:///C:/p/src/main.rs");
}

}  // namespace
}  // namespace sivo::operator_::code_checks
