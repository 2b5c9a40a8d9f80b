// Idle pages. Windows off screen (a main window hidden to the tray or
// minimised, the floating window while it is put away) make no command
// calls; back on screen every poll runs at once and then keeps its period.
// On screen, polls whose answers did not change leave the page untouched.
//
// The page's clock is paused once the page has settled, so a call made
// while hidden can only come from a timer that was not stopped, and a call
// made right after the window comes back cannot come from a timer at all.
// Calls are counted where the page issues them (its fetch to the page
// host), so replies still travelling at the moment of hiding do not count.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, settingsWith, eventually } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Installed before any page script (and before the fake clock): a
// visibility the test switches, a record of every command the page sends,
// and the number of calls whose answer the page has not yet taken (counted
// down in a task of its own after the answer arrived, so after the page's
// own handlers of it have run).
function instrument() {
  // A task of its own that the page's fake clock does not hold back.
  const channel = new MessageChannel();
  channel.port1.onmessage = () => { window.__bwPending -= 1; };
  window.__bwHidden = false;
  window.__bwIssued = [];
  window.__bwPending = 0;
  Object.defineProperty(Document.prototype, 'visibilityState', {
    configurable: true, get() { return window.__bwHidden ? 'hidden' : 'visible'; },
  });
  Object.defineProperty(Document.prototype, 'hidden', {
    configurable: true, get() { return window.__bwHidden; },
  });
  const fetch0 = window.fetch;
  window.fetch = function (url, init) {
    if (String(url).endsWith('/__bw/call') && init && typeof init.body === 'string') {
      const msg = JSON.parse(init.body);
      if (msg.op === 'invoke') window.__bwIssued.push(msg.cmd);
      window.__bwPending += 1;
      const done = () => channel.port2.postMessage(null);
      const reply = fetch0.apply(this, arguments);
      reply.then((r) => r.clone().text()).then(done, done);
      return reply;
    }
    return fetch0.apply(this, arguments);
  };
}

// Waits until the page has taken the answer of every call it sent.
function settled(page) {
  return eventually(() => page.evaluate(() => window.__bwPending === 0), 'the answers taken');
}

async function open(t, srv, path, viewport) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (viewport) await page.setViewportSize(viewport);
  await page.addInitScript(instrument);
  await page.clock.install();
  await page.goto(srv.url + path);
  return page;
}

// Stops the page's clock: from here on only runFor moves it. The clock
// runs on until the pause lands, so a busy machine may overtake the chosen
// instant; then a later one is chosen.
async function pauseClock(page) {
  for (let ahead = 100; ; ahead *= 2) {
    try {
      await page.clock.pauseAt(await page.evaluate((ms) => Date.now() + ms, ahead));
      return;
    } catch (e) {
      if (!/to the past/.test(String(e)) || ahead > 60000) throw e;
    }
  }
}

// Switches the visibility; returns how many calls the page had sent before.
function setHidden(page, hidden) {
  return page.evaluate((h) => {
    const before = window.__bwIssued.length;
    window.__bwHidden = h;
    document.dispatchEvent(new Event('visibilitychange'));
    return before;
  }, hidden);
}

const issuedSince = (page, mark) => page.evaluate((m) => window.__bwIssued.slice(m), mark);

