// The numbered steps of a request ("1. parse 2. total" or "1) a 2) b") and its worked examples
// written with an arrow (add(2, 3) -> 5, 'abc' => 'ABC'). Quoted values are kept as Python
// single-quoted literals, numbers as written. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::contracts {

// The step texts in request order; empty when the request has fewer than two step markers.
std::vector<std::string> numbered_steps(std::string_view request);

struct ArrowExample {
  std::string input;                    // a call's argument text, or a literal
  std::string expected;                 // the value right of the arrow
  std::optional<std::string> function;  // the called function; none for a literal example

  bool operator==(const ArrowExample&) const = default;
};

std::vector<ArrowExample> arrow_examples(std::string_view request);

// The examples of one function, one per call: those calling it and those naming no function, in
// list order.
class ExamplesForFunction {
 public:
  ExamplesForFunction(const std::vector<ArrowExample>& examples, std::string name)
      : examples_(examples), name_(std::move(name)) {}
  const ArrowExample* next();

 private:
  const std::vector<ArrowExample>& examples_;
  std::string name_;
  size_t at_ = 0;
};

}  // namespace sivo::operator_::contracts
