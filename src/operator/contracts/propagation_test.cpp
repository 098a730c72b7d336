// The rate and rename propagation over real project folders: the one-file fix is a stand-in that
// writes what a model would, the compile check is the real py_compile.
#include "operator/contracts/propagation.h"

#include <gtest/gtest.h>

#include <map>

#include "core/process.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "core/whole_file.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;
using sivo::testing::run_awaitable;
using sivo::testing::write_file;

struct Asked {
  std::string path, instruction;
  std::optional<std::chrono::seconds> limit;
};

// Doors whose fix writes the scripted text into the file it is asked about.
struct Doors final : PropagationDoors {
  std::vector<std::string> labels;
  std::vector<Asked> asked;
  std::map<std::string, std::string> answers;  // file name -> new text

  void label(std::string l) override { labels.push_back(std::move(l)); }
  boost::asio::awaitable<void> fix(fs::path path, std::string instruction,
                                   std::optional<std::chrono::seconds> limit) override {
    asked.push_back({path.string(), instruction, limit});
    const auto it = answers.find(path.filename().string());
    if (it != answers.end()) write_file(path, it->second);
    co_return;
  }
  boost::asio::awaitable<std::string> compile(fs::path file) override {
    ProcessSpec spec{.program = "python3", .args = {"-m", "py_compile", file.string()}};
    spec.env["PYTHONDONTWRITEBYTECODE"] = "1";
    auto ran = run_process(spec);
    co_return ran && ran->exit_code == 0 ? "Syntax OK" : "SyntaxError: " + (ran ? ran->err : std::string());
  }
};

