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

}  // namespace
}  // namespace sivo::operator_::verify
