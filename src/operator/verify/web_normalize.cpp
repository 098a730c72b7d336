#include "operator/verify/web_normalize.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "operator/text/small_text.h"
#include "operator/verify/duplicate_declarations.h"
#include "operator/verify/page_scripts.h"
#include "operator/verify/script_syntax.h"
#include "operator/verify/three_repairs.h"

namespace sivo::operator_::verify {

namespace {

constexpr std::string_view kRevertNote = "reverted unsafe JS normalization (would have broken syntax)";

// The acceptance step of a rule: a candidate equal to the working text adds nothing; otherwise
// scripts it broke are restored, and what still differs is taken with the rule's note.
void accept(std::string& working, std::vector<std::string>& notes, std::string candidate,
            std::string_view note) {
  if (candidate == working) return;
  auto [restored, any] = restore_broken_scripts(working, candidate);
  if (any) {
    log::err(std::string(kRevertNote));
    notes.emplace_back(kRevertNote);
  }
  if (restored != working) {
    working = std::move(restored);
    notes.emplace_back(note);
  }
}

// Walks the code elements of a page (those loading a src too; data blocks are left as they
// stand): for each, the opening tag and the body; `emit` returns the element's new text. The rest
// after the last element is kept.
template <typename Emit>
std::string walk_scripts(std::string_view text, Emit emit) {
  std::string out;
  size_t pos = 0;
  for (const auto& element : read_page_scripts(text, ScriptElements::all_code)) {
    out.append(text.substr(pos, element.tag_start - pos));
    out += emit(element.open_tag, element.body);
    pos = element.element_end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string fix_doctype(std::string_view working) {
  size_t ws = 0;
  while (ws < working.size() && std::isspace(static_cast<unsigned char>(working[ws]))) ++ws;
  const std::string_view t = working.substr(ws);
  const std::string l = text::ascii_lower(t);
  if (l.starts_with("<!doctype") || !contains(l, "<html")) return std::string(working);
  bool bad = false;
  for (std::string_view p : {"doctype ", "<doctype ", "!doctype ", "<! doctype", "< !doctype"})
    bad = bad || l.starts_with(p);
  const size_t gt = t.find('>');
  if (!bad || gt == std::string_view::npos) return std::string(working);
  return std::string(working.substr(0, ws)) + "<!DOCTYPE html>" + std::string(t.substr(gt + 1));
}

std::string mark_modules(std::string_view working) {
  return walk_scripts(working, [](std::string_view tag, std::string_view body) {
    std::string t(tag);
    if (!contains(text::ascii_lower(tag), "type=") &&
        (contains(body, "import ") || contains(body, "export ") || contains(body, "THREE.")))
      t = "<script type=\"module\"" + std::string(tag.substr(7));
    return t + std::string(body) + "</script>";
  });
}

bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '$' || c == '_')) return false;
  return true;
}

std::string ensure_canvas_mount(std::string_view working) {
  std::string text(working);
  if (!contains(text, "getContext")) return text;
  std::vector<std::string> ids;
  for (size_t at = text.find("getElementById("); at != std::string::npos;
       at = text.find("getElementById(", at + 1)) {
    size_t i = at + 15;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'' && text[i] != '`')) continue;
    const char q = text[i];
    const size_t close = text.find(q, i + 1);
    if (close == std::string::npos || close == i + 1) continue;
    const std::string id = text.substr(i + 1, close - i - 1);
    const size_t paren = text.find(')', close);
    if (paren == std::string::npos) continue;
    std::string after = text::utf8_safe_cut_bytes(std::string_view(text).substr(paren + 1), 40);
    bool canvas = text::trim(after).starts_with(".getContext");
    if (!canvas) {
      size_t ls = text.rfind('\n', at);
      ls = ls == std::string::npos ? 0 : ls + 1;
      const std::string_view head = std::string_view(text).substr(ls, paren - ls);
      const size_t eq = head.find('=');
      if (eq != std::string_view::npos) {
        std::string_view name = text::trim(head.substr(0, eq));
        for (std::string_view kw : {"const ", "let ", "var "})
          if (name.starts_with(kw)) name = text::trim(name.substr(kw.size()));
        canvas = is_name(name) && contains(text, std::string(name) + ".getContext");
      }
    }
    if (canvas && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (contains(text, "id=\"" + id + "\"") || contains(text, "id='" + id + "'")) continue;
    const std::string element = "\n<canvas id=\"" + id + "\" width=\"800\" height=\"600\"></canvas>";
    const size_t body = text::ascii_lower(text).find("<body");
    if (body != std::string::npos) {
      const size_t gt = text.find('>', body);
      if (gt != std::string::npos) text.insert(gt + 1, element);
    } else if (const size_t script = text.find("<script"); script != std::string::npos) {
      text.insert(script, element + "\n");
    }
  }
  return text;
}

