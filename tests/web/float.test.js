// The floating status window's page, and its way back to the main window.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot, settingsWith } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const MACHINES = [
  { id: 'self', name: '工作机', os: 'linux', role: 'controller', resolution: [1920, 1080], x: 0, y: 0 },
  { id: 'peer-7', name: '<b>书房</b>', os: 'macos', role: 'controlled', resolution: [2560, 1600], x: 192, y: 0,
    addr: '10.0.0.7:24801', token: 't' },
  { id: 'tiny', name: '小屏', os: 'windows', role: 'controlled', resolution: [100, 80], x: 0, y: 108 },
];

async function floatPage(t, srv) {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.setViewportSize({ width: 336, height: 248 });
  await page.goto(srv.url + '/float.html');
  return page;
}

function blocks(page) {
  return page.$$eval('.float-block', (bs) => bs.map((b) => ({
    id: b.getAttribute('data-id'),
    cls: b.className,
    name: b.querySelector('.fb-name').textContent,
    state: b.querySelector('.fb-state').textContent,
    back: b.querySelector('.fb-back') ? b.querySelector('.fb-back').textContent : null,
    left: parseFloat(b.style.left), top: parseFloat(b.style.top),
    width: parseFloat(b.style.width), height: parseFloat(b.style.height),
  })));
}

test('blocks are laid out over the whole layout, the controlled peer in blue with the way back', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  host.settings = settingsWith(MACHINES, { hotkeys: [{ id: 'goto-self', keys: 'Ctrl+Alt+1' }] });
  host.status = Object.assign(host.status, { phase: 'connected', peer_id: 'peer-7', peer_name: '<b>书房</b>' });
  const page = await floatPage(t, srv);
  await page.locator('.float-block[data-id="tiny"]').waitFor();
  const board = await page.$eval('#board', (b) => [b.clientWidth, b.clientHeight]);
  // Bounds: x from 0 to 192 + 256 = 448 units, y from 0 to 108 + 8 = 116 or 160.
  const k = Math.min(board[0] / 448, board[1] / 160);
  const bs = await blocks(page);
  const byId = Object.fromEntries(bs.map((b) => [b.id, b]));
  assert.ok(Math.abs(byId['peer-7'].left - 192 * k) < 0.01);
  assert.ok(Math.abs(byId['peer-7'].width - 256 * k) < 0.01);
  assert.ok(Math.abs(byId['peer-7'].height - 160 * k) < 0.01);
  assert.deepEqual([byId.tiny.width, byId.tiny.height], [56, 40]);
  assert.ok(Math.abs(byId.tiny.top - 108 * k) < 0.01);

  assert.deepEqual([byId.self.state, /self/.test(byId.self.cls), /controlled/.test(byId.self.cls)],
    ['Linux · 本机', true, false]);
  assert.deepEqual([byId['peer-7'].name, byId['peer-7'].state, byId['peer-7'].back],
    ['<b>书房</b>', 'macOS · 控制中', '按 Ctrl+Alt+1 切回本机']);
  assert.match(byId['peer-7'].cls, /controlled/);
  assert.equal(byId.tiny.state, 'Windows · 未连接');
  assert.equal(await page.textContent('#foot'), '正在控制 <b>书房</b> · 按 Ctrl+Alt+1 切回本机');
  assert.equal(await page.locator('.float-block b').count(), 0);
  await shot(page, 'float-controlling');

  // Without a goto hotkey for this computer the way back is the pointer.
  host.settings = settingsWith(MACHINES, { hotkeys: [] });
  host.settings.machines[2].x = 1;
  await page.locator('.fb-back', { hasText: '把鼠标滑回本机屏幕切回' }).waitFor();

  // Controlled by another computer: this computer's block is blue.
  host.status = Object.assign(host.status, { phase: 'connected', peer_id: null, peer_name: null,
    controlled_by: 'Alice' });
  host.settings.machines[2].x = 2;
  await page.locator('#foot', { hasText: '正在被 Alice 控制 · 对方断开后自动恢复' }).waitFor();
  const self = (await blocks(page)).find((b) => b.id === 'self');
  assert.equal(self.state, 'Linux · 被控中');
  assert.match(self.cls, /controlled/);
  assert.equal((await blocks(page)).find((b) => b.id === 'peer-7').state, 'macOS · 已配对');

  // A failed read leaves the drawing as it was.
  host.on('get_settings', () => { throw 'gone'; });
  const before = await page.$eval('#board', (b) => b.innerHTML);
  const polls = host.callsOf('get_settings').length;
  await host.until(() => host.callsOf('get_settings').length > polls + 1, 'two more polls');
  assert.equal(await page.$eval('#board', (b) => b.innerHTML), before);
  assert.deepEqual(page.errors, []);
});

for (const transport of ['http', 'webkit']) {
  test('a click on a block brings the main window back and points at the machine there (' + transport + ' transport)', async (t) => {
    const logs = '<!doctype html><html><head><meta charset="utf-8"></head><body><div id="bwWindow">' +
      '<aside id="sidebar"></aside><main class="page" data-page="logs"><p id="logsMark">logs</p></main></div></body></html>';
    const srv = await startServer({ inApp: true, transport,
      fixtures: { '/logs.html': { body: logs }, '/logs.js': { body: '' } } });
    t.after(() => srv.close());
    const host = srv.host;
    host.settings = settingsWith(MACHINES);
    const main = await openPage(browser, srv.url + '/shell.html');
    t.after(() => main.close());
    await main.locator('.lblock[data-id="peer-7"]').waitFor();
    await main.evaluate(() => window.BW_route('logs'));
    await main.locator('#logsMark').waitFor();

    const page = await floatPage(t, srv);
    await page.click('.float-block[data-id="peer-7"]');
    await main.locator('.lblock.flash[data-id="peer-7"]').waitFor();
    assert.equal(await main.getAttribute('body', 'data-page'), 'devices');
    assert.deepEqual(host.windowOps.filter((o) => o.self === 'float'), [
      { self: 'float', label: 'main', action: 'exists' },
      { self: 'float', label: 'main', action: 'unminimize' },
      { self: 'float', label: 'main', action: 'show' },
      { self: 'float', label: 'main', action: 'set_focus' },
    ]);
    assert.deepEqual(host.events.map((e) => [e.event, e.payload]), [['float-locate', { id: 'peer-7' }]]);
  });
}

test('in a plain browser the float page draws from the demo settings and a click does nothing', async (t) => {
  const srv = await startServer();
  t.after(() => srv.close());
  const page = await floatPage(t, srv);
  await page.locator('.float-block').waitFor();
  assert.equal(await page.textContent('#foot'), '当前没有正在控制的电脑');
  await page.click('.float-block');
  assert.deepEqual(page.errors, []);
});
