#include "operator/run/delegation.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace sivo::operator_ {
namespace {

// A child that ended with an exception: its cancellation is told apart from a fault.
TEST(DelegationChildren, ACancelledChildIsToldApartFromOneThatFailed) {
  const DelegatedChildResult cancelled = child_failure_result(
      "scan", "explorer",
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
  EXPECT_EQ(cancelled.status, "error");
  EXPECT_TRUE(cancelled.report.starts_with("Delegated child `scan` was cancelled: ")) << cancelled.report;
  const DelegatedChildResult failed =
      child_failure_result("scan", "explorer", std::make_exception_ptr(std::runtime_error("disk full")));
  EXPECT_EQ(failed.report, "Delegated child `scan` panicked: disk full");
  EXPECT_EQ(failed.role, "explorer");
  // Another system error is no cancellation.
  const DelegatedChildResult refused = child_failure_result(
      "scan", "explorer",
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused)));
  EXPECT_TRUE(refused.report.starts_with("Delegated child `scan` panicked: ")) << refused.report;
}

TEST(DelegationCaps, DepthThenFanOutPerRun) {
  MapEnv env;
  DelegationCounters counters;
  EXPECT_EQ(std::get<uint64_t>(counters.check("run_a", 0, env)), 1u);
  EXPECT_EQ(std::get<uint64_t>(counters.check("run_a", 0, env)), 2u);
  EXPECT_EQ(std::get<std::string>(counters.check("run_a", 0, env)),
            "REFUSED: sub-operator fan-out cap reached (requested=3, OPERATOR_MAX_DELEGATION_FANOUT=2).");
  EXPECT_EQ(std::get<uint64_t>(counters.check("run_b", 1, env)), 1u) << "runs count apart";
  EXPECT_EQ(std::get<std::string>(counters.check("run_a", 2, env)),
            "REFUSED: sub-operator delegation depth cap reached (current_depth=2, "
            "OPERATOR_MAX_DELEGATION_DEPTH=2).")
      << "the depth refusal comes first";
  counters.forget("run_a");
  EXPECT_EQ(std::get<uint64_t>(counters.check("run_a", 0, env)), 1u);

  struct Case {
    const char* value;
    uint64_t read;
  };
  for (auto [value, read] : std::initializer_list<Case>{
           {"0", 2},
           {"abc", 2},
           {"  ", 2},
           {"-1", 2},
           {" 1 ", 1},
           {"+3", 3},
           {"40", 40},
           // There is no upper clamp: the largest 64-bit number is read as written, one more is not
           // a number.
           {"18446744073709551615", UINT64_MAX},
           {"18446744073709551616", 2}}) {
    MapEnv e{{"OPERATOR_MAX_DELEGATION_DEPTH", value}};
    EXPECT_EQ(env_positive_count(e, "OPERATOR_MAX_DELEGATION_DEPTH"), read) << value;
  }
  MapEnv one{{"OPERATOR_MAX_DELEGATION_DEPTH", " 1 "}};
  DelegationCounters c;
  EXPECT_EQ(std::get<std::string>(c.check("r", 1, one)),
            "REFUSED: sub-operator delegation depth cap reached (current_depth=1, "
            "OPERATOR_MAX_DELEGATION_DEPTH=1).");
}

TEST(DelegationPaths, OverlapNormalisationAndDeclarations) {
  struct Overlap {
    const char* a;
    const char* b;
    bool overlap;
  };
  for (auto [a, b, overlap] : std::initializer_list<Overlap>{{"src/app.js", "src/app.js", true},
                                                             {"app.js", "web/app.js", true},
                                                             {"web", "web/app.js", true},
                                                             {"web/app.js", "web/app.css", false},
                                                             {"", "a", false},
                                                             {"a/b/c", "x/b/y", false}})
    EXPECT_EQ(paths_overlap(a, b), overlap) << a << " " << b;
  EXPECT_EQ(normalize_deliverable_path(" './SRC\\Lib/../App.js' "), "src/app.js");
  EXPECT_EQ(normalize_deliverable_path("/a/./b//c/"), "/a/b/c");
  EXPECT_EQ(normalize_deliverable_path("../../x"), "../../x");
  EXPECT_EQ(normalize_deliverable_path(" \"\" "), "");

  std::vector<std::string> many;
  for (int i = 0; i < 14; ++i) many.push_back("f" + std::to_string(i));
  EXPECT_TRUE(join_capped_list(many).ends_with("f11, and 2 more"));

  const DelegatedChildSpec reader{.id = "r", .task = "look", .writes = false};
  EXPECT_FALSE(declaration_breach(reader, {" ", ""}));
  EXPECT_TRUE(declaration_breach(reader, {"a.txt"})
                  ->starts_with("DECLARATION BREACH: child `r` was dispatched READ-ONLY"));
  const DelegatedChildSpec writer{
      .id = "w", .task = "make", .deliverables = {"src/app.js", "web"}, .writes = true};
  EXPECT_FALSE(declaration_breach(writer, {"./SRC/App.js", "web/app.js"}));
  const auto note = declaration_breach(writer, {"docs/readme.md", "docs/readme.md"});
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("changed 1 file(s) it never declared: docs/readme.md. It declared: src/app.js, web."),
            std::string::npos);
  EXPECT_FALSE(declaration_breach(DelegatedChildSpec{.id = "x", .task = "t", .writes = true}, {"any.txt"}));
}

}  // namespace
}  // namespace sivo::operator_
