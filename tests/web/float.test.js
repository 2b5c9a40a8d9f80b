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
  { id: 'tiny', name: '', os: 'windows', role: 'controlled', resolution: [100, 80], x: 0, y: 108 },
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
  // A nameless machine reads as it does on the canvas.
  assert.deepEqual([byId.tiny.name, byId.tiny.state], ['未命名电脑', 'Windows · 未连接']);
  assert.equal(await page.textContent('#foot'), '正在控制 <b>书房</b> · 按 Ctrl+Alt+1 切回本机');
  assert.equal(await page.locator('.float-block b').count(), 0);
  await shot(page, 'float-controlling');

  // A changed way-back hotkey, and none at all, are drawn with nothing else
  // changed.
  host.settings = settingsWith(MACHINES, { hotkeys: [{ id: 'goto-self', keys: 'Ctrl+Alt+9' }] });
  await page.locator('.fb-back', { hasText: '按 Ctrl+Alt+9 切回本机' }).waitFor();
  await page.locator('#foot', { hasText: '正在控制 <b>书房</b> · 按 Ctrl+Alt+9 切回本机' }).waitFor();
  host.settings = settingsWith(MACHINES, { hotkeys: [] });
  await page.locator('.fb-back', { hasText: '把鼠标滑回本机屏幕切回' }).waitFor();
  host.status = Object.assign({}, host.status, { peer_name: 'Study' });
  await page.locator('#foot', { hasText: '正在控制 Study · 把鼠标滑回本机屏幕切回' }).waitFor();

  // Controlled by another computer: this computer's block is blue.
  host.status = Object.assign(host.status, { phase: 'connected', peer_id: null, peer_name: null,
    controlled_by: 'Alice' });
  await page.locator('#foot', { hasText: '正在被 Alice 控制 · 对方断开后自动恢复' }).waitFor();
  const self = (await blocks(page)).find((b) => b.id === 'self');
  assert.equal(self.state, 'Linux · 被控中');
  assert.match(self.cls, /controlled/);
  assert.equal((await blocks(page)).find((b) => b.id === 'peer-7').state, 'macOS · 已配对');

  // A failed read (the backend cannot read its settings file, say) leaves
  // the drawing as it was and the foot says why, until a read succeeds.
  const read = host.handlers.get_settings;
  host.on('get_settings', () => { throw '设置文件读不出来：Is a directory (os error 21)'; });
  const before = await page.$eval('#board', (b) => b.innerHTML);
  const polls = host.callsOf('get_settings').length;
  await host.until(() => host.callsOf('get_settings').length > polls + 1, 'two more polls');
  assert.equal(await page.$eval('#board', (b) => b.innerHTML), before);
  assert.equal(await page.textContent('#foot'), '没有读到当前设置：设置文件读不出来：Is a directory (os error 21)');
  host.on('get_settings', read);
  await page.locator('#foot', { hasText: '正在被 Alice 控制 · 对方断开后自动恢复' }).waitFor();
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

// The controlled side: the status names the controller as its peer.
test('on the controlled computer the float window shows only that it is controlled', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  const controller = { id: 'ctl', name: 'Alice 的电脑', os: 'windows', role: 'controlled', resolution: [1920, 1080],
    x: 0, y: 0, addr: '10.0.0.3:24801', token: 't2' };
  host.status = Object.assign(host.status, { phase: 'connected', peer_id: 'ctl', peer_name: 'Alice 的电脑',
    controlled_by: 'Alice 的电脑' });
  const page = await floatPage(t, srv);
  const cases = [
    // Paired by accepting its request: not on this canvas, so not drawn.
    [Object.assign({}, controller, { on_canvas: false }), null],
    // Placed on this canvas: drawn as what it is, the computer in control.
    [Object.assign({}, controller, { x: -192, on_canvas: true }), 'Windows · 正在控制本机'],
  ];
  for (const [ctl, state] of cases) {
    host.settings = settingsWith([MACHINES[0], MACHINES[1], ctl], { hotkeys: [{ id: 'goto-self', keys: 'Ctrl+Alt+1' }] });
    await page.waitForFunction((drawn) => !!document.querySelector('.float-block[data-id="ctl"]') === drawn &&
      document.querySelectorAll('.float-block').length === (drawn ? 3 : 2), state !== null);
    const bs = Object.fromEntries((await blocks(page)).map((b) => [b.id, b]));
    const what = JSON.stringify(bs);
    assert.equal(bs.self.state, 'Linux · 被控中', what);
    assert.match(bs.self.cls, /controlled/);
    assert.equal(bs['peer-7'].state, 'macOS · 已配对');
    if (state) {
      assert.equal(bs.ctl.state, state);
      assert.doesNotMatch(bs.ctl.cls, /controlled/);
    }
    assert.equal(await page.locator('.fb-back').count(), 0, 'no way back: this computer controls nothing');
    assert.equal(await page.locator('.float-block', { hasText: '控制中' }).count(), 0);
    assert.equal(await page.textContent('#foot'), '正在被 Alice 的电脑 控制 · 对方断开后自动恢复');
  }
  assert.deepEqual(page.errors, []);
});

test('the float window follows the theme setting', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  host.settings = settingsWith(MACHINES);
  host.settings.appearance.theme = 'dark';
  const page = await floatPage(t, srv);
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  host.settings = Object.assign({}, host.settings, { appearance: Object.assign({}, host.settings.appearance, { theme: 'light' }) });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
  assert.deepEqual(page.errors, []);
});

test('a float window without a size at first is drawn again once it has one', async (t) => {
  const frame = '<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">' +
    '<iframe id="f" src="float.html" style="border:0;width:0;height:0"></iframe></body></html>';
  const srv = await startServer({ fixtures: { '/frame.html': { body: frame } } });
  t.after(() => srv.close());
  const page = await browser.context.newPage();
  t.after(() => page.close());
  await page.goto(srv.url + '/float.html');
  await page.evaluate((machines) => {
    const s = window.BW.defaults();
    s.self_id = 'self';
    s.machines = machines;
    localStorage.setItem('bw-settings-v1', JSON.stringify(s));
  }, MACHINES.slice(0, 2));
  await page.goto(srv.url + '/frame.html');
  const inner = page.frameLocator('#f');
  await inner.locator('.float-block[data-id="peer-7"]').waitFor({ state: 'attached' });
  await page.$eval('#f', (f) => { f.style.width = '336px'; f.style.height = '248px'; });
  // Bounds 448 × 160 units: the second screen is 256 units of that width.
  const frame2 = page.frame({ url: /float\.html$/ });
  await frame2.waitForFunction(() => {
    const board = document.getElementById('board');
    const b = document.querySelector('.float-block[data-id="peer-7"]');
    const k = Math.min(board.clientWidth / 448, board.clientHeight / 160);
    return k > 0 && Math.abs(parseFloat(b.style.width) - 256 * k) < 0.01 && Math.abs(parseFloat(b.style.left) - 192 * k) < 0.01;
  });
});
