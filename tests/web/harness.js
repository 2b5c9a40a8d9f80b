// Test harness for the pages: a small HTTP server that serves web/ (browser
// demo mode) or acts as a scripted page host speaking the page API's HTTP
// transport (in-app mode), and headless Chromium through playwright-core.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');
const PAGE_API = path.join(ROOT, 'src', 'shell', 'page_api', 'page_api.js');
const WEBKIT_SHIM = path.join(__dirname, 'webkit_shim.js');
const CHROMIUM = process.env.BW_CHROMIUM || '/usr/bin/chromium';
const POLICY_SOURCE = path.join(ROOT, 'src', 'shell', 'page_routing.h');

// The Content-Security-Policy the application serves its pages with, taken
// from the header that defines it (adjacent string literals joined), so the
// pages are tested under exactly the policy they meet in the application.
function readPagePolicy() {
  const text = fs.readFileSync(POLICY_SOURCE, 'utf8');
  const m = /PAGE_CONTENT_SECURITY_POLICY\s*=\s*((?:"[^"\\\n]*"\s*)+);/.exec(text);
  if (!m) throw new Error('no page policy found in ' + POLICY_SOURCE);
  const policy = [...m[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join('');
  if (!/script-src /.test(policy)) throw new Error('the page policy read from ' + POLICY_SOURCE + ' names no script source');
  return policy;
}
const PAGE_POLICY = readPagePolicy();

// The release server's two locations, which the demo update check asks.
const RELEASE_ORIGINS = ['https://releases.brindlewave.app', 'https://downloads.brindlewave.app'];

// In browser demo mode the page itself asks the release server for the
// manifest; the application never shows a page in that mode, so only these
// fetches are added to its policy there.
function demoPolicy() {
  const self = "connect-src 'self'";
  if (!PAGE_POLICY.includes(self + ';')) throw new Error('the page policy has no ' + self);
  return PAGE_POLICY.replace(self, self + ' ' + RELEASE_ORIGINS.join(' '));
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

function settingsWith(machines, extra) {
  return Object.assign({
    version: 1,
    install_id: 'test',
    self_id: 'self',
    general: { autostart: true, close_behavior: 'tray', auto_reconnect: true, auto_update: true,
      discovery: true, discoverable: false },
    appearance: { theme: 'system', language: 'zh', floatbar: '1.2', float_window: true },
    crossing: { enabled: true, dwell_ms: 100, block_corners: true, swap_cmd_win: false, wheel: 'system',
      locked: false },
    clipboard: { sync_text: true, sync_files: true, sync_image: true, limit_bytes: 1048576, history_count: 10 },
    hotkeys: [{ id: 'switch-next', keys: 'Ctrl+Alt+→' }, { id: 'lock', keys: 'Ctrl+Alt+L' }],
    machines: machines || [{ id: 'self', name: '本机', os: 'linux', role: 'controller', resolution: [1920, 1080],
      x: 0, y: 0, on_canvas: true }],
  }, extra || {});
}

function stoppedStatus() {
  return { phase: 'stopped', peer_id: null, peer_name: null, detail: '', events: 0, repair: false, path: null,
    controlled_by: null, perm_hint: null, rtt_ms: null, pong_age_ms: null };
}

// The scripted backend behind the page host. Each command has a handler
// (args) -> reply value; a handler that throws a string fails the command
// with that text. Tests replace handlers with host.on(cmd, fn).
class FakeHost {
  constructor() {
    this.calls = [];
    this.windowOps = [];
    this.events = [];
    this.waiters = [];
    this.settings = settingsWith();
    this.status = stoppedStatus();
    this.handlers = {
      get_settings: () => JSON.stringify(this.settings),
      // As the backend does: the reply is the settings as stored.
      save_settings: (a) => { this.settings = JSON.parse(a.settings); return JSON.stringify(this.settings); },
      get_status: () => JSON.stringify(this.status),
      start_engine: () => null,
      stop_engine: () => null,
      get_local_ip: () => JSON.stringify({ ip: '10.1.2.3' }),
      discover_peers: () => '[]',
      get_pair_request: () => 'null',
      answer_pair_request: () => false,
      get_my_pair_code: () => JSON.stringify({ code: null }),
      get_code_pair_request: () => JSON.stringify({ id: null }),
      answer_code_pair_request: () => JSON.stringify({ status: 'ok' }),
      get_permissions: () => JSON.stringify({ platform: 'linux', listen: true, post: true, screen: true }),
      request_permissions: () => JSON.stringify({ platform: 'linux', listen: true, post: true, screen: true }),
      open_permission_settings: () => null,
      auth_status: () => JSON.stringify({ logged_in: false, email: null }),
      app_version: () => '0.2.14',
    };
  }

  on(cmd, fn) { this.handlers[cmd] = fn; }

  callsOf(cmd) { return this.calls.filter((c) => c.cmd === cmd); }

  // Waits until pred() is truthy (checked whenever the host sees traffic
  // and every 50 ms), for at most ms.
  async until(pred, what, ms = 10000) {
    const end = Date.now() + ms;
    for (;;) {
      const v = pred();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  async invoke(cmd, args) {
    this.calls.push({ cmd, args });
    const h = this.handlers[cmd];
    if (!h) return { ok: false, error: 'unknown command ' + cmd };
    try {
      const v = await h(args || {});
      return { ok: true, value: v === undefined ? null : v };
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e && e.message) };
    }
  }

  emit(event, payload) {
    this.events.push({ seq: this.events.length, event, payload });
    const waiting = this.waiters;
    this.waiters = [];
    waiting.forEach((w) => w());
  }

  async call(msg) {
    switch (msg.op) {
      case 'invoke': return this.invoke(msg.cmd, msg.args);
      case 'emit':
        this.emit(msg.event, msg.payload);
        return { ok: true, value: null };
      case 'window':
        this.windowOps.push({ self: msg.self, label: msg.label, action: msg.action });
        if (msg.action === 'exists') return { ok: true, value: msg.label === 'main' || msg.label === 'float' };
        return { ok: true, value: null };
      case 'version': return { ok: true, value: '0.2.14' };
      default: return { ok: false, error: 'unknown operation' };
    }
  }

  // Long poll: answers at once when events after the cursor exist, else
  // when one arrives or after 20 s.
  events_after(after, res) {
    const send = () => {
      const list = this.events.filter((e) => e.seq >= after);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify({ events: list, next: this.events.length }));
    };
    if (this.events.length > after) return send();
    let done = false;
    const timer = setTimeout(() => { if (!done) { done = true; send(); } }, 20000);
    this.waiters.push(() => { if (!done) { done = true; clearTimeout(timer); send(); } });
    res.on('close', () => { done = true; clearTimeout(timer); });
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > 1 << 20) { reject(new Error('body too large')); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Serves web/ on 127.0.0.1 at a free port. With inApp it is the page host:
// pages get the page API injected and /__bw/ answers from a FakeHost.
// fixtures: {'/name.html': {body, delayMs, status}} served instead of files.
// transport 'webkit' puts a stand-in of the web view's message handler
// before the page API, so the pages run over the application's transport.
async function startServer({ inApp = false, fixtures = {}, transport = 'http' } = {}) {
  const host = inApp ? new FakeHost() : null;
  const policy = inApp ? PAGE_POLICY : demoPolicy();
  const fixtureMap = Object.assign({}, fixtures);
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      const p = decodeURIComponent(url.pathname);
      if (host && p === '/__bw/call' && req.method === 'POST') {
        const reply = await host.call(JSON.parse(await readBody(req)));
        res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
        res.end(JSON.stringify(reply));
        return;
      }
      if (host && p === '/__bw/events') {
        const after = url.searchParams.get('after');
        if (after === null || after === '') {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ events: [], next: host.events.length }));
          return;
        }
        host.events_after(Number(after), res);
        return;
      }
      if (host && p === '/__bw/webkit_shim.js') {
        res.writeHead(200, { 'Content-Type': TYPES['.js'] });
        res.end(fs.readFileSync(WEBKIT_SHIM));
        return;
      }
      if (host && p === '/__bw/page_api.js') {
        res.writeHead(200, { 'Content-Type': TYPES['.js'] });
        res.end(fs.readFileSync(PAGE_API));
        return;
      }
      const fixture = fixtureMap[p];
      let body;
      let status = 200;
      if (fixture) {
        if (fixture.delayMs) await new Promise((r) => setTimeout(r, fixture.delayMs));
        body = Buffer.from(fixture.body);
        status = fixture.status || 200;
      } else {
        const file = path.join(WEB, path.normalize(p).replace(/^(\.\.[/\\])+/, ''));
        if (!file.startsWith(WEB + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
          res.writeHead(404, { 'Content-Type': 'text/plain' });
          res.end('not found');
          return;
        }
        body = fs.readFileSync(file);
      }
      const type = TYPES[path.extname(p)] || 'application/octet-stream';
      if (host && type.startsWith('text/html')) {
        const label = p === '/float.html' ? 'float' : 'main';
        const shim = transport === 'webkit'
          ? '<script src="/__bw/webkit_shim.js" data-window="' + label + '"></script>' : '';
        body = Buffer.from(body.toString('utf8').replace('<head>',
          '<head>\n' + shim + '<script src="/__bw/page_api.js" data-window="' + label + '"></script>'));
      }
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', 'Content-Security-Policy': policy });
      res.end(body);
    } catch (e) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(e));
    }
  });
  server.keepAliveTimeout = 1000;
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = 'http://127.0.0.1:' + server.address().port;
  return {
    url,
    host,
    fixtures: fixtureMap,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
  };
}