std::string wire_contract_handlers(std::string_view working) {
  std::string text(working);
  if (!contains_any(text, {"window.__actions", "window.__sivoActions()", "window.__sivoActions = () =>",
                           "window.__sivoActions = function()"}))
    return text;
  replace_all(text, "window.__actions", "window.__sivoActions");
  replace_all(text, "window.__sivoActions().", "window.__sivoActions.");
  replace_all(text, "window.__sivoActions = () => actions;", "window.__sivoActions = actions;");
  replace_all(text, "window.__sivoActions = () => actions", "window.__sivoActions = actions");
  replace_all(text, "window.__sivoActions = function() {\n            return actions;\n        };",
              "window.__sivoActions = actions;");
  replace_all(text, "window.__sivoActions = function() {\n                return actions;\n            };",
              "window.__sivoActions = actions;");
  const size_t a = text.find("window.__sivoActions = function()");
  if (a != std::string::npos) {
    const size_t r = text.find("return actions;", a);
    const size_t e = r == std::string::npos ? r : text.find("};", r);
    if (e != std::string::npos) text.replace(a, e + 2 - a, "window.__sivoActions = actions;");
  }
  return text;
}

}  // namespace

std::vector<InlineScript> collect_inline_scripts(std::string_view page) {
  std::vector<InlineScript> out;
  for (const auto& element : read_page_scripts(page, ScriptElements::inline_code))
    out.push_back({std::string(element.body), element.tag_start, element.body_start, element.element_end,
                   element.module});
  return out;
}

bool script_parses_cleanly(std::string_view script, bool module) {
  return !first_script_syntax_error(script, module ? "inline.mjs" : "inline.js").has_value();
}

std::pair<std::string, bool> restore_broken_scripts(std::string_view before, std::string_view candidate) {
  const auto old_scripts = collect_inline_scripts(before);
  const auto new_scripts = collect_inline_scripts(candidate);
  std::vector<size_t> broken;
  for (size_t i = 0; i < std::min(old_scripts.size(), new_scripts.size()); ++i) {
    if (old_scripts[i].body == new_scripts[i].body) continue;
    if (script_parses_cleanly(old_scripts[i].body, old_scripts[i].module) &&
        !script_parses_cleanly(new_scripts[i].body, new_scripts[i].module))
      broken.push_back(i);
  }
  std::string out(candidate);
  if (broken.empty()) return {out, false};
  for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
    const auto& o = old_scripts[*it];
    const auto& n = new_scripts[*it];
    out.replace(n.tag_start, n.element_end - n.tag_start,
                before.substr(o.tag_start, o.element_end - o.tag_start));
  }
  return {out, true};
}

