// The pages inside the application with the real backend behind them: the
// page host program (bw_page_host) runs the real setup and dispatcher, the
// engine on its own simulated desktop, its settings in its own folder.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { launch, openPage, shot, settingsWith, startPageHost, eventually } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A computer of its own: install id, self machine and name.
function computer(id, name, general) {
  return settingsWith([{ id: id + '-self', name, os: 'macos', role: 'controller', resolution: [1920, 1080],
    x: 0, y: 0, on_canvas: true }], {
    install_id: id + '-install',
    self_id: id + '-self',
    general: Object.assign({ autostart: false, close_behavior: 'tray', auto_reconnect: true, auto_update: false,
      discovery: true, discoverable: false }, general || {}),
  });
}

async function host(t, options) {
  const h = await startPageHost(options);
  t.after(() => h.close());
  return h;
}

async function shell(t, h) {
  const page = await openPage(browser, h.url + '/shell.html');
  t.after(() => page.close());
  return page;
}

const phase = async (h) => JSON.parse(await h.call('get_status')).phase;

// Whether something accepts TCP connections on the port of 127.0.0.1.
const accepts = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  s.on('connect', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});

test('devices page: the engine\'s own status, stopped and started from the page', async (t) => {
  const h = await host(t, { settings: computer('solo', '客厅电脑') });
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
