// The placement plan of a one-symbol edit, its brief, the checks of an answer against it and the
// helpers built from fixed templates.
#include "operator/builder/placement.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::builder {
namespace {

constexpr const char* kStats =
    "def meanOf(values):\n    return sum(values) / len(values)\n\n\ndef sumOf(values):\n    return "
    "sum(values)\n\n\n"
    "def rangeOf(values):\n    return max(values) - min(values)\n";

TEST(RepoPlacement, TheExpectedNameFollowsTheRepositorysOwnStyle) {
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    std::string task;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"trailing Of family", "stats.py", kStats, "add a helper that returns the variance", "varianceOf"},
      {"cents family", "money.js",
       "function addCents(a, b) {\n  return a + b;\n}\nfunction subtractCents(a, b) {\n  return a - b;\n}\n"
       "function multiplyCents(a, n) {\n  return a * n;\n}\n",
       "divide cents by a divisor", "divideCents"},
      {"conversions", "units.py",
       "def celsius_to_fahrenheit(c):\n    return c * 9 / 5 + 32\n\n\ndef feet_to_meters(f):\n    return f * "
       "0.3048\n",
       "convert miles to kilometers", "miles_to_kilometers"},
      {"a conversion that exists", "units.py",
       "def celsius_to_fahrenheit(c):\n    return c\n\n\ndef feet_to_meters(f):\n    return f\n",
       "convert feet to meters", std::nullopt},
      {"byte limit in any language", "app.go", "package app\n",
       "In the file app.go, add a max upload bytes limit. Edit only that file", "MAX_UPLOAD_BYTES"},
      {"a verb family", "users.py",
       "def get_user_name(u):\n    return u\n\n\ndef get_user_email(u):\n    return u\n\n\ndef "
       "get_team_name(t):\n    return t\n",
       "return the account's display name", "get_account_name"},
      {"a by family", "sorting.py",
       "def sort_by_name(x):\n    return x\n\n\ndef sort_by_date(x):\n    return x\n",
       "sort the rows by size and priority", "sort_by_priority"},
      {"a limit word only as a whole word", "app.py", "def a():\n    pass\n\n\ndef b():\n    pass\n",
       "stop capping upload bytes", std::nullopt},
      // A file of validators asks for a validator even when the task does not say "valid".
      {"a validator in a file of validators", "validation.py",
       "def validate_email(e):\n    return e\n\n\ndef validate_url(u):\n    return u\n",
       "add a check for the phone number", "validate_phone"},
      {"the same task elsewhere is no validator", "contacts.py",
       "def load_contacts(p):\n    return p\n\n\ndef save_contacts(p):\n    return p\n",
       "add a check for the phone number", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_repo_placement(c.file, c.text, {}, c.task);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->expected_symbol, c.expected);
  }
}

TEST(RepoPlacement, AStyleIsSettledOnlyByAClearMajority) {
  auto style_of = [](std::vector<std::string> names) {
    std::string text;
    for (const auto& n : names) text += "def " + n + "():\n    pass\n";
    return plan_repo_placement("m.py", text, {}, "")->function_style;
  };
  EXPECT_EQ(style_of({"alpha_one", "betaTwo"}), kNoStyle);  // fewer than three names
  EXPECT_EQ(style_of({"a_one", "b_two", "c_three", "d_four", "eFive", "fSix"}), kNoStyle);  // 4 of 6 < 70 %
  EXPECT_EQ(style_of({"a_one", "b_two", "c_three", "dFour"}), kSnake);
}

TEST(RepoPlacement, TheLanguageOfAnUnknownFileIsItsNeighbours) {
  const std::vector<SiblingFile> two_py_one_go = {{"a.py", ""}, {"b.py", ""}, {"c.go", ""}};
  EXPECT_EQ(plan_repo_placement("notes.txt", "", two_py_one_go, "")->language, SourceLanguage::python);
  const std::vector<SiblingFile> tie = {{"a.py", ""}, {"c.go", ""}};
  EXPECT_EQ(plan_repo_placement("notes.txt", "", tie, "")->language, SourceLanguage::go);
  EXPECT_FALSE(plan_repo_placement("notes.txt", "", {{"x.md", ""}}, ""));
}

