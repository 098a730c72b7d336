#include "operator/code_checks/ts_types.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/code_checks/script_checks.h"
#include "operator/code_checks/ts_scan.h"

namespace sivo::operator_::code_checks {
namespace {

namespace fs = std::filesystem;

TEST(TsScan, PrimitivesReadTheTextAsTheCheckNeedsIt) {
  EXPECT_TRUE(ts::keyword_at("export function f", 7, "function"));
  EXPECT_TRUE(ts::keyword_at("x.function", 2, "function"));
  EXPECT_FALSE(ts::keyword_at("functional", 0, "function"));
  EXPECT_FALSE(ts::keyword_at("myfunction", 2, "function"));
  EXPECT_EQ(ts::identifier_at("getName", 1)->first, "etName");
  EXPECT_FALSE(ts::identifier_at("1e5", 0));
  EXPECT_EQ(ts::identifier_at("1e5", 1)->first, "e5");

  const auto pieces = ts::split_top_level("a(1;2);b", ";");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "a(1;2)");
  EXPECT_EQ(pieces[1].offset, 7u);
  EXPECT_EQ(ts::split_top_level("x = 'a;b'; /* ; */ y", ";").size(), 2u);
  EXPECT_TRUE(ts::split_top_level(";;", ";").empty());
  EXPECT_EQ(ts::split_top_level("a;", ";").size(), 1u);
  EXPECT_EQ(ts::split_top_level("a // note\nb", ";\n").size(), 1u);
  EXPECT_EQ(ts::split_top_level(") a; b", ";").size(), 2u);  // an early ')' leaves the counters at zero

