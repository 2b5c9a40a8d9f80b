// The main window's router, with small stand-in pages in place of the real ones.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

function pageFile(id, main, tail = '') {
  return `<!doctype html><html><head><meta charset="utf-8"><script src="common.js"></script>
<script src="bridge.js"></script><script src="router.js"></script></head><body>
<div id="titlebar"></div><div id="bwWindow"><aside id="sidebar"></aside>
<main class="page scroll" data-page="${id}">${main}</main></div>${tail}</body></html>`;
}

const FIXTURES = {
  '/logs.html': {
    body: pageFile('logs', `<h1 class="page-title">日志</h1><p class="page-sub">x</p>
<input id="logSearch"><div id="logBox" style="height:120px;overflow:auto"><div style="height:2000px">long</div></div>`,
    '<script src="logs-extra.js"></script>'),
  },
  '/logs-extra.js': { body: 'window.logsExtraRuns = (window.logsExtraRuns || 0) + 1;' },
  '/logs.js': { body: 'window.logsShows = 0; window.BW_refreshLogs = function () { window.logsShows++; };' },
  '/settings.html': { body: pageFile('settings', '<h1 class="page-title">设置</h1><p class="page-sub">x</p><p id="settingsMark">s</p>') },
  '/hotkeys.js': { body: 'window.hotkeysRuns = (window.hotkeysRuns || 0) + 1;' },
};

async function shell(t, fixtures) {
  const srv = await startServer({ fixtures });
  t.after(() => srv.close());
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await page.locator('#statusTitle').waitFor();
  return { srv, page };
}

test('switching pages keeps typed text and scroll position, and runs page scripts once', async (t) => {
  const { page } = await shell(t, FIXTURES);
  await page.evaluate(() => { document.getElementById('statusTitle').setAttribute('data-mark', '1'); });
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logSearch').waitFor();
  await page.waitForFunction(() => window.logsShows === 1);
  await page.fill('#logSearch', 'relay 失败');
  await page.$eval('#logBox', (e) => { e.scrollTop = 700; });

  await page.click('#sidebar a[href="settings.html"]');
  await page.locator('#settingsMark').waitFor();
  assert.equal(await page.locator('#logSearch').count(), 0);
  assert.equal(await page.getAttribute('body', 'data-page'), 'settings');
  assert.equal(await page.getAttribute('#sidebar .nav-item.active', 'href'), 'settings.html');

  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logSearch').waitFor();
  assert.equal(await page.inputValue('#logSearch'), 'relay 失败');
  assert.equal(await page.$eval('#logBox', (e) => e.scrollTop), 700);
  assert.deepEqual(await page.evaluate(() => [window.logsExtraRuns, window.logsShows]), [1, 2]);

  // Back to the devices page: the same content node, not a new one.
  await page.click('#sidebar a[href="devices.html"]');
  assert.equal(await page.getAttribute('#statusTitle', 'data-mark'), '1');
  assert.deepEqual(page.errors, []);
});

// The application's page policy runs no code written into a page: such a
// script must not fail silently.
test('an inline script in a page is reported, not run', async (t) => {
  const { page } = await shell(t, Object.assign({}, FIXTURES, {
    '/logs.html': { body: pageFile('logs', '<input id="logSearch">',
      '<script src="logs-extra.js"></script><script>window.logsInlineRuns = 1;</script>') },
  }));
  await page.click('#sidebar a[href="logs.html"]');
  await page.waitForFunction(() => window.logsShows === 1);
  const wanted = 'page logs has an inline script, which never runs: move it into a script file';
  assert.deepEqual(await page.evaluate(() => [window.logsInlineRuns, window.logsExtraRuns]), [undefined, 1]);
  assert.deepEqual(page.errors, [wanted]);
  assert.ok(await page.evaluate((w) => window.BW_uiLogs().some((e) => e.level === 'error' && e.text === w), wanted));
});

test('of two quick clicks the second page wins even when the first loads later', async (t) => {
  const slow = Object.assign({}, FIXTURES, {
    '/settings.html': Object.assign({}, FIXTURES['/settings.html'], { delayMs: 700 }),
  });
  const { page, srv } = await shell(t, slow);
  await page.click('#sidebar a[href="settings.html"]');
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logSearch').waitFor();
  // Wait until the slow page has arrived and been handled.
  await page.waitForFunction(() => window.hotkeysRuns === 1);
  assert.equal(await page.getAttribute('body', 'data-page'), 'logs');
  assert.equal(await page.locator('#viewHost #settingsMark').count(), 0);
  assert.equal(await page.locator('#viewHost .page-node').count(), 1);

  // The slow page was kept and shows at once on its next visit.
  srv.fixtures['/settings.html'] = { body: 'gone' };
  await page.click('#sidebar a[href="settings.html"]');
  await page.locator('#settingsMark').waitFor();
  assert.deepEqual(page.errors, []);
});

test('a page that cannot be fetched is loaded as a whole document', async (t) => {
  const { page, srv } = await shell(t, Object.assign({}, FIXTURES, {
    '/settings.html': { body: 'down', status: 503 },
  }));
  await page.click('#sidebar a[href="settings.html"]');
  await page.waitForURL(srv.url + '/settings.html');
});

test('the devices page keeps working while another page is shown', async (t) => {
  const { page } = await shell(t, FIXTURES);
  await page.locator('#myCodeLeft', { hasText: '秒后刷新' }).waitFor();
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logSearch').waitFor();
  const left = await page.evaluate(() => window.BW_pageRoot('devices').querySelector('#myCodeLeft').textContent);
  await page.waitForFunction((was) =>
    window.BW_pageRoot('devices').querySelector('#myCodeLeft').textContent !== was, left);
  await page.evaluate(() => window.BW_devShowStatus({ phase: 'offline', detail: '对方离线了' }));
  await page.click('#sidebar a[href="devices.html"]');
  assert.equal(await page.textContent('#statusSub'), '对方离线了');
  assert.deepEqual(page.errors, []);
});

// The title band lies over the top of the window; a page that has scrolled
// must not run under it (a press there would drag the window, and the
// window buttons would sit over a card).
test('no page scrolls under the title band', async (t) => {
  const { page } = await shell(t, {});
  await page.setViewportSize({ width: 880, height: 420 });
  for (const id of ['devices', 'screen', 'settings', 'logs', 'about']) {
    await page.evaluate((p) => window.BW_route(p), id);
    const main = page.locator('.page-node[data-page="' + id + '"] main.page');
    await main.waitFor();
    const r = await main.evaluate((m) => {
      m.scrollTop = m.scrollHeight;
      const band = document.getElementById('titlebar').getBoundingClientRect();
      const box = m.getBoundingClientRect();
      // The top of what shows of the page, just below the band: page content.
      const below = document.elementFromPoint(box.left + 40, band.bottom + 2);
      return { band: band.bottom, top: box.top, scrolled: m.scrollTop, below: !!below && m.contains(below) };
    });
    assert.ok(r.top >= r.band, id + ': ' + JSON.stringify(r));
    assert.ok(r.below, id + ': ' + JSON.stringify(r));
  }
  // The page's head still starts where it did, just below the band.
  await page.evaluate(() => window.BW_route('devices'));
  const head = await page.$eval('.page-node[data-page="devices"] .page-head', (h) => {
    h.closest('main').scrollTop = 0;
    return h.getBoundingClientRect().top;
  });
  assert.equal(head, 40);
  assert.deepEqual(page.errors, []);
});