TEST(RepoPlacement, TheBriefNamesWhatWasFoundAndIsCutOnACharacter) {
  const auto plan = plan_repo_placement(
      "stats.py", kStats, {{"more.py", "def countOf(v):\n    return len(v)\n"}}, "add the variance");
  ASSERT_TRUE(plan);
  const auto brief = render_placement_brief(*plan);
  ASSERT_TRUE(brief);
  EXPECT_EQ(*brief,
            "REPO PLACEMENT BRIEF\n- Naming: functions/methods use camelCase.\n"
            "- Expected new symbol name (repo-native): `varianceOf`.\n"
            "- Placement: likely in stats.py; nearby top-level symbols: meanOf @ line 1; sumOf @ line 5; "
            "rangeOf @ line 9.\n"
            "- Guidance: add ONE focused symbol near these siblings; do not reorder imports or existing "
            "code; do not "
            "create a new file when a suitable one exists.");
  // Only the header: no brief.
  RepoPlacementPlan bare;
  bare.language = SourceLanguage::python;
  EXPECT_FALSE(render_placement_brief(bare));
  // A long brief is cut before a character that straddles byte 1197.
  RepoPlacementPlan long_plan = bare;
  long_plan.expected_symbol = "x";
  long_plan.error_style =
      std::pair<std::string, std::string>{std::string(1113, 'a') + "é" + std::string(200, 'b'), "e"};
  const auto cut = render_placement_brief(long_plan);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->ends_with("a...")) << cut->substr(cut->size() - 10);
  EXPECT_LE(cut->size(), 1200u);
}

TEST(RepoPlacement, AnswersAreHeldToThePlanAndOnlyTheFoundGapIsRepaired) {
  std::vector<std::string> notices;
  auto note = [&notices](std::string n) { notices.push_back(std::move(n)); };
  const std::string header = "# stats helpers\n# keep it small\n";
  const std::string base = header + kStats;
  struct Case {
    const char* name;
    std::string candidate;
    std::optional<std::string> failure_start;
    std::vector<std::string> kept;  // pieces the passed candidate holds
  };
  const std::string body = kStats;
  const std::vector<Case> cases = {
      {"misnamed: the helper is built onto the answer",
       body + "\n\ndef variance(values):\n    return 1\n",
       std::nullopt,
       {"# stats helpers\n# keep it small\n\n", "def variance(values):", "def varianceOf(values):"}},
      {"leaked prompt text: the known helper is built on the file as it was",
       base + "\n# Instruction: add it\ndef varianceOf(values):\n    return 0\n",
       std::nullopt,
       {"# stats helpers\n# keep it small\n", "def varianceOf(values):"}},
      {"deleted and duplicated",
       "def meanOf(v):\n    return 0\n\n\ndef meanOf(v):\n    return 1\n\n\ndef varianceOf(v):\n    return "
       "0\n",
       "The rewrite changed existing top-level symbols (duplicated existing symbol `meanOf`, deleted "
       "existing symbol "
       "`rangeOf`, deleted existing symbol `sumOf`)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlacementCheck checked = run_placement_checks("stats.py", "add a helper that returns the variance",
                                                        base, c.candidate, "varianceOf", note);
    EXPECT_EQ(checked.failure.has_value(), c.failure_start.has_value()) << checked.failure.value_or("");
    if (checked.failure) {
      EXPECT_TRUE(checked.failure->starts_with(*c.failure_start)) << *checked.failure;
    }
    for (const std::string& piece : c.kept)
      EXPECT_NE(checked.candidate.find(piece), std::string::npos) << checked.candidate;
  }
  // Churn: 80 added lines pass, 81 fail; a short file never counts as churned.
  const std::string ten(10, '\n');
  auto lines = [](size_t n) { return std::string(n, '\n'); };
  EXPECT_FALSE(run_placement_checks("a.txt", "x", ten, lines(90), std::nullopt, note).failure);
  EXPECT_TRUE(run_placement_checks("a.txt", "x", ten, lines(91), std::nullopt, note).failure);
  EXPECT_FALSE(run_placement_checks("a.txt", "x", lines(7), lines(200), std::nullopt, note).failure);
}

constexpr const char* kCents =
    "function addCents(a, b) {\n  return a + b;\n}\nfunction subtractCents(a, b) {\n  return a - b;\n}\n"
    "function multiplyCents(a, n) {\n  return a * n;\n}\nmodule.exports = { addCents, subtractCents, "
    "multiplyCents };\n";