  const std::string_view generic = "<T extends (x: A) => B>";
  EXPECT_EQ(ts::matching_angle(generic, 0), generic.size() - 1);
  EXPECT_FALSE(ts::matching_brace("{ 'unterminated }", 0));
  EXPECT_EQ(ts::line_number_at("a\nb", 0), 1u);
  EXPECT_EQ(ts::line_number_at("a\nb", 2), 2u);
  EXPECT_EQ(ts::find_variable_declaration("export declare const x: number = 1")->second, "x: number = 1");
  EXPECT_FALSE(ts::find_variable_declaration("for (let i = 0"));
  EXPECT_EQ(ts::strip_wrapping_parens("((a)) ;"), "a");
  EXPECT_EQ(ts::strip_wrapping_parens("(a) + (b)"), "(a) + (b)");
}

TEST(TsScan, TrimmingRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"ascii blanks and vertical tab", " \t\v\fx\r\n", "x"},
      {"next line and no-break space", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
      {"ogham space mark", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
      {"en quad and hair space", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"narrow no-break and medium mathematical space", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
      {"line separator and ideographic space", "\xE2\x80\xA8x\xE3\x80\x80", "x"},
      {"byte-order mark is kept", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      {"zero-width space is kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::trim(c.text), c.trimmed) << c.name;
}

TEST(TsTypeTable, ShapesOfAliasesAndInterfaces) {
  const auto table = ts::build_type_table(
      "interface B extends A { y: string }\ninterface A { x: number }\n"
      "interface C extends Missing { z: number }\ninterface D extends A, B { }\ninterface E<T> { v: T }\n"
      "interface F extends A { }\n"
      "type G = { a?: string; 'b': number; readonly c: boolean; d: string | null; e(): void }\n"
      "export declare type H = { n: number }\n");
  auto names = [](const ts::ObjectTypeMembers& members) {
    std::string out;
    for (const auto& [name, spec] : members) out += name + ":" + spec.kind + (spec.required ? "" : "?") + " ";
    return out;
  };
  ASSERT_TRUE(table.contains("B"));
  EXPECT_EQ(names(table.at("B")), "x:number y:string ");
  EXPECT_FALSE(table.contains("C"));
  EXPECT_FALSE(table.contains("D"));
  EXPECT_FALSE(table.contains("E"));
  EXPECT_EQ(names(table.at("F")), "x:number ");
  EXPECT_EQ(names(table.at("G")), "a:string? b:number c:boolean ");
  EXPECT_EQ(names(table.at("H")), "n:number ");
  EXPECT_EQ(names(ts::build_type_table("type G = { a: string }\ntype G = { b: number }").at("G")),
            "b:number ");
  // Modifiers are stripped once each, in the order readonly, public, private, protected.
  EXPECT_EQ(names(ts::build_type_table("type K = { public readonly p: number; readonly public q?: string }")
                      .at("K")),
            "q:string? ");
  EXPECT_FALSE(ts::normalize_member_name("public readonly x"));
  EXPECT_EQ(ts::normalize_member_name(" readonly protected 'y'?"), "y");
}

TEST(TsShapes, KindsAndValues) {
  EXPECT_EQ(ts::primitive_type_set("Promise<string | null>"), (ts::KindList{"string", "null"}));
  EXPECT_EQ(ts::primitive_type_set("string|number|string"), (ts::KindList{"string", "number"}));
  for (const char* none : {"Record<string, number>", "Date", "'a' | 'b'", "void", "|string"})
    EXPECT_FALSE(ts::primitive_type_set(none)) << none;
  EXPECT_EQ(ts::array_of_primitives("readonly number[]")->declared, "readonly number[]");
  EXPECT_FALSE(ts::array_of_primitives("number[][]"));
  EXPECT_FALSE(ts::array_of_primitives("readonly Array<number>"));
  const auto promised = ts::array_of_primitives("Promise<Array<string>>");
  ASSERT_TRUE(promised);
  EXPECT_EQ(promised->kinds, ts::KindList{"string"});
  EXPECT_EQ(promised->declared, "Promise<Array<string>>");

  const std::pair<const char*, const char*> kinds[] = {{"'x' + y", "string"},
                                                       {"-0x1F", "number"},
                                                       {"+.5e3", "number"},
                                                       {"1_000", ""},
                                                       {"10n", ""},
                                                       {"trueish", ""},
                                                       {"[1,2].length", "array"},
                                                       {"{ a: 1 }", "object"},
                                                       {"Infinity", "number"},
                                                       {"null", "null"},
                                                       {"make()", ""}};
  for (const auto& [expression, kind] : kinds)
    EXPECT_EQ(ts::literal_kind(expression).value_or(""), kind) << expression;

  EXPECT_EQ(ts::check_array_value("flag ? [1, 2] : ['a']", {"number"}, "is assigned").value_or(""),
            "conditional false branch is assigned an array whose element 1 is a string literal");
  EXPECT_EQ(ts::check_array_value("[1, , 'x']", {"number"}, "is assigned").value_or(""),
            "is assigned an array whose element 2 is a string literal");
  const ts::ObjectTypeMembers user = {{"id", {"number", true}}, {"name", {"string", true}}};
  EXPECT_EQ(ts::check_object_value("({ id: 1 })", "User", user, "returns").value_or(""),
            "returns an object missing required `User.name` `string` property");
  EXPECT_EQ(ts::check_object_value("{ id: '1', name: 'a' }", "User", user, "returns").value_or(""),
            "returns an object whose `User.id` property is a string literal instead of `number`");
  EXPECT_FALSE(ts::check_object_value("{ id: 1 } as User", "User", user, "returns"));
}

TEST(TsNames, DeclaredNamesAndReferences) {
  const auto scope = ts::collect_declared_names(
      "import type { A } from './a'\nimport './side'\nimport D, { b as c, type T } from 'm'\n"
      "import * as ns from 'm2'\nexport default abstract class Shape {}\nexport async function load() {}\n"
      "function* gen() {}\nconst a = 1, b = f(2, 3)\nconst { x, y: [z] } = o\n// note\nfunction commented() "
      "{}\n");
  // Every declarator and the names a destructuring pattern binds are declared too.
  EXPECT_EQ(scope, (ts::Scope{"D", "Shape", "a", "b", "c", "commented", "gen", "load", "ns", "x", "z"}));

  const ts::Scope declared = {"getUser", "price", "items", "o"};
  const std::pair<const char*, const char*> initializers[] = {
      {"price.total", ""},
      {"total + 1", "line 3: `total` is initialized from itself before it has a value"},
      {"{ size: n }",
       "line 3: `total` is assigned from expression `{ size: n }`, but `n` is not declared or imported in "
       "this TypeScript file"},
      {"x as Widget",
       "line 3: `total` is assigned from expression `x as Widget`, but `x` is not declared or imported in "
       "this "
       "TypeScript file"},
      {"<Widget>price", ""},
      {"keyof Widget", ""},
      {"items.map(item => item.id)", ""},
      {"items.map((a, { b }) => a + b)", ""},
      {"Math.max(1, 2)", ""},
      {"0xFF + 1e3", ""},
      {"getUser(id)",
       "line 3: `total` is assigned from `getUser(id)`, but argument `id` starts with `id`, which is not "
       "declared or imported in this TypeScript file"},
      {"this.items", ""},
  };
  for (const auto& [initializer, finding] : initializers)
    EXPECT_EQ(ts::check_initializer("total", initializer, declared, 3).value_or(""), finding) << initializer;
  EXPECT_EQ(ts::check_initializer("x", "x", {}, 1).value_or(""),
            "line 1: `x` is initialized from itself before it has a value");
}

TEST(TsTypeCheck, FirstMismatchOfAFile) {
  struct Case {
    const char* source;
    const char* finding;  // empty: none
  };
  const Case cases[] = {
      {"const port: number = '8080';",
       "line 1: `port` is declared as `number` but is assigned a string literal"},
      {"let id: string|null = 5",
       "line 1: `id` is declared as `string | null` but is assigned a number literal"},
      {"const n: number = count;",
       "line 1: `n` is assigned from `count`, but `count` is not declared or imported in this TypeScript "
       "file"},
      {"type Config = { port: number; host: string };\nconst cfg: Config = { port: '1' };",
       "line 2: `cfg.port` is declared as `number` but is assigned a string literal"},
      {"type Config = { port: number; host: string };\nconst cfg: Config = { port: 1 };",
       "line 2: `cfg.host` is a required `string` property but is missing from the object literal"},
      {"const xs: number[] = [1, 'a'];",
       "line 1: `xs` is declared as `number[]` but is assigned an array whose element 2 is a string literal"},
      {"// note\nconst a: number = 'x';", ""},
      {"class A { x = 1; }; class B { m(): number { return 'x' } }",
       "line 1: method `m` is declared to return `number` but returns a string literal"},
      {"foo.class = 1; class C { m(): number { return 's' } }", ""},
      {"function f(): void { const x: number = 'a' }", ""},
      {"function f(a = b): void {}",
       "line 1: function `f` parameter default is assigned from parameter default expression `b`, but `b` is "
       "not declared or imported in this TypeScript file"},
      {"function f(x) { return y }", ""},
      {"function g(): number {\n  if (a) {\n    return 'x'\n  }\n  return 1\n}",
       "line 3: function `g` is declared to return `number` but returns a string literal"},
      {"function make() {}\nfunction h(): string { const s = make(); return s }", ""},
      {"type User = { id: number; name: string };\nfunction k(): User { return { id: 1 } }",
       "line 2: function `k` is declared to return `User` but returns an object missing required `User.name` "
       "`string` property"},
      {"function p(): string { items.forEach(i => { return 'x' }); return 'ok' }", ""},
      {"function q(v: number): number { switch (v) { case 1: return 'x' } return 0 }",
       "line 1: function `q` is declared to return `number` but returns a string literal"},
      {"const f = (n: number): string => n > 0 ? 'a' : 0;",
       "line 1: arrow function `f` is declared to return `string` but its conditional false branch returns a "
       "number literal"},
      {"function* gen(): number {}", ""},
      // A control statement without braces keeps its return at the body's level.
      {"function u(a: number): number { if (a) return 'x'; return 1 }",
       "line 1: function `u` is declared to return `number` but returns a string literal"},
      // A destructuring parameter list that binds no name: the names of the return go unchecked,
      // its value is still tested.
      {"const g = ({}: P): number => zz;", ""},
      {"const g = ({}: P): number => 'x';",
       "line 1: arrow function `g` is declared to return `number` but returns a string literal"},
      {"const h = (n: number): number => {\n  const m = n;\n  return m + q;\n};",
       "line 1: arrow function `h` return is assigned from return expression `m + q`, but `q` is not declared "
       "or imported in this TypeScript file"},
      {"class S {\n  get size(): string { return 1 }\n}",
       "line 2: method `size` is declared to return `string` but returns a number literal"},
      {"const api = {\n  load(): number { return 'x' }\n};",
       "line 2: method `load` is declared to return `number` but returns a string literal"},
      {"function t(): string { return missing }",
       "line 1: function `t` return is assigned from return expression `missing`, but `missing` is not "
       "declared or imported in this TypeScript file"},
      {"const total: number = 1 + 2;\nexport function sum(a: number, b: number): number { return a + b }",
       ""},
      {"const { port } = config;\nconst p: number = port;", ""},
      {"const a = 1, b = 2;\nconst c: number = b;", ""},
      {"const key: string = Symbol('k').toString();\nconst size: number = new Map().size;", ""},
      // A plain, correct server as a model writes it: nothing to report.
      {"import express, { Request, Response } from 'express';\n"
       "const app = express();\n"
       "const PORT: number = Number(process.env.PORT) || 3000;\n"
       "interface Todo { id: number; title: string; done: boolean }\n"
       "const todos: Todo[] = [];\n"
       "app.get('/api/todos', (req: Request, res: Response) => { res.json(todos); });\n"
       "function addTodo(title: string): Todo {\n"
       "  const todo: Todo = { id: todos.length + 1, title, done: false };\n"
       "  todos.push(todo);\n"
       "  return todo;\n"
       "}\n"
       "export class Store {\n"
       "  private items: Todo[] = [];\n"
       "  add(t: Todo): number { this.items.push(t); return this.items.length; }\n"
       "  get count(): number { return this.items.length; }\n"
       "  first(): Todo | undefined { return this.items[0]; }\n"
       "}\n"
       "const label = (n: number): string => `#${n}`;\n"
       "const names: string[] = todos.map((t) => t.title);\n"
       "app.listen(PORT, () => console.log(`listening on ${PORT}`));\n",
       ""},
  };
  for (const auto& c : cases) {
    const auto table = ts::build_type_table(c.source);
    EXPECT_EQ(ts::check_typescript_types(c.source, table).value_or(""), c.finding) << c.source;
  }
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The report of the written file names the mismatch with its line, and follows named imports of
// sibling modules only.
TEST(TsTypeCheck, TheReportCarriesTheMismatchAndFollowsSiblingImports) {
  sivo::testing::TempDir dir;
  CodeCheckServices services{ProcessEnv::instance()};
  services.script_parser = [](std::string_view, std::string_view, std::chrono::milliseconds) {
    return std::optional<ScriptSyntaxFinding>{};
  };
  fs::create_directories(dir.path() / "sub");
  write(dir.path() / "types.tsx", "export interface Base { id: number }\n");
  write(dir.path() / "model.ts", "export type Point = { x: number; y: number }\n");
  write(dir.path() / "sub" / "deep.ts", "export type Deep = { d: number }\n");
  struct Case {
    const char* source;
    const char* expected;  // a part of the report
  };
  const Case cases[] = {
      {"import { Point } from './model';\nconst p: Point = { x: 1, y: 'two' };\n",
       "line 2: `p.y` is declared as `number` but is assigned a string literal"},
      {"import type { Point as P } from './model';\nconst p: P = { x: 1 };\n",
       "line 2: `p.y` is a required `number` property but is missing from the object literal"},
      {"import { Point } from './model.ts';\nconst p: Point = { x: 1 };\n", "`p.y` is a required"},
      {"import { Base } from './types';\ninterface Item extends Base { name: string }\n"
       "const i: Item = { name: 'a' };\n",
       "line 3: `i.id` is a required `number` property"},
      {"import { Deep } from './sub/deep';\nconst d: Deep = { d: 'x' };\n", "✓ TS/JSX syntax OK. Proceed."},
      {"import { Deep } from '../deep';\nconst d: Deep = { d: 'x' };\n", "✓ TS/JSX syntax OK. Proceed."},
      {"import { Point } from './model';\ntype Point = { z: string };\nconst p: Point = { z: 'a' };\n",
       "✓ TS/JSX syntax OK. Proceed."},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "app.ts";
    write(file, c.source);
    const std::string report = run_auto_script_syntax_check(services, file);
    EXPECT_NE(report.find(c.expected), std::string::npos) << c.source << "\n" << report;
    EXPECT_TRUE(report.starts_with("[auto-ts-check]")) << report;
  }
  write(dir.path() / "app.ts", "const port: number = '8080';\n");
  EXPECT_EQ(run_auto_script_syntax_check(services, dir.path() / "app.ts"),
            "[auto-ts-check] ✗ TS/JSX TYPE MISMATCH — fix before proceeding:\n"
            "line 1: `port` is declared as `number` but is assigned a string literal\n"
            "You MUST fix the TypeScript type mismatch above.");
}

}  // namespace
}  // namespace sivo::operator_::code_checks
