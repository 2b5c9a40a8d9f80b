// The pages inside the application with the real backend behind them: the
// page host program (bw_page_host) runs the real setup and dispatcher, the
// engine on its own simulated desktop, its settings in its own folder.
//
// Some tests name an engine's port before it binds (a peer's address in
// settings.json, the port a beacon announces, a port kept across a restart),
// so the file runs in a network namespace of its own (netns.js), where
// nothing else binds those ports.
'use strict';

if (require('./netns').rerunInOwnNetworkNamespace(module)) return;

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { launch, openPage, shot, pageHostFor, shellFor, eventually, computerSettings, fixedPort } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A computer of its own: install id, self machine and name.
const computer = (id, name, general) =>
  computerSettings(id, name, { resolution: [1920, 1080], general: { discovery: true, ...general } });

const host = pageHostFor;

const shell = (t, h) => shellFor(browser, t, h);

const phase = async (h) => JSON.parse(await h.call('get_status')).phase;

// Whether something accepts TCP connections on the port of 127.0.0.1.
const accepts = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  s.on('connect', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});

test('devices page: the engine\'s own status, stopped and started from the page', async (t) => {
  // Started again, the engine listens on the same port.
  const h = await host(t, { settings: computer('solo', '客厅电脑'), args: ['--engine-port', String(fixedPort())] });
  const page = await shell(t, h);
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  assert.equal(await page.textContent('#statusSub'), '等待已配对设备连接 · 同一局域网');
  await page.locator('#engineBtn', { hasText: '停止引擎' }).waitFor();
  assert.equal(await accepts(h.enginePort), true, 'the engine does not listen');
  await shot(page, 'backend-listening');

  await page.click('#engineBtn');
  await page.locator('#statusTitle', { hasText: '未启动' }).waitFor();
  assert.equal(await phase(h), 'stopped');
  assert.equal(await accepts(h.enginePort), false, 'the stopped engine still listens');

  await page.click('#engineBtn');
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  assert.equal(await phase(h), 'listening');
  assert.equal(await accepts(h.enginePort), true, 'the started engine does not listen');
  assert.deepEqual(page.errors, []);
});

test('settings saved in the page land in settings.json and come back after a reload', async (t) => {
  const h = await host(t, { settings: computer('set', '书房电脑') });
  const page = await shell(t, h);
  await page.click('#sidebar a[href="settings.html"]');
  const sw = page.locator('[data-set="crossing.block_corners"]');
  await sw.and(page.locator('[aria-checked="true"]')).waitFor();
  await sw.click();
  await eventually(() => h.settings().crossing.block_corners === false, 'the switch in settings.json');
  await page.click('#setDwell .bw-select-btn');
  await page.click('#setDwell .bw-option[data-value="200 ms"]');
  await eventually(() => h.settings().crossing.dwell_ms === 200, 'the dwell in settings.json');
  const stored = h.settings();
  // The rest of the file is as it was: the machine and its name are kept.
  assert.equal(stored.crossing.block_corners, false);
  assert.deepEqual(stored.machines.map((m) => [m.id, m.name]), [['set-self', '书房电脑']]);
  assert.equal(stored.install_id, 'set-install');

  await page.reload();
  await page.click('#sidebar a[href="settings.html"]');
  await page.locator('[data-set="crossing.block_corners"][aria-checked="false"]').waitFor();
  assert.equal(await page.textContent('#setDwell .value'), '200 ms');
  assert.deepEqual(page.errors, []);
});