bool has(const std::vector<std::string>& labels, std::string_view part) {
  return std::ranges::any_of(labels, [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

constexpr const char* kRateRequest = "Change the tax rate from 7% to 8% across the shop.";

TEST(RatePropagation, AStaleFileIsRedrivenAndKeptOnlyWhenTheOldRateIsGoneAndItCompiles) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // what the model writes into cart.py
    bool kept;
  };
  const std::string stale = "def total(price):\n    return price * 1.07\n";
  const std::vector<Case> cases = {
      {"updated", "def total(price):\n    return price * 1.08\n", true},
      {"syntax broken", "def total(price:\n    return price * 1.08\n", false},
      {"old rate left", "def total(price):\n    return round(price * 1.07, 2)\n", false},
      {"nothing written", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    write_file(dir.path() / "rates.py", "TAX_RATE = 0.08\nseparate_x = 0.07\n");
    const fs::path cart = write_file(dir.path() / "cart.py", stale);
    write_file(dir.path() / "shop" / "invoice.py", "def gross(n):\n    return n * 1.08\n");
    Doors doors;
    if (c.answer) doors.answers["cart.py"] = *c.answer;
    std::vector<std::string> changed = {(dir.path() / "rates.py").string()};
    const bool verified = run_awaitable(propagate_rate_change(kRateRequest, dir.path(), changed, doors));

    EXPECT_EQ(verified, c.kept);
    ASSERT_EQ(doors.asked.size(), 1u) << "only the stale file is re-driven";
    EXPECT_EQ(doors.asked[0].path, cart.string());
    EXPECT_EQ(doors.asked[0].limit, std::chrono::seconds(120));
    EXPECT_NE(doors.asked[0].instruction.find("The tax rate has changed from 7% to 8%. The file `cart.py` still "
                                              "reflects the OLD 7% rate."),
              std::string::npos);
    EXPECT_TRUE(has(doors.labels, "Rate-change propagation incomplete: 1 file(s) still use the old 7% rate. "
                                  "Re-driving the model to finish updating them to 8%"));
    EXPECT_EQ(read_whole_file(dir.path() / "rates.py"), "TAX_RATE = 0.08\nseparate_x = 0.07\n");
    if (c.kept) {
      EXPECT_TRUE(has(doors.labels, "Rate-change re-drive: the model updated cart.py to the new 8% rate"));
      EXPECT_EQ(changed.back(), cart.string());
    } else {
      EXPECT_TRUE(has(doors.labels, "Rate-change re-drive did not complete cart.py - reverted byte-exact"));
      EXPECT_EQ(read_whole_file(cart), stale);
      EXPECT_EQ(changed.size(), 1u);
    }
  }
}

TEST(RatePropagation, NoRateChangeOrNoStaleFileAsksNoModel) {
  sivo::testing::TempDir dir;
  write_file(dir.path() / "cart.py", "def total(price):\n    return price * 1.08\n");
  Doors doors;
  std::vector<std::string> changed;
  EXPECT_FALSE(run_awaitable(propagate_rate_change("tidy up the shop", dir.path(), changed, doors)));
  EXPECT_FALSE(run_awaitable(propagate_rate_change(kRateRequest, std::nullopt, changed, doors)));
  EXPECT_TRUE(run_awaitable(propagate_rate_change(kRateRequest, dir.path(), changed, doors)))
      << "already propagated: verified without a label";
  EXPECT_TRUE(doors.asked.empty());
  EXPECT_TRUE(doors.labels.empty());
}

TEST(RenamePropagation, AnUnambiguousNewNameIsPutInPlaceWithoutTheModel) {
  sivo::testing::TempDir dir;
  const fs::path billing = write_file(dir.path() / "billing.py", "def parse_rate_v2(s):\n    return float(s)\n");
  const fs::path app = write_file(dir.path() / "app.py",
                                  "from billing import parse_rate\n\nprint(parse_rate('1'), parse_rate_old)\n");
  Doors doors;
  std::vector<std::string> changed = {billing.string()};
  EXPECT_TRUE(run_awaitable(propagate_cross_file_rename(changed, doors)));
  EXPECT_EQ(read_whole_file(app), "from billing import parse_rate_v2\n\nprint(parse_rate_v2('1'), parse_rate_old)\n")
      << "the longer identifier is not touched";
  EXPECT_TRUE(doors.asked.empty());
  EXPECT_EQ(doors.labels,
            std::vector<std::string>{
                "Cross-file propagation: deterministically replaced `parse_rate` with `parse_rate_v2` in app.py"});
  EXPECT_EQ(changed, (std::vector<std::string>{billing.string(), app.string()}));
}

TEST(RenamePropagation, AnAmbiguousRenameGoesToTheModelAndAPassIsJudgedByTheFileItLeaves) {
  sivo::testing::TempDir dir;
  const fs::path billing =
      write_file(dir.path() / "billing.py", "def parse_rate_v2(s):\n    return float(s)\n\ndef fmt(x):\n    return x\n");
  const fs::path app = write_file(dir.path() / "app.py", "from billing import parse_rate\n");
  Doors doors;
  std::vector<std::string> changed = {billing.string()};
  // The stand-in has no answer: the file stays, the pass changed nothing (no further pass).
  EXPECT_FALSE(run_awaitable(propagate_cross_file_rename(changed, doors)));
  ASSERT_EQ(doors.asked.size(), 1u);
  EXPECT_EQ(doors.asked[0].path, app.string());
  EXPECT_FALSE(doors.asked[0].limit) << "the model repair has no limit of its own";
  EXPECT_EQ(doors.asked[0].instruction,
            "In app.py, the reference `parse_rate` imported from billing.py is now BROKEN or stale: billing.py now "
            "defines/exports: fmt, parse_rate_v2. Update app.py to use the correct replacement name for "
            "`parse_rate` in the import statement AND at every call site, keeping behaviour identical. Change "
            "nothing else.");
  EXPECT_EQ(doors.labels,
            std::vector<std::string>{"Cross-file propagation: fixing app.py (stale `parse_rate` vs billing.py)"});

  // With an answer the fix lands and the pass changed something; the next finds nothing stale.
  Doors answered;
  answered.answers["app.py"] = "from billing import parse_rate_v2\n";
  EXPECT_TRUE(run_awaitable(propagate_cross_file_rename(changed, answered)));
  EXPECT_FALSE(run_awaitable(propagate_cross_file_rename(changed, answered)));
  EXPECT_EQ(answered.asked.size(), 1u);
  EXPECT_EQ(read_whole_file(app), "from billing import parse_rate_v2\n");
  EXPECT_EQ(changed.back(), app.string());
}

TEST(RenamePropagation, ReplacingWholeWordsLeavesLongerIdentifiersAlone) {
  const auto [text, count] = replace_whole_word("foo(foo_bar, myfoo, foo)", "foo", "bar");
  EXPECT_EQ(text, "bar(foo_bar, myfoo, bar)");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(replace_whole_word("nothing", "foo", "bar").second, 0u);
}

}  // namespace
}  // namespace sivo::operator_::contracts
