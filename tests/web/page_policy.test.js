// Pages run only what the application ships: the page host serves the pages
// with the application's page policy and answers only its own origin, as the
// application does (its policy is the same text).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { launch, openPage, pageHostFor, eventually, computerSettings, startServer } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Another origin on this machine: serves a script that marks the page it runs
// in, and a page of its own. Counts what it is asked for.
async function otherOrigin(t) {
  const asked = [];
  const server = http.createServer((req, res) => {
    asked.push(req.url);
    if (req.url === '/remote.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end('window.BW_REMOTE_RAN = true; window.BW_SHELL && window.BW_SHELL.invoke("stop_engine");');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><meta charset="utf-8"></head><body>elsewhere</body></html>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }));
  return { url: 'http://127.0.0.1:' + server.address().port, asked };
}

// Pages of their own for a page host: one that tries a script from another
// origin and an inline one before its own script.
function pagesWith(t, remoteUrl) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-policy-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'shell.html'), '<!doctype html><html><head><meta charset="utf-8">' +
    '<title>policy</title></head><body>\n' +
    '<script src="' + remoteUrl + '/remote.js"></script>\n' +
    '<script>window.BW_INLINE_RAN = true;</script>\n' +
    '<script src="own.js"></script>\n</body></html>\n');
  fs.writeFileSync(path.join(dir, 'own.js'), 'window.BW_OWN_RAN = !!window.BW_SHELL;\n');
  return dir;
}

const computer = () => computerSettings('pol', '策略电脑');

// One raw request with the headers given (a browser would send them itself);
// resolves to the status.
function rawRequest(url, method, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end(body || '');
  });
}

test('a script from another origin and an inline script do not run in a page; the page\'s own does', async (t) => {
  const other = await otherOrigin(t);
  const h = await pageHostFor(t, { settings: computer(), args: ['--web', pagesWith(t, other.url)] });
  await eventually(async () => JSON.parse(await h.call('get_status')).phase === 'listening', 'the engine');
  const page = await openPage(browser, h.url + '/shell.html');
  t.after(() => page.close());
  await page.waitForFunction(() => window.BW_OWN_RAN !== undefined);
  const ran = await page.evaluate(() => ({
    own: window.BW_OWN_RAN, remote: window.BW_REMOTE_RAN === true, inline: window.BW_INLINE_RAN === true,
  }));
  assert.deepEqual(ran, { own: true, remote: false, inline: false });
  assert.deepEqual(other.asked, [], 'the page asked the other origin');
  assert.ok(page.errors.some((e) => e.includes('Content Security Policy')), page.errors.join('\n'));
  assert.equal(JSON.parse(await h.call('get_status')).phase, 'listening');
});

test('a page of another origin cannot call the application\'s commands', async (t) => {
  const other = await otherOrigin(t);
  const h = await pageHostFor(t, { settings: computer() });
  await eventually(async () => JSON.parse(await h.call('get_status')).phase === 'listening', 'the engine');
  const page = await openPage(browser, other.url + '/elsewhere.html');
  t.after(() => page.close());
  // A request a browser sends without asking first (no preflight): only the
  // host itself can refuse it.
  await page.evaluate((url) => fetch(url + '/__bw/call', {
    method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
    body: JSON.stringify({ op: 'invoke', cmd: 'stop_engine', args: {}, self: 'main' }),
  }), h.url);
  // A call the host takes runs on its main thread in turn: a call of our own
  // after it finds the engine as the foreign call left it.
  assert.equal(JSON.parse(await h.call('get_status')).phase, 'listening');
  const call = JSON.stringify({ op: 'invoke', cmd: 'stop_engine', args: {}, self: 'main' });
  assert.equal(await rawRequest(h.url + '/__bw/call', 'POST', { Origin: other.url }, call), 403);
  assert.equal(await rawRequest(h.url + '/__bw/call', 'POST', { Origin: 'null' }, call), 403);
  // A name of somebody else's that resolves here (DNS rebinding).
  const port = new URL(h.url).port;
  assert.equal(await rawRequest(h.url + '/__bw/events', 'GET', { Host: 'rebound.example:' + port }), 403);
  assert.equal(await rawRequest(h.url + '/shell.html', 'GET', { Host: 'localhost:' + port }), 200);
  assert.equal(JSON.parse(await h.call('get_status')).phase, 'listening');
});

// The page tests' own server serves the policy the harness reads from the
// application's source: it must be the policy the application sends.
test('the page tests\' server sends the application\'s policy', async (t) => {
  const h = await pageHostFor(t, { settings: computer() });
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const policyOf = async (url) => (await fetch(url + '/shell.html')).headers.get('content-security-policy');
  const app = await policyOf(h.url);
  assert.ok(app && app.includes("script-src 'self'"), String(app));
  assert.equal(await policyOf(srv.url), app);
});
