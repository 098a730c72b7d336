#include "operator/text/studio_scripts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/text.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool has_any_word(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text_has_word(text, w); });
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The pieces of `text` between characters that are not ASCII letters or digits.
std::vector<std::string_view> alnum_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool alnum = i < text.size() && is_word_char(text[i]) && text[i] != '_';
    if (alnum) continue;
    if (i > start) words.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return words;
}

// The count a word gives, or 0 when it is no number.
int number_word(std::string_view w) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "a", "an", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"};
  for (size_t i = 0; i < kWords.size(); ++i)
    if (w == kWords[i]) return i < 2 ? 1 : static_cast<int>(i) - 1;
  int value = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
  return ec == std::errc() && end == w.data() + w.size() ? value : 0;
}

json add_primitive(std::string_view kind, std::string_view name, double y = 0, std::optional<std::array<double, 3>> scale = {}) {
  json c = {{"action", "addPrimitive"}, {"kind", kind}, {"name", name}, {"x", 0}, {"z", 0}};
  if (y == 0)
    c["y"] = 0;
  else
    c["y"] = y;
  if (scale) {
    c["sx"] = (*scale)[0];
    c["sy"] = (*scale)[1];
    c["sz"] = (*scale)[2];
  }
  return c;
}

json subtract(std::string_view a, std::string_view b) {
  return {{"action", "boolean"}, {"op", "subtract"}, {"a", a}, {"b", b}};
}

json export_command(bool stl) { return {{"action", stl ? "exportSTL" : "exportGLTF"}, {"download", false}}; }

// The single solid's kind: the first group a word of the request falls in.
std::string_view solid_kind(std::string_view lower) {
  struct Group {
    std::initializer_list<std::string_view> words;
    std::string_view kind;
  };
  static const Group kGroups[] = {
      {{"sphere", "ball", "orb", "globe"}, "sphere"},
      {{"cone", "pyramid", "funnel"}, "cone"},
      {{"torus", "donut", "doughnut", "bagel"}, "torus"},
      {{"wedge", "ramp", "prism"}, "wedge"},
      {{"cylinder", "rod", "pipe", "pillar", "column", "disc", "disk", "coin", "puck"}, "cylinder"},
  };
  for (const Group& g : kGroups)
    if (contains_any(lower, g.words)) return g.kind;
  return "box";
}

// A piece's floor place: nine fixed spots around the middle, then rows of five.
std::pair<double, double> furniture_place(int i) {
  static constexpr std::array<std::pair<double, double>, 9> kSpots = {
      {{0.0, 0.0}, {-1.4, 0.9}, {1.4, 0.9}, {-1.4, -0.9}, {1.4, -0.9}, {-2.6, 0.0}, {2.6, 0.0}, {0.0, 2.2}, {0.0, -2.2}}};
  if (i < static_cast<int>(kSpots.size())) return kSpots[static_cast<size_t>(i)];
  return {std::fmod(1.3 * i, 5.0) - 2.5, std::floor(i / 5.0) * 1.4 - 2.0};
}

void add_named_door(json& commands) {
  commands.push_back({{"action", "addFurniture"}, {"kind", "door"}, {"name", "Door A"}});
  commands.push_back({{"action", "opendoor"}, {"name", "Door A"}});
}

bool room_variant(std::string_view request, std::string_view lower, std::string_view makes,
                  const std::vector<std::string>& requested) {
  const bool makes_artifact = !makes.empty() && makes != "words" && makes != "drive_this_computer" && makes != "none";
  if (!makes_artifact) return false;
  static constexpr std::array<std::string_view, 7> k3dExtensions = {"gltf", "glb", "obj", "stl", "fbx", "usd", "usdz"};
  for (const std::string& file : requested) {
    const std::string name = text::ascii_lower(file);
    const size_t slash = name.find_last_of('/');
    const std::string_view base = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) continue;
    if (std::ranges::find(k3dExtensions, base.substr(dot + 1)) == k3dExtensions.end()) return false;
  }
  if (makes != "web_page" && makes != "game" && makes != "three_d_model") return false;
  if (wants_page_with_3d_model(request)) return false;
  if (contains_any(lower, {"web page", "webpage", "website", "web site", "web app", "landing page", "landing-page",
                           "homepage", "home page", "html", "dashboard", "spreadsheet", "report", "image", "photo",
                           "picture", "illustration", "painting", "drawing", "poster", "wallpaper", "mockup", "video",
                           "clip"}) ||
      has_any_word(lower, {"logo", "icon", "site", "page"}))
    return false;
  return contains_any(lower, {"house", "room", "interior", "apartment", "cabin", "bedroom", "kitchen", "living room",
                              "lounge", "furnish", "furniture"}) ||
         !extract_furniture_items(lower).empty() || text_has_word(lower, "door") || contains_any(lower, {"doors"});
}

