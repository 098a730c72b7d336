#include "http/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/text.h"

namespace sivo::http {
namespace {

TEST(Headers, LookupIgnoresCaseAndKeepsOrderAndRepeats) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_FALSE(h.get("content-length").has_value());
  ASSERT_EQ(h.items().size(), 3u);
  EXPECT_EQ(h.items()[2].second, "b=2");

  h.set("SET-cookie", "c=3");  // replaces both, keeps the other header
  ASSERT_EQ(h.items().size(), 2u);
  EXPECT_EQ(h.get("set-cookie"), "c=3");

  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("content-type"));
  EXPECT_EQ(h.items().size(), 1u);
}

// A list that starts with frozen headers reads and changes as one list: a change that leaves the
// frozen headers as they are keeps sharing them, any other copies them first, and the order is
// the frozen headers, then the rest.
TEST(Headers, AFrozenStartReadsAndChangesAsOneList) {
  Headers base;
  base.add("Content-Type", "text/css");
  base.add("vary", "accept-encoding");
  base.add("Set-Cookie", "a=1");
  base.add("set-cookie", "b=2");
  const auto frozen = FrozenHeaders::make(base);
  EXPECT_EQ(frozen->lines,
            "Content-Type: text/css\r\nvary: accept-encoding\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n");

  using Items = std::vector<Headers::Item>;
  struct Case {
    const char* name;
    std::function<void(Headers&)> change;
    bool still_frozen;
    Items expected;
  };
  const Items all = {{"Content-Type", "text/css"},
                     {"vary", "accept-encoding"},
                     {"Set-Cookie", "a=1"},
                     {"set-cookie", "b=2"}};
  auto with = [&](Items tail) {
    Items out = all;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const Case cases[] = {
      {"a new name is added after them", [](Headers& h) { h.set("x-request-id", "7"); }, true,
       with({{"x-request-id", "7"}})},
      {"a repeat is added after them", [](Headers& h) { h.add("Vary", "origin"); }, true,
       with({{"Vary", "origin"}})},
      {"the value a header has", [](Headers& h) { h.set("CONTENT-TYPE", "text/css"); }, true, all},
      {"another value",
       [](Headers& h) { h.set("content-type", "text/plain"); },
       false,
       {{"vary", "accept-encoding"},
        {"Set-Cookie", "a=1"},
        {"set-cookie", "b=2"},
        {"content-type", "text/plain"}}},
      {"one value for a repeated name",
       [](Headers& h) { h.set("set-cookie", "a=1"); },
       false,
       {{"Content-Type", "text/css"}, {"vary", "accept-encoding"}, {"set-cookie", "a=1"}}},
      {"the value again after an own copy",
       [](Headers& h) {
         h.add("vary", "origin");
         h.set("vary", "accept-encoding");
       },
       false,
       {{"Content-Type", "text/css"},
        {"Set-Cookie", "a=1"},
        {"set-cookie", "b=2"},
        {"vary", "accept-encoding"}}},
      {"a frozen header removed",
       [](Headers& h) { h.remove("VARY"); },
       false,
       {{"Content-Type", "text/css"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}},
      {"an absent header removed", [](Headers& h) { h.remove("etag"); }, true, all},
  };
  for (const auto& c : cases) {
    Headers h(frozen);
    c.change(h);
    EXPECT_EQ(h.frozen() != nullptr, c.still_frozen) << c.name;
    Items visited;
    h.visit([&](const std::string& name, const std::string& value) { visited.emplace_back(name, value); });
    EXPECT_EQ(visited, c.expected) << c.name;
    for (const char* name : {"content-type", "VARY", "set-cookie", "x-request-id"}) {
      std::optional<std::string_view> first;
      for (const auto& [key, value] : c.expected)
        if (!first && text::ascii_iequals(key, name)) first = value;
      EXPECT_EQ(h.get(name), first) << c.name << " " << name;
    }
    EXPECT_EQ(h.items(), c.expected) << c.name;  // copies the frozen ones into the list's own
    EXPECT_EQ(h.frozen(), nullptr) << c.name;
  }
  // The frozen list itself never changes.
  EXPECT_EQ(frozen->items, all);
}

// Frozen headers put in front of a list that already holds some: the list reads as the frozen
// ones, then what it held, in order; a frozen start it had is kept as its own copy in its place.
TEST(Headers, AFrozenListPutInFrontComesBeforeWhatTheListHeld) {
  using Items = std::vector<Headers::Item>;
  Headers first_part;
  first_part.add("x-content-type-options", "nosniff");
  first_part.add("referrer-policy", "no-referrer");
  const auto front = FrozenHeaders::make(first_part);
  Headers older;
  older.add("cache-control", "no-store");
  const auto older_front = FrozenHeaders::make(older);

  Headers plain;
  plain.add("content-type", "application/json");
  plain.add("Vary", "origin");
  Headers started(older_front);
  started.add("content-type", "text/css");
  struct Case {
    const char* name;
    Headers list;
    Items expected;
  };
  Case cases[] = {
      {"a plain list",
       plain,
       {{"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
        {"content-type", "application/json"},
        {"Vary", "origin"}}},
      {"a list with a frozen start",
       started,
       {{"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
        {"cache-control", "no-store"},
        {"content-type", "text/css"}}},
      {"an empty list",
       Headers(),
       {{"x-content-type-options", "nosniff"}, {"referrer-policy", "no-referrer"}}},
  };
  for (auto& c : cases) {
    c.list.start_with(front);
    EXPECT_EQ(c.list.frozen(), front.get()) << c.name;  // shared, not copied
    Items visited;
    c.list.visit(
        [&](const std::string& name, const std::string& value) { visited.emplace_back(name, value); });
    EXPECT_EQ(visited, c.expected) << c.name;
    EXPECT_EQ(c.list.get("REFERRER-POLICY"), "no-referrer") << c.name;
    c.list.set("vary", "accept-encoding");  // a change after it still reads as one list
    EXPECT_EQ(c.list.items().back(), (Headers::Item{"vary", "accept-encoding"})) << c.name;
    EXPECT_EQ(c.list.items().front(), (Headers::Item{"x-content-type-options", "nosniff"})) << c.name;
  }
  EXPECT_EQ(older_front->items, (Items{{"cache-control", "no-store"}}));
}

TEST(Request, ParamFindsRouterValues) {
  Request r;
  r.params = {{"id", "42"}, {"path", "a/b"}};
  EXPECT_EQ(r.param("id"), "42");
  EXPECT_EQ(r.param("path"), "a/b");
  EXPECT_FALSE(r.param("ID").has_value());
}

TEST(Response, BuildersSetStatusTypeAndBody) {
  const auto j = Response::json(201, R"({"ok":true})");
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.headers.get("content-type"), "application/json");
  EXPECT_EQ(j.body, R"({"ok":true})");

  const auto t = Response::text(404, "nope");
  EXPECT_EQ(t.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Response::text(200, "<p>", "text/html").headers.get("Content-Type"), "text/html");

  const auto e = Response::error(400, "bad \"name\"");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.headers.get("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(e.body), nlohmann::json({{"error", "bad \"name\""}}));
}

TEST(Response, ErrorWithBrokenUtf8StillGivesJson) {
  const auto e = Response::error(500, "bad byte \xff here");
  const auto parsed = nlohmann::json::parse(e.body);
  EXPECT_EQ(parsed["error"], "bad byte \xEF\xBF\xBD here");
}

}  // namespace
}  // namespace sivo::http
