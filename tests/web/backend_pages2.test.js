// The canvas, the connect dialog and the settings page inside the application
// with the real backend behind them (the page host program): what the pages
// save is read back from the settings file the backend wrote, and what the
// engine then does with it.
//
// Paired computers name each other's engine port in settings.json before
// either binds it, and a beacon announces its engine's port: the file runs in
// a network namespace of its own (netns.js), where nothing else binds them.
'use strict';

if (require('./netns').rerunInOwnNetworkNamespace(module)) return;

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch, shot, pageHostFor, shellFor, eventually, computerSettings, fixedPort } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The simulated desktop's display is 1440 × 900.
const computer = (id, name, general, crossing) =>
  computerSettings(id, name, { general: { discovery: true, ...general }, crossing });

const host = pageHostFor;

const shell = (t, h) => shellFor(browser, t, h);

const phase = async (h) => JSON.parse(await h.call('get_status')).phase;

// Two computers paired earlier and connected, the peer at x on the canvas.
async function pairedHosts(t, x, crossing) {
  const [herePort, peerPort] = [fixedPort(), fixedPort()];
  const token = '5e'.repeat(32);
  const peerMachine = (name, port, px, onCanvas) => ({ id: 'peer-127-0-0-1', name, os: 'macos', role: 'controlled',
    resolution: [1440, 900], x: px, y: 30.27, addr: '127.0.0.1:' + port, token, on_canvas: onCanvas });
  const hereSettings = computer('drag', '客厅电脑', {}, crossing);
  hereSettings.machines.push(peerMachine('书房电脑', peerPort, x, true));
  const peerSettings = computer('dragged', '书房电脑');
  peerSettings.machines.push(peerMachine('客厅电脑', herePort, -144, false));
  const peer = await host(t, { settings: peerSettings, args: ['--engine-port', String(peerPort)] });
  const h = await host(t, { settings: hereSettings, args: ['--engine-port', String(herePort)] });
  return { h, peer, token, peerPort };
}

// Whether the peer's desktop had a pointer event posted since its journal was cleared.
const peerPosted = async (peer) => (await peer.desk('journal')).split('\n')
  .some((l) => l.startsWith('post ') && l.includes('type=5 '));

test('a block dragged next to the local screen is saved rounded, and the engine then crosses there', async (t) => {
  // The peer sits apart from this screen, so no edge leads to it yet.
  const { h, peer, token, peerPort } = await pairedHosts(t, 400.27, { dwell_ms: 0 });
  const page = await shell(t, h);
  await page.locator('#statusTitle', { hasText: '已连接' }).waitFor();
  const block = page.locator('.lblock[data-id="peer-127-0-0-1"]');
  await block.waitFor();
  const k = await page.evaluate(() => window.BW_zoomApi.get().scale);
  const b = await block.boundingBox();
  const [x0, y0] = [b.x + 12, b.y + b.height / 2];
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x0 - 100 * k, y0);
  // Let go a little right of the local screen's edge: it snaps onto it.
  await page.mouse.move(x0 + (144 - 400.27) * k + 2, y0);
  await page.mouse.up();

  const saved = await eventually(() => {
    const m = h.settings().machines.find((x) => x.id === 'peer-127-0-0-1');
    return m && m.x !== 400.27 && m;
  }, 'the dragged block in settings.json');
  assert.equal(saved.x, 144);
  assert.equal(saved.y, Math.round(saved.y * 10) / 10, 'a position not rounded to a tenth: ' + saved.y);
  assert.ok(saved.y >= 0 && saved.y <= 60, 'the block left the local screen\'s side: ' + saved.y);
  assert.equal(saved.token, token);
  assert.equal(saved.addr, '127.0.0.1:' + peerPort);

  // The save restarted the engine on the new layout: a push against the
  // right edge beside the peer now takes control over to it.
  await eventually(async () => (await phase(h)) === 'connected', 'the engine connected again');
  const [, dw, dh] = (await h.desk('screen')).match(/ w=(\d+) h=(\d+)/).map(Number);
  assert.deepEqual([dw, dh], [1440, 900]);
  // Halfway down the stretch of edge the two screens share.
  const yPx = Math.round((saved.y * 10 + dh) / 2);
  await peer.desk('journal clear');
  await eventually(async () => {
    await h.desk('feed move x=' + (dw - 1) + ' y=' + yPx + ' dx=5 dy=0');
    return peerPosted(peer);
  }, 'the pointer to enter the peer');
  await shot(page, 'backend-canvas-dragged');
  assert.deepEqual(page.errors, []);
});