test('a pairing request from another engine is shown, accepted, and the peer joins the machine list', async (t) => {
  // The asking computer hears the answering one's beacon on loopback.
  const asking = await host(t, { settings: computer('ask', '书房电脑') });
  const h = await host(t, {
    settings: computer('ans', '客厅电脑', { discoverable: true }),
    beaconTarget: '127.0.0.1:' + asking.beaconPort,
    args: ['--engine-port', String(fixedPort())],
  });
  const page = await shell(t, h);
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  const found = await eventually(async () => JSON.parse(await asking.call('discover_peers'))
    .find((p) => p.id === 'ans-install'), 'the beacon of the answering computer');
  assert.equal(found.name, '客厅电脑');
  assert.equal(found.port, h.enginePort);

  const pairing = asking.call('start_pairing_request', { id: 'ans-install' });
  await page.locator('#pairReqCard:not([hidden])').waitFor();
  assert.equal(await page.textContent('#pairReqText'), '书房电脑 想连接这台电脑');
  assert.match(await page.textContent('#pairReqSub'), /^来自 127\.0\.0\.1:\d+ · /);
  await shot(page, 'backend-pair-request');
  await page.click('#pairReqAccept');
  await page.locator('#toast.show', { hasText: '已同意，对方正在完成配对' }).waitFor();
  assert.deepEqual(JSON.parse(await pairing), { peer_name: '客厅电脑' });

  // Both sides keep the other with the same pair token.
  const peerHere = await eventually(() => h.settings().machines.find((m) => m.name === '书房电脑'),
    'the peer in settings.json');
  const peerThere = asking.settings().machines.find((m) => m.name === '客厅电脑');
  assert.ok(peerThere, 'the asking side stored no peer');
  assert.ok(peerHere.token && peerHere.token === peerThere.token, 'the two sides hold different tokens');

  // The page shows the new machine without being reloaded.
  const row = page.locator('#machineList .machine-row', { hasText: '书房电脑' });
  await row.waitFor();
  assert.match(await row.locator('.machine-desc').textContent(), /^macOS · 127\.0\.0\.1/);
  await page.locator('#pairReqCard').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
});

test('a page host whose engine cannot listen ends and says why', async (t) => {
  const port = fixedPort();
  const holder = net.createServer();
  await new Promise((r) => holder.listen(port, '0.0.0.0', r));
  t.after(() => new Promise((r) => holder.close(r)));
  await assert.rejects(host(t, { settings: computer('busy', '客厅电脑'), args: ['--engine-port', String(port)] }),
    (e) => {
      assert.match(e.message, /^page host ended \(1\): bw_page_host: the engine does not listen/);
      assert.ok(e.message.includes('端口 ' + port + ' 已被占用'), e.message);
      assert.ok(e.message.includes('engine worker failed on port ' + port + ': Address already in use'), e.message);
      return true;
    });
});

test('logs page: the engine\'s own log lines, a stop included', async (t) => {
  const h = await host(t, { settings: computer('log', '客厅电脑') });
  const page = await shell(t, h);
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  await page.click('#engineBtn');
  await page.locator('#statusTitle', { hasText: '未启动' }).waitFor();
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logMeta', { hasText: '日志文件：' + h.config + '/logs/engine.log' }).waitFor();
  const listening = page.locator('#logList .log-row', { hasText: 'engine listening on 0.0.0.0:' + h.enginePort });
  await listening.first().waitFor();
  assert.deepEqual(await listening.first().evaluate((r) => Array.from(r.children).slice(1, 3).map((c) => c.textContent)),
    ['引擎', '信息']);
  const texts = await page.$$eval('#logList .log-row', (rows) => rows.map((r) => r.lastElementChild.textContent));
  const started = texts.findIndex((x) => x.startsWith('engine start requested'));
  assert.ok(started >= 0, 'no start line in ' + JSON.stringify(texts));
  assert.ok(texts.indexOf('engine stop requested') > started, 'no stop line after the start in ' + JSON.stringify(texts));
  await shot(page, 'backend-logs');
  assert.deepEqual(page.errors, []);
});