const DEMO_LATEST_MANIFEST = {
  version: '0.2.14', released_at: '', notes: '',
  packages: { macos: { url: 'https://example.invalid/Brindlewave-0.2.14.zip', sha256: 'a'.repeat(64), size: 1 } },
};

// One headless Chromium per test file, with a fresh profile.
async function launch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-web-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 880, height: 640 },
    locale: 'zh-CN',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // The demo update check asks the release server: answer it here with a
  // manifest of the demo version, so no test reaches the network. Tests
  // route these addresses themselves for other answers.
  await context.route((url) => RELEASE_ORIGINS.includes(url.origin), (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(DEMO_LATEST_MANIFEST),
  }));
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A page that records its script errors; tests assert none happened.
async function openPage(browser, url, { clock = false } = {}) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  if (clock) await page.clock.install();
  await page.goto(url);
  return page;
}

// Where screenshots go when BW_SHOTS names a folder (for looking at pages).
async function shot(page, name) {
  if (!process.env.BW_SHOTS) return;
  fs.mkdirSync(process.env.BW_SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(process.env.BW_SHOTS, name + '.png') });
}

// The page host program (tests/support/page_host.h), built by the release
// preset: the pages with the real dispatcher and setup behind them (engine on
// its own simulated desktop, settings in its own configuration folder).
const PAGE_HOST = process.env.BW_PAGE_HOST ||
  path.join(ROOT, 'build', 'release', 'tests', 'support', 'bw_page_host');

