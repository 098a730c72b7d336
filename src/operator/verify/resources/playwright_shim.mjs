// Imported before a model-written verification script (`node --import <this> verify.mjs <page>`):
// the script's imports of "playwright" and "@playwright/test" resolve to the installation's
// playwright-core, and every browser it launches is the system's Chromium, headless, with every
// request refused except file:// pages (a refusing proxy that also takes loopback); `expect` has
// the plain value matchers. The script is
// model-written code: it gets a browser, never the network.
import http from 'node:http';
import { register } from 'node:module';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const modules = String(process.env.SIVO_PROBE_MODULES ?? '');
const core = pathToFileURL(path.join(modules, 'playwright-core', 'index.mjs')).href;
// The refusing proxy of every launched browser.
const hole = await new Promise((resolve, reject) => {
  const server = http.createServer((req, res) => { res.writeHead(403, { 'Content-Length': '0' }); res.end(); });
  server.on('connect', (req, socket) => socket.destroy());
  server.on('error', reject);
  server.listen(0, '127.0.0.1', () => { server.unref(); resolve(`http://127.0.0.1:${server.address().port}`); });
});
globalThis.__sivoProbeProxy = hole;

// The held module launches with the GPU switches of the probes' own browsers (probe_common.mjs):
// software compositing and WebGL on SwiftShader.
const hooks = `
const core = ${JSON.stringify(core)};
const held = 'sivo:held-playwright';
export async function resolve(specifier, context, next) {
  if (specifier === 'playwright' || specifier === '@playwright/test' || specifier === 'playwright-core') {
    return { url: held, shortCircuit: true };
  }
  return next(specifier, context);
}
export async function load(url, context, next) {
  if (url !== held) return next(url, context);
  const source = [
    'import * as pw from ' + JSON.stringify(core) + ';',
    'const noSandbox = process.env.SIVO_PROBE_SANDBOX === "off";',
    'function hold(options = {}) {',
    '  const args = [...(options.args ?? []), "--disable-gpu", "--enable-unsafe-swiftshader"];',
    '  if (noSandbox) args.push("--no-sandbox");',
    '  return { ...options, args, headless: true, chromiumSandbox: !noSandbox,',
    '           executablePath: process.env.SIVO_CHROMIUM_PATH || "/usr/bin/chromium",',
    '           proxy: { server: globalThis.__sivoProbeProxy, bypass: "<-loopback>" } };',
    '}',
    'const base = pw.chromium;',
    'export const chromium = new Proxy(base, { get(target, key) {',
    '  if (key === "launch") return (options) => target.launch(hold(options));',
    '  if (key === "launchPersistentContext" || key === "connect" || key === "connectOverCDP" || key === "launchServer")',
    '    return () => { throw new Error("only chromium.launch is available to a verification script"); };',
    '  const value = Reflect.get(target, key);',
    '  return typeof value === "function" ? value.bind(target) : value;',
    '} });',
    'const refused = () => { throw new Error("only chromium is available to a verification script"); };',
    'export const firefox = { launch: refused };',
    'export const webkit = { launch: refused };',
    'function fail(m) { throw new Error("expect: " + m); }',
    'export function expect(actual) {',
    '  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);',
    '  return {',
    '    toBe: (v) => Object.is(actual, v) || fail(JSON.stringify(actual) + " is not " + JSON.stringify(v)),',
    '    toEqual: (v) => same(actual, v) || fail(JSON.stringify(actual) + " does not equal " + JSON.stringify(v)),',
    '    toBeTruthy: () => Boolean(actual) || fail(JSON.stringify(actual) + " is not truthy"),',
    '    toBeFalsy: () => !actual || fail(JSON.stringify(actual) + " is not falsy"),',
    '    toContain: (v) => (actual != null && actual.includes(v)) || fail(JSON.stringify(actual) + " does not contain " + JSON.stringify(v)),',
    '    toBeGreaterThan: (v) => actual > v || fail(actual + " is not greater than " + v),',
    '  };',
    '}',
    'export const devices = pw.devices;',
    'export const errors = pw.errors;',
    'export default { chromium, firefox, webkit, devices, errors, expect };',
  ].join('\\n');
  return { format: 'module', source, shortCircuit: true };
}
`;
register('data:text/javascript,' + encodeURIComponent(hooks));