// Waits until every command of `cmds` has been sent after `mark`. The
// page's clock stays paused meanwhile (so the page cannot be asked to poll
// for it: that runs on the page's timers).
async function awaitIssued(page, mark, cmds) {
  const end = Date.now() + 15000;
  for (;;) {
    const sent = await issuedSince(page, mark);
    const missing = cmds.filter((c) => !sent.includes(c));
    if (missing.length === 0) return;
    if (Date.now() > end) throw new Error('not sent: ' + missing.join(', ') + '; sent: ' + sent.join(', '));
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('main window: hidden it calls nothing, shown again every poll runs at once and keeps its period', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  srv.host.status.phase = 'listening';
  srv.host.on('get_my_pair_code', () => JSON.stringify({ code: '123456', seconds_left: 60 }));
  const page = await open(t, srv, '/shell.html');
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  await page.locator('#sideStatusText', { hasText: '监听中' }).waitFor();
  await page.locator('#myCodeLeft', { hasText: '60 秒后刷新' }).waitFor();
  await pauseClock(page);

  const countdown = await page.textContent('#myCodeLeft');
  const hiddenAt = await setHidden(page, true);
  // Longer than every period of the devices page and the sidebar (10 s).
  await page.clock.runFor(25000);
  assert.deepEqual(await issuedSince(page, hiddenAt), []);
  // The countdown rested too.
  assert.equal(await page.textContent('#myCodeLeft'), countdown);

  const shownAt = await setHidden(page, false);
  const polls = ['get_status', 'get_pair_request', 'get_code_pair_request', 'get_my_pair_code', 'discover_peers',
    'get_permissions', 'auth_status'];
  await awaitIssued(page, shownAt, polls);

  // The periods run again: in 2.5 s the request polls twice (each second),
  // the status twice (the page's 1.5 s poll and the sidebar's 2 s one), the
  // account not yet (10 s).
  const resumedAt = await page.evaluate(() => window.__bwIssued.length);
  await page.clock.runFor(2500);
  const sent = await issuedSince(page, resumedAt);
  const count = (c) => sent.filter((x) => x === c).length;
  assert.equal(count('get_pair_request'), 2);
  assert.equal(count('get_code_pair_request'), 2);
  assert.equal(count('get_status'), 2);
  assert.equal(count('auth_status'), 0);
  assert.deepEqual(page.errors, []);
});

test('screen viewing and the logs page: hidden they rest, shown again they fetch at once', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  host.on('screen_set_viewing', () => null);
  host.on('screen_frame', () => 'null');
  host.on('read_logs', () => JSON.stringify({ path: '/cfg/logs/engine.log', total: 0, entries: [] }));
  const page = await open(t, srv, '/shell.html');
  await page.click('#sidebar a[href="screen.html"]');
  await page.click('#screenToggle');
  await page.locator('#screenStatus', { hasText: '正在等对方第一帧画面' }).waitFor();
  // Viewing goes on while another page is shown.
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logMeta', { hasText: '引擎日志共 0 条' }).waitFor();
  await pauseClock(page);
  let mark = await page.evaluate(() => window.__bwIssued.length);
  await page.clock.runFor(1500);
  await awaitIssued(page, mark, ['screen_frame', 'read_logs']);
  // The page asks for one frame at a time: hidden while an answer is on
  // its way, it would take that answer instead of asking on return. Let
  // the last one arrive first.
  await settled(page);

  const hiddenAt = await setHidden(page, true);
  await page.clock.runFor(25000);
  assert.deepEqual(await issuedSince(page, hiddenAt), []);

  const shownAt = await setHidden(page, false);
  await awaitIssued(page, shownAt, ['screen_frame', 'read_logs', 'get_status']);
  // Viewing was never switched off by hiding.
  assert.deepEqual(host.callsOf('screen_set_viewing').map((c) => c.args.on), [true]);

  // Stopped, the frame poll ends for good, shown or hidden.
  await page.click('#sidebar a[href="screen.html"]');
  await page.click('#screenToggle');
  await page.locator('#screenStatus', { hasText: '已停止' }).waitFor();
  mark = await page.evaluate(() => window.__bwIssued.length);
  await setHidden(page, true);
  await setHidden(page, false);
  await page.clock.runFor(3000);
  assert.ok(!(await issuedSince(page, mark)).includes('screen_frame'));
  assert.deepEqual(page.errors, []);
});

test('floating window: put away it reads nothing, brought up it draws the current layout at once', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  const self = { id: 'self', name: '工作机', os: 'linux', role: 'controller', resolution: [1920, 1080], x: 0, y: 0 };
  host.settings = settingsWith([self]);
  const page = await open(t, srv, '/float.html', { width: 336, height: 248 });
  await page.locator('.float-block[data-id="self"]').waitFor();
  await pauseClock(page);

  const hiddenAt = await setHidden(page, true);
  // A machine placed on the canvas while the window is away.
  host.settings = settingsWith([self, { id: 'peer', name: '书房', os: 'macos', role: 'controlled',
    resolution: [1920, 1080], x: 192, y: 0, token: 't' }]);
  await page.clock.runFor(15000);
  assert.deepEqual(await issuedSince(page, hiddenAt), []);
  assert.equal(await page.locator('.float-block').count(), 1);

  const shownAt = await setHidden(page, false);
  await page.locator('.float-block[data-id="peer"]').waitFor();
  await awaitIssued(page, shownAt, ['get_settings', 'get_status']);
  assert.deepEqual(page.errors, []);
});

test('main window on screen: polls whose answers did not change leave the page untouched', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  srv.host.status.phase = 'listening';
  srv.host.on('get_permissions', () => JSON.stringify({ platform: 'macos', listen: false, post: true, screen: true }));
  const page = await open(t, srv, '/shell.html');
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  await page.locator('#sideStatusText', { hasText: '监听中' }).waitFor();
  await page.locator('#permCard:not([hidden])').waitFor();
  await pauseClock(page);
  await settled(page);
  await page.evaluate(() => {
    window.__bwChanges = [];
    new MutationObserver((list) => list.forEach((m) => {
      const el = m.target.nodeType === 1 ? m.target : m.target.parentNode;
      window.__bwChanges.push(m.type + ' ' + (el.id || el.className) + (m.attributeName ? '@' + m.attributeName : ''));
    })).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const mark = await page.evaluate(() => window.__bwIssued.length);
  // Every poll of the devices page and the sidebar runs at least once.
  await page.clock.runFor(10500);
  await awaitIssued(page, mark, ['get_status', 'get_pair_request', 'get_code_pair_request', 'get_my_pair_code',
    'discover_peers', 'get_permissions', 'auth_status']);
  await settled(page);
  assert.deepEqual(await page.evaluate(() => window.__bwChanges), []);
});