// Starts a page host with a fresh configuration folder and home (settings
// written to settings.json first when given), every port one the system
// picks unless given (args '--engine-port', fixedPort()). Options:
// settings, unreadableSettings (a folder stands where settings.json belongs),
// fakeAccount (run the stand-in account service in the program),
// accounts ([[email, password]] of the stand-in), beaconTarget ("ip:port"
// where its beacon announces it), pairWaitMs, args (more options), program
// (a copy of the page host program to run instead of the build's).
// Resolves to {url, enginePort, beaconPort, account, release, config, call,
// desk, settings, exited, close} once the engine listens (enginePort: where
// it listens first; beaconPort: null while discovery is off; a page host
// whose engine cannot listen ends, and the promise is rejected with the
// reason it wrote); exited resolves to {code, signal} when the
// program ends; desk(command) runs a command of its simulated desktop;
// call(cmd, args) invokes a command as the main window would and
// resolves to its value or rejects with its error text.
async function startPageHost({ settings, unreadableSettings = false, fakeAccount = false, accounts = [], beaconTarget,
  pairWaitMs, args = [], program = PAGE_HOST } = {}) {
  if (!fs.existsSync(program)) {
    throw new Error('page host program missing: build the release preset first (' + PAGE_HOST + ')');
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-host-'));
  const config = path.join(dir, 'config');
  const home = path.join(dir, 'home');
  fs.mkdirSync(config, { mode: 0o700 });
  fs.mkdirSync(home);
  if (settings) fs.writeFileSync(path.join(config, 'settings.json'), JSON.stringify(settings, null, 2), { mode: 0o600 });
  // A folder where settings.json belongs: present, but it cannot be read.
  if (unreadableSettings) fs.mkdirSync(path.join(config, 'settings.json'), { mode: 0o700 });
  const argv = ['--config', config, '--home', home];
  if (fakeAccount) argv.push('--fake-account');
  for (const [email, password] of accounts) argv.push('--account-user', email + ':' + password);
  if (beaconTarget) argv.push('--beacon-target', beaconTarget);
  if (pairWaitMs) argv.push('--pair-wait', String(pairWaitMs));
  argv.push(...args);
  // Its temporary files stay in its folder, which goes when it is closed.
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  const child = spawn(program, argv, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, TMPDIR: tmp } });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  // A program that ended by itself (an update hand-over) has no input left.
  child.stdin.on('error', () => {});
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const ready = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('page host not ready in time: ' + stderr)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n').find((l) => l.startsWith('ready '));
      if (line) { clearTimeout(timer); resolve(JSON.parse(line.slice(6))); }
    });
    exited.then(async ({ code }) => {
      clearTimeout(timer);
      // Why it ended (its last words on standard error) may still be on the way.
      if (!child.stderr.readableEnded) {
        await Promise.race([new Promise((r) => child.stderr.once('end', r)), new Promise((r) => setTimeout(r, 500))]);
      }
      reject(new Error('page host ended (' + code + '): ' + stderr));
    });
  });
  const call = async (cmd, cmdArgs) => {
    const res = await fetch(ready.url + '/__bw/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ op: 'invoke', cmd, args: cmdArgs || {}, self: 'main' }),
    });
    const reply = await res.json();
    if (!reply.ok) throw reply.error;
    return reply.value;
  };
  // A command of the program's simulated desktop; resolves to its reply.
  const desk = async (command) => {
    const res = await fetch(ready.url + '/__bw/desk', { method: 'POST', body: command });
    const reply = await res.json();
    if (!reply.ok) throw reply.error;
    return reply.value;
  };
  return {
    url: ready.url,
    desk,
    enginePort: ready.engine_port,
    beaconPort: ready.beacon_port,
    account: ready.account,
    release: ready.release,
    config,
    exited,
    call,
    // The settings file as the backend wrote it.
    settings: () => JSON.parse(fs.readFileSync(path.join(config, 'settings.json'), 'utf8')),
    close: async () => {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A TCP port for a page host of a test file that runs in a network namespace
// of its own (netns.js): a test that must name a port before anything binds
// it (a peer's address in settings.json, an engine a beacon announces, one
// that must keep its port across a restart). Nothing else binds ports there,
// and these lie below the range the system picks ports from. Elsewhere a
// port named ahead could be taken by any program beside the test, so there
// a page host binds a port the system picks and reports it.
let nextFixedPort = 24810;
function fixedPort() {
  if (!require('./netns').insideOwnNetworkNamespace()) {
    throw new Error('a fixed port needs the test file to run in a network namespace of its own (netns.js)');
  }
  return nextFixedPort++;
}

// Waits until fn() resolves to something truthy (asked every 100 ms).
async function eventually(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Settings of a computer whose only machine is itself, for the in-app tests:
// nothing starts at login, no update check runs, and it is neither discovered
// nor discovering unless `general` says so.
function computerSettings(id, name, { resolution = [1440, 900], general = {}, crossing = {} } = {}) {
  const s = settingsWith([{ id: id + '-self', name, os: 'macos', role: 'controller', resolution,
    x: 0, y: 0, on_canvas: true }], {
    install_id: id + '-install',
    self_id: id + '-self',
    general: Object.assign({ autostart: false, close_behavior: 'tray', auto_reconnect: true, auto_update: false,
      discovery: false, discoverable: false }, general),
  });
  Object.assign(s.crossing, crossing);
  return s;
}

// A page host that ends with the test `t`.
async function pageHostFor(t, options) {
  const h = await startPageHost(options);
  t.after(() => h.close());
  return h;
}

// The application's shell page of page host `h`, closed with the test `t`.
async function shellFor(browser, t, h) {
  const page = await openPage(browser, h.url + '/shell.html');
  t.after(() => page.close());
  return page;
}

module.exports = { PAGE_POLICY, startServer, launch, openPage, shot, settingsWith, computerSettings, stoppedStatus, FakeHost,
  startPageHost, pageHostFor, shellFor, eventually, fixedPort, PAGE_HOST };
