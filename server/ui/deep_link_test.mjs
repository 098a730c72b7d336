// Checks of the page's deep-link parsing and normalising, run by node's test runner:
//   node --test server/ui/deep_link_test.mjs
import assert from 'node:assert/strict';
import test from 'node:test';

import { normaliseDeepLinkIntent, parseDeepLink } from './deep-link.js';

test('links become the intents the window would build', () => {
  const cases = [
    ['sivo://chat?msg=hello+world', { route: 'chat', message: 'hello world' }],
    ['  SIVO://Chat?msg=Hi ', { route: 'chat', message: 'Hi', source_url: 'SIVO://Chat?msg=Hi' }],
    ['sivora://', { route: 'chat', message: null }],
    ['sivo://chat?msg=a+b%2Bc', { route: 'chat', message: 'a b+c' }],
    ['sivo://chat?msg=&message=hi', { route: 'chat', message: 'hi' }],
    ['sivo://chat?MSG=hi', { route: 'chat', message: null }],
    ['sivo://chat?msg=%E0%A4%A', { route: 'chat', message: '%E0%A4%A' }],
    ['sivo://chat#top?msg=hi', { route: 'chat', message: null }],
    ['sivo://operator?msg=b&task=t', { route: 'operator', task: 't', confirm_required: true }],
    ['sivo://session/abc_1', { route: 'session', session_id: 'abc_1' }],
    ['sivo://Dashboard', { route: 'dashboard', message: null }],
  ];
  for (const [link, expected] of cases) {
    const intent = parseDeepLink(link);
    assert.ok(intent, link);
    for (const [key, value] of Object.entries(expected)) assert.equal(intent[key], value, `${link} ${key}`);
  }
  for (const link of ['sivo://settings', 'sivora:chat', 'https://chat?msg=x', 'sivo://session/', '']) {
    assert.equal(parseDeepLink(link), null, link);
  }
});

test('whatever arrives is normalised to one intent', () => {
  assert.equal(normaliseDeepLinkIntent(['nope', 'sivo://chat?msg=two']).message, 'two');
  assert.equal(normaliseDeepLinkIntent({ payload: { route: 'chat', message: 'x' } }).message, 'x');
  assert.equal(normaliseDeepLinkIntent({ payload: 'sivo://operator?task=y' }).task, 'y');
  assert.equal(normaliseDeepLinkIntent({ route: 'dashboard' }).route, 'dashboard');
  for (const value of [null, 42, {}, [], { payload: 'x' }]) assert.equal(normaliseDeepLinkIntent(value), null);
});
