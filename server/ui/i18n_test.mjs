// Checks of the interface texts, run by node's test runner without a browser:
//   node --test server/ui/i18n_test.mjs
// Every language file holds exactly the English keys, with the same {placeholders}; every key is
// used by some page or script, and every key the pages ask for exists.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { LANGUAGES, SOURCE_LANGUAGE, detectLanguage, formatText, isRightToLeft } from './i18n.js';

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const readTexts = (code) => JSON.parse(fs.readFileSync(path.join(uiDir, 'i18n', `${code}.json`), 'utf8'));
const placeholders = (text) => [...String(text).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

// The page and script files whose texts come from the language files (not the tests, not vendor).
function pageSources() {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (!['vendor', 'i18n', 'node_modules'].includes(entry.name)) walk(full);
      } else if (/\.(html|js)$/.test(entry.name) && !/_test\.m?js$/.test(entry.name)) {
        out.push([full, fs.readFileSync(full, 'utf8')]);
      }
    }
  };
  walk(uiDir);
  return out;
}

test('there is one language file per language and nothing else', () => {
  const files = fs.readdirSync(path.join(uiDir, 'i18n')).sort();
  assert.deepEqual(files, LANGUAGES.map((l) => `${l.code}.json`).sort());
  assert.deepEqual(LANGUAGES.map((l) => l.code).sort(), ['ar', 'de', 'en', 'es', 'fr', 'hi', 'ja', 'ko', 'pt', 'zh']);
});

test('every language has every English key, filled, with the same placeholders', () => {
  const source = readTexts(SOURCE_LANGUAGE);
  for (const { code } of LANGUAGES) {
    const texts = readTexts(code);
    const missing = Object.keys(source).filter((k) => !(k in texts));
    const extra = Object.keys(texts).filter((k) => !(k in source));
    assert.deepEqual(missing, [], `${code} lacks keys`);
    assert.deepEqual(extra, [], `${code} has keys English does not`);
    for (const [key, text] of Object.entries(texts)) {
      assert.ok(typeof text === 'string' && text.trim() !== '', `${code} ${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(source[key]), `${code} ${key} placeholders`);
    }
  }
});

test('every key is used by a page, and every key a page asks for exists', () => {
  const source = readTexts(SOURCE_LANGUAGE);
  const sources = pageSources();
  const unused = Object.keys(source).filter(
    (key) => !sources.some(([, text]) => text.includes(`"${key}"`) || text.includes(`'${key}'`)));
  assert.deepEqual(unused, [], 'keys no page uses');
  const namespaces = new Set(Object.keys(source).map((k) => k.split('.')[0]));
  const asked = new Set();
  for (const [file, text] of sources) {
    for (const match of text.matchAll(/["']([a-z]+)\.([a-z_]+)["']/g)) {
      if (namespaces.has(match[1])) asked.add(`${match[1]}.${match[2]}\t${path.basename(file)}`);
    }
  }
  const unknown = [...asked].filter((entry) => !(entry.split('\t')[0] in source));
  assert.deepEqual(unknown, [], 'keys asked for that English lacks');
});

test('the language is the stored choice, else the browser language we have, else English', () => {
  const cases = [
    ['de', ['fr-FR'], 'de'],
    [' AR ', [], 'ar'],
    [null, ['pt-BR', 'en-US'], 'pt'],
    [null, ['zh-Hans-CN'], 'zh'],
    [null, ['nl-NL', 'ja'], 'ja'],
    ['xx', ['ko_KR'], 'ko'],
    ['pt-BR', ['nl'], 'en'],
    [undefined, [], 'en'],
    [null, [null, ''], 'en'],
  ];
  for (const [stored, browser, expected] of cases) {
    assert.equal(detectLanguage(stored, browser), expected, `${stored} ${browser}`);
  }
});

test('placeholders are filled by name and kept when no value is given', () => {
  const cases = [
    ['{count} notes', { count: 3 }, '3 notes'],
    ['{done} of {total} done', { done: 0, total: 2 }, '0 of 2 done'],
    ['{done} of {total} done', { done: 1 }, '1 of {total} done'],
    ['no placeholder', { x: 1 }, 'no placeholder'],
    ['{a}{a}', { a: '<b>' }, '<b><b>'],
  ];
  for (const [template, values, expected] of cases) assert.equal(formatText(template, values), expected);
  assert.equal(isRightToLeft('ar'), true);
  assert.equal(isRightToLeft('en'), false);
});