void remove_duplicate_script_includes(std::string& working, std::vector<std::string>& notes) {
  std::set<std::string> seen;
  bool dropped = false;
  std::string candidate = walk_scripts(working, [&](std::string_view tag, std::string_view body) {
    const std::string lower = text::ascii_lower(tag);
    std::optional<std::string> src;
    for (std::string_view q : {"src=\"", "src='"}) {
      const size_t at = lower.find(q);
      if (at == std::string::npos) continue;
      const size_t close = lower.find(q.back(), at + q.size());
      if (close == std::string::npos) continue;
      src = std::string(text::trim(tag.substr(at + q.size(), close - at - q.size())));
      break;
    }
    if (src) {
      if (!seen.insert(*src).second &&
          (contains(*src, "three") || contains(*src, "jsm/") || src->ends_with(".js"))) {
        dropped = true;
        return std::string();
      }
    }
    return std::string(tag) + std::string(body) + "</script>";
  });
  if (!dropped) return;
  accept(working, notes, std::move(candidate),
         "removed duplicate top-level JS declarations/imports and duplicate script includes");
}

void remove_top_level_canvas_guard_returns(std::string& working, std::vector<std::string>& notes) {
  bool any = false;
  std::string candidate = walk_scripts(working, [&](std::string_view tag, std::string_view body) {
    std::string kept;
    bool dropped = false;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t eol = body.find('\n', pos);
      const size_t end = eol == std::string_view::npos ? body.size() : eol;
      std::string_view line = body.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string_view trimmed = text::trim(line);
      const bool guard = !line.empty() && !std::isspace(static_cast<unsigned char>(line[0])) &&
                         trimmed.starts_with("if (!(") &&
                         contains(trimmed, " instanceof HTMLCanvasElement)") && trimmed.ends_with("return;");
      if (guard)
        dropped = true;
      else
        kept += std::string(line) + "\n";
      pos = eol == std::string_view::npos ? body.size() : eol + 1;
    }
    any = any || dropped;
    return std::string(tag) + (dropped ? kept : std::string(body)) + "</script>";
  });
  if (!any) return;
  accept(working, notes, std::move(candidate), "replaced illegal top-level canvas guard returns");
}

NormalizedArtifact post_splice_cleanup(std::string_view page) {
  std::string working(page);
  std::vector<std::string> notes;
  accept(working, notes, repair_import_map_addon_base(working), "repaired Three.js import map addon base URL");
  accept(working, notes, pin_three_for_umd_addons(working),
         "pinned three.js to a version that still ships examples/js UMD addons (OrbitControls/GLTFLoader/etc.)");
  remove_duplicate_script_includes(working, notes);
  remove_top_level_canvas_guard_returns(working, notes);
  const bool changed = working != page;
  return NormalizedArtifact{.text = std::move(working), .notes = std::move(notes), .changed = changed};
}

