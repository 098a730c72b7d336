// The lightweight TypeScript type-mismatch check: no compiler and no syntax tree, only the text
// primitives of ts_scan.h. It finds the errors generated code often makes: a literal of the wrong
// primitive kind assigned to a typed variable or returned from a typed function, array and object
// literals that do not fit a declared array or object type, object literals missing required
// properties, values computed from names the file never declares or imports, and variables
// initialised from themselves. The first error found is the one finding ("line N: ...").
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_::code_checks::ts {

// The object shapes a file declares: object type aliases and interfaces with their members whose
// declared type is a single primitive kind ("number", "string", "boolean", "null", "undefined").
struct MemberSpec {
  std::string kind;
  bool required = true;  // false for a member declared with '?'
};
// Members in declaration order; a later member of the same name replaces the earlier one.
using ObjectTypeMembers = std::vector<std::pair<std::string, MemberSpec>>;
using TypeTable = std::map<std::string, ObjectTypeMembers, std::less<>>;

TypeTable build_type_table(std::string_view text);
// Resolves the interfaces of `text` that extend a base against `table` (whose entries may come
// from imports), inserting each whose base is found with the base's members and its own.
void resolve_extending_interfaces(std::string_view text, TypeTable& table);
std::optional<ObjectTypeMembers> parse_object_type_members(std::string_view body);
std::optional<std::string> normalize_member_name(std::string_view text);

// The declared type shapes the check understands.
using KindList = std::vector<std::string>;
std::optional<std::string_view> unwrap_promise(std::string_view type);
std::optional<KindList> primitive_type_set(std::string_view type);
std::string join_kinds(const KindList& kinds);
struct ArrayOfPrimitives {
  KindList kinds;
  std::string declared;
};
struct ArrayOfNamedType {
  std::string declared;
  std::string element;
  ObjectTypeMembers members;
};
struct NamedObjectType {
  std::string declared;
  ObjectTypeMembers members;
};
std::optional<ArrayOfPrimitives> array_of_primitives(std::string_view type);
std::optional<ArrayOfNamedType> array_of_named_type(std::string_view type, const TypeTable& table);
std::optional<NamedObjectType> named_object_type(std::string_view type, const TypeTable& table);

// The value side: the literal an expression starts with, and the clauses of a finding.
std::optional<std::string> literal_kind(std::string_view expression);
using ObjectLiteralFields = std::map<std::string, std::optional<std::string>, std::less<>>;
ObjectLiteralFields parse_object_literal(std::string_view between_braces);
std::optional<std::pair<std::string, std::string>> conditional_branch_mismatch(std::string_view expression,
                                                                               const KindList& kinds);
std::optional<std::string> check_array_value(std::string_view expression, const KindList& kinds,
                                             std::string_view label);
std::optional<std::string> check_named_array_value(std::string_view expression, std::string_view element,
                                                   const ObjectTypeMembers& members, std::string_view label);
std::optional<std::string> check_object_value(std::string_view expression, std::string_view type_name,
                                              const ObjectTypeMembers& members, std::string_view label);

// Declared names and undeclared identifiers.
using Scope = std::set<std::string, std::less<>>;
Scope collect_declared_names(std::string_view text);
Scope parameter_names(std::string_view parameter_list);
std::optional<std::string> check_identifier_references(std::string_view label,
                                                       std::optional<std::string_view> self_name,
                                                       std::string_view expression, const Scope& scope,
                                                       size_t line, std::string_view context);
std::optional<std::string> check_initializer(std::string_view name, std::string_view initializer,
                                             const Scope& scope, size_t line);

// The whole check over a file's text with its table (own shapes plus imported ones).
std::optional<std::string> check_typescript_types(std::string_view text, const TypeTable& table);

}  // namespace sivo::operator_::code_checks::ts
