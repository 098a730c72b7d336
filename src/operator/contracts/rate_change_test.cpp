// Reading a rate change from a request, rewriting rate literals and only those, the factor test the
// after-run phase uses, and the verification over a project's files.
#include "operator/contracts/rate_change.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using sivo::testing::write_file;

TEST(RateChangeContract, OnlyFromPercentToAnotherPercentIsAChange) {
  struct Case {
    const char* request;
    std::optional<std::pair<double, double>> change;
  };
  const std::vector<Case> cases = {
      {"Change the VAT from 20% to 21%.", std::pair{20.0, 21.0}},
      {"update the tax rate FROM 7.5% TO 8%, everywhere", std::pair{7.5, 8.0}},
      {"rates go from 5%\") to 7%';", std::pair{5.0, 7.0}},
      {"change it from \"5%\" to 7%", std::nullopt},  // only trailing marks are dropped
      {"from 20 percent to 21 percent", std::nullopt},
      {"from 20% to 20%", std::nullopt},
      {"from (20%) to 21%", std::nullopt},
      {"from -5% to 7%", std::nullopt},
      {"change the tax rate from 0.07 to 0.08", std::nullopt},
      {"from 5% to", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto got = check_rate_change_contract(c.request);
    ASSERT_EQ(got.has_value(), c.change.has_value());
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->old_rate, c.change->first);
    EXPECT_DOUBLE_EQ(got->new_rate, c.change->second);
  }
}

TEST(RateChangeContract, RateValuesAreWrittenInTheirShortestForm) {
  EXPECT_EQ(format_rate_value(0.07), "0.07");
  EXPECT_EQ(format_rate_value(1.07), "1.07");
  EXPECT_EQ(format_rate_value(10), "10");
  EXPECT_EQ(format_rate_value(0.075), "0.075");
  EXPECT_EQ(format_rate_value(100), "100");
  EXPECT_EQ(format_rate_value(0), "0");
}

TEST(RateRewrite, OnlyLiteralsStandingAsTheRateAreRewritten) {
  const RateRewriteRule spec = rate_rewrite_rule({5, 7});
  struct Case {
    const char* line;
    std::optional<std::string> rewritten;
  };
  const std::vector<Case> cases = {
      {"total = price * 0.05", "total = price * 0.07"},
      {"TAX_RATE = 0.05", "TAX_RATE = 0.07"},
      {"taxRate = 0.05", "taxRate = 0.07"},
      {"amount * 1.05", "amount * 1.07"},
      {"1.05 *amount", "1.07 *amount"},
      {"rate = 0.050", "rate = 0.07"},
      {"threshold = 0.05", std::nullopt},
      {"factor = 1.05", std::nullopt},
      {"x = 5", std::nullopt},
      {"y = ab0.05 * 2", std::nullopt},
      {"v = 0.05.1 * 2", std::nullopt},
      // "rate" is only letters inside these words: no identifier part names a rate.
      {"separate_x = 0.05", std::nullopt},
      {"generated = 0.05", std::nullopt},
      {"if price > 0.05:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rewrite_rate_literals(c.line, spec), c.rewritten);
  }
  // A rate line among others keeps every other byte.
  EXPECT_EQ(rewrite_rate_literals("separate_x = 0.05\nTAX = 0.05\nn = price * 0.05  # 0.05\n", spec),
            "separate_x = 0.05\nTAX = 0.07\nn = price * 0.07  # 0.05\n");
}

TEST(RateRewrite, ZeroAndOneAreNeverRateLiterals) {
  // From 0%: the fraction 0 is not matched, the multiplier 1.0 is not either.
  EXPECT_FALSE(rewrite_rate_literals("rate = 0.0\nx = y * 1.0\n", rate_rewrite_rule({0, 7})));
  // From 100%: the fraction 1 is ignored, the multiplier 2 still counts.
  const auto from_all = rate_rewrite_rule({100, 50});
  EXPECT_FALSE(rewrite_rate_literals("rate = 1.0 * x", from_all));
  EXPECT_EQ(rewrite_rate_literals("y = x * 2.0", from_all), "y = x * 1.5");
}

TEST(RateFactor, OnlyAMultipliedLiteralIsAnOldRateUse) {
  const RateChange change{7, 8};
  EXPECT_EQ(find_old_rate_use("total = price * 1.07\n", change), "total = price * 1.08\n");
  EXPECT_EQ(find_old_rate_use("tax = 0.07 * price\n", change), "tax = 0.08 * price\n");
  EXPECT_FALSE(find_old_rate_use("TAX_RATE = 0.07\nif discount == 0.07:\n    pass\n", change));
  EXPECT_FALSE(find_old_rate_use("x = y * 0\n", {0, 5}));
  EXPECT_TRUE(holds_rate_factor("total = price * 1.08", 8));
  EXPECT_FALSE(holds_rate_factor("TAX_RATE = 0.08", 8));
}

TEST(RateVerify, TheNewRateMustBeThereTheOldGoneAndOnlyPythonIsCompiled) {
  sivo::testing::TempDir dir;
  const fs::path price = write_file(dir.path() / "price.py", "def total(p):\n    return p * 1.08\n");
  const fs::path web = write_file(dir.path() / "cart.js", "const total = p => p * 1.08;\n");
  const fs::path plain = write_file(dir.path() / "notes.py", "separate_x = 0.07\n");
  std::vector<fs::path> compiled;
  bool compiles = true;
  struct ScriptedCompile final : CompileCheck {
    std::vector<fs::path>& compiled;
    bool& compiles;
    ScriptedCompile(std::vector<fs::path>& c, bool& ok) : compiled(c), compiles(ok) {}
    boost::asio::awaitable<std::string> compile(fs::path f) override {
      compiled.push_back(f);
      co_return compiles ? "Syntax OK" : "SyntaxError: invalid syntax";
    }
  } compile(compiled, compiles);
  const RateChange change{7, 8};
  using sivo::testing::run_awaitable;
  EXPECT_TRUE(run_awaitable(verify_rate_change_files({price, web, plain}, change, compile)));
  EXPECT_EQ(compiled, std::vector<fs::path>{price}) << "the script is not compiled as Python";
  EXPECT_TRUE(run_awaitable(verify_rate_change({price, web, plain}, change, compile)));

  EXPECT_FALSE(run_awaitable(verify_rate_change_files({plain}, change, compile))) << "no new rate anywhere";
  EXPECT_FALSE(run_awaitable(verify_rate_change_files({price, dir.path() / "gone.py"}, change, compile)));
  write_file(dir.path() / "old.py", "TAX_RATE = 0.07\n");
  EXPECT_FALSE(run_awaitable(verify_rate_change_files({price, dir.path() / "old.py"}, change, compile)));
  compiles = false;
  EXPECT_FALSE(run_awaitable(verify_rate_change_files({price}, change, compile)));
  EXPECT_FALSE(run_awaitable(verify_rate_change({price}, change, compile)));
}

TEST(RateWalk, HiddenAndDependencyFoldersAreNotEntered) {
  sivo::testing::TempDir dir;
  for (const char* f : {"a.py", "pkg/b.py", ".git/c.py", "venv/d.py", "node_modules/e.py", "__pycache__/f.py",
                        "target/g.py", "lib/site-packages/h.py", "notes.txt"})
    write_file(dir.path() / f, "x = 1\n");
  std::vector<std::string> names;
  for (const auto& f : walk_rate_files(dir.path())) names.push_back(fs::relative(f, dir.path()).string());
  EXPECT_EQ(names, (std::vector<std::string>{"a.py", "pkg/b.py"}));
}

}  // namespace
}  // namespace sivo::operator_::contracts