test('pairing from the connect dialog with a computer found on loopback that accepts', async (t) => {
  const h = await host(t, { settings: computer('dlg', '客厅电脑') });
  const answering = await host(t, {
    settings: computer('acc', '书房电脑', { discoverable: true }),
    beaconTarget: '127.0.0.1:' + h.beaconPort,
    args: ['--engine-port', String(fixedPort())],
  });
  const page = await shell(t, h);
  const other = await shell(t, answering);
  await other.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();

  await page.click('#connectMain');
  const row = page.locator('.pair-peer[data-id="acc-install"]');
  await row.waitFor({ timeout: 15000 });
  assert.equal(await row.locator('.pair-row-title').textContent(), '书房电脑');
  assert.match(await row.locator('.pair-row-desc').textContent(), /^macOS · 127\.0\.0\.1 · /);
  await row.locator('.pair-connect').click();
  await page.locator('#pairWaitState', { hasText: '等待对方同意…' }).waitFor();

  await other.locator('#pairReqCard:not([hidden])').waitFor();
  assert.equal(await other.textContent('#pairReqText'), '客厅电脑 想连接这台电脑');
  await other.click('#pairReqAccept');

  await page.locator('#toast.show', { hasText: '配对成功，设备已连接' }).waitFor();
  await page.locator('#pairModal').waitFor({ state: 'hidden' });
  const stored = await eventually(() => h.settings().machines.find((m) => m.name === '书房电脑'),
    'the peer in settings.json');
  assert.ok(stored.token, 'the peer was stored without a token');
  assert.match(stored.addr, /^127\.0\.0\.1:\d+$/);
  // A new computer waits off the canvas until the user adds it there.
  await page.click('#addToCanvas');
  await page.click('#addPicker .add-item[data-id="' + stored.id + '"]');
  await page.locator('#toast.show', { hasText: '已把 书房电脑 添加到画布' }).waitFor();
  await page.locator('.lblock[data-id="' + stored.id + '"]:not(.ghost)').waitFor();
  const placed = await eventually(() => h.settings().machines.find((m) => m.id === stored.id && m.on_canvas),
    'the peer on the canvas in settings.json');
  assert.equal(placed.token, stored.token);
  await shot(page, 'backend-paired-dialog');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(other.errors, []);
});

const at = (s, path) => path.split('.').reduce((o, key) => o[key], s);
const SWITCHES = ['general.autostart', 'general.auto_reconnect', 'general.discovery', 'general.discoverable',
  'crossing.enabled', 'crossing.block_corners', 'crossing.swap_cmd_win', 'crossing.locked', 'clipboard.sync_text',
  'clipboard.sync_files', 'clipboard.sync_image', 'appearance.float_window'];
const SELECTS = [
  ['setCloseBehavior', '直接退出应用', 'general.close_behavior', 'quit'],
  ['setDwell', '200 ms', 'crossing.dwell_ms', 200],
  ['setClipLimit', '256 KB', 'clipboard.limit_bytes', 262144],
  ['setClipHistory', '不保留', 'clipboard.history_count', 0],
  ['setTheme', '深色', 'appearance.theme', 'dark'],
];

test('every switch and select saved from the settings page lands in settings.json and reads back', async (t) => {
  const h = await host(t, { settings: computer('all', '书房电脑') });
  const page = await shell(t, h);
  await page.click('#sidebar a[href="settings.html"]');
  await page.locator('#gotoRows .hk-row').first().waitFor();
  // The switches save only once bound to the stored settings (before that,
  // a click flips one on screen and the binding puts it back).
  await page.locator('[data-set-bound]').first().waitFor();
  for (const path of SWITCHES) {
    const sw = page.locator('[data-set="' + path + '"]');
    const was = at(h.settings(), path);
    await page.locator('[data-set="' + path + '"][aria-checked="' + was + '"]').waitFor();
    await sw.click();
    await eventually(() => at(h.settings(), path) === !was, path + ' in settings.json');
  }
  for (const [id, label, path, value] of SELECTS) {
    await page.click('#' + id + ' .bw-select-btn');
    await page.click('#' + id + ' .bw-option[data-value="' + label + '"]');
    await eventually(() => at(h.settings(), path) === value, path + ' in settings.json');
  }
  const stored = h.settings();
  assert.deepEqual(stored.machines.map((m) => [m.id, m.name]), [['all-self', '书房电脑']]);

  await page.reload();
  await page.click('#sidebar a[href="settings.html"]');
  await page.locator('#gotoRows .hk-row').first().waitFor();
  for (const path of SWITCHES) {
    await page.locator('[data-set="' + path + '"][aria-checked="' + at(stored, path) + '"]').waitFor();
  }
  for (const [id, label] of SELECTS) assert.equal(await page.textContent('#' + id + ' .value'), label, id);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.deepEqual(page.errors, []);
});

test('a dwell of 150 ms in settings.json leaves the select on 100 ms', async (t) => {
  const s = computer('dw', '书房电脑', {}, { dwell_ms: 150, block_corners: false });
  const h = await host(t, { settings: s });
  const page = await shell(t, h);
  await page.click('#sidebar a[href="settings.html"]');
  // The page has the stored settings once the stored switch shows.
  await page.locator('[data-set="crossing.block_corners"][aria-checked="false"]').waitFor();
  assert.equal(await page.textContent('#setDwell .value'), '100 ms');
  assert.equal(h.settings().crossing.dwell_ms, 150);
});

