// Page-quality check of a finished site in headless Chromium, the way a careful reviewer looks at
// it: contrast, images and hotlinked media, form labels, names of controls, metadata, links and
// buttons that do nothing, placeholder copy, and at phone width sideways scrolling, clipped text,
// tap sizes, the first screen's call to action and hidden panels that show anyway. Follows the
// page's local links, up to the page limit. Prints one JSON object on its last line; exits 0.
//
// Usage: node page_quality.mjs <page path> <page limit>
// Environment: as every probe (SIVO_PROBE_MODULES, SIVO_CHROMIUM_PATH, SIVO_PROBE_SANDBOX).
import fs from 'node:fs';
import path from 'node:path';
import { blackhole, heldContext, launchBrowser, probeModule, serveFolder } from './probe_common.mjs';

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const cut = (text, n) => String(text ?? '').slice(0, n);
const errText = (e) => String(e && e.message ? e.message : e);
const unavailable = (reason) => { say({ ok: false, unavailable: reason }); process.exit(0); };

// The waits after the load, between scroll steps, after a change of viewport and after a click
// run at this percent of their full length (SIVO_PROBE_PAGE_QUALITY_WAIT_PERCENT, 10-100).
const WAIT_PERCENT = Math.min(100, Math.max(10, Number.parseInt(process.env.SIVO_PROBE_PAGE_QUALITY_WAIT_PERCENT ?? '100', 10) || 100));
const waitFor = (ms) => Math.round((ms * WAIT_PERCENT) / 100);
const MAX_CLICKS = 8, MAX_CLICK_TESTS = 8, CLICK_SETTLE_MS = waitFor(260), SCROLL_STEPS = 6;
const PHONE_W = 390, PHONE_H = 844, DESK_W = 1280, DESK_H = 900;

let chromium;
try {
  ({ chromium } = probeModule('playwright-core'));
} catch (e) {
  unavailable('playwright-core is not installed for this node: ' + cut(errText(e), 160));
}

const [pageArg, limitArg] = process.argv.slice(2);
if (!pageArg) unavailable('no page was passed to the checker');
const target = path.resolve(pageArg);
if (!fs.existsSync(target)) unavailable('the page is not on disk: ' + cut(target, 160));
const parsedLimit = Number.parseInt(limitArg ?? '', 10);
const pageLimit = Number.isFinite(parsedLimit) ? Math.max(1, parsedLimit) : 5;
const root = fs.realpathSync(path.dirname(target));