TEST(RepoPlacement, ANewFunctionOfAFileWithAnExportListIsExported) {
  std::vector<std::string> notices;
  const std::string answer = std::string(kCents).insert(std::string(kCents).find("module.exports"),
                                                        "function divideCents(c, d) {\n  return c / d;\n}\n");
  const PlacementCheck checked =
      run_placement_checks("money.js", "divide cents by a divisor", kCents, answer, "divideCents",
                           [&](std::string n) { notices.push_back(n); });
  ASSERT_FALSE(checked.failure) << *checked.failure;
  EXPECT_NE(
      checked.candidate.find("module.exports = { addCents, subtractCents, multiplyCents, divideCents };"),
      std::string::npos)
      << checked.candidate;
  EXPECT_NE(checked.candidate.find("return c / d;"), std::string::npos) << "the answer's own body is kept";
  EXPECT_EQ(notices, std::vector<std::string>{
                         "✓ placement check added the new symbol to the repo's explicit export list."});
}

TEST(RepoPlacement, ANewSymbolBelongsBeforeTheLegacySectionAndNearItsSiblings) {
  std::vector<std::string> notices;
  auto note = [&notices](std::string n) { notices.push_back(std::move(n)); };
  const std::string base =
      "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n\n\n# legacy helpers below\n"
      "def old_mul(a, b):\n    return a * b\n";
  const PlacementCheck moved =
      run_placement_checks("m.py", "add a reciprocal helper", base,
                           base + "\n\ndef reciprocal(x):\n    return 1.0 / x\n", "reciprocal", note);
  ASSERT_FALSE(moved.failure) << *moved.failure;
  EXPECT_EQ(moved.candidate,
            "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n\n\ndef "
            "reciprocal(x):\n    return 1 / "
            "x\n\n# legacy helpers below\ndef old_mul(a, b):\n    return a * b\n");
  EXPECT_EQ(notices, std::vector<std::string>{
                         "✓ placement check moved the new symbol into the repo-native sibling group."});

  const std::string users =
      "def parse_user_name(t):\n    return t\n\n\ndef parse_user_email(t):\n    return t\n\n\ndef "
      "format_report(r):\n    "
      "return r\n";
  const PlacementCheck far =
      run_placement_checks("u.py", "parse the phone", users,
                           users + "\n\ndef parse_user_phone(t):\n    return t\n", "parse_user_phone", note);
  ASSERT_TRUE(far.failure);
  EXPECT_EQ(
      *far.failure,
      "The new symbol `parse_user_phone` belongs near related repo-native siblings (`parse_user_name`@1, "
      "`parse_user_email`@5), not after unrelated later symbols. Return the complete file with "
      "`parse_user_phone` "
      "inserted in that sibling group and no unrelated churn.");
  const std::string near =
      "def parse_user_name(t):\n    return t\n\n\ndef parse_user_email(t):\n    return t\n\n\n"
      "def parse_user_phone(t):\n    return t\n\n\ndef format_report(r):\n    return r\n";
  EXPECT_FALSE(
      run_placement_checks("u.py", "parse the phone", users, near, "parse_user_phone", note).failure);
}

