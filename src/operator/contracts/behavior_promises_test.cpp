#include "operator/contracts/behavior_promises.h"

#include <gtest/gtest.h>

namespace sivo::operator_::contracts {
namespace {

using Cases = std::vector<PredicateCase>;

TEST(PredicatePromise, ExamplesTakeTheNearestMarkerBeforeThem) {
  const auto promise = read_predicate_promise(
      "Write is_code_ok(code) in checks.py. It accepts 'AB12' and \"ZZ99\", and rejects 'ab' "
      "(and 'AB12' again). Use len(code) and parse(code).");
  ASSERT_TRUE(promise);
  EXPECT_EQ(promise->cases, (Cases{{"AB12", true}, {"ZZ99", true}, {"ab", false}}));
  // len is never a candidate; parse is one but not predicate-like.
  EXPECT_EQ(promise->names, std::vector<std::string>{"is_code_ok"});
}

TEST(PredicatePromise, RequestsWithoutAPredicatePromise) {
  for (std::string_view request : {
           "is_ok(x) accepts 'a' and 'b'",                     // no reject case
           "'a' is fine; is_ok(x) rejects 'b'",                // the example before any marker is dropped
           "validate 'a' and refuse 'b' with parse(x)",        // no predicate-like name
           "an is_valid(x) check: 'a' 'b'",                    // no whole-word marker ("is_valid")
       })
    EXPECT_EQ(read_predicate_promise(request), std::nullopt) << request;
}

TEST(PredicatePromise, CheckOfTheFirstDeclaredCandidate) {
  const auto promise = read_predicate_promise("has_tag(x) or check_code(x): accept 'a\\b' and deny 'c'");
  ASSERT_TRUE(promise);
  EXPECT_EQ(promise->names, (std::vector<std::string>{"has_tag", "check_code"}));
  const std::vector<SourceFile> modules = {{"util", "x = 1\n"}, {"codes", "def   check_code  (s):\n    return s\n"}};
  const auto check = predicate_check(*promise, modules);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->module, "codes");
  EXPECT_NE(check->probe.find("import codes as _m\n_f = getattr(_m, 'check_code')\n"), std::string::npos);
  EXPECT_NE(check->probe.find("_cases = [('a\\\\b', True), ('c', False)]"), std::string::npos) << check->probe;
  EXPECT_EQ(check->description, "predicate `check_code` honors the spec's accept/reject examples");
  EXPECT_NE(check->repair_prompt.find("(accept) for: ['a\\\\b'] and a falsy value (reject) for: ['c']"),
            std::string::npos)
      << check->repair_prompt;
  EXPECT_EQ(predicate_check(*promise, {{"util", "x = 1\n"}}), std::nullopt);
  // A module stem that could not be imported by name gets no check.
  EXPECT_EQ(predicate_check(*promise, {{"my-codes", "def check_code(s):\n    return s\n"}}), std::nullopt);
}

TEST(DataclassPromise, ParseOfFieldClassAndFunction) {
  EXPECT_EQ(read_dataclass_promise("add an `email` field to the User dataclass and include it in the dict produced "
                                 "by to_dict"),
            (DataclassPromise{"email", "User", "to_dict"}));
  // The first name before "dataclass" is the article: it names no class, and "class" is not looked
  // for after it.
  EXPECT_EQ(read_dataclass_promise("add a phone field to the dataclass Account class and update to_dict"),
            std::nullopt);
  // "class" inside "dataclass" is no class word: the name comes from the whole word further on.
  EXPECT_EQ(read_dataclass_promise("add a phone field to (dataclass) Account class and update to_dict"),
            (DataclassPromise{"phone", "Account", "to_dict"}));
  EXPECT_EQ(read_dataclass_promise("change the User dataclass so to_dict works"), std::nullopt);
  EXPECT_EQ(read_dataclass_promise("add the field to User dataclass, to_dict"), std::nullopt);
}

const DataclassPromise kEmail{"email", "User", "to_dict"};

TEST(DataclassRestorations, ReindentsAMisplacedFieldLine) {
  const std::string two = "from dataclasses import dataclass\n\n@dataclass\nclass User:\n    name: str\n  email: str\n";
  EXPECT_EQ(reindent_dataclass_field(two, kEmail),
            "from dataclasses import dataclass\n\n@dataclass\nclass User:\n    name: str\n    email: str\n");
  EXPECT_EQ(reindent_dataclass_field("@dataclass\nclass User:\n    name: str\n        email: str", kEmail),
            std::nullopt);
  // No decorator, or a decorator line that is not dataclass: nothing is touched.
  EXPECT_EQ(reindent_dataclass_field("class User:\n    name: str\n  email: str\n", kEmail), std::nullopt);
  EXPECT_EQ(reindent_dataclass_field("@other\nclass User:\n    name: str\n  email: str\n", kEmail), std::nullopt);
  EXPECT_EQ(reindent_dataclass_field("@dataclass(frozen=True)\n\nclass User(Base):\n\tname: str\n  # c\n  email: str",
                                     kEmail),
            "@dataclass(frozen=True)\n\nclass User(Base):\n\tname: str\n  # c\n\temail: str");
}

TEST(DataclassRestorations, DeclaresFieldsTheSerializerReads) {
  const std::vector<SourceFile> modules = {
      {"models", "from dataclasses import dataclass\n\n@dataclass\nclass User:\n  name: str\n"},
      {"serializers",
       "def to_dict(u: 'User') -> dict:\n    menu = {}\n    return {'name': u.name, 'email': u.email,\n"
       "            'c': u._cache, 'm': menu.size, 'again': u.email}\n\nx = u.other\n"},
  };
  const auto edit = declare_fields_read_by_serializer(modules, kEmail);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->module, "models");
  EXPECT_EQ(edit->text, "from dataclasses import dataclass\n\n@dataclass\nclass User:\n  email: str\n  name: str\n");
  // A method reading self: self is the parameter, never a field.
  const std::vector<SourceFile> method = {
      {"models", "@dataclass\nclass User:\n    name: str\n\n    def to_dict(self):\n        return {'n': self.name}\n"}};
  EXPECT_EQ(declare_fields_read_by_serializer(method, kEmail), std::nullopt);
  // Nothing is missing, or the function module is not there.
  EXPECT_EQ(declare_fields_read_by_serializer({modules[0]}, kEmail), std::nullopt);
}

TEST(DataclassChecks, FieldCheckFirstThenOutputDict) {
  const std::vector<SourceFile> modules = {
      {"models", "@dataclass\nclass User:\n    name: str\n"},
      {"serializers", "def to_dict(u):\n    return {'name': u.name}\n"},
  };
  const auto checks = dataclass_checks(kEmail, modules);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].module, "models");
  EXPECT_EQ(checks[0].description, "`User` has a `email` field");
  EXPECT_NE(checks[0].probe.find("getattr(getattr(_m, 'User'), '__dataclass_fields__', {})"), std::string::npos);
  EXPECT_EQ(checks[1].module, "serializers");
  EXPECT_TRUE(checks[1].probe.starts_with("import sys\nimport dataclasses as _dc\nimport models as _m\n"
                                          "import serializers as _s\n_cls = getattr(_m, 'User')\n"));
  EXPECT_EQ(checks[1].description, "`to_dict` includes `email` in its output dict");
  // An undecorated class still gets the field check; without the function only that one.
  EXPECT_EQ(dataclass_checks(kEmail, {{"models", "class User:\n    pass\n"}}).size(), 1u);
  EXPECT_TRUE(dataclass_checks(kEmail, {{"other", "x = 1\n"}}).empty());
}

}  // namespace
}  // namespace sivo::operator_::contracts
