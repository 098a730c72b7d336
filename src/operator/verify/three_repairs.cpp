#include "operator/verify/three_repairs.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/json.h"
#include "core/text.h"
#include "operator/text/small_text.h"
#include "operator/verify/page_scripts.h"
#include "operator/verify/three_cdn.h"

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

namespace {

const ThreeCdn& node_cdn() {
  static const ThreeCdn cdn = three_cdn(ProcessEnv::instance());
  return cdn;
}

std::string lower_of(string_view text) { return text::ascii_lower(text); }

// The digits-and-dots run at `from`.
string_view version_run(string_view text, size_t from) {
  size_t end = from;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
  return text.substr(from, end - from);
}

// The addon folder of the CDN three `url` names: "<package prefix>three@<version>/examples/jsm/";
// empty when it is no recognised CDN's three.
std::string addon_base_of(string_view url) {
  const std::vector<std::string>& hosts = node_cdn().hosts;
  if (const size_t build = url.find("/build/three.module.js"); build != npos) {
    const string_view before = url.substr(0, build);
    for (const std::string& host : hosts)
      if (has(before, host + "/three@") || has(before, host + "/npm/three@")) return std::string(before) + "/examples/jsm/";
  }
  for (const std::string& host : hosts)
    for (const std::string& path : {host + "/npm/three@", host + "/three@"}) {
      const std::string prefix = "https://" + path;
      if (!url.starts_with(prefix)) continue;
      const string_view version = version_run(url, prefix.size());
      if (!version.empty()) return prefix + std::string(version) + "/examples/jsm/";
    }
  return {};
}

}  // namespace

std::string repair_import_map_addon_base(string_view page) {
  const bool uses_addons = has(page, "from 'three/addons/") || has(page, "from \"three/addons/") ||
                           has(page, "import('three/addons/") || has(page, "import(\"three/addons/");
  const std::string lower = lower_of(page);
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t open = page.find("<script", from);
    if (open == npos) break;
    const size_t tag_end = page.find('>', open);
    if (tag_end == npos) break;
    const size_t close = lower.find("</script>", tag_end);
    if (close == npos) break;
    const string_view tag = page.substr(open, tag_end + 1 - open);
    std::string body(page.substr(tag_end + 1, close - tag_end - 1));
    if (has(lower_of(tag), "importmap")) {
      Result<nlohmann::json> map = parse_json(text::trim(body));
      if (map && map->is_object() && map->contains("imports") && (*map)["imports"].is_object() &&
          (*map)["imports"].contains("three") && (*map)["imports"]["three"].is_string()) {
        nlohmann::json& imports = (*map)["imports"];
        const std::string base = addon_base_of(text::trim(imports["three"].get<std::string>()));
        const auto existing = imports.find("three/addons/");
        const bool change =
            !base.empty() &&
            (existing == imports.end()
                 ? uses_addons
                 : existing->is_null() || (existing->is_string() && text::trim(existing->get<std::string>()).empty()));
        if (change) {
          imports["three/addons/"] = base;
          body = "\n" + map->dump(2) + "\n";
        }
      }
    }
    out.append(page.substr(from, open - from));
    out.append(tag);
    out.append(body);
    out.append("</script>");
    from = close + std::string_view("</script>").size();
  }
  out.append(page.substr(std::min(from, page.size())));
  return out;
}