test('a hotkey recorded on the settings page is stored in the engine\'s key text and the engine honours it', async (t) => {
  const { h, peer } = await pairedHosts(t, 144);
  const page = await shell(t, h);
  await page.locator('#statusTitle', { hasText: '已连接' }).waitFor();
  await page.click('#sidebar a[href="settings.html"]');
  await page.locator('.hk-row[data-hk="switch-next"]').waitFor();
  await page.click('.hk-row[data-hk="switch-next"]');
  await page.keyboard.press('Control+Alt+ArrowUp');
  await page.locator('#toast.show', { hasText: '快捷键已更新' }).waitFor();
  await eventually(() => h.settings().hotkeys.some((x) => x.id === 'switch-next' && x.keys === 'Ctrl+Alt+↑'),
    'the hotkey in settings.json');
  await page.click('.hk-row[data-hk="lock"]');
  await page.keyboard.press('Shift+F7');
  await eventually(() => h.settings().hotkeys.some((x) => x.id === 'lock' && x.keys === 'Shift+F7'),
    'the second hotkey in settings.json');

  // The engine restarted on the saved keys: Ctrl+Alt+Up pressed on this
  // desktop takes control over to the peer.
  await eventually(async () => (await phase(h)) === 'connected', 'the engine connected again');
  await peer.desk('journal clear');
  await eventually(async () => {
    await h.desk('feed keydown key=126 flags=0xc0000');
    await h.desk('feed keyup key=126 flags=0xc0000');
    return peerPosted(peer);
  }, 'the hotkey to take control to the peer');
  assert.deepEqual(page.errors, []);
});

// settings.json cannot be read when the application starts (a folder stands
// in its place): the canvas, the device list and the settings page say so,
// with the backend's reason and a "重试", instead of showing the defaults as
// the user's. Once the file is back, the canvas's "重试" reads it (the
// backend takes it over) and the pages show what it holds.
test('a settings file that cannot be read is reported with a retry, which shows the stored settings once it is back', async (t) => {
  const h = await host(t, { unreadableSettings: true });
  const page = await shell(t, h);
  const canvasNotice = page.locator('#layoutUnread');
  await canvasNotice.waitFor();
  assert.match(await canvasNotice.textContent(),
    /^没有读到当前设置，画布暂时不能显示原因：设置文件读不出来：.*os error.*重试$/);
  const rowsNotice = page.locator('#machineList .read-fail');
  await rowsNotice.waitFor();
  assert.match(await rowsNotice.textContent(), /^没有读到当前设置，设备列表暂时不能显示原因：设置文件读不出来：/);
  assert.equal(await page.locator('.lblock').count(), 0);
  assert.equal(await page.locator('#layoutBoard').isVisible(), false);
  await shot(page, 'backend-unreadable-devices');

  await page.click('#sidebar a[href="settings.html"]');
  const setNotice = page.locator('#setReadFail');
  await setNotice.waitFor();
  assert.match(await setNotice.textContent(), /原因：设置文件读不出来：/);
  assert.equal(await page.locator('[data-set="crossing.locked"]').isDisabled(), true);
  await shot(page, 'backend-unreadable-settings');
  // Back on the devices page it is read again, and still cannot be.
  await page.click('#sidebar a[href="devices.html"]');
  await canvasNotice.waitFor();

  // The file comes back: options of its own and a paired computer off the canvas.
  const stored = computer('back', '客厅电脑', {}, { locked: true, dwell_ms: 200 });
  stored.machines.push({ id: 'peer-10-0-0-7', name: '书房电脑', os: 'windows', role: 'controlled',
    resolution: [1920, 1080], x: 144, y: 0, addr: '10.0.0.7:24801', token: '7a'.repeat(32), on_canvas: false });
  const file = path.join(h.config, 'settings.json');
  fs.rmdirSync(file);
  fs.writeFileSync(file, JSON.stringify(stored, null, 2), { mode: 0o600 });
  await page.click('#layoutUnread .read-fail-retry');
  await page.locator('.lblock[data-id="back-self"]').waitFor();
  assert.equal(await canvasNotice.count(), 0);
  assert.deepEqual(await page.$$eval('#machineList .machine-name', (e) => e.map((x) => x.textContent)),
    ['客厅电脑', '书房电脑']);
  await page.locator('#layoutAdd button').waitFor();

  await page.click('#sidebar a[href="settings.html"]');
  await page.locator('[data-set="crossing.locked"][aria-checked="true"]:not([disabled])').waitFor();
  assert.equal(await setNotice.count(), 0);
  assert.equal(await page.textContent('#setDwell .value'), '200 ms');
  const taken = h.settings();
  assert.equal(taken.install_id, 'back-install');
  assert.deepEqual(taken.machines.map((m) => [m.id, m.token]), [['back-self', undefined], ['peer-10-0-0-7', '7a'.repeat(32)]]);
  assert.deepEqual(page.errors, []);
});
