// The deterministic rewrites of Three.js pages, each on the fault its failure text names and
// through the whole rewrite (so a page that would no longer parse keeps its old script).
#include "operator/verify/three_repairs.h"

#include <gtest/gtest.h>

#include "operator/verify/web_normalize.h"

namespace sivo::operator_::verify {
namespace {

std::string module_page(const std::string& body) {
  return "<!doctype html>\n<html><body>\n<script type=\"module\">\n" + body + "</script>\n</body></html>\n";
}

TEST(ThreeRepairs, EachRuleRewritesTheFaultItsFailureNames) {
  struct Case {
    const char* name;
    std::string page;
    std::string failure;
    std::string expected;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"post-processing falls back and its passes are guarded",
       module_page("const composer = {};\n  composer.addPass(bloom);\nfunction f(delta) { "
                   "composer.render(delta); }\n"),
       "pageerror: UnrealBloomPass failed: uniform2fv",
       module_page("const composer = {};\n  try { composer.addPass(bloom); } catch (err) { "
                   "console.warn('SIVO skipped "
                   "post-processing pass', err); }\nfunction f(delta) { try { composer.render(delta); } "
                   "catch (err) { "
                   "renderer.render(scene, camera); } }\n"),
       "guarded EffectComposer rendering with renderer.render fallback"},
      {"an addon through the namespace becomes a named import",
       module_page(
           "import * as THREE from 'three';\nconst controls = new THREE.OrbitControls(camera, el);\n"),
       "TypeError: THREE.OrbitControls is not a constructor",
       module_page(
           "import * as THREE from 'three';\nimport { OrbitControls } from "
           "'three/addons/controls/OrbitControls.js';\nconst controls = new OrbitControls(camera, el);\n"),
       "rewrote known Three addon constructors to named ESM imports"},
      {"a module script that uses THREE unimported gets the namespace import",
       "<script type=\"importmap\">{\"imports\":{\"three\":\"./three.module.js\"}}</script>\n" +
           module_page("const a = 1;\n") +
           "<script type=\"module\">\nconst s = new THREE.Scene();\n</script>\n",
       "",
       "<script type=\"importmap\">{\"imports\":{\"three\":\"./three.module.js\"}}</script>\n" +
           module_page("const a = 1;\n") +
           "<script type=\"module\">\nimport * as THREE from 'three';\n\nconst s = new "
           "THREE.Scene();\n</script>\n",
       "inserted missing Three namespace import in module script"},
      {"the malformed Geo constructor becomes a sphere",
       module_page("const g = new THREE.Geo(2, (4), 'x)');\nconst h = THREE.Geo(1);\n"),
       "TypeError: THREE.Geo is not a constructor",
       module_page("const g = new THREE.SphereGeometry(1, 32, 16);\nconst h = THREE.SphereGeometry(1);\n"),
       "replaced malformed THREE.Geo constructor with SphereGeometry"},
      {"a material in a texture slot becomes null; a texture stays",
       module_page(
           "const m = new THREE.MeshStandardMaterial({ map: new THREE.MeshBasicMaterial({ color: 1 }), "
           "normalMap: texture, roughnessMap: undefined, bumpmap: x });\n"),
       "TypeError: Cannot read properties of undefined (reading 'elements')",
       module_page(
           "const m = new THREE.MeshStandardMaterial({ map: null, normalMap: texture, roughnessMap: null, "
           "bumpmap: x });\n"),
       "removed invalid material/mesh values from Three texture map slots"},
  };
  for (const auto& c : cases) {
    const NormalizedArtifact out = normalize_web_artifact(c.page, c.failure);
    EXPECT_EQ(out.text, c.expected) << c.name;
    EXPECT_NE(std::find(out.notes.begin(), out.notes.end(), c.note), out.notes.end()) << c.name;
    // Run again on its own result: nothing more changes.
    EXPECT_FALSE(normalize_web_artifact(out.text, c.failure).changed) << c.name;
  }
}

TEST(ThreeRepairs, RulesLeaveAPageAloneWithoutTheirFailure) {
  const std::string page = module_page(
      "let renderer = new THREE.WebGLRenderer();\nconst c = new THREE.OrbitControls(a, "
      "b);\ncomposer.render();\n");
  for (const char* failure : {"", "TypeError: x is not a function", "no webgl canvas"})
    EXPECT_EQ(normalize_web_artifact(page, failure).text, page) << failure;
  EXPECT_EQ(drop_duplicate_three_renderer(page, "renderer has already been declared"), page);
  // THREE already comes in: by a namespace import, or from a web address.
  for (const char* source :
       {"import * as THREE from 'three';\nTHREE.x;\n",
        "import { Scene } from 'https://cdn.test/three@0.160.0/build/three.module.js';\nTHREE.x;\n",
        "import THREE from \"three\";\nTHREE.x;\n"})
    EXPECT_EQ(insert_three_namespace_import(module_page(source), "referenceerror: three is not defined"),
              module_page(source))
        << source;
  // A second renderer line goes whole (the line endings become "\n"); the first stays.
  EXPECT_EQ(
      drop_duplicate_three_renderer(
          "let renderer = new THREE.WebGLRenderer({ antialias: true });\r\nlet x = 1;\r\n  let renderer = "
          "new THREE.WebGLRenderer();\r\nx++;",
          "identifier 'renderer' has already been declared"),
      "let renderer = new THREE.WebGLRenderer({ antialias: true });\nlet x = 1;\nx++;\n");
  EXPECT_EQ(value_expression_end("undefined", 0), 9u);
  EXPECT_EQ(value_expression_end("f(a, (b)) + 1", 0), 9u);
  EXPECT_EQ(value_expression_end("f(a", 0), 0u);
}

TEST(ThreeRepairs, AddOnImportsWithoutTheirFolderAreMovedIntoIt) {
  struct Case {
    const char* script;
    const char* fixed;
  };
  const Case cases[] = {
      {"import { OrbitControls } from 'three/addons/controls/OrbitControls.js';",
       "import { OrbitControls } from 'three/addons/controls/OrbitControls.js';"},
      {"import { OrbitControls } from 'three/addons/OrbitControls';",
       "import { OrbitControls } from 'three/addons/controls/OrbitControls.js';"},
      {"import { PointerLockControls } from \"three/addons/PointerLockControls.js\";",
       "import { PointerLockControls } from \"three/addons/controls/PointerLockControls.js\";"},
      {"import 'three/addons/EffectComposer'; import 'three/addons/RenderPass.js'; "
       "import 'three/addons/UnrealBloomPass';",
       "import 'three/addons/postprocessing/EffectComposer.js'; import 'three/addons/postprocessing/RenderPass.js'; "
       "import 'three/addons/postprocessing/UnrealBloomPass.js';"},
      {"// see three/addons/OrbitControls.js", "// see three/addons/OrbitControls.js"},
  };
  for (const Case& c : cases) EXPECT_EQ(fix_three_addon_imports(c.script), c.fixed) << c.script;
}

// The rules that name CDN addresses, with the node's default CDN (the tests set no CDN setting).
TEST(ThreeRepairs, CdnRulesMendImportMapsBareImportsAndOldUmdAddons) {
  const std::string module = "https://cdn.jsdelivr.net/npm/three@0.161.0/build/three.module.js";
  struct Case {
    const char* name;
    std::string page;
    std::string failure;
    std::vector<std::string> has, lacks;
    std::string note;
    // A second pass changes nothing more. Not so for bare imports rewritten to addresses: the
    // next pass (with the same failure) gives the addresses an import map first.
    bool settles = true;
  };
  const std::string addon_import = "import { OrbitControls } from 'three/addons/controls/OrbitControls.js';\n";
  const std::vector<Case> cases = {
      {"an import map without the addon folder gets the same version's",
       "<html><head><script type=\"importmap\">{\"imports\":{\"three\":\"https://unpkg.com/three@0.160.0/build/"
       "three.module.js\"}}</script></head><body>" +
           module_page(addon_import),
       "",
       {"\"three/addons/\": \"https://unpkg.com/three@0.160.0/examples/jsm/\""},
       {},
       "repaired Three.js import map addon base URL"},
      {"a blank addon entry is filled even when no addon is imported",
       "<html><head><script type=\"importmap\">{\"imports\":{\"three\":\"https://cdn.jsdelivr.net/npm/three@0.158.0\","
       "\"three/addons/\":\" \"}}</script></head><body></body></html>",
       "",
       {"\"three/addons/\": \"https://cdn.jsdelivr.net/npm/three@0.158.0/examples/jsm/\""},
       {},
       "repaired Three.js import map addon base URL"},
      {"CDN addresses without an import map become bare specifiers and one map",
       "<html><head><title>t</title></head><body>" +
           module_page("import * as THREE from 'https://cdn.jsdelivr.net/npm/three@0.158.0/build/three.module.js';\n"
                       "import { OrbitControls } from "
                       "'https://cdn.jsdelivr.net/npm/three@0.158.0/examples/jsm/controls/OrbitControls.js';\n"),
       "",
       {"<head>\n<script type=\"importmap\">\n{\"imports\":{\"three\":\"https://cdn.jsdelivr.net/npm/three@0.158.0/"
        "build/three.module.js\",\"three/addons/\":\"https://cdn.jsdelivr.net/npm/three@0.158.0/examples/jsm/\"}}",
        "import * as THREE from 'three';", "from 'three/addons/controls/OrbitControls.js'"},
       {},
       "injected canonical three.js import map (addon bare-specifier resolution)"},
      {"bare imports the browser could not resolve go to the pinned module build",
       module_page("import * as THREE from 'three';\n" + addon_import),
       "TypeError: Failed to resolve module specifier \"three\"",
       {"from '" + module + "'", "from 'https://cdn.jsdelivr.net/npm/three@0.161.0/examples/jsm/controls/"},
       {"from 'three'"},
       "rewrote bare three/three-addons imports to CDN ESM URLs",
       false},
      {"a page that never made a renderer gets the base scene and a map of the pinned build",
       "<html><head></head><body><h1>Galaxy</h1></body></html>",
       "no live WebGL canvas after load",
       {"<style id=\"sivo-three-base-style\">", "\"three\":\"" + module + "\"",
        "<script type=\"module\" id=\"sivo-three-base-script\">", "new THREE.IcosahedronGeometry(1.05, 1)",
        "</script>\n</body>"},
       {},
       "inserted minimal known-good Three base scene"},
      {"examples/js addons on a three that dropped them are pinned to 0.128.0",
       "<script src=\"https://unpkg.com/three@0.150.1/build/three.min.js\"></script>\n"
       "<script src=\"https://unpkg.com/three@0.150.1/examples/js/controls/OrbitControls.js\"></script>\n"
       "<script src=\"https://unpkg.com/three@0.128.0/examples/js/loaders/GLTFLoader.js\"></script>\n",
       "",
       {"three@0.128.0/build/three.min.js", "three@0.128.0/examples/js/controls/OrbitControls.js"},
       {"0.150.1"},
       "pinned three.js to a version that still ships examples/js UMD addons (OrbitControls/GLTFLoader/etc.)"},
  };
  for (const Case& c : cases) {
    const NormalizedArtifact out = normalize_web_artifact(c.page, c.failure);
    for (const std::string& part : c.has) EXPECT_NE(out.text.find(part), std::string::npos) << c.name << "\n" << out.text;
    for (const std::string& part : c.lacks) EXPECT_EQ(out.text.find(part), std::string::npos) << c.name << "\n" << out.text;
    EXPECT_NE(std::find(out.notes.begin(), out.notes.end(), c.note), out.notes.end()) << c.name;
    if (c.settles) {
      EXPECT_FALSE(normalize_web_artifact(out.text, c.failure).changed) << c.name << "\n" << out.text;
    }
  }
  // Left alone: a map whose addon folder is set, a map of an unknown host, examples/js on a
  // version that still ships it, a page with a renderer.
  for (const std::string& page :
       {std::string("<script type=\"importmap\">{\"imports\":{\"three\":\"https://unpkg.com/three@0.160.0/build/"
                    "three.module.js\",\"three/addons/\":\"./addons/\"}}</script>") +
            module_page(addon_import),
        std::string("<script type=\"importmap\">{\"imports\":{\"three\":\"https://cdn.other.test/three@0.160.0/build/"
                    "three.module.js\"}}</script>") +
            module_page(addon_import),
        std::string("<script src=\"https://unpkg.com/three@0.128.0/examples/js/controls/OrbitControls.js\"></script>")})
    EXPECT_FALSE(normalize_web_artifact(page, "").changed) << page;
  EXPECT_FALSE(uses_umd_examples_js("three@/examples/js/ and three@0.128.0/examples/jsm/"));
}

}  // namespace
}  // namespace sivo::operator_::verify
