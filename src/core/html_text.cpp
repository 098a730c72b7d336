#include "core/html_text.h"

#include <array>

namespace sivo::html {
namespace {

std::string escaped(std::string_view text, bool quote, bool apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (quote) {
          out += "&quot;";
          break;
        }
        out += c;
        break;
      case '\'':
        if (apostrophe) {
          out += "&#39;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

constexpr std::array kPageText{Entity{"&amp;", "&"},   Entity{"&nbsp;", " "}, Entity{"&#39;", "'"},
                               Entity{"&quot;", "\""}, Entity{"&lt;", "<"},   Entity{"&gt;", ">"}};
constexpr std::array kFetchedPage{Entity{"&nbsp;", " "}, Entity{"&amp;", "&"},   Entity{"&lt;", "<"},
                                  Entity{"&gt;", ">"},   Entity{"&quot;", "\""}, Entity{"&#39;", "'"}};
constexpr std::array kSearchPage{Entity{"&amp;", "&"},   Entity{"&lt;", "<"},   Entity{"&gt;", ">"},
                                 Entity{"&quot;", "\""}, Entity{"&#x27;", "'"}, Entity{"&nbsp;", " "}};
constexpr std::array kSnippet{Entity{"&amp;", "&"},   Entity{"&lt;", "<"},  Entity{"&gt;", ">"},
                              Entity{"&quot;", "\""}, Entity{"&#39;", "'"}, Entity{"&nbsp;", " "}};
constexpr std::array kEncyclopediaSnippet{Entity{"&quot;", "\""}, Entity{"&amp;", "&"}};

}  // namespace

const std::span<const Entity> kPageTextEntities{kPageText};
const std::span<const Entity> kFetchedPageEntities{kFetchedPage};
const std::span<const Entity> kSearchPageEntities{kSearchPage};
const std::span<const Entity> kSnippetEntities{kSnippet};
const std::span<const Entity> kEncyclopediaSnippetEntities{kEncyclopediaSnippet};

std::string escape_html_text(std::string_view text) { return escaped(text, false, false); }

std::string escape_html_attribute(std::string_view text) { return escaped(text, true, false); }

std::string escape_html(std::string_view text) { return escaped(text, true, true); }

std::string replace_entities(std::string text, std::span<const Entity> in_order) {
  for (const auto& [reference, replacement] : in_order) {
    if (text.find(reference) == std::string::npos) continue;
    std::string next;
    size_t start = 0;
    for (size_t at = text.find(reference); at != std::string::npos; at = text.find(reference, start)) {
      next.append(text, start, at - start).append(replacement);
      start = at + reference.size();
    }
    next.append(text, start, std::string::npos);
    text = std::move(next);
  }
  return text;
}

std::string drop_tags(std::string_view fragment) {
  std::string out;
  bool in_tag = false;
  for (const char c : fragment) {
    if (in_tag) {
      in_tag = c != '>';
    } else if (c == '<') {
      in_tag = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace sivo::html