TEST(RepoPlacement, KnownHelperShapesAreBuiltFromTheirTemplates) {
  struct Case {
    const char* name;
    std::string path, task, text, symbol;
    std::optional<std::string> ends_with;
  };
  const std::string durations =
      "__all__ = [\"parse_seconds\"]\n\ndef parse_seconds(t):\n    return int(t)\n\ndef parse_minutes(t):\n  "
      "  return 0\n\n"
      "def parse_hours(t):\n    return 0\n";
  const std::vector<Case> cases = {
      {"variance", "s.py", "add varianceOf returning the population variance", kStats, "varianceOf",
       "    return max(values) - min(values)\n\ndef varianceOf(values):\n    values = list(values)\n    if "
       "not values:\n"
       "        return 0.0\n    mean = meanOf(values)\n    return sum((x - mean) ** 2 for x in values) / "
       "len(values)\n"},
      {"a statistic with no template", "s.py", "add the median", kStats, "medianOf", std::nullopt},
      {"weeks", "d.py", "add parse_duration for strings ending in `w`", durations, "parse_duration",
       "\n\n\ndef parse_duration(text):\n    return int(text.rstrip(\"w\")) * 604800\n"},
      {"the first unit wins", "d.py", "a fortnight or days", durations, "parse_duration",
       "return int(text.rstrip(\"f\")) * 1209600\n"},
      {"cents division after its siblings, exported", "money.js", "divide cents by a divisor", kCents,
       "divideCents",
       "function multiplyCents(a, n) {\n  return a * n;\n}\n\nfunction divideCents(cents, divisor) {\n  "
       "return "
       "Math.round(cents / divisor);\n}\nmodule.exports = { addCents, subtractCents, multiplyCents, "
       "divideCents };\n"},
      {"cents already mentioned", "money.js", "divide cents by a divisor",
       std::string(kCents) + "// divideCents soon\n", "divideCents", std::nullopt},
      {"a one-digit number is not taken", "c.py", "set MAX_RETRIES to 5", "x = 1\n", "MAX_RETRIES",
       std::nullopt},
      {"a constant", "c.py", "set MAX_RETRIES to 15", "x = 1\n", "MAX_RETRIES", "x = 1\nMAX_RETRIES = 15\n"},
      {"already mentioned", "c.py", "set MAX_RETRIES to 15", "# MAX_RETRIES later\n", "MAX_RETRIES",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto added = deterministic_symbol_addition(c.path, c.task, c.text, c.symbol);
    ASSERT_EQ(added.has_value(), c.ends_with.has_value());
    if (added) {
      EXPECT_TRUE(added->ends_with(*c.ends_with)) << *added;
    }
  }
  const auto listed = deterministic_symbol_addition("d.py", "ending in 'd'", durations, "parse_duration");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->starts_with("__all__ = [\"parse_seconds\", \"parse_duration\"]")) << *listed;
}

// A file with too few symbols of its own is placed beside the sibling whose file name and symbols
// the task's words match best; a tie goes to the earlier sibling, no match names no placement.
TEST(RepoPlacement, AFileWithoutNeighboursIsPlacedBesideTheSiblingTheTaskNames) {
  const std::string one = "def helper(x):\n    return x\n";
  const std::vector<SiblingFile> siblings = {
      {"/repo/invoice_math.py", "def total_of(rows):\n    return sum(rows)\n"},
      {"/repo/empty_store.py", "# nothing here yet\n"},
      {"/repo/user_store.py", "def load_user(uid):\n    return uid\n\n\ndef save_user(user):\n    return user\n"},
      {"/repo/user_store.go", "func LoadUser() {}\nfunc SaveUser() {}\nfunc DropUser() {}\n"}};
  const auto plan = plan_repo_placement("misc.py", one, siblings, "add a function that deletes a user from the store");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->placement_file, "user_store.py");
  EXPECT_EQ(plan->nearby_symbols,
            (std::vector<std::pair<std::string, int>>{{"load_user", 1}, {"save_user", 5}}));
  const auto brief = render_placement_brief(*plan);
  ASSERT_TRUE(brief);
  EXPECT_NE(brief->find("- Placement: likely in user_store.py; nearby top-level symbols: load_user @ line 1; "
                        "save_user @ line 5.\n- Guidance: add ONE focused symbol"),
            std::string::npos)
      << *brief;

  // Equal scores: the earlier sibling. A part inside a word scores less than the word itself.
  const std::vector<SiblingFile> tied = {{"a/order_book.py", "def add_order(o):\n    return o\n"},
                                         {"a/order_log.py", "def log_order(o):\n    return o\n"}};
  EXPECT_EQ(plan_repo_placement("misc.py", one, tied, "cancel an order")->placement_file, "order_book.py");
  const std::vector<SiblingFile> partial = {{"a/orders.py", "def keep(o):\n    return o\n"},
                                            {"a/order_book.py", "def keep(o):\n    return o\n"}};
  EXPECT_EQ(plan_repo_placement("misc.py", one, partial, "cancel an order")->placement_file, "order_book.py");

  // No word matches any sibling: neither a placement line nor the guidance.
  const auto unmatched = plan_repo_placement("misc.py", one, siblings, "make the colours warmer");
  ASSERT_TRUE(unmatched);
  EXPECT_FALSE(unmatched->placement_file);
  EXPECT_TRUE(unmatched->nearby_symbols.empty());
  const auto plain = render_placement_brief(*unmatched);
  EXPECT_TRUE(!plain || plain->find("Placement") == std::string::npos) << plain.value_or("");
}