json room_commands(std::string_view lower, bool stl) {
  json commands = json::array();
  const bool room = contains_any(lower, {"house", "room", "interior", "apartment", "cabin", "bedroom", "kitchen",
                                         "living room", "lounge"});
  const bool door = text_has_word(lower, "door") || contains_any(lower, {"doors"});
  if (room) commands.push_back({{"action", "buildRoom"}, {"width", 7}, {"depth", 6}, {"height", 2.8}});
  int piece = 0;
  for (const FurnitureItem& item : extract_furniture_items(lower))
    for (int n = 0; n < item.count; ++n, ++piece) {
      const auto [x, z] = furniture_place(piece);
      commands.push_back({{"action", "addFurniture"}, {"kind", item.kind}, {"x", x}, {"z", z}});
    }
  if (room)
    commands.push_back({{"action", "opendoor"}});  // the room brings its own door
  else if (door || commands.empty())
    add_named_door(commands);
  commands.push_back(export_command(stl));
  return commands;
}

json terrain_commands(std::string_view lower, bool stl) {
  json commands = json::array();
  const bool desert = contains_any(lower, {"desert", "sand", "dune", "cact", "arid", "oasis"});
  const bool snow = contains_any(lower, {"snow", "arctic", "tundra", "winter", "glacier", "icy"});
  const bool volcano = contains_any(lower, {"volcan", "lava", "magma"});
  const bool forest = contains_any(lower, {"forest", "jungle", "woods"});
  json terrain = {{"action", "terrain"}, {"size", 120}};
  if (desert)
    terrain["color"] = "#c9a86a";
  else if (snow)
    terrain["color"] = "#e9eef2";
  else if (volcano)
    terrain["color"] = "#3a2d2a";
  else if (forest)
    terrain["color"] = "#3f7d3a";
  commands.push_back(std::move(terrain));
  auto scatter = [&](std::string_view kind, int count, std::string_view color = {}) {
    json c = {{"action", "scatter"}, {"kind", kind}, {"count", count}};
    if (!color.empty()) c["color"] = color;
    commands.push_back(std::move(c));
  };
  if (desert) {
    scatter("tree", 10, "#5c7d4a");
    scatter("rock", 16, "#b39a6a");
  } else if (snow) {
    scatter("tree", 34, "#dfe8ec");
    scatter("rock", 12, "#cdd6db");
  } else if (volcano) {
    scatter("rock", 36, "#2c2422");
  } else {
    scatter("tree", forest ? 90 : 40);
    scatter("rock", 12);
    if (forest || contains_any(lower, {"bush", "nature"})) scatter("bush", 28);
  }
  if (contains_any(lower, {"island", "water", "ocean", "lake", "shore", "oasis"})) commands.push_back({{"action", "water"}});
  std::string_view preset = "sunset";
  if (contains_any(lower, {"night", "midnight"}))
    preset = "night";
  else if (contains_any(lower, {"dawn", "sunrise", "morning"}))
    preset = "dawn";
  else if (contains_any(lower, {"noon", "midday", "daylight", "daytime"}))
    preset = "noon";
  else if (desert && !contains_any(lower, {"sunset", "dusk"}))
    preset = "noon";
  commands.push_back({{"action", "setTimeOfDay"}, {"preset", preset}});
  commands.push_back(export_command(stl));
  return commands;
}

}  // namespace

bool text_has_word(std::string_view text, std::string_view word) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && is_word_char(text[i])) continue;
    if (text.substr(start, i - start) == word) return true;
    start = i + 1;
  }
  return false;
}