test('screen page: viewing a paired computer shows its picture, and a click on it is made on that computer', async (t) => {
  // Two computers that paired earlier, the peer right of this one on the canvas.
  const [herePort, peerPort] = [fixedPort(), fixedPort()];
  const token = '3c'.repeat(32);
  const peerMachine = (name, port, onCanvas) => ({ id: 'peer-127-0-0-1', name, os: 'macos', role: 'controlled',
    resolution: [1440, 900], x: onCanvas ? 192 : -144, y: 0, addr: '127.0.0.1:' + port, token, on_canvas: onCanvas });
  const hereSettings = computer('view', '客厅电脑');
  hereSettings.machines.push(peerMachine('书房电脑', peerPort, true));
  const peerSettings = computer('shown', '书房电脑');
  peerSettings.machines.push(peerMachine('客厅电脑', herePort, false));
  const peer = await host(t, { settings: peerSettings, args: ['--engine-port', String(peerPort)] });
  const h = await host(t, { settings: hereSettings, args: ['--engine-port', String(herePort)] });

  const page = await shell(t, h);
  await page.locator('#statusTitle', { hasText: '已连接' }).waitFor();
  await page.click('#sidebar a[href="screen.html"]');
  await page.click('#screenToggle');
  const receiving = page.locator('#screenStatus', { hasText: '正在接收对方画面 · ' });
  await receiving.waitFor();
  const [w, h2] = (await receiving.textContent()).match(/(\d+)×(\d+)/).slice(1).map(Number);
  assert.ok(w > 0 && w <= 1024 && h2 > 0, 'frame size ' + w + '×' + h2);
  const canvas = await page.$eval('#screenCanvas', (c) => [c.width, c.height]);
  assert.deepEqual(canvas, [w, h2]);
  const peerLog = JSON.parse(await peer.call('read_logs', { limit: 200 })).entries.map((e) => e.text);
  assert.ok(peerLog.includes('screen stream: started'), 'the peer did not stream: ' + JSON.stringify(peerLog));
  await shot(page, 'backend-screen');

  // What the peer's display shows reaches the picture (BGRA: red).
  await peer.desk('screen fill 0 0 255 255');
  await page.waitForFunction(() => {
    const d = document.getElementById('screenCanvas').getContext('2d').getImageData(5, 5, 1, 1).data;
    return d[0] === 255 && d[1] === 0 && d[2] === 0;
  });
  // A click on the middle of the picture is injected at the middle of the peer's display.
  const [, dw, dh] = (await peer.desk('screen')).match(/ w=(\d+) h=(\d+)/).map(Number);
  await peer.desk('journal clear');
  const box = await page.locator('#screenCanvas').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const at = 'x=' + Math.round(dw / 2) + ' y=' + Math.round(dh / 2) + ' button=0';
  const posts = await eventually(async () => {
    const lines = (await peer.desk('journal')).split('\n').filter((l) => l.startsWith('post '));
    return lines.some((l) => l.includes('type=2 ')) && lines;
  }, 'the click on the peer');
  assert.ok(posts.some((l) => l.includes('type=1 ' + at)), 'no press at ' + at + ': ' + posts.join(' | '));
  assert.ok(posts.some((l) => l.includes('type=2 ' + at)), 'no release at ' + at + ': ' + posts.join(' | '));

  await page.click('#screenToggle');
  await eventually(async () => JSON.parse(await peer.call('read_logs', { limit: 200 })).entries
    .some((e) => e.text === 'screen stream: stopped'), 'the peer\'s stream to stop');
  assert.deepEqual(page.errors, []);
});

test('minimizing the main window brings up the floating one, whose block brings it back to that machine', async (t) => {
  const h = await host(t, { settings: computer('flt', '客厅电脑') });
  const windows = async () => (await fetch(h.url + '/__bw/windows')).json();
  const page = await shell(t, h);
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  await page.click('#sidebar a[href="settings.html"]');
  await page.click('#tbMin');
  // The shell's floating-window watcher shows the float window.
  await eventually(async () => { const w = await windows(); return w.main.minimized && w.float.visible; },
    'the floating window');

  const float = await openPage(browser, h.url + '/float.html');
  t.after(() => float.close());
  await float.click('.float-block.self');
  await eventually(async () => {
    const w = await windows();
    return !w.main.minimized && w.main.visible && w.main.focused && !w.float.visible;
  }, 'the main window back and the floating one gone');
  // The main window's page went to the devices page for that machine.
  await page.locator('#sidebar .nav-item.active[data-page="devices"]').waitFor();
  assert.deepEqual(page.errors, []);
  assert.deepEqual(float.errors, []);
});