std::string inject_canonical_three_import_map(string_view page) {
  const std::string lower = lower_of(page);
  if (has(lower, "importmap") && has(lower, "\"three\"")) return std::string(page);
  if (!(has(lower, "/build/three.module.js") || has(lower, "examples/jsm/") || has(lower, "from 'three") ||
        has(lower, "from \"three")))
    return std::string(page);
  const size_t at = page.find("three@");
  if (at == npos) return std::string(page);
  const size_t end = page.find_first_of("\"'/ \t\r\n", at + 6);
  if (end == npos || end == at + 6) return std::string(page);
  const size_t http = page.rfind("http", at);
  if (http == npos) return std::string(page);
  const std::string base = std::string(page.substr(http, at - http)) + "three@" + std::string(page.substr(at + 6, end - at - 6));
  std::string out(page);
  for (size_t i = out.find(base + "/examples/jsm/"); i != npos; i = out.find(base + "/examples/jsm/", i))
    out.replace(i, base.size() + 14, "three/addons/");
  for (size_t i = out.find(base + "/build/three.module.js"); i != npos; i = out.find(base + "/build/three.module.js", i))
    out.replace(i, base.size() + 22, "three");
  const std::string element = "\n<script type=\"importmap\">\n{\"imports\":{\"three\":\"" + base +
                              "/build/three.module.js\",\"three/addons/\":\"" + base + "/examples/jsm/\"}}\n</script>\n";
  const std::string lowered = lower_of(out);
  size_t insert = 0;
  if (const size_t head = lowered.find("<head>"); head != npos) {
    insert = head + 6;
  } else if (const size_t head_open = lowered.find("<head "); head_open != npos && lowered.find('>', head_open) != npos) {
    insert = lowered.find('>', head_open) + 1;
  } else if (const size_t script = lowered.find("<script"); script != npos) {
    insert = script;
  }
  out.insert(insert, element);
  return out;
}

std::string rewrite_bare_three_imports(string_view page, string_view hint) {
  if (!(has(hint, "failed to resolve module specifier") || has(hint, "bare specifier") || has(hint, "\"three\"") ||
        has(hint, "'three'")))
    return std::string(page);
  const std::string module = three_cdn_url(node_cdn(), kThreeModuleVersion, "build/three.module.js");
  const std::string addons = three_cdn_url(node_cdn(), kThreeModuleVersion, "examples/jsm/");
  std::string out(page);
  auto replace = [&out](string_view from, const std::string& to) {
    for (size_t i = out.find(from); i != npos; i = out.find(from, i + to.size())) out.replace(i, from.size(), to);
  };
  replace("from 'three'", "from '" + module + "'");
  replace("from \"three\"", "from \"" + module + "\"");
  replace("from 'three/addons/", "from '" + addons);
  replace("from \"three/addons/", "from \"" + addons);
  return out;
}

std::string insert_three_base_scene(string_view page, string_view hint) {
  if (!(has(hint, "no live webgl canvas") || has(hint, "3d never initialized") || has(hint, "no webgl canvas")))
    return std::string(page);
  if (has(page, "WebGLRenderer")) return std::string(page);
  const std::string map =
      has(page, "type=\"importmap\"") || has(page, "type='importmap'")
          ? std::string()
          : "\n<script type=\"importmap\">\n{\"imports\":{\"three\":\"" +
                three_cdn_url(node_cdn(), kThreeModuleVersion, "build/three.module.js") + "\"}}\n</script>\n";
  const std::string scene =
      "\n" + map +
      "<script type=\"module\" id=\"sivo-three-base-script\">\n"
      "import * as THREE from 'three';\n"
      "const sivoBaseCanvas = document.createElement('canvas');\n"
      "sivoBaseCanvas.id = 'sivo-three-base-canvas';\n"
      "document.body.prepend(sivoBaseCanvas);\n"
      "const sivoBaseRenderer = new THREE.WebGLRenderer({ canvas: sivoBaseCanvas, antialias: true, alpha: true });\n"
      "sivoBaseRenderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));\n"
      "const sivoBaseScene = new THREE.Scene();\n"
      "sivoBaseScene.background = new THREE.Color(0x07111f);\n"
      "const sivoBaseCamera = new THREE.PerspectiveCamera(55, window.innerWidth / Math.max(window.innerHeight, 1), "
      "0.1, 100);\n"
      "sivoBaseCamera.position.set(0, 0.7, 4);\n"
      "const sivoBaseMesh = new THREE.Mesh(new THREE.IcosahedronGeometry(1.05, 1), new THREE.MeshStandardMaterial({ "
      "color: 0x38bdf8, roughness: 0.45, metalness: 0.15 }));\n"
      "sivoBaseScene.add(sivoBaseMesh);\n"
      "sivoBaseScene.add(new THREE.AmbientLight(0xffffff, 0.55));\n"
      "const sivoBaseLight = new THREE.DirectionalLight(0xffffff, 1.4);\n"
      "sivoBaseLight.position.set(3, 4, 5);\n"
      "sivoBaseScene.add(sivoBaseLight);\n"
      "function sivoResizeBase3d() {\n"
      "  const width = window.innerWidth || 1;\n"
      "  const height = window.innerHeight || 1;\n"
      "  sivoBaseRenderer.setSize(width, height, false);\n"
      "  sivoBaseCamera.aspect = width / height;\n"
      "  sivoBaseCamera.updateProjectionMatrix();\n"
      "}\n"
      "window.addEventListener('resize', sivoResizeBase3d);\n"
      "sivoResizeBase3d();\n"
      "function sivoAnimateBase3d(t) {\n"
      "  sivoBaseMesh.rotation.x = t * 0.00035;\n"
      "  sivoBaseMesh.rotation.y = t * 0.00055;\n"
      "  sivoBaseRenderer.render(sivoBaseScene, sivoBaseCamera);\n"
      "  requestAnimationFrame(sivoAnimateBase3d);\n"
      "}\n"
      "requestAnimationFrame(sivoAnimateBase3d);\n"
      "</script>\n";
  constexpr string_view style =
      "\n<style id=\"sivo-three-base-style\">\n  #sivo-three-base-canvas {\n    position: fixed;\n    inset: 0;\n"
      "    width: 100vw;\n    height: 100vh;\n    z-index: -1;\n    display: block;\n    pointer-events: none;\n  }\n"
      "  body { background: #07111f; }\n</style>\n";
  std::string out(page);
  const size_t head = out.find("</head>");
  out.insert(head == npos ? 0 : head, style);
  const size_t body = out.rfind("</body>");
  if (body == npos)
    out += scene;
  else
    out.insert(body, scene);
  return out;
}

