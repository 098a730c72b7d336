// Deterministic repairs of pages that draw with Three.js, each the rewrite of one recurring
// fault the failure text names: a renderer declared twice, post-processing that throws, addons
// called through the namespace (and the malformed THREE.Geo constructor), and mesh or material
// objects put into texture slots. None adds code from outside the page.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_::verify {

// Each rule: the candidate text and its note, or the text unchanged when the rule does not apply.
// `hint` is the lower-cased failure text.
std::string drop_duplicate_three_renderer(std::string_view page, std::string_view hint);
// The first module script that uses THREE without importing it gets the namespace import, when
// the failure says THREE is not defined or the page has an import map to resolve it.
std::string insert_three_namespace_import(std::string_view page, std::string_view hint);
// composer.render falls back to renderer.render; each composer.addPass line is guarded.
std::string guard_composer_render(std::string_view page, std::string_view hint);
std::string guard_composer_passes(std::string_view page, std::string_view hint);
// Addon constructors called through the namespace become named imports; THREE.Geo becomes a
// SphereGeometry.
std::string rewrite_three_addon_constructors(std::string_view page, std::string_view hint);
std::string replace_malformed_geo(std::string_view page, std::string_view hint);
std::string clear_invalid_texture_slots(std::string_view page, std::string_view hint);

// Add-on import paths a model writes without their folder ("three/addons/OrbitControls.js")
// corrected to the folder they live in ("three/addons/controls/OrbitControls.js"); only quoted
// paths change.
std::string fix_three_addon_imports(std::string_view script);
// The rules that name three.js addresses take them from the node's CDN setting (three_cdn.h): the
// module build and addon folder of the pinned 0.161.0.
//
// An import map whose "three" entry is a recognised CDN's three gets the "three/addons/" folder of
// the same version when that entry is absent (and the page imports addons) or blank.
std::string repair_import_map_addon_base(std::string_view page);
// A page that loads three from a CDN by address without an import map for it: the addresses become
// the bare specifiers and an import map of that version is put in the head.
std::string inject_canonical_three_import_map(std::string_view page);
// Bare "three" and "three/addons/" imports the browser could not resolve become CDN addresses.
std::string rewrite_bare_three_imports(std::string_view page, std::string_view hint);
// A page that was to show live 3D but never made a renderer gets a minimal known-good scene.
std::string insert_three_base_scene(std::string_view page, std::string_view hint);
// A page that loads examples/js UMD addons with a three that no longer ships them (after 0.136) is
// pinned to 0.128.0.
bool uses_umd_examples_js(std::string_view page);
std::string pin_three_for_umd_addons(std::string_view page);

// The end of the value expression starting at `pos`: after "undefined" up to the next line feed,
// "," or "}"; else just after the ")" closing the first "(" (strings skipped); `pos` when it
// never closes.
size_t value_expression_end(std::string_view text, size_t pos);

}  // namespace sivo::operator_::verify