bool wants_page_with_3d_model(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  const bool page = contains_any(lower, {"web page", "webpage", "web app", "website", "web site", "landing page",
                                         "product page", "html page", "index.html"}) ||
                    has_any_word(lower, {"page", "site", "app"});
  const bool model = contains_any(lower, {"3d model", "3-d model", "3d asset", "3d object", "mesh", "gltf", "glb",
                                          "texture", "render"}) ||
                     has_any_word(lower, {"model", "stl", "image", "video"});
  const bool placement = contains_any(lower, {"embed", "on the page", "in the page", "on the site", "on the website",
                                              "downloadable", "download link", "download button", " link", "viewer",
                                              "showcase", "gallery"});
  return page && model && placement;
}

bool wants_3d_printable_model(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  if (contains_any(lower, {"3d-printable", "3d printable", "3d print", "for printing", ".stl", "printable model"}) ||
      text_has_word(lower, "stl"))
    return true;
  return contains_any(lower, {"printable"}) && contains_any(lower, {"3d", "3-d", "model", "mesh", "object"});
}

std::vector<FurnitureItem> extract_furniture_items(std::string_view lower) {
  struct Kind {
    std::string_view one, many, name;
  };
  static constexpr std::array<Kind, 13> kKinds = {{{"table", "tables", "table"},
                                                   {"desk", "desks", "desk"},
                                                   {"chair", "chairs", "chair"},
                                                   {"stool", "stools", "stool"},
                                                   {"seat", "seats", "seat"},
                                                   {"bed", "beds", "bed"},
                                                   {"shelf", "shelves", "shelf"},
                                                   {"bookshelf", "bookshelves", "bookshelf"},
                                                   {"bookcase", "bookcases", "bookcase"},
                                                   {"lamp", "lamps", "lamp"},
                                                   {"window", "windows", "window"},
                                                   {"stair", "stairs", "stairs"},
                                                   {"staircase", "staircases", "staircase"}}};
  std::vector<FurnitureItem> items;
  const std::vector<std::string_view> words = alnum_words(lower);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto kind = std::ranges::find_if(kKinds, [&](const Kind& k) { return words[i] == k.one || words[i] == k.many; });
    if (kind == kKinds.end()) continue;
    const int count = i > 0 ? number_word(words[i - 1]) : 0;
    items.push_back({std::string(kind->name), std::clamp(count > 0 ? count : 1, 1, kMaxFurnitureCount)});
  }
  return items;
}

json studio_model_script(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  const bool stl = wants_3d_printable_model(request);
  json commands = json::array({{{"action", "clear"}}});
  if (contains_any(lower, {"pen holder", "pencil holder", "pencil cup", "holder", "cup", "mug", "vase", "planter",
                           "pot", "container", "bin", "tube", "beaker", "caddy", "organizer", "jar", "glass", "bucket",
                           "tumbler", "shell", "hollow"})) {
    commands.push_back(add_primitive("cylinder", "shell", 0, std::array{1.0, 2.2, 1.0}));
    commands.push_back(add_primitive("cylinder", "bore", 0.55, std::array{0.78, 2.2, 0.78}));
    commands.push_back(subtract("shell", "bore"));
  } else if (contains_any(lower, {"ring", "gear", "wheel", "washer", "bearing", "donut", "doughnut", "hoop", "bangle",
                                  "bracelet"})) {
    commands.push_back(add_primitive("cylinder", "blank", 0, std::array{1.4, 0.4, 1.4}));
    commands.push_back(add_primitive("cylinder", "bore", 0, std::array{0.65, 1.4, 0.65}));
    commands.push_back(subtract("blank", "bore"));
  } else {
    commands.push_back(add_primitive(solid_kind(lower), "body"));
  }
  commands.push_back(export_command(stl));
  return {{"app", "3d-studio"}, {"commands", std::move(commands)}, {"screenshot", true}, {"export", stl ? "stl" : "gltf"}};
}

json build_world_scene_commands(std::string_view request, std::string_view makes,
                                const std::vector<std::string>& requested_files) {
  const std::string lower = text::ascii_lower(request);
  const bool stl = wants_3d_printable_model(request);
  json commands = room_variant(request, lower, makes, requested_files) ? room_commands(lower, stl)
                                                                      : terrain_commands(lower, stl);
  return {{"app", "world-lab"}, {"commands", std::move(commands)}, {"screenshot", true}, {"export", stl ? "stl" : "gltf"}};
}

}  // namespace sivo::operator_