bool uses_umd_examples_js(string_view page) {
  for (size_t at = page.find("three@"); at != npos; at = page.find("three@", at + 6)) {
    const string_view version = version_run(page, at + 6);
    if (!version.empty() && page.substr(at + 6 + version.size()).starts_with("/examples/js/")) return true;
  }
  return false;
}

std::string pin_three_for_umd_addons(string_view page) {
  if (!uses_umd_examples_js(page)) return std::string(page);
  std::vector<std::string> versions;
  for (size_t at = page.find("three@"); at != npos; at = page.find("three@", at + 6)) {
    const std::string version(version_run(page, at + 6));
    if (!version.empty() && std::find(versions.begin(), versions.end(), version) == versions.end())
      versions.push_back(version);
  }
  auto number = [](string_view part) -> std::optional<unsigned long> {
    if (part.empty() || part.size() > 9) return std::nullopt;
    unsigned long n = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    return n;
  };
  auto too_new = [&number](string_view version) {
    const size_t dot = version.find('.');
    const std::optional<unsigned long> major = number(version.substr(0, dot));
    if (major && *major != 0) return true;
    if (dot == npos) return false;
    const string_view rest = version.substr(dot + 1);
    const std::optional<unsigned long> minor = number(rest.substr(0, rest.find('.')));
    return minor && *minor >= 137;
  };
  if (std::none_of(versions.begin(), versions.end(), too_new)) return std::string(page);
  std::string out(page);
  const std::string pinned = "three@" + std::string(kThreeClassicVersion);
  for (const std::string& version : versions) {
    if (version == kThreeClassicVersion) continue;
    const std::string from = "three@" + version;
    size_t i = out.find(from);
    while (i != npos) {
      // "three@0.15" must not eat the "three@0.150.0" of another collected version.
      const size_t after = i + from.size();
      if (after < out.size() && (std::isdigit(static_cast<unsigned char>(out[after])) || out[after] == '.')) {
        i = out.find(from, after);
        continue;
      }
      out.replace(i, from.size(), pinned);
      i = out.find(from, i + pinned.size());
    }
  }
  return out;
}

}  // namespace sivo::operator_::verify
