#include "operator/code_checks/nav_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::code_checks {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

struct NavContext : ::testing::Test {
  sivo::testing::TempDir dir;
  fs::path project = dir.path() / "shop";
  ManualClock clock;
  NavScanCache cache{clock};
  MapEnv env{{"PATH", ProcessEnv::instance().get("PATH").value_or("")},
             {"RUST_ANALYZER", std::string(SIVO_CHECKS_TESTDATA) + "/fake_language_server.py"}};
};

// With the switch on and no sidecar, the language server's symbols lead the navigation block.
TEST_F(NavContext, LanguageServerSymbolsWhenTheSwitchAllows) {
  put_file(project / "Cargo.toml", "[package]\nname = \"shop\"\n");
  put_file(project / "src/cart.rs",
             "pub struct Cart {\n    items: u8,\n}\npub fn total_price(c: &Cart) -> u8 {\n    c.items\n}\n");
  put_file(project / "src/main.rs", "mod cart;\nfn main() {\n    let t = total_price(&cart);\n}\n");
  env.set("SIVO_LSP_AUTOGEN", "1");
  const std::string text = build_semantic_nav_context(env, cache, project, "fix total_price in the cart");
  EXPECT_TRUE(text.starts_with("PROJECT MAP — 2 code file(s), ranked and token-budgeted for this task."))
      << text;
  EXPECT_NE(text.find("- src/cart.rs [rank="), std::string::npos) << text;
  EXPECT_NE(text.find("named-symbol"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nSEMANTIC NAV CONTEXT (LSP-backed"), std::string::npos) << text;
  EXPECT_NE(text.find("- total_price @ src/cart.rs:4 [rs/lsp] — pub fn total_price(c: &Cart) -> u8 {"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("References (capped):\n- total_price: "), std::string::npos) << text;
  EXPECT_NE(text.find("- total_price: src/cart.rs:4 — pub fn total_price"), std::string::npos) << text;
  EXPECT_NE(text.find("- total_price: src/main.rs:3 — let t = total_price(&cart);"), std::string::npos)
      << text;
  // The exact switch only: an upper-case TRUE leaves the definitions to the static scan.
  env.set("SIVO_LSP_AUTOGEN", "TRUE");
  const std::string statics = build_semantic_nav_context(env, cache, project, "fix total_price in the cart");
  EXPECT_EQ(statics.find("[rs/lsp]"), std::string::npos) << statics;
  EXPECT_NE(statics.find("[rs/static]"), std::string::npos) << statics;
}

TEST_F(NavContext, SidecarElementsAreScreened) {
  put_file(project / "app/main.py", "def serve():\n    pass\n");
  put_file(dir.path() / "outside.py", "def secret():\n");
  const nlohmann::json sidecar = {{"symbols",
                                   {{{"path", "../outside.py"}, {"name", "secret"}},
                                    {{"path", "/etc/passwd"}, {"name", "rooted_name"}},
                                    {{"path", "app\\main.py"}, {"name", "backslashed_name"}},
                                    {{"path", "./app/main.py"}, {"name", "  handle_order(x)"}, {"line", 0}},
                                    {{"path", "app/main.py"}, {"name", "x"}},
                                    {{"path", "app/main.py"}, {"name", "9lives"}},
                                    {{"path", "app/main.py"},
                                     {"name", "far_away"},
                                     {"line", 999999},
                                     {"signature", "  def far_away():  "}}}}};
  put_file(project / ".sivora/lsp_nav.json", sidecar.dump());
  const std::string text = build_semantic_nav_context(env, cache, project, "handle_order and far_away");
  EXPECT_NE(text.find("- handle_order @ app/main.py:1 [py/lsp] — handle_order\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- far_away @ app/main.py:200000 [py/lsp] — def far_away():\n"), std::string::npos)
      << text;
  for (const char* rejected : {"secret", "rooted_name", "backslashed_name", "9lives", " x,"}) {
    EXPECT_EQ(text.find(rejected), std::string::npos) << rejected << "\n" << text;
  }
  EXPECT_NE(text.find("— serve, handle_order, far_away"), std::string::npos) << text;
}

TEST_F(NavContext, EmptyAndCachedScans) {
  EXPECT_EQ(build_semantic_nav_context(env, cache, dir.path() / "missing", "x"), "");
  fs::create_directories(project);
  EXPECT_EQ(build_semantic_nav_context(env, cache, project, "anything"), "");
  // The scan of a project is reused for two minutes: a file added meanwhile shows after that.
  put_file(project / "a.py", "def alpha():\n");
  EXPECT_EQ(build_semantic_nav_context(env, cache, project, "alpha"), "");
  clock.advance(std::chrono::seconds(121));
  EXPECT_NE(build_semantic_nav_context(env, cache, project, "alpha").find("- a.py [rank="),
            std::string::npos);
}

TEST(NavWords, TermsAndWholeWords) {
  EXPECT_EQ(
      request_terms("Fix parseState in cart_view.rs"),
      (std::vector<std::string>{"fix", "parsestate", "cart_view.rs", "cart", "view"}));
  EXPECT_EQ(request_terms("Edit io_map.js"), (std::vector<std::string>{"edit", "io_map.js", "map"}));
  EXPECT_EQ(request_terms("Fix parse_state.rs now, ok"),
            (std::vector<std::string>{"fix", "parse_state.rs", "parse", "state", "now"}));
  EXPECT_TRUE(mentions_word("call Total_Price(x)", "total_price"));
  EXPECT_FALSE(mentions_word("subtotal_price", "total_price"));
  EXPECT_FALSE(mentions_word("a", "a"));
}

}  // namespace
}  // namespace sivo::operator_::code_checks
