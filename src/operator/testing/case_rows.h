// A table of cases for a function of one input: each row is an input and what the function must
// give for it, and a row it answers otherwise fails with its input named.
#pragma once

#include <gtest/gtest.h>

namespace sivo::operator_::testing {

template <typename In, typename Out>
struct Row {
  In input;
  Out expected;
};

// Checks every row of `rows` (an array or a container of Row) against `read`.
template <typename Rows, typename Read>
void expect_rows(const Rows& rows, const Read& read) {
  for (const auto& row : rows) EXPECT_EQ(read(row.input), row.expected) << row.input;
}

}  // namespace sivo::operator_::testing
