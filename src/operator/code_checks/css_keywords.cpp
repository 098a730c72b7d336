// The keyword table of the CSS structure check: for a few common properties, the single keywords
// a value may be. Everything a browser accepts is here; what is not is a misspelling.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/text.h"
#include "operator/code_checks/css_check.h"
#include "operator/code_checks/css_tokenizer.h"

namespace sivo::operator_::code_checks {
namespace {

constexpr std::array<std::string_view, 148> kNamedColors = {
    "aliceblue",
    "antiquewhite",
    "aqua",
    "aquamarine",
    "azure",
    "beige",
    "bisque",
    "black",
    "blanchedalmond",
    "blue",
    "blueviolet",
    "brown",
    "burlywood",
    "cadetblue",
    "chartreuse",
    "chocolate",
    "coral",
    "cornflowerblue",
    "cornsilk",
    "crimson",
    "cyan",
    "darkblue",
    "darkcyan",
    "darkgoldenrod",
    "darkgray",
    "darkgreen",
    "darkgrey",
    "darkkhaki",
    "darkmagenta",
    "darkolivegreen",
    "darkorange",
    "darkorchid",
    "darkred",
    "darksalmon",
    "darkseagreen",
    "darkslateblue",
    "darkslategray",
    "darkslategrey",
    "darkturquoise",
    "darkviolet",
    "deeppink",
    "deepskyblue",
    "dimgray",
    "dimgrey",
    "dodgerblue",
    "firebrick",
    "floralwhite",
    "forestgreen",
    "fuchsia",
    "gainsboro",
    "ghostwhite",
    "gold",
    "goldenrod",
    "gray",
    "green",
    "greenyellow",
    "grey",
    "honeydew",
    "hotpink",
    "indianred",
    "indigo",
    "ivory",
    "khaki",
    "lavender",
    "lavenderblush",
    "lawngreen",
    "lemonchiffon",
    "lightblue",
    "lightcoral",
    "lightcyan",
    "lightgoldenrodyellow",
    "lightgray",
    "lightgreen",
    "lightgrey",
    "lightpink",
    "lightsalmon",
    "lightseagreen",
    "lightskyblue",
    "lightslategray",
    "lightslategrey",
    "lightsteelblue",
    "lightyellow",
    "lime",
    "limegreen",
    "linen",
    "magenta",
    "maroon",
    "mediumaquamarine",
    "mediumblue",
    "mediumorchid",
    "mediumpurple",
    "mediumseagreen",
    "mediumslateblue",
    "mediumspringgreen",
    "mediumturquoise",
    "mediumvioletred",
    "midnightblue",
    "mintcream",
    "mistyrose",
    "moccasin",
    "navajowhite",
    "navy",
    "oldlace",
    "olive",
    "olivedrab",
    "orange",
    "orangered",
    "orchid",
    "palegoldenrod",
    "palegreen",
    "paleturquoise",
    "palevioletred",
    "papayawhip",
    "peachpuff",
    "peru",
    "pink",
    "plum",
    "powderblue",
    "purple",
    "rebeccapurple",
    "red",
    "rosybrown",
    "royalblue",
    "saddlebrown",
    "salmon",
    "sandybrown",
    "seagreen",
    "seashell",
    "sienna",
    "silver",
    "skyblue",
    "slateblue",
    "slategray",
    "slategrey",
    "snow",
    "springgreen",
    "steelblue",
    "tan",
    "teal",
    "thistle",
    "tomato",
    "turquoise",
    "violet",
    "wheat",
    "white",
    "whitesmoke",
    "yellow",
    "yellowgreen",
};

using Words = std::vector<std::string_view>;

struct KeywordGroup {
  std::string_view word;  // as the message names the group
  Words properties;
  Words keywords;
};

const std::vector<KeywordGroup>& keyword_groups() {
  static const std::vector<KeywordGroup> groups = {
      {"color",
       {"color", "background-color", "border-color", "border-top-color", "border-right-color",
        "border-bottom-color", "border-left-color", "column-rule-color", "text-decoration-color",
        "text-emphasis-color", "-webkit-text-fill-color", "-webkit-text-stroke-color"},
       {"transparent",
        "currentcolor",
        "accentcolor",
        "accentcolortext",
        "activetext",
        "buttonborder",
        "buttonface",
        "buttontext",
        "canvas",
        "canvastext",
        "field",
        "fieldtext",
        "graytext",
        "highlight",
        "highlighttext",
        "linktext",
        "mark",
        "marktext",
        "selecteditem",
        "selecteditemtext",
        "visitedtext",
        "activeborder",
        "activecaption",
        "appworkspace",
        "background",
        "buttonhighlight",
        "buttonshadow",
        "captiontext",
        "inactiveborder",
        "inactivecaption",
        "inactivecaptiontext",
        "infobackground",
        "infotext",
        "menu",
        "menutext",
        "scrollbar",
        "threeddarkshadow",
        "threedface",
        "threedhighlight",
        "threedlightshadow",
        "threedshadow",
        "window",
        "windowframe",
        "windowtext"}},
      {"sizing",
       {"width", "height", "min-width", "min-height", "max-width", "max-height", "inline-size", "block-size",
        "min-inline-size", "min-block-size", "max-inline-size", "max-block-size"},
       {"min-content", "max-content", "fit-content", "stretch", "contain", "fill-available", "available",
        "-webkit-fill-available", "-moz-available"}},
      {"display",
       {"display"},
       {"block",
        "inline",
        "run-in",
        "flow",
        "flow-root",
        "table",
        "flex",
        "grid",
        "ruby",
        "list-item",
        "contents",
        "none",
        "inline-block",
        "inline-table",
        "inline-flex",
        "inline-grid",
        "table-row-group",
        "table-header-group",
        "table-footer-group",
        "table-row",
        "table-cell",
        "table-column-group",
        "table-column",
        "table-caption",
        "ruby-base",
        "ruby-text",
        "ruby-base-container",
        "ruby-text-container",
        "-webkit-box",
        "-webkit-inline-box",
        "-webkit-flex",
        "-ms-flexbox",
        "-ms-inline-flexbox"}},
      {"position", {"position"}, {"static", "relative", "absolute", "fixed", "sticky", "-webkit-sticky"}},
      {"overflow",
       {"overflow", "overflow-x", "overflow-y", "overflow-block", "overflow-inline"},
       {"visible", "hidden", "clip", "scroll", "auto", "overlay"}},
      {"visibility", {"visibility"}, {"visible", "hidden", "collapse"}},
      {"box-sizing", {"box-sizing"}, {"content-box", "border-box"}},
      {"cursor", {"cursor"}, {"auto",         "default",
                              "none",         "context-menu",
                              "help",         "pointer",
                              "progress",     "wait",
                              "cell",         "crosshair",
                              "text",         "vertical-text",
                              "alias",        "copy",
                              "move",         "no-drop",
                              "not-allowed",  "grab",
                              "grabbing",     "e-resize",
                              "n-resize",     "ne-resize",
                              "nw-resize",    "s-resize",
                              "se-resize",    "sw-resize",
                              "w-resize",     "ew-resize",
                              "ns-resize",    "nesw-resize",
                              "nwse-resize",  "col-resize",
                              "row-resize",   "all-scroll",
                              "zoom-in",      "zoom-out",
                              "-webkit-grab", "-webkit-grabbing",
                              "-moz-grab",    "-moz-grabbing"}},
      {"pointer-events", {"pointer-events"}, {"auto", "none"}},
      {"opacity", {"opacity"}, {}},
      {"z-index", {"z-index"}, {"auto"}},
      {"font-weight", {"font-weight"}, {"normal", "bold", "bolder", "lighter"}},
      {"font-style", {"font-style"}, {"normal", "italic", "oblique", "left", "right"}},
      {"line-height", {"line-height"}, {"normal"}},
      {"text-align",
       {"text-align"},
       {"start", "end", "left", "right", "center", "justify", "justify-all", "match-parent", "-webkit-left",
        "-webkit-right", "-webkit-center", "-moz-left", "-moz-right", "-moz-center"}},
      {"white-space",
       {"white-space"},
       {"normal", "pre", "nowrap", "pre-wrap", "break-spaces", "pre-line", "-moz-pre-wrap", "-o-pre-wrap"}},
      {"flex-direction", {"flex-direction"}, {"row", "row-reverse", "column", "column-reverse"}},
      {"flex-wrap", {"flex-wrap"}, {"nowrap", "wrap", "wrap-reverse"}},
      {"user-select",
       {"user-select", "-webkit-user-select", "-moz-user-select", "-ms-user-select"},
       {"auto", "text", "none", "contain", "all"}},
  };
  return groups;
}

bool contains(const Words& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_max_sizing(std::string_view property) {
  return property == "max-width" || property == "max-height" || property == "max-inline-size" ||
         property == "max-block-size";
}

// The group's own keywords plus those that depend on the property.
bool group_accepts(const KeywordGroup& group, std::string_view property, std::string_view keyword) {
  if (contains(group.keywords, keyword)) return true;
  if (group.word == "color") return is_named_css_color(keyword);
  if (group.word == "sizing") return keyword == (is_max_sizing(property) ? "none" : "auto");
  if (group.word == "user-select") return property == "-ms-user-select" && keyword == "element";
  return false;
}

}  // namespace

bool is_named_css_color(std::string_view lowered) {
  if (lowered.size() > 20) return false;
  return std::find(kNamedColors.begin(), kNamedColors.end(), lowered) != kNamedColors.end();
}

size_t named_css_color_count() { return kNamedColors.size(); }

bool is_css_wide_keyword(std::string_view keyword) {
  return keyword == "inherit" || keyword == "initial" || keyword == "unset" || keyword == "revert" ||
         keyword == "revert-layer";
}

std::optional<std::string> check_css_property_keyword(std::string_view name, std::string_view value) {
  const std::string property = text::ascii_lower(text::trim(name));
  const KeywordGroup* group = nullptr;
  for (const auto& candidate : keyword_groups()) {
    if (contains(candidate.properties, property)) group = &candidate;
  }
  if (group == nullptr) return std::nullopt;
  const auto tokens = tokenize_css(value);
  const CssToken* only = nullptr;
  for (const auto& token : tokens) {
    if (token.kind == CssTokenKind::whitespace || token.kind == CssTokenKind::comment) continue;
    if (only != nullptr) return std::nullopt;
    only = &token;
  }
  if (only == nullptr) return std::nullopt;
  if (only->kind == CssTokenKind::number && group->word == "font-weight") {
    if (std::isfinite(only->number) && only->number >= 1 && only->number <= 1000) return std::nullopt;
    return "CSS property `" + std::string(name) + "` uses font-weight number `" +
           std::string(value.substr(only->begin, only->end - only->begin)) +
           "` outside the valid 1-1000 range";
  }
  if (only->kind != CssTokenKind::ident) return std::nullopt;
  const std::string keyword = text::ascii_lower(only->value);
  if (is_css_wide_keyword(keyword) || group_accepts(*group, property, keyword)) return std::nullopt;
  return "CSS property `" + std::string(name) + "` uses unknown " + std::string(group->word) + " keyword `" +
         only->value + "`";
}

}  // namespace sivo::operator_::code_checks
