// The vision lane's verdict on one generated picture, as the operator's self-review reads it: the
// lettering it read and its three judgements, with the problems it named.
#pragma once

#include <string>
#include <vector>

namespace sivo::operator_ {

struct ImageReviewRecord {
  std::string text_seen;  // the lettering read, verbatim (empty: none)
  bool legible = false;
  bool matches_intent = false;
  bool quality_ok = false;
  std::vector<std::string> issues;
};

}  // namespace sivo::operator_
