#include "operator/verify/three_repairs.h"

#include <algorithm>
#include <array>

#include "operator/text/small_text.h"
#include "operator/verify/page_scripts.h"

namespace sivo::operator_::verify {

namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

bool has(string_view hay, string_view needle) { return hay.find(needle) != npos; }

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

// The page's lines without their line endings ("\r\n" or "\n").
std::vector<string_view> lines_of(string_view text) {
  std::vector<string_view> out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t nl = text.find('\n', from);
    string_view line = text.substr(from, nl == npos ? npos : nl - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == npos) break;
    from = nl + 1;
  }
  return out;
}

string_view trim_left(string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}
string_view trimmed(string_view s) {
  s = trim_left(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Addon {
  string_view name, module;
};
constexpr std::array<Addon, 4> kAddons = {{
    {"OrbitControls", "three/addons/controls/OrbitControls.js"},
    {"EffectComposer", "three/addons/postprocessing/EffectComposer.js"},
    {"RenderPass", "three/addons/postprocessing/RenderPass.js"},
    {"UnrealBloomPass", "three/addons/postprocessing/UnrealBloomPass.js"},
}};

constexpr std::array<string_view, 12> kTextureSlots = {
    "map",     "normalMap",       "roughnessMap", "metalnessMap", "alphaMap", "aoMap",
    "bumpMap", "displacementMap", "emissiveMap",  "envMap",       "lightMap", "specularMap"};

}  // namespace

size_t value_expression_end(std::string_view text, size_t pos) {
  if (text.substr(pos).starts_with("undefined")) {
    const size_t end = text.find_first_of("\n,}", pos + 9);
    return end == npos ? std::min(text.size(), pos + 9) : end;
  }
  const size_t end = closing_bracket_end(text, pos, '(', ')', false);
  return end == npos ? pos : end;
}

std::string drop_duplicate_three_renderer(std::string_view page, std::string_view hint) {
  if (!has(hint, "identifier 'renderer' has already been declared") &&
      !has(hint, "identifier \"renderer\" has already been declared") &&
      !has(hint, "renderer has already been declared"))
    return std::string(page);
  std::string out;
  bool seen = false, dropped = false;
  for (string_view line : lines_of(page)) {
    const string_view t = trim_left(line);
    const bool renderer = t.starts_with("const renderer = new THREE.WebGLRenderer") ||
                          t.starts_with("let renderer = new THREE.WebGLRenderer") ||
                          t.starts_with("var renderer = new THREE.WebGLRenderer");
    if (renderer && seen) {
      dropped = true;
      continue;
    }
    seen = seen || renderer;
    out.append(line).push_back('\n');
  }
  return dropped ? out : std::string(page);
}

std::string insert_three_namespace_import(std::string_view page, std::string_view hint) {
  if (!has(hint, "three is not defined") && !(has(page, "THREE.") && has(page, "type=\"importmap\"")))
    return std::string(page);
  if (has(page, "import * as THREE from") || has(page, "import THREE from")) return std::string(page);
  // A from clause that loads the library from a web address already brings it in.
  for (std::string_view quote : {"'", "\""}) {
    const std::string from = "from " + std::string(quote) + "http";
    for (size_t at = page.find(from); at != std::string_view::npos; at = page.find(from, at + 1)) {
      const size_t close = page.find(quote, at + 6);
      const string_view address = page.substr(at + 6, close == std::string_view::npos ? 0 : close - at - 6);
      if (has(address, "/three@") || has(address, "/build/three.module.js")) return std::string(page);
    }
  }
  constexpr std::string_view kOpen = "<script type=\"module\">";
  for (size_t open = page.find(kOpen); open != std::string_view::npos; open = page.find(kOpen, open + 1)) {
    const size_t body = open + kOpen.size();
    const size_t close = page.find("</script>", body);
    if (close == std::string_view::npos) break;
    if (!has(page.substr(body, close - body), "THREE.")) continue;
    std::string out(page);
    out.insert(body, "\nimport * as THREE from 'three';\n");
    return out;
  }
  return std::string(page);
}

bool post_processing_hint(std::string_view hint) {
  return has(hint, "uniform2fv") || has(hint, "unrealbloompass") || has(hint, "effectcomposer");
}

std::string guard_composer_render(std::string_view page, std::string_view hint) {
  std::string out(page);
  if (!post_processing_hint(hint) || has(out, "try { composer.render(")) return out;
  replace_all(out, "composer.render();",
              "try { composer.render(); } catch (err) { renderer.render(scene, camera); }");
  replace_all(out, "composer.render(delta);",
              "try { composer.render(delta); } catch (err) { renderer.render(scene, camera); }");
  return out;
}

std::string guard_composer_passes(std::string_view page, std::string_view hint) {
  if (!post_processing_hint(hint)) return std::string(page);
  std::string out;
  bool changed = false;
  for (string_view line : lines_of(page)) {
    const string_view t = trimmed(line);
    if (t.starts_with("composer.addPass(") && t.ends_with(");")) {
      const string_view lead = line.substr(0, line.size() - trim_left(line).size());
      out.append(lead).append("try { ").append(t).append(
          " } catch (err) { console.warn('SIVO skipped post-processing pass', err); }\n");
      changed = true;
    } else {
      out.append(line).push_back('\n');
    }
  }
  return changed ? out : std::string(page);
}

bool constructor_hint(std::string_view hint) {
  return has(hint, "is not a constructor") &&
         (has(hint, "orbitcontrols") || has(hint, "effectcomposer") || has(hint, "renderpass") ||
          has(hint, "unrealbloompass") || has(hint, "three.geo"));
}

std::string rewrite_three_addon_constructors(std::string_view page, std::string_view hint) {
  std::string out(page);
  if (!constructor_hint(hint)) return out;
  for (const Addon& addon : kAddons) {
    const std::string name(addon.name);
    const std::string call = "new THREE." + name + "(";
    if (!has(out, call)) continue;
    replace_all(out, call, "new " + name + "(");
    if (has(out, "import { " + name + " }") || has(out, "import {" + name + "}") ||
        has(out, "import " + name))
      continue;
    const std::string line = "import { " + name + " } from '" + std::string(addon.module) + "';\n";
    if (const size_t imp = out.find("import "); imp != std::string::npos) {
      const size_t nl = out.find('\n', imp);
      out.insert(nl == std::string::npos ? out.size() : nl + 1, line);
    } else if (const size_t mod = out.find("<script type=\"module\">"); mod != std::string::npos) {
      out.insert(mod + std::string_view("<script type=\"module\">").size(), "\n" + line);
    }
  }
  return out;
}

std::string replace_malformed_geo(std::string_view page, std::string_view hint) {
  std::string out(page);
  if (!constructor_hint(hint)) return out;
  for (size_t at = out.find("new THREE.Geo("); at != std::string::npos; at = out.find("new THREE.Geo(")) {
    const size_t open = at + 13;
    const size_t end = value_expression_end(out, open);
    if (end == open) {
      out.replace(at, 14, "new THREE.SphereGeometry(");
      break;
    }
    out.replace(at, end - at, "new THREE.SphereGeometry(1, 32, 16)");
  }
  replace_all(out, "THREE.Geo(", "THREE.SphereGeometry(");
  return out;
}

std::string clear_invalid_texture_slots(std::string_view page, std::string_view hint) {
  std::string text(page);
  if (!has(hint, "uvundefined") && !has(hint, "reading 'elements'") && !has(hint, "maptransform") &&
      !has(text, "map: new THREE.") && !has(text, "normalMap: new THREE.") &&
      !has(text, "roughnessMap: new THREE."))
    return text;
  size_t search = 0;
  while (true) {
    size_t best = npos, best_len = 0;
    for (string_view slot : kTextureSlots) {
      const std::string key = std::string(slot) + ":";
      for (size_t at = text.find(key, search); at != std::string::npos; at = text.find(key, at + 1)) {
        if (at > 0 && ident_char(text[at - 1])) continue;
        if (at < best) {
          best = at;
          best_len = key.size();
        }
        break;
      }
    }
    if (best == npos) break;
    search = best + best_len;
    size_t value = search;
    while (value < text.size() &&
           (text[value] == ' ' || text[value] == '\t' || text[value] == '\n' || text[value] == '\r'))
      ++value;
    const string_view start = string_view(text).substr(value);
    if (!start.starts_with("undefined")) {
      size_t cut = std::min<size_t>(120, start.size());
      while (cut > 0 && cut < start.size() && (static_cast<unsigned char>(start[cut]) & 0xC0) == 0x80) --cut;
      const string_view head = start.substr(0, cut);
      if (!head.starts_with("new ") || !(has(head, "Material(") || has(head, "Mesh("))) continue;
    }
    const size_t end = value_expression_end(text, value);
    if (end <= value) continue;
    text.replace(value, end - value, "null");
    search = value + 4;
  }
  return text;
}

std::string fix_three_addon_imports(std::string_view script) {
  static constexpr std::pair<std::string_view, std::string_view> kMoves[] = {
      {"three/addons/PointerLockControls.js", "three/addons/controls/PointerLockControls.js"},
      {"three/addons/PointerLockControls", "three/addons/controls/PointerLockControls.js"},
      {"three/addons/OrbitControls.js", "three/addons/controls/OrbitControls.js"},
      {"three/addons/OrbitControls", "three/addons/controls/OrbitControls.js"},
      {"three/addons/EffectComposer.js", "three/addons/postprocessing/EffectComposer.js"},
      {"three/addons/EffectComposer", "three/addons/postprocessing/EffectComposer.js"},
      {"three/addons/RenderPass.js", "three/addons/postprocessing/RenderPass.js"},
      {"three/addons/RenderPass", "three/addons/postprocessing/RenderPass.js"},
      {"three/addons/UnrealBloomPass.js", "three/addons/postprocessing/UnrealBloomPass.js"},
      {"three/addons/UnrealBloomPass", "three/addons/postprocessing/UnrealBloomPass.js"},
  };
  std::string out(script);
  for (const auto& [wrong, right] : kMoves)
    for (const char quote : {'\'', '"'}) {
      const std::string from = quote + std::string(wrong) + quote;
      const std::string to = quote + std::string(right) + quote;
      for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
        out.replace(at, from.size(), to);
    }
  return out;
}

}  // namespace sivo::operator_::verify
