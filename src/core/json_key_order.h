// Key orders that a format names. dump_json (core/json.h) writes objects with nlohmann's ascending
// keys, except the object value of a member whose order is kept here: its listed keys first, in
// that order, then any other key ascending. A value parsed back and written again keeps the order;
// readers see the same value.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace sivo {

// `keys` first, in this order; `members` gives the order of a listed member's own value (its
// object, or each object of its array).
struct JsonKeyOrder {
  // Declared here and defined below, where JsonKeyOrder is complete: a std::pair of a still
  // incomplete type is not valid C++, and some compilers reject it.
  struct Member;
  std::vector<std::string> keys;
  std::vector<Member> members;
};

struct JsonKeyOrder::Member {
  std::string name;
  JsonKeyOrder order;
};

// From now on, dump_json writes the object value of every member named `member`, at any depth,
// in `order`.
void keep_json_key_order(std::string member, JsonKeyOrder order);

// The value as an ordered value: member order as dump_json writes it, kept orders included.
nlohmann::ordered_json ordered_json_copy(const nlohmann::json& value);

}  // namespace sivo