// The in-page audit: runs inside the page with the context {only_controls, candidate_start}.
function audit(ctx) {
  const TAP_MIN = 44, PHONE_W_IN = 390;
  const out = { defects: [], local_links: [], asset_urls: [], dead_candidates: [], title: (document.title || '').trim(),
                title_count: document.querySelectorAll('title').length,
                lang: (document.documentElement.getAttribute('lang') || '').trim(),
                description: ((document.querySelector("meta[name='description']") || {}).content || '').trim() };
  const seen = new Set();
  const add = (d) => {
    if (out.defects.length >= 160) return;
    const key = d.code + '\u0001' + d.element + '\u0001' + d.detail;
    if (seen.has(key)) return;
    seen.add(key);
    out.defects.push(Object.assign({ scripted: false }, d));
  };
  const clip = (t, n) => { const s = String(t ?? ''); return s.length > n ? s.slice(0, n) : s; };
  const squash = (t) => String(t ?? '').replace(/\s+/g, ' ').trim();
  const all = Array.from(document.querySelectorAll('*')).slice(0, 4000);
  const names = new Map();
  const counts = new Map();
  const labelFor = (el) => {
    if (el.id) {
      const l = document.querySelector(`label[for="${CSS.escape(el.id)}"]`);
      if (l) return squash(l.textContent);
    }
    const around = el.closest('label');
    return around ? squash(around.textContent) : '';
  };
  const baseName = (el) => {
    let n = el.tagName.toLowerCase();
    if (el.id) n += '#' + el.id;
    else if (el.classList.length) n += '.' + Array.from(el.classList).slice(0, 2).join('.');
    let t = squash(el.textContent);
    if (t.length > 40) t = t.slice(0, 40) + '...';
    if (!t) t = el.getAttribute('aria-label') || el.getAttribute('alt') || el.getAttribute('title') || el.value || labelFor(el) || '';
    if (t) n += ` "${squash(t)}"`;
    return n;
  };
  for (const el of all) {
    const b = baseName(el);
    const k = (counts.get(b) || 0) + 1;
    counts.set(b, k);
    names.set(el, k > 1 ? `${b} (${k} of that name)` : b);
  }
  const nameOf = (el) => names.get(el) || baseName(el);
  const visible = (el) => {
    const s = getComputedStyle(el);
    if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) < 0.05) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0.5 && r.height > 0.5;
  };
  const parseColour = (c) => {
    const m = String(c).match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const hex = (c) => '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const over = (top, bottom) => ({ r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a),
                                   b: top.b * top.a + bottom.b * (1 - top.a), a: 1 });
  const handled = (el) => {
    let n = el;
    for (let i = 0; n && i < 12; i += 1, n = n.parentElement) {
      if (n.hasAttribute && n.hasAttribute('onclick')) return true;
      if (typeof n.onclick === 'function') return true;
      if (n.__sivoEvents && n.__sivoEvents.click) return true;
    }
    return false;
  };
  const delegates = [document, document.body, window].some((t) => t && t.__sivoEvents && t.__sivoEvents.click);

  // Where the text colour is written: the page's rules, custom properties and their uses.
  const sheets = [];
  for (const sheet of Array.from(document.styleSheets).slice(0, 40)) {
    try {
      const own = !sheet.href || new URL(sheet.href).origin === location.origin;
      sheets.push({ sheet, own, rules: sheet.cssRules });
    } catch { /* unreadable sheets are skipped */ }
  }
  const rules = [];
  const customs = new Map();
  const uses = new Map();
  const walk = (list, own, depth) => {
    for (const rule of Array.from(list || [])) {
      if (rules.length >= 4000) return;
      if (rule.style && rule.selectorText) {
        rules.push({ rule, own });
        for (let i = 0; i < Math.min(rule.style.length, 200); i += 1) {
          const prop = rule.style[i];
          const value = rule.style.getPropertyValue(prop).trim();
          if (prop.startsWith('--') && !customs.has(prop)) customs.set(prop, { value, selector: rule.selectorText, own });
          for (const m of value.matchAll(/var\(\s*(--[\w-]+)/g)) {
            if (!uses.has(m[1])) uses.set(m[1], new Set());
            uses.get(m[1]).add(prop);
          }
        }
      }
      if (rule.cssRules && depth < 3) walk(rule.cssRules, own, depth + 1);
    }
  };
  for (const s of sheets) walk(s.rules, s.own, 0);
  const colourSource = (el) => {
    if (el.style && el.style.color) return { kind: 'inline_style', name: nameOf(el), value: el.style.color, safe: false, in_html: true };
    let found = null;
    for (const { rule, own } of rules) {
      try { if (rule.style.color && el.matches(rule.selectorText)) found = { rule, own }; } catch { /* bad selector */ }
    }
    if (!found) return { kind: 'unknown', name: '', value: '', safe: false, in_html: false };
    const raw = found.rule.style.getPropertyValue('color').trim();
    const v = raw.match(/^var\(\s*(--[\w-]+)/);
    if (v) {
      const def = customs.get(v[1]);
      const used = Array.from(uses.get(v[1]) || []);
      if (def && def.own && def.value && used.every((p) => p === 'color')) {
        return { kind: 'var', name: v[1], value: def.value, safe: true, in_html: true };
      }
      const others = used.filter((p) => p !== 'color');
      return { kind: 'rule', name: found.rule.selectorText, value: raw, safe: found.own, in_html: found.own,
               used_for: `color (the shared value ${v[1]} also paints ${others.length ? others.join(', ') : 'something else'})` };
    }
    return { kind: 'rule', name: found.rule.selectorText, value: raw, safe: found.own, in_html: found.own, used_for: 'color' };
  };

  const desktop = !ctx.only_controls;
  // 1. Contrast.
  if (desktop) {
    const skip = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TITLE', 'HEAD', 'META', 'LINK', 'OPTION', 'CANVAS', 'SVG', 'PATH', 'BR', 'HR']);
    let reported = 0;
    for (const el of all) {
      if (reported >= 12) break;
      if (skip.has(el.tagName.toUpperCase())) continue;
      const own = Array.from(el.childNodes).filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim();
      if (own.length < 2 || !visible(el)) continue;
      const s = getComputedStyle(el);
      const fg0 = parseColour(s.color);
      if (!fg0 || fg0.a === 0) continue;
      const layers = [];
      let imaged = false;
      for (let n = el; n; n = n.parentElement) {
        const ns = getComputedStyle(n);
        if (ns.backgroundImage && ns.backgroundImage !== 'none') { imaged = true; break; }
        const bg = parseColour(ns.backgroundColor);
        if (bg && bg.a > 0.001) { layers.push(bg); if (bg.a >= 0.999) break; }
      }
      if (imaged) continue;
      let bg = { r: 255, g: 255, b: 255, a: 1 };
      for (const layer of layers.reverse()) bg = over(layer, bg);
      const fg = fg0.a < 1 ? over(fg0, bg) : fg0;
      const l1 = lum(fg), l2 = lum(bg);
      const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
      const px = parseFloat(s.fontSize) || 16;
      const large = px >= 24 || (px >= 18.66 && Number(s.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      if (ratio + 0.05 < need) {
        reported += 1;
        const source = fg0.a < 1 ? { kind: 'translucent', name: '', value: s.color, safe: false, in_html: false } : colourSource(el);
        add({ code: 'contrast', element: nameOf(el),
              detail: `${hex(fg)} text on ${hex(bg)} is ${ratio.toFixed(2)}:1 and needs ${need}:1 (${Math.round(px)}px${large ? ' large' : ''})`,
              fix: `darken the text or lighten the background until the ratio reaches ${need}:1`,
              fg: hex(fg), bg: hex(bg), need, got: Number(ratio.toFixed(2)), source });
      }
    }
  }
  const SAVE_LOCALLY = 'save the image beside the page and reference it locally, or use an inline SVG';
  const isRemote = (u) => {
    const s = String(u || '').trim();
    if (!s || /^(data:|blob:|javascript:|mailto:|tel:|#)/i.test(s)) return false;
    if (!/^(https?:)?\/\//i.test(s)) return false;
    try { return new URL(s, location.href).origin !== location.origin; } catch { return false; }
  };
  const note = (url, el) => {
    if (!url || out.asset_urls.length >= 300) return;
    try { out.asset_urls.push({ url: new URL(url, location.href).href, element: nameOf(el) }); } catch { /* not a URL */ }
  };
  // 2. Images.
  if (desktop) {
    for (const img of document.querySelectorAll('img')) {
      const decorative = img.getAttribute('aria-hidden') === 'true' || ['presentation', 'none'].includes(img.getAttribute('role'));
      const src = img.getAttribute('src') || '';
      if (!img.hasAttribute('alt') && !decorative) {
        add({ code: 'image_alt', element: nameOf(img), detail: `src="${clip(src, 90)}" has no alt attribute`,
              fix: 'add alt text describing what the image shows, or alt="" if it is purely decorative' });
      }
      if (src && (!img.complete || img.naturalWidth === 0)) {
        add({ code: 'image_broken', element: nameOf(img),
              detail: `src="${clip(src, 90)}" did not load (complete=${img.complete}, naturalWidth=${img.naturalWidth})`,
              fix: isRemote(src) ? SAVE_LOCALLY : 'point it at a file that exists, or remove the image' });
      }
    }
  }
  // 3. Hotlinked media.
  if (desktop) {
    const remote = [];
    const consider = (url, el) => { note(url, el); if (isRemote(url)) remote.push({ url, el }); };
    const firstSrcset = (v) => String(v || '').split(',').slice(0, 6).map((p) => p.trim().split(/\s+/)[0]).filter(Boolean);
    const pick = (sel, attrs) => {
      for (const el of Array.from(document.querySelectorAll(sel)).slice(0, 200)) {
        for (const a of attrs) {
          const v = el.getAttribute(a);
          if (!v) continue;
          if (a === 'srcset') firstSrcset(v).forEach((u) => consider(u, el));
          else consider(v, el);
        }
      }
    };
    pick('img', ['src', 'srcset']);
    pick('source', ['src', 'srcset']);
    pick('video', ['src', 'poster']);
    pick('audio', ['src']);
    pick('object', ['data']);
    for (const el of all.slice(0, 1500)) {
      const bgi = getComputedStyle(el).backgroundImage;
      if (!bgi || bgi === 'none') continue;
      for (const m of Array.from(bgi.matchAll(/url\(["']?([^"')]+)["']?\)/g)).slice(0, 3)) consider(m[1], el);
    }
    for (const [sel, attr] of [['script', 'src'], ['link', 'href'], ['iframe', 'src'], ['track', 'src'], ['embed', 'src']]) {
      for (const el of Array.from(document.querySelectorAll(sel)).slice(0, 200)) note(el.getAttribute(attr), el);
    }
    for (const { url, el } of remote.slice(0, 20)) {
      add({ code: 'remote_asset', element: nameOf(el),
            detail: `it loads ${clip(url, 90)} from somebody else's server, and the build never fetched that file to disk`,
            fix: SAVE_LOCALLY });
    }
    for (const link of document.querySelectorAll("link[rel~='stylesheet']")) {
      if (link.disabled) continue;
      let loaded = false;
      try { loaded = Boolean(link.sheet && link.sheet.cssRules); } catch { loaded = true; /* cross-origin but loaded */ }
      if (!link.sheet) loaded = false;
      if (!loaded) {
        add({ code: 'asset_failed', element: nameOf(link),
              detail: `the stylesheet ${clip(link.getAttribute('href'), 90)} did not load, so the page is showing unstyled`,
              fix: 'point it at a CSS file that exists beside the page, or put the styles in a <style> block' });
      }
    }
    const fallbacks = new Map();
    for (const el of Array.from(document.querySelectorAll('[onerror]')).slice(0, 200)) {
      const m = String(el.getAttribute('onerror')).match(/https?:\/\/[^'"\s)]+/);
      if (!m) continue;
      if (!fallbacks.has(m[0])) fallbacks.set(m[0], { el, n: 0 });
      fallbacks.get(m[0]).n += 1;
    }
    for (const [url, { el, n }] of Array.from(fallbacks).slice(0, 5)) {
      add({ code: 'onerror_remote_fallback', element: nameOf(el),
            detail: `${n > 1 ? `${n} images fall back` : 'when it fails it falls back'} to ${clip(url, 80)}, which is another network URL, so the frame still ends up empty`,
            fix: SAVE_LOCALLY });
    }
  }
  // 4. Form fields.
  if (desktop) {
    for (const f of document.querySelectorAll('input, textarea, select')) {
      const type = (f.getAttribute('type') || '').toLowerCase();
      if (['hidden', 'submit', 'button', 'reset', 'image'].includes(type)) continue;
      const labelled = f.getAttribute('aria-label') ||
        (f.getAttribute('aria-labelledby') || '').split(/\s+/).some((id) => id && document.getElementById(id)) ||
        (f.id && document.querySelector(`label[for="${CSS.escape(f.id)}"]`)) || f.closest('label') || f.getAttribute('title');
      if (labelled) continue;
      const ph = f.getAttribute('placeholder');
      if (ph) {
        add({ code: 'input_placeholder_only', element: nameOf(f),
              detail: `its only label is the placeholder "${clip(ph, 40)}", which disappears as soon as someone types`,
              fix: `add a visible <label for="${f.id || 'the-field-id'}"> above the field` });
      } else {
        add({ code: 'input_no_label', element: nameOf(f), detail: 'the field has no label at all',
              fix: 'add a <label> tied to it with matching for/id' });
      }
    }
  }
  // 5. Controls without a name.
  for (const el of document.querySelectorAll("a[href], button, [role='button'], [role='link']")) {
    if (!visible(el)) continue;
    const named = squash(el.textContent) || el.getAttribute('aria-label') ||
      (el.getAttribute('aria-labelledby') || '').split(/\s+/).some((id) => id && document.getElementById(id)) ||
      el.getAttribute('title') || Array.from(el.querySelectorAll('img')).some((i) => (i.getAttribute('alt') || '').trim()) ||
      el.querySelector('svg title, svg desc') || el.querySelector('input[value]') || (el.tagName === 'INPUT' && el.value);
    if (named) continue;
    const isButton = el.tagName === 'BUTTON' || el.getAttribute('role') === 'button';
    add({ code: isButton ? 'button_no_name' : 'link_no_name', element: nameOf(el),
          detail: 'it has no text, no aria-label and no image alt, so a screen reader announces nothing',
          fix: 'give it visible text or an aria-label saying what it does' });
  }
  // 6. Metadata.
  if (desktop) {
    if (!out.lang) add({ code: 'html_lang', element: 'html', detail: 'the <html> tag has no lang attribute, so a screen reader guesses the language', fix: 'add lang="en" to the <html> tag' });
    if (!out.title) add({ code: 'title_missing', element: 'head', detail: 'the page has no <title>', fix: 'add a <title> naming this page' });
    if (out.title_count > 1) add({ code: 'title_duplicate', element: 'head', detail: `the page has ${out.title_count} <title> tags`, fix: 'keep exactly one <title>' });
    if (!out.description) add({ code: 'meta_description', element: 'head', detail: 'the page has no meta description', fix: 'add <meta name="description"> summarising the page in one sentence' });
  }
  // 7. Dead controls.
  let next = ctx.candidate_start;
  let marked = 0;
  const suspect = (el, d) => {
    const proof = delegates ? 'needs_click' : 'listeners';
    let candidate = -1;
    if (el.hasAttribute('data-sivo-dead')) candidate = Number(el.getAttribute('data-sivo-dead'));
    else if (marked < 10) { candidate = next; next += 1; marked += 1; el.setAttribute('data-sivo-dead', String(candidate)); }
    if (candidate >= 0 && !out.dead_candidates.some((c) => c.index === candidate)) out.dead_candidates.push({ index: candidate, code: d.code, element: nameOf(el) });
    add(Object.assign(d, { proof, candidate }));
  };
  for (const a of document.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href');
    if (href === '' || href === '#') {
      if (!handled(a)) {
        suspect(a, { code: 'dead_link', element: nameOf(a), detail: `href="${href}" goes nowhere, and nothing on the page handles a click on it`,
                     fix: 'point it at the real page, section or file, or make it plain text when there is nothing to link to' });
      }
    } else if (href.startsWith('#')) {
      const id = decodeURIComponent(href.slice(1));
      if (!document.getElementById(id) && !document.getElementsByName(id).length) {
        add({ code: 'dead_link', element: nameOf(a), detail: `href="#${id}" has no matching section on the page`,
              fix: `add id="${id}" to the section it should jump to, or fix the link`, scripted: handled(a) });
      }
    } else if (!/^[a-z][a-z0-9+.-]*:/i.test(href) && !href.startsWith('//')) {
      out.local_links.push({ href, element: nameOf(a) });
    }
  }
  for (const b of document.querySelectorAll("button, input[type='button'], [role='button']")) {
    if (!visible(b)) continue;
    const type = (b.getAttribute('type') || (b.tagName === 'BUTTON' ? 'submit' : '')).toLowerCase();
    if ((type === 'submit' || type === 'reset') && (b.closest('form') || b.hasAttribute('form'))) continue;
    if (handled(b)) continue;
    suspect(b, { code: 'dead_button', element: nameOf(b),
                 detail: 'nothing happens when it is clicked: no handler, no form to submit and no type="submit"',
                 fix: 'wire it to what it should do, or remove it' });
  }
  // 8. Placeholder copy and invented quotes.
  if (desktop && document.body) {
    const text = document.body.innerText || '';
    const smallest = (m) => {
      let best = null;
      for (const el of all) {
        if (!el.innerText || !el.innerText.includes(m)) continue;
        if (!best || el.innerText.length < best.innerText.length) best = el;
      }
      return best ? nameOf(best) : 'the page text';
    };
    const families = [
      [[/lorem\s+ipsum/i, 'lorem ipsum filler text'], [/\b(lorem|ipsum)\b/i, 'lorem/ipsum filler text']],
      [[/your company name|company name here/i, 'an un-replaced company-name placeholder'], [/your company/i, 'the un-replaced placeholder "Your Company"']],
      [[/welcome to our website/i, 'the generic line "Welcome to our website"']],
      [[/\byour name here\b/i, 'the placeholder "Your Name Here"']],
      [[/(?<![\w.])0\+/, 'an un-substituted counter "0+"'], [/\bXXX?\b/, 'an un-substituted "XX" counter']],
      [[/\b(TBD|TODO)\b/, 'a leftover TBD/TODO marker']],
      [[/\[insert.{0,40}\]/i, 'a bracketed [insert ...] placeholder']],
    ];
    for (const family of families) {
      for (const [re, what] of family) {
        const m = text.match(re);
        if (!m) continue;
        add({ code: 'placeholder_text', element: smallest(m[0]), detail: `${what} is still on the page ("${clip(m[0], 40)}")`,
              fix: 'replace it with the real wording for this page' });
        break;
      }
    }
    const lower = text.toLowerCase();
    for (const name of ['happy customer', 'satisfied customer', 'happy client', 'satisfied client', 'happy homebuyer', 'happy buyer',
                        'valued customer', 'john doe', 'jane doe', 'customer name', 'client name']) {
      const at = lower.indexOf(name);
      if (at < 0) continue;
      const shown = text.slice(at, at + name.length);
      add({ code: 'fake_testimonial', element: smallest(shown), detail: `a quote is attributed to "${shown}", which is not a real person`,
            fix: 'use a real named customer who gave permission, or drop the testimonial' });
    }
  }
  // 9. Tap sizes.
  if (ctx.only_controls) {
    const sel = "a[href], button, [role='button'], summary, select, input[type='submit'], input[type='button'], input[type='reset'], input[type='image']";
    const small = [];
    for (const el of Array.from(document.querySelectorAll(sel)).slice(0, 400)) {
      if (!visible(el) || el.closest("[hidden], [aria-hidden='true']")) continue;
      let h = 0;
      for (const r of el.getClientRects()) h = Math.max(h, r.height);
      if (!h) h = el.getBoundingClientRect().height;
      let note2 = '';
      const parent = el.parentElement;
      if (parent && ['LI', 'TD', 'TH', 'DD', 'DT', 'DIV', 'SPAN', 'P'].includes(parent.tagName) && parent.children.length === 1) {
        const ph = parent.getBoundingClientRect().height;
        if (ph > h) { h = ph; note2 = `, measured on the <${parent.tagName.toLowerCase()}> around it that carries the padding`; }
      }
      if (h + 0.5 < TAP_MIN) small.push({ el, h, note: note2 });
    }
    if (!document.querySelector("meta[name='viewport']")) {
      {
        add({ code: 'viewport_meta', element: 'head',
              detail: `the page has no <meta name="viewport">, so a phone lays it out at 980px and shrinks the result; every height measured here is wrong, which is why ${small.length} control(s) come out under ${TAP_MIN}px`,
              fix: 'add <meta name="viewport" content="width=device-width, initial-scale=1"> to the head, then measure again' });
      }
    } else {
      const rank = (e) => (/^(tel|sms|mailto):/i.test(e.el.getAttribute('href') || '') ? 0 : 1);
      small.sort((a, b) => rank(a) - rank(b) || a.h - b.h);
      small.slice(0, 6).forEach((s, i) => {
        const href = s.el.getAttribute('href') || '';
        const who = /^(tel|sms):/i.test(href) ? 'this is a phone number people tap to call, and it'
          : /^mailto:/i.test(href) ? 'this is an email address people tap to write, and it' : 'it';
        const countNote = i === 0 && small.length > 1 ? ` (${small.length} tappable controls on this page are under ${TAP_MIN}px)` : '';
        add({ code: 'tap_target', element: nameOf(s.el),
              detail: `${who} is only ${s.h.toFixed(1)}px tall at ${PHONE_W_IN}px, ${(TAP_MIN - s.h).toFixed(1)}px short of the ${TAP_MIN}px a finger needs${s.note}${countNote}`,
              fix: `give it at least ${TAP_MIN}px of height with padding, not a fixed height` });
      });
    }
  }
  // 10. Hidden yet shown.
  if (ctx.only_controls) {
    const hidden = Array.from(document.querySelectorAll('[hidden]')).slice(0, 60).filter((el) => getComputedStyle(el).display !== 'none');
    if (hidden.length) {
      let css = '';
      for (const st of Array.from(document.querySelectorAll('style')).slice(0, 20)) css += st.textContent + '\n';
      for (const s of sheets) {
        if (!s.own || !s.sheet.href) continue;
        try { css += Array.from(s.rules).map((r) => r.cssText).join('\n') + '\n'; } catch { /* unreadable */ }
      }
      css = css.slice(0, 400000);
      const probe = document.createElement('style');
      probe.media = 'not all';
      probe.textContent = css;
      document.head.appendChild(probe);
      let parsed = [];
      try { parsed = Array.from(probe.sheet.cssRules); } catch { parsed = []; }
      for (const el of hidden) {
        let beat = '';
        for (const r of parsed) {
          try {
            if (r.style && r.style.display && r.style.display !== 'none' && el.matches(r.selectorText)) beat = clip(r.cssText, 180);
          } catch { /* bad selector */ }
        }
        if (!beat) {
          // Failing that, the first rule of the text that sets display and whose last compound
          // selector names the element's tag, id or a class of it (state selectors aside).
          const tag = el.tagName.toLowerCase();
          const marks = [`#${el.id}`, ...Array.from(el.classList).map((c) => `.${c}`)].filter((m) => m.length > 1);
          for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
            if (!/(^|[;\s])display\s*:/i.test(m[2])) continue;
            const hit = m[1].split(',').some((sel) => {
              const last = sel.trim().split(/[\s>+~]+/).pop() || '';
              if (/:(hover|focus|active|target|checked)/i.test(last)) return false;
              return new RegExp(`(^|[^\\w-])${tag}(?![\\w-])`, 'i').test(last) ||
                marks.some((mk) => new RegExp(`${mk.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?![\\w-])`).test(last));
            });
            if (hit) { beat = clip(m[1].trim() + ' {' + m[2] + '}', 180); break; }
          }
        }
        const display = getComputedStyle(el).display;
        const t = squash(el.textContent);
        add({ code: 'hidden_visible', element: nameOf(el),
              detail: `it carries the hidden attribute, but the page's own CSS computes display:${display} on it, which beats the browser's [hidden]{display:none}, so ${t ? `"${clip(t, 60)}"` : 'it'} is on screen before anyone has done anything${beat ? `; the rule that beats it is ${beat}` : ''}`,
              fix: 'add [hidden]{display:none!important} to the page\'s CSS, or stop setting display on that selector and toggle a class instead' });
      }
      probe.remove();
    }
  }
  return out;
}

// One phone reading: scroll width, offenders, clipped text, the highest control and CTA.
function phoneMeasure() {
  const vw = window.innerWidth;
  const sw = Math.max(document.documentElement.scrollWidth, document.body ? document.body.scrollWidth : 0);
  const nameOf = (el) => {
    let n = el.tagName.toLowerCase();
    if (el.id) n += '#' + el.id; else if (el.classList.length) n += '.' + Array.from(el.classList).slice(0, 2).join('.');
    let t = (el.textContent || '').replace(/\s+/g, ' ').trim();
    if (t.length > 40) t = t.slice(0, 40) + '...';
    return t ? `${n} "${t}"` : n;
  };
  const offenders = [];
  const clipped = [];
  for (const el of Array.from(document.body ? document.body.querySelectorAll('*') : []).slice(0, 4000)) {
    const s = getComputedStyle(el);
    if (s.display === 'none') continue;
    const r = el.getBoundingClientRect();
    if (s.position !== 'fixed' && r.width >= 1 && r.height >= 1 && r.right > vw + 1 && offenders.length < 40) {
      const p = el.parentElement;
      if (!p || p === document.body || p.getBoundingClientRect().right <= vw + 1) offenders.push({ element: nameOf(el), right: Math.round(r.right), width: Math.round(r.width) });
    }
    const hides = ['hidden', 'clip'].includes(s.overflowX) || s.textOverflow === 'ellipsis';
    if (hides && el.scrollWidth > el.clientWidth + 2 && (el.textContent || '').trim().length >= 3 && clipped.length < 4) {
      clipped.push({ element: nameOf(el), scroll: el.scrollWidth, client: el.clientWidth });
    }
  }
  offenders.sort((a, b) => b.right - a.right);
  const CTA = ['get started', 'start free', 'start now', 'start ', 'sign up', 'signup', 'log in', 'login', 'join', 'buy', 'order', 'book',
               'shop', 'contact', 'call ', 'email ', 'subscribe', 'download', 'enquire', 'enquiry', 'quote', 'request', 'apply',
               'register', 'reserve', 'donate', 'get in touch', 'menu', 'browse', 'explore', 'discover', 'view ', 'see ', 'learn more',
               'read more', 'find out', 'try ', 'our work', 'portfolio', 'gallery', 'admissions', 'enrol', 'enroll', 'pricing', 'prices', 'services'];
  let highest = null, cta = null;
  for (const el of Array.from(document.querySelectorAll("a[href], button, [role='button'], input[type='submit']")).slice(0, 400)) {
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    if (s.display === 'none' || s.visibility === 'hidden' || r.width <= 0.5 || r.height <= 0.5) continue;
    const top = r.top + window.scrollY;
    if (!highest || top < highest.top) highest = { top, element: nameOf(el) };
    const words = ((el.textContent || '') + ' ' + (el.getAttribute('aria-label') || '') + ' ' + (el.value || '')).toLowerCase();
    if (CTA.some((w) => words.includes(w)) && (!cta || top < cta.top)) cta = { top, element: nameOf(el) };
  }
  return { vw, sw, offenders: offenders.slice(0, 4), clipped, highest, cta };
}

// Tap candidates: nav jump links and toggles, marked with data-sivo-toggle.
function toggleFinder(ctx) {
  const visible = (el) => {
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return s.display !== 'none' && s.visibility !== 'hidden' && r.width > 0.5 && r.height > 0.5;
  };
  const own = (el) => typeof el.onclick === 'function' || el.hasAttribute('onclick') || (el.__sivoEvents && el.__sivoEvents.click);
  const found = [];
  let n = ctx.start;
  const take = (el) => {
    if (found.length >= ctx.limit || el.hasAttribute('data-sivo-toggle') || !visible(el)) return;
    el.setAttribute('data-sivo-toggle', String(n));
    found.push({ index: n, element: (el.textContent || el.tagName).replace(/\s+/g, ' ').trim().slice(0, 40) || el.tagName.toLowerCase() });
    n += 1;
  };
  const navLinks = Array.from(document.querySelectorAll("nav a, header a, [role='navigation'] a, .nav a, .navbar a, .menu a, .nav-links a")).slice(0, 60);
  for (const a of navLinks) {
    const href = a.getAttribute('href');
    if ((href && href.startsWith('#')) || ((href === '' || href === null) && own(a))) take(a);
  }
  const words = /menu|toggle|hamburger|burger|tab|accordion|drawer|expand|collapse|faq|filter/i;
  for (const el of Array.from(document.querySelectorAll("button, [role='button'], summary, [data-tab], [data-target], [data-filter]")).slice(0, 120)) {
    if ((el.getAttribute('type') || '').toLowerCase() === 'submit' || el.closest('form')) continue;
    const named = words.test(String(el.className)) || words.test(el.id || '') || words.test(el.getAttribute('data-target') || '');
    if (own(el) || named) take(el);
  }
  return found;
}

const signature = () => ({ text: (document.body ? document.body.innerText : '').length,
                           html: (document.body ? document.body.innerHTML : '').length,
                           count: document.getElementsByTagName('*').length, title: document.title,
                           href: location.href.split('#')[0] });

let served, hole, browser;
try {
  served = await serveFolder(root);
} catch (e) {
  unavailable('could not serve the page folder: ' + cut(errText(e), 160));
}
try {
  hole = await blackhole();
  browser = await launchBrowser(chromium, hole.origin);
} catch (e) {
  served.server.close();
  if (hole) hole.server.close();
  unavailable('chromium could not launch: ' + cut(errText(e), 160));
}

const pagesOut = [];
try {
  const context = await heldContext(browser, served.origin, { viewport: { width: DESK_W, height: DESK_H } });
  await context.addInitScript(() => {
    const original = EventTarget.prototype.addEventListener;
    EventTarget.prototype.addEventListener = function (type, listener, options) {
      try {
        if (!Object.prototype.hasOwnProperty.call(this, '__sivoEvents')) {
          Object.defineProperty(this, '__sivoEvents', { value: {}, enumerable: false });
        }
        this.__sivoEvents[type] = true;
      } catch { /* frozen targets keep no record */ }
      return original.call(this, type, listener, options);
    };
  });
  const page = await context.newPage();
  let consoleErrors = [], failed = [], dialogs = 0;
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(cut(m.text(), 180)); });
  page.on('pageerror', (e) => consoleErrors.push(cut(errText(e), 180)));
  page.on('response', (r) => { if (r.status() >= 400 && !r.url().includes('favicon.ico')) failed.push({ url: r.url(), why: `HTTP ${r.status()}` }); });
  page.on('requestfailed', (r) => {
    if (r.url().includes('favicon.ico')) return;
    failed.push({ url: r.url(), why: (r.failure() && r.failure().errorText) || 'the request failed' });
  });
  page.on('dialog', (d) => { dialogs += 1; d.dismiss().catch(() => {}); });

  const queue = [target];
  const visited = new Set();
  while (queue.length && pagesOut.length < pageLimit) {
    const file = queue.shift();
    const key = path.resolve(file);
    if (visited.has(key)) continue;
    visited.add(key);
    const rel = path.relative(root, file).split(path.sep).join('/');
    const defects = [];
    const push = (d) => defects.push(Object.assign({ path: rel, scripted: false }, d));
    consoleErrors = [];
    failed = [];
    await page.setViewportSize({ width: DESK_W, height: DESK_H });
    let desk;
    try {
      const url = served.origin + '/' + rel.split('/').map(encodeURIComponent).join('/');
      await page.goto(url, { waitUntil: 'load', timeout: 20000 });
      await page.waitForTimeout(waitFor(400));
      for (let i = 0; i < SCROLL_STEPS; i += 1) {
        await page.evaluate((f) => window.scrollTo(0, (document.body ? document.body.scrollHeight : 0) * f), i / 5);
        await page.waitForTimeout(waitFor(140));
      }
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.waitForTimeout(waitFor(350));
      desk = await page.evaluate(audit, { only_controls: false, candidate_start: 0 });
    } catch (e) {
      pagesOut.push({ path: rel, title: '', defects: [{ path: rel, code: 'page_error', element: 'the page',
        detail: 'the page did not load: ' + cut(errText(e), 140), fix: 'make the page load without errors', scripted: false }] });
      continue;
    }
    const found = new Set();
    for (const d of desk.defects) { found.add(d.code + '\u0001' + d.element + '\u0001' + d.detail); push(d); }
    // Local links.
    for (const link of desk.local_links) {
      let p = link.href.split('#')[0].split('?')[0];
      if (!p) continue;
      try { p = decodeURIComponent(p); } catch { /* as written */ }
      let resolved = p.startsWith('/') ? path.join(root, p) : path.join(path.dirname(file), p);
      try { if (fs.statSync(resolved).isDirectory()) resolved = path.join(resolved, 'index.html'); } catch { /* missing */ }
      if (!fs.existsSync(resolved)) {
        push({ code: 'dead_link', element: link.element, detail: `href="${cut(link.href, 70)}" does not resolve to a file here`,
               fix: 'create that file or point the link at one that exists' });
      } else if (/\.html?$/i.test(resolved) && !visited.has(path.resolve(resolved))) {
        queue.push(resolved);
      }
    }
    let taps = await page.evaluate(toggleFinder, { start: 0, limit: MAX_CLICKS }).catch(() => []);
    // Phone pass.
    let worst = null, firstPhone = null;
    const merge = (reading, when) => {
      if (!worst || reading.sw > worst.sw) { worst = Object.assign({ when }, reading); worst.clipped = reading.clipped.map((c) => Object.assign({ when }, c)); return; }
      for (const c of reading.clipped) {
        if (worst.clipped.length >= 4) break;
        if (!worst.clipped.some((w) => w.element === c.element)) worst.clipped.push(Object.assign({ when }, c));
      }
    };
    let phoneOk = true;
    try {
      await page.setViewportSize({ width: PHONE_W, height: PHONE_H });
      await page.waitForTimeout(waitFor(350));
      firstPhone = await page.evaluate(phoneMeasure);
      merge(firstPhone, 'on the first paint');
    } catch (e) {
      phoneOk = false;
      push({ code: 'page_error', element: 'the page', detail: `the ${PHONE_W}px phone pass could not run: ${cut(errText(e), 120)}`,
             fix: 'check the page renders at phone width' });
    }
    if (phoneOk) {
      const phone = await page.evaluate(audit, { only_controls: true, candidate_start: desk.dead_candidates.length ? Math.max(...desk.dead_candidates.map((c) => c.index)) + 1 : 0 });
      const marks = new Set(['dead_link', 'dead_button', 'link_no_name', 'button_no_name']);
      for (const d of phone.defects) {
        const k = d.code + '\u0001' + d.element + '\u0001' + d.detail;
        if (found.has(k)) continue;
        found.add(k);
        if (marks.has(d.code)) d.detail += ` (seen at ${PHONE_W}px)`;
        push(d);
      }
      // Dead-control click test.
      const candidates = [...desk.dead_candidates, ...phone.dead_candidates];
      const clicked = new Set();
      try {
        for (const c of candidates.slice(0, MAX_CLICK_TESTS)) {
          const el = await page.$(`[data-sivo-dead="${c.index}"]`);
          if (!el) continue;
          const before = await page.evaluate(signature);
          const dialogsBefore = dialogs;
          await el.click({ timeout: 2000 }).catch(() => {});
          await page.waitForTimeout(CLICK_SETTLE_MS);
          const after = await page.evaluate(signature).catch(() => null);
          clicked.add(c.index);
          let did = dialogs > dialogsBefore || !after || JSON.stringify(before) !== JSON.stringify(after);
          if (after && after.href !== before.href) {
            did = true;
            await page.goBack({ waitUntil: 'load', timeout: 20000 }).catch(() => {});
            await page.waitForTimeout(waitFor(300));
          }
          for (let i = defects.length - 1; i >= 0; i -= 1) {
            const d = defects[i];
            if (d.candidate !== c.index) continue;
            if (did) defects.splice(i, 1);
            else d.detail += `; clicking it at ${PHONE_W}px changed neither the text nor the DOM`;
          }
        }
      } catch { /* an error ends the test */ }
      for (let i = defects.length - 1; i >= 0; i -= 1) {
        if (defects[i].proof === 'needs_click' && !clicked.has(defects[i].candidate)) defects.splice(i, 1);
      }
      // Taps.
      if (taps.length < MAX_CLICKS) {
        const more = await page.evaluate(toggleFinder, { start: taps.length, limit: MAX_CLICKS - taps.length }).catch(() => []);
        taps = taps.concat(more);
      }
      try {
        for (const t of taps) {
          const el = await page.$(`[data-sivo-toggle="${t.index}"]`);
          if (!el) continue;
          const before = page.url().split('#')[0];
          await el.click({ timeout: 2000 });
          await page.waitForTimeout(CLICK_SETTLE_MS);
          if (page.url().split('#')[0] !== before) {
            await page.goBack({ waitUntil: 'load', timeout: 20000 }).catch(() => {});
            break;
          }
          merge(await page.evaluate(phoneMeasure), `after tapping ${t.element}`);
        }
      } catch { /* any error stops the tapping */ }
      if (worst && worst.sw > worst.vw + 1) {
        const widest = worst.offenders.slice(0, 3).map((o) => `${o.element} runs to ${o.right}px`).join(', ');
        push({ code: 'phone_overflow', element: worst.offenders.length ? worst.offenders[0].element : 'the page',
               detail: `at ${PHONE_W}px, ${worst.when}, the page is ${worst.sw}px wide, so it scrolls sideways (${widest ? `widest first: ${widest}` : 'no single element could be pinned down'})`,
               fix: 'give the widest element max-width:100% and let the layout wrap instead of using a fixed pixel width' });
      }
      for (const c of (worst ? worst.clipped : []).slice(0, 4)) {
        const when = c.when && c.when !== 'on the first paint' ? ` ${c.when}` : '';
        push({ code: 'phone_text_clipped', element: c.element,
               detail: `at ${PHONE_W}px${when} its text needs ${c.scroll}px but only ${c.client}px shows, so the words are cut off`,
               fix: 'let the text wrap at phone width instead of clipping it' });
      }
      if (firstPhone && !firstPhone.highest) {
        push({ code: 'phone_no_cta', element: rel, detail: `at ${PHONE_W}px the page has no visible link or button at all, so there is nothing a visitor can do`,
               fix: 'add one clear action (get in touch, book, buy, download) near the top' });
      } else if (firstPhone && firstPhone.highest.top >= PHONE_H) {
        const near = firstPhone.cta || firstPhone.highest;
        push({ code: 'phone_cta_below_fold', element: firstPhone.cta ? firstPhone.cta.element : rel,
               detail: `at ${PHONE_W}px nothing a visitor can act on appears in the first screen (${PHONE_H}px); the nearest is ${Math.round(near.top)}px down`,
               fix: 'move one clear action into the first screen at phone width' });
      }
    }
    for (const text of consoleErrors.slice(0, 5)) {
      push({ code: 'console_error', element: rel, detail: `the console reported: ${text}`, fix: 'fix the JavaScript error' });
    }
    for (const f of failed.slice(0, 8)) {
      const owner = desk.asset_urls.find((a) => a.url === f.url);
      push({ code: 'failed_request', element: owner ? owner.element : rel, detail: `${f.url.slice(-110)} did not load (${f.why})`,
             fix: 'save the file beside the page and reference it locally, or remove the reference' });
    }
    await page.evaluate(() => { try { localStorage.clear(); sessionStorage.clear(); } catch { /* no storage */ } }).catch(() => {});
    await context.clearCookies().catch(() => {});
    for (const d of defects) { delete d.proof; delete d.candidate; }
    pagesOut.push({ path: rel, title: desk.title, defects });
  }
} catch (e) {
  await browser.close().catch(() => {});
  served.server.close();
  hole.server.close();
  unavailable('the page check crashed: ' + cut(errText(e), 160));
}
await browser.close().catch(() => {});
served.server.close();
hole.server.close();
say({ ok: true, pages: pagesOut, checked: pagesOut.length });
process.exit(0);
