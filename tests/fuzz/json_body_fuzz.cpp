// Fuzzes parse_json, the entry for all JSON from outside. Besides not crashing, its answer must
// agree with nlohmann's own acceptor and an independent depth count: a valid text within the
// nesting limit parses to a document that dumps and parses back to itself, a valid deeper one is
// refused for nesting, and an invalid one is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_depth.h"

namespace {

using nlohmann::json;

// Counts nesting through nlohmann's SAX interface, which reads without recursion.
struct DepthCounter : nlohmann::json_sax<json> {
  size_t depth = 0;
  size_t deepest = 0;
  bool open() {
    if (++depth > deepest) deepest = depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = sivo::parse_json(text);
  // nlohmann's reader ends the input at a NUL byte; parse_json refuses any text holding one.
  if (text.find('\0') != std::string_view::npos) {
    require(!parsed && !sivo::is_json_too_deep(parsed.error()));
    return 0;
  }
  DepthCounter counter;
  const bool valid = json::sax_parse(text, &counter, json::input_format_t::json, /*strict=*/true);
  if (parsed) {
    require(valid && counter.deepest <= sivo::kMaxJsonDepth);
    auto again = sivo::parse_json(sivo::dump_json(*parsed));
    // Text with invalid UTF-8 never parses, so the dump is the same document.
    require(again && *again == *parsed);
  } else if (sivo::is_json_too_deep(parsed.error())) {
    require(sivo::json_nesting_depth(text, sivo::kMaxJsonDepth) > sivo::kMaxJsonDepth);
    if (valid) require(counter.deepest > sivo::kMaxJsonDepth);
  } else {
    require(!valid);
  }
  return 0;
}