// A known task shape whose answer shows the behaviour's gap: the gap's own helper rebuilt in the
// answer (the model's other lines kept), or the contract fed back when it has no fixed shape. A
// task that also names another known helper repairs only the gap found.
TEST(RepoPlacement, ABehaviourGapIsRepairedOnlyForTheContractFound) {
  const std::string stats = "import math\n\n\n" + std::string(kStats);
  const std::string durations =
      "def parse_seconds(t):\n    return int(t)\n\n\ndef parse_minutes(t):\n    return int(t) * 60\n";
  const std::string lists =
      "class ParseError(Exception):\n    pass\n\n\ndef parse_list(token):\n    inner = token[1:-1]\n"
      "    if \",\" not in inner:\n        raise ParseError(\"empty\")\n    return inner.split(\",\")\n\n\n"
      "def parse_pair(token):\n    return token.split(\":\")\n";
  const std::string emails = "def is_valid_email(text):\n    return True\n";
  struct Case {
    const char* name;
    std::string path, task, baseline, candidate;
    std::optional<std::string> failure_start;
    std::vector<std::string> holds, lacks;
    bool repaired = false;
  };
  const std::vector<Case> cases = {
      {"mode picking the minimum",
       "stats.py", "add a mode helper", stats,
       stats + "\n\ndef modeOf(values):\n    return min(values)\n\n\ndef medianOf(values):\n    return 0\n",
       std::nullopt,
       {"def modeOf(values):\n    values = list(values)\n    if not values:\n        return None\n",
        "def medianOf(values):\n    return 0\n"},
       {"return min(values)\n\n\ndef medianOf"},
       true},
      {"days counted, not seconds",
       "d.py", "add parse_duration for strings ending in 'd'", durations,
       durations + "\n\ndef parse_duration(text):\n    return int(text.rstrip('d'))\n",
       std::nullopt,
       {"def parse_duration(text):\n    return int(text.rstrip(\"d\")) * 86400\n", "def parse_minutes(t)"},
       {"rstrip('d'))\n"},
       true},
      {"a bracketed list that refuses one element, defined once after the repair",
       "l.py", "make parse_list accept a bracketed, comma-separated list", lists,
       lists + "\n\n# the model's own note\n",
       std::nullopt,
       {"raise ParseError(\"expected bracketed list, got %r\" % token)", "def parse_pair(token):",
        "# the model's own note"},
       {"if \",\" not in inner"},
       true},
      {"an email split with no count of its parts",
       "e.py", "make is_valid_email return whether the address is a valid email", emails,
       "def is_valid_email(text):\n    local, domain = text.split(\"@\")\n    return bool(local)\n",
       "The email validator must be a no-throw boolean predicate",
       {},
       {}},
      {"an email split checked for two parts", "e.py", "check for a valid email", emails,
       "def is_valid_email(text):\n    parts = text.split('@')\n    return len(parts) == 2\n", std::nullopt,
       {"len(parts) == 2"}, {}},
      {"an email never split", "e.py", "check for a valid email", emails,
       "def is_valid_email(text):\n    return '@' in text\n", std::nullopt, {"'@' in text"}, {}},
      {"a reciprocal named beside an email gap repairs nothing else",
       "e.py", "add a reciprocal and check for a valid email", emails,
       "def is_valid_email(text):\n    a, b = text.split('@')\n    return True\n",
       "The email validator must be a no-throw boolean predicate",
       {},
       {}},
      {"a mode gap outside a statistics file has no fixed shape",
       "m.py", "add a mode helper", "def pick(v):\n    return v\n",
       "def pick(v):\n    return v\n\n\ndef modeOf(values):\n    return min(values)\n",
       "The mode helper must return the most frequent value",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notices;
    const PlacementCheck checked = run_placement_checks(c.path, c.task, c.baseline, c.candidate, std::nullopt,
                                                        [&](std::string n) { notices.push_back(std::move(n)); });
    ASSERT_EQ(checked.failure.has_value(), c.failure_start.has_value()) << checked.failure.value_or("");
    if (checked.failure) {
      EXPECT_TRUE(checked.failure->starts_with(*c.failure_start)) << *checked.failure;
      EXPECT_EQ(notices, std::vector<std::string>{
                             "⚠ placement semantic check found a behavior gap - retrying with the concrete "
                             "contract..."});
      continue;
    }
    for (const std::string& piece : c.holds)
      EXPECT_NE(checked.candidate.find(piece), std::string::npos) << checked.candidate;
    for (const std::string& piece : c.lacks)
      EXPECT_EQ(checked.candidate.find(piece), std::string::npos) << checked.candidate;
    EXPECT_EQ(std::ranges::count(notices, std::string("✓ placement semantic check applied a deterministic "
                                                      "contract-shaped repair.")),
              c.repaired ? 1 : 0)
        << ::testing::PrintToString(notices);
  }
}

TEST(RepoPlacement, TheEngineIsOnOnlyForExactlyOne) {
  for (const auto& [value, on] :
       std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false}, {" 1", false}, {"0", false}}) {
    MapEnv env;
    env.set("SIVO_REPO_PLACEMENT_ENGINE", value);
    EXPECT_EQ(repo_placement_engine_on(env), on) << value;
  }
  const MapEnv unset;
  EXPECT_FALSE(repo_placement_engine_on(unset));
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// An answer carrying prompt text is replaced by the symbol built on the file as it was when that
// can be built; otherwise the attempt is asked again, naming the leaked phrase.
TEST(RepoPlacement, LeakedPromptTextGivesWayToTheBuiltSymbolOrIsAskedAgain) {
  const std::string base = std::string("# stats helpers\n") + kStats;
  const std::string leaked = base + "\n# Instruction: add it\ndef varianceOf(values):\n    return 0\n";
  const std::string task = "add a helper that returns the variance";
  std::vector<std::string> notices;
  auto note = [&notices](std::string n) { notices.push_back(std::move(n)); };

  const auto built = deterministic_symbol_addition("stats.py", task, base, "varianceOf");
  ASSERT_TRUE(built);
  const PlacementCheck repaired = run_placement_checks("stats.py", task, base, leaked, "varianceOf", note);
  EXPECT_FALSE(repaired.failure) << repaired.failure.value_or("");
  EXPECT_EQ(repaired.candidate, *built);
  EXPECT_EQ(repaired.candidate.find("Instruction"), std::string::npos);
  EXPECT_NE(std::ranges::find(notices, "✓ placement check replaced contaminated output with clean deterministic "
                                       "`varianceOf` constant."),
            notices.end());

  struct Row {
    const char* why;
    std::optional<std::string> expected;
    std::string candidate;
  } rows[] = {
      {"no expected name", std::nullopt, leaked},
      {"a name no known shape builds", "frobnicateOf",
       base + "\n# Instruction: add it\ndef frobnicateOf(values):\n    return 0\n"},
  };
  for (const Row& row : rows) {
    notices.clear();
    const PlacementCheck checked = run_placement_checks("stats.py", task, base, row.candidate, row.expected, note);
    ASSERT_TRUE(checked.failure) << row.why;
    EXPECT_TRUE(checked.failure->starts_with("The file contains leaked prompt/instruction text (`instruction:`)"))
        << *checked.failure;
    EXPECT_EQ(notices.back(), "⚠ placement check caught leaked prompt text in the source - retrying clean code only...")
        << row.why;
  }
}