NormalizedArtifact normalize_web_artifact(std::string_view page, std::string_view failure) {
  std::string working(page);
  std::vector<std::string> notes;
  const std::string hint = text::ascii_lower(failure);

  if (std::string fixed = fix_doctype(working); fixed != working) {
    working = std::move(fixed);
    notes.emplace_back("repaired malformed leading <!DOCTYPE html>");
  }
  accept(working, notes, repair_import_map_addon_base(working), "repaired Three.js import map addon base URL");
  // The canonical import map is taken as it is (the scripts it rewrites are addresses, not code).
  if (std::string mapped = inject_canonical_three_import_map(working); mapped != working) {
    working = std::move(mapped);
    notes.emplace_back("injected canonical three.js import map (addon bare-specifier resolution)");
  }
  // A name declared twice at top level stops every script after it: the first declaration stays.
  if (contains(hint, "already been declared"))
    accept(working, notes, remove_duplicate_declarations(working),
           "removed duplicate top-level JS declarations found in authored code");
  if (contains(hint, "has already been declared"))
    if (const auto name = redeclared_name(failure))
      accept(working, notes, remove_named_duplicate_declaration(working, *name),
             "removed duplicate top-level JS declaration for `" + *name + "` before another model repair");
  if (contains(hint, "getcontext") && (contains(hint, "null") || contains(hint, "not a function"))) {
    const std::string lower = text::ascii_lower(working);
    const size_t canvas = lower.find("<canvas");
    if (canvas != std::string::npos) {
      std::vector<InlineScript> moved;
      for (auto& s : collect_inline_scripts(working)) {
        const std::string body = text::ascii_lower(s.body);
        if (s.element_end <= canvas &&
            contains_any(body, {"getcontext", "getelementbyid", "queryselector", "canvas"}))
          moved.push_back(s);
      }
      if (!moved.empty()) {
        std::string candidate = working;
        std::string joined;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
          joined = candidate.substr(it->tag_start, it->element_end - it->tag_start) +
                   (joined.empty() ? "" : "\n") + joined;
          candidate.erase(it->tag_start, it->element_end - it->tag_start);
        }
        const size_t body_end = text::ascii_lower(candidate).rfind("</body>");
        if (body_end != std::string::npos)
          candidate.insert(body_end, "\n" + joined + "\n");
        else
          candidate += joined;
        accept(working, notes, std::move(candidate),
               "moved canvas-referencing inline scripts to after the <canvas> (fix getContext-of-null)");
      }
    }
  }
  remove_duplicate_script_includes(working, notes);
  remove_top_level_canvas_guard_returns(working, notes);
  accept(working, notes, rewrite_bare_three_imports(working, hint),
         "rewrote bare three/three-addons imports to CDN ESM URLs");
  if (contains_any(hint,
                   {"cannot use import statement outside a module",
                    "import declarations may only appear at top level of a module", "three is not defined"}))
    accept(working, notes, mark_modules(working), "marked import-bearing scripts as type=module");
  accept(working, notes, drop_duplicate_three_renderer(working, hint),
         "removed duplicate Three renderer declaration");
  accept(working, notes, insert_three_namespace_import(working, hint),
         "inserted missing Three namespace import in module script");
  accept(working, notes, insert_three_base_scene(working, hint), "inserted minimal known-good Three base scene");
  accept(working, notes, guard_composer_render(working, hint),
         "guarded EffectComposer rendering with renderer.render fallback");
  accept(working, notes, guard_composer_passes(working, hint), "guarded post-processing pass registration");
  // examples/js addons need a three that still ships them; otherwise addon constructors called
  // through the namespace become imports.
  if (uses_umd_examples_js(working)) {
    accept(working, notes, pin_three_for_umd_addons(working),
           "pinned three.js to a version that still ships examples/js UMD addons (OrbitControls/GLTFLoader/etc.)");
  } else {
    accept(working, notes, rewrite_three_addon_constructors(working, hint),
           "rewrote known Three addon constructors to named ESM imports");
    accept(working, notes, replace_malformed_geo(working, hint),
           "replaced malformed THREE.Geo constructor with SphereGeometry");
  }
  accept(working, notes, clear_invalid_texture_slots(working, hint),
         "removed invalid material/mesh values from Three texture map slots");
  if (contains_any(hint,
                   {"cannot read properties of null", "appendchild", "queryselector", "getelementbyid"}))
    accept(working, notes, ensure_canvas_mount(working), "ensured a canvas mount container exists");
  if (contains_any(hint, {"dead control", "did not change dom/state", "window.__actions",
                          "behavior contract missing"}) ||
      contains_any(working, {"window.__actions", "window.__sivoActions()", "window.__sivoActions = () =>",
                             "window.__sivoActions = function()"}))
    accept(working, notes, wire_contract_handlers(working),
           "rewired inline handlers to the window.__sivoActions object contract");

  NormalizedArtifact out;
  out.changed = working != page;
  out.text = std::move(working);
  out.notes = std::move(notes);
  return out;
}

NormalizedArtifact normalize_behavior_contract_handlers(std::string_view page) {
  return normalize_web_artifact(page,
                                "behavior contract missing; dead control; window.__actions; "
                                "window.__sivoActions(); window.__sivoActions = () =>; "
                                "window.__sivoActions = function()");
}

}  // namespace sivo::operator_::verify
