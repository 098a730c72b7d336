'use strict';
// A dependency-free Node server: the JSON API of this app and the static files of its public
// folder. It listens on the loopback address only.
const http = require('http');
const fs = require('fs');
const path = require('path');

const PORT = Number(process.env.PORT) || 3000;
const HOST = '127.0.0.1';
const DATA_FILE = path.resolve(__dirname, __DATA_FILE__);
const PUBLIC_DIR = path.resolve(__dirname, __PUBLIC_DIR__);
const MAX_BODY_CHARS = 1000000;
const INITIAL_STATE = __INITIAL_STATE__;
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
};

function initialState() {
  return JSON.parse(JSON.stringify(INITIAL_STATE));
}

// The data file is created once; a stored file is never replaced by the initial state.
function ensureDataFile() {
  fs.mkdirSync(path.dirname(DATA_FILE), { recursive: true });
  if (!fs.existsSync(DATA_FILE)) fs.writeFileSync(DATA_FILE, JSON.stringify(INITIAL_STATE, null, 2) + '\n');
}

function readState() {
  try {
    const parsed = JSON.parse(fs.readFileSync(DATA_FILE, 'utf8'));
    return isValidState(parsed) ? parsed : initialState();
  } catch (err) {
    return initialState();
  }
}

function writeState(state) {
  ensureDataFile();
  fs.writeFileSync(DATA_FILE, JSON.stringify(state, null, 2) + '\n');
}

function sendJson(res, status, body) {
  res.writeHead(status, { 'Content-Type': CONTENT_TYPES['.json'], 'Cache-Control': 'no-store' });
  res.end(JSON.stringify(body));
}

function sendText(res, status, text, headers) {
  res.writeHead(status, Object.assign({ 'Content-Type': 'text/plain; charset=utf-8' }, headers || {}));
  res.end(text);
}

function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    let text = '';
    let refused = false;
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      if (refused) return;
      text += chunk;
      if (text.length > MAX_BODY_CHARS) {
        refused = true;
        reject(new Error('payload too large'));
      }
    });
    req.on('end', () => {
      if (refused) return;
      try {
        const body = text.trim() ? JSON.parse(text) : {};
        if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Error('invalid request');
        resolve(body);
      } catch (err) {
        reject(err);
      }
    });
    req.on('error', reject);
  });
}

function newId() {
  let tail = '';
  while (tail.length < 6) tail += Math.floor(Math.random() * 36).toString(36);
  return Date.now().toString(36) + tail;
}

function inside(folder, target) {
  return target === folder || target.startsWith(folder + path.sep);
}

// Files of the public folder only: a path that leaves it, also through a link, is forbidden.
function serveStatic(req, res, rawPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(rawPath);
  } catch (err) {
    sendText(res, 400, 'Bad request');
    return;
  }
  if (decoded.includes('\0')) {
    sendText(res, 403, 'Forbidden');
    return;
  }
  const relative = decoded === '/' ? 'index.html' : decoded.replace(/^\/+/, '');
  const target = path.resolve(PUBLIC_DIR, relative);
  if (!inside(PUBLIC_DIR, target)) {
    sendText(res, 403, 'Forbidden');
    return;
  }
  let real;
  try {
    real = fs.realpathSync(target);
    if (!fs.statSync(real).isFile()) throw new Error('not a file');
  } catch (err) {
    sendText(res, 404, 'Not found');
    return;
  }
  if (!inside(fs.realpathSync(PUBLIC_DIR), real)) {
    sendText(res, 403, 'Forbidden');
    return;
  }
  const type = CONTENT_TYPES[path.extname(real).toLowerCase()] || 'application/octet-stream';
  res.writeHead(200, { 'Content-Type': type });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  fs.createReadStream(real).pipe(res);
}

__ROUTES__

const server = http.createServer(async (req, res) => {
  // The path as sent: a ".." in it is judged by the static files' folder test, not dropped.
  const pathname = (req.url || '/').split('?')[0];
  try {
    if (await handleApi(req, res, pathname)) return;
  } catch (err) {
    if (!res.headersSent) sendJson(res, 400, { error: (err && err.message) || 'invalid request' });
    return;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    sendText(res, 405, 'Method not allowed');
    return;
  }
  serveStatic(req, res, pathname);
});

ensureDataFile();
server.listen(PORT, HOST, () => {
  console.log(__START_MESSAGE__ + ' http://' + HOST + ':' + PORT);
});