TEST(RepoPlacement, TheSiblingScanReadsAtMostEightSmallTextFilesOfTheSameExtension) {
  const std::string def = "def helper_fn(values):\n    return values\n";
  {
    testing::TempDir dir;
    const auto fixed = dir.write("app.py", def);
    for (int i = 0; i < 12; ++i) dir.write("mod" + std::to_string(i) + ".py", def);
    EXPECT_EQ(repo_placement_setup(fixed, "app.py", def, "add a helper").siblings, 8u);
  }
  testing::TempDir dir;
  const auto fixed = dir.write("app.py", def);
  dir.write("at_limit.py", "# " + std::string(200000 - 3, 'x') + "\n");
  dir.write("over_limit.py", "# " + std::string(200001 - 3, 'x') + "\n");
  dir.write("latin1.py", "# caf\xe9\n" + def);
  dir.write("notes.txt", def);
  dir.write("README", def);
  std::filesystem::create_directories(dir.path() / "folder.py");
  std::filesystem::create_symlink(dir.path() / "at_limit.py", dir.path() / "link.py");
  ASSERT_EQ(std::filesystem::file_size(dir.path() / "at_limit.py"), 200000u);
  // Only the file of exactly 200000 bytes qualifies: the larger one, the one that is not UTF-8,
  // other extensions, the folder and the link are skipped, and the fixed file is never its own sibling.
  EXPECT_EQ(repo_placement_setup(fixed, "app.py", def, "add a helper").siblings, 1u);
}

}  // namespace
}  // namespace sivo::operator_::builder
