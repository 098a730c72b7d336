// What a check of a deliverable says, in the one vocabulary every check speaks (the page check,
// the render, behaviour and gameplay verifiers, the walk of a page and the checks of code): it
// passed, it failed with this detail, or it could not judge (with why). A check that cannot judge
// is never a pass.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sivo::operator_::verify {

struct Verdict {
  enum class Outcome { passed, failed, not_judged };
  Outcome outcome = Outcome::not_judged;
  // failed: the failure; not judged: why no judgement was made; passed: what the check saw, when
  // it says anything.
  std::string detail;
  // What the check noticed that does not decide it.
  std::vector<std::string> warnings;
  // The screenshot the check took of the page, when it took one.
  std::optional<std::string> screenshot;

  static Verdict pass(std::string detail = {}) { return {Outcome::passed, std::move(detail)}; }
  static Verdict fail(std::string detail) { return {Outcome::failed, std::move(detail)}; }
  static Verdict unjudged(std::string why) { return {Outcome::not_judged, std::move(why)}; }
  bool passed() const { return outcome == Outcome::passed; }
  bool failed() const { return outcome == Outcome::failed; }
  bool not_judged() const { return outcome == Outcome::not_judged; }
};

}  // namespace sivo::operator_::verify
