// Connecting a computer of the account from the about page, and an update
// installed up to the hand-over, inside the application with the real
// backend behind the pages: two page hosts signed in to the stand-in account
// service and meeting through the stand-in relay, and a page host started
// from inside an application bundle whose update helper really swaps it.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { launch, openPage, shot, pageHostFor, eventually, PAGE_HOST, computerSettings } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const EMAIL = 'me@example.cn';
const PASSWORD = 'right password';

// The simulated desktop's display is 1440 × 900.
const computer = (id, name, general) => computerSettings(id, name, { general, crossing: { dwell_ms: 0 } });

const host = pageHostFor;

const toast = (page, text, timeout) => page.locator('#toast.show', { hasText: text }).waitFor({ timeout });
const engineLog = (h) => {
  try { return fs.readFileSync(path.join(h.config, 'logs', 'engine.log'), 'utf8'); } catch (e) { return ''; }
};

// The stand-in relay program (built beside the page host).
async function startRelay(t) {
  const child = spawn(path.join(path.dirname(PAGE_HOST), 'fake_relay_host'), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdin.on('error', () => {});
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('relay not listening in time: ' + stderr)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^listening (\d+)$/m);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error('relay ended (' + code + '): ' + stderr)); });
  });
  t.after(async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  });
  return 'ws://127.0.0.1:' + port + '/relay';
}

// Two computers signed in to one account: "here" runs the stand-in account
// service, "other" uses it. Resolves when the account lists both.
async function signedInPair(t, extra = []) {
  const quick = ['--heartbeat-cycle', '200', '--heartbeat-spacing', '500', ...extra];
  const here = await host(t, { settings: computer('desk', '客厅电脑'), fakeAccount: true, accounts: [[EMAIL, PASSWORD]],
    args: ['--device-name', '客厅电脑', ...quick] });
  const other = await host(t, { settings: computer('study', '书房电脑'),
    args: ['--account', here.account, '--device-name', '书房电脑', ...quick] });
  for (const h of [here, other]) {
    assert.deepEqual(JSON.parse(await h.call('auth_login', { email: EMAIL, password: PASSWORD })),
      { logged_in: true, email: EMAIL });
  }
  const list = await eventually(async () => {
    const l = JSON.parse(await here.call('devices_list'));
    return l.devices.length === 2 && l;
  }, 'both computers registered');
  const study = list.devices.find((d) => d.name === '书房电脑');
  assert.ok(study, 'the other computer is not listed: ' + JSON.stringify(list));
  return { here, other, study };
}

// The shell opens on the devices page (which reads the settings), then the
// about page is shown with the account's computers.
async function aboutPage(t, h, deviceId) {
  const page = await openPage(browser, h.url + '/shell.html');
  t.after(() => page.close());
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor({ timeout: 15000 });
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#authState', { hasText: '已登录：' + EMAIL }).waitFor();
  const row = page.locator('.dev-row[data-id="' + deviceId + '"]');
  await row.locator('.dev-connect').waitFor();
  return { page, row };
}

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

test('"连接" on a computer of the account reaches it through the relay; placed on the canvas it is driven', async (t) => {
  const relay = await startRelay(t);
  const { here, other, study } = await signedInPair(t, ['--relay', relay]);
  const machineId = 'acct-' + study.device_id;
  const { page, row } = await aboutPage(t, here, study.device_id);
  assert.equal(await row.locator('.state-text').textContent(), '在线');

  const button = row.locator('.dev-connect');
  await button.click();
  assert.equal(await button.textContent(), '连接中…');
  assert.equal(await button.isDisabled(), true);
  // The other computer admits the token only once its heartbeat brought the
  // grant; the LAN probe gives up first (nothing of it listens on the
  // product's engine port), then the relay carries the probe.
  await toast(page, '已连接：书房电脑', 170000);

  const settings = here.settings();
  const self = settings.machines.find((m) => m.id === settings.self_id);
  const stored = settings.machines.find((m) => m.id === machineId);
  assert.ok(stored, 'the computer was not stored: ' + JSON.stringify(settings.machines));
  assert.deepEqual({ name: stored.name, os: stored.os, role: stored.role, addr: stored.addr, path: stored.path,
    resolution: stored.resolution, x: stored.x, y: stored.y, on_canvas: stored.on_canvas }, {
    name: '书房电脑', os: study.os, role: 'controlled',
    addr: machineId, path: 'relay', resolution: [1920, 1080],
    x: self.x + self.resolution[0] / 10, y: self.y, on_canvas: false,
  });
  // The stored token is the one the other computer was told about.
  const hereId = JSON.parse(await here.call('devices_list')).self_device_id;
  const grants = JSON.parse(fs.readFileSync(path.join(other.config, 'preauth.json'), 'utf8')).grants;
  assert.deepEqual(grants.map((g) => [g.device_id, g.digest, g.name]), [[hereId, sha256(stored.token), '客厅电脑']]);
  assert.match(engineLog(here), /devices_connect: LAN probe to [^ ]* failed \(.+\); trying the relay/);

  // Connected computers count as paired from now on.
  await row.locator('.dev-connect:not([disabled])').waitFor();
  await row.locator('.dev-connect').click();
  await toast(page, '已经和这台电脑配对过了，可以直接用');

  // The devices page offers the new computer for the canvas; placed there,
  // the restarted engine connects to it through the relay.
  await page.click('#sidebar a[href="devices.html"]');
  await page.click('#addToCanvas');
  await page.click('.add-item[data-id="' + machineId + '"]');
  await toast(page, '已把 书房电脑 添加到画布');
  await eventually(() => here.settings().machines.find((m) => m.id === machineId && m.on_canvas === true),
    'the computer on the canvas in settings.json');
  await eventually(async () => {
    const s = JSON.parse(await here.call('get_status'));
    return s.phase === 'connected' && s.peer_id === machineId;
  }, 'the engine connected to the account computer', 120000);
  await page.locator('#statusTitle', { hasText: '已连接' }).waitFor();
  await page.locator('#statusSub', { hasText: '已连接 书房电脑' }).waitFor();
  assert.match(await page.textContent('#statusSub'), / · 中继通道/);

  // A push against the right edge, beside the other screen, moves its pointer.
  await other.desk('journal clear');
  await eventually(async () => {
    await here.desk('feed move x=1439 y=450 dx=5 dy=0');
    return (await other.desk('journal')).split('\n').some((l) => l.startsWith('post ') && l.includes('type=5 '));
  }, 'the pointer to enter the other computer');
  await shot(page, 'backend-account-connected');
  assert.deepEqual(page.errors, []);
});

test('"连接" on a computer the account no longer holds shows the service\'s refusal and stores nothing', async (t) => {
  const { here, other, study } = await signedInPair(t);
  const { page, row } = await aboutPage(t, here, study.device_id);
  // The other computer is shut down and removed from the account elsewhere
  // while this page still lists it.
  await other.close();
  await here.call('devices_unbind', { deviceId: study.device_id });

  const button = row.locator('.dev-connect');
  await button.click();
  await toast(page, '对方设备已不在你的账户下，刷新列表后重试');
  assert.equal(await button.textContent(), '连接');
  assert.equal(await button.isDisabled(), false);
  assert.deepEqual(here.settings().machines.map((m) => m.id), ['desk-self']);
  assert.doesNotMatch(engineLog(here), /devices_connect:/);
  assert.deepEqual(page.errors, []);
});

test('an update is downloaded with progress, verified and handed over; the helper swaps the bundle', async (t) => {
  // The page host runs from inside an application bundle of its own, which
  // is what the update helper replaces.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bw-bundle-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const bundle = path.join(dir, 'Brindlewave.app');
  const exe = path.join(bundle, 'Contents', 'MacOS', 'Brindlewave');
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.copyFileSync(PAGE_HOST, exe);
  fs.chmodSync(exe, 0o755);
  const relaunched = path.join(dir, 'relaunched');
  const relaunch = path.join(dir, 'relaunch');
  fs.writeFileSync(relaunch, '#!/bin/sh\necho "$@" >> \'' + relaunched + '\'\n', { mode: 0o755 });

  const h = await host(t, { program: exe, settings: computer('upd', '客厅电脑', { auto_update: true }),
    args: ['--fake-release', '0.3.0', '--relaunch', relaunch] });
  const manifest = await (await fetch(h.release + '/releases/brindlewave-latest.json')).json();
  const size = manifest.packages.macos.size;

  const page = await openPage(browser, h.url + '/shell.html');
  t.after(() => page.close());
  await page.evaluate(() => {
    window.seenUpdateEvents = [];
    ['update-state', 'update-progress'].forEach((name) => window.BW_SHELL.listen(name, (e) => {
      window.seenUpdateEvents.push({ name, payload: JSON.parse(e.payload) });
    }));
  });
  await page.locator('#updateBanner .banner-text', { hasText: '发现新版本 0.3.0（当前 0.2.14），去关于页更新' }).waitFor();
  await page.click('#updateBanner button');
  await page.locator('#updState', { hasText: '发现新版本 0.3.0' }).waitFor();
  await page.click('#updInstall');
  assert.equal(await page.textContent('#updInstall'), '更新中…');
  assert.equal(await page.isDisabled('#updInstall'), true);
  assert.equal(await page.isDisabled('#updCheck'), true);

  await page.locator('#updState', { hasText: '校验通过，正在重启并完成安装…' }).waitFor({ timeout: 30000 });
  const mb = (Math.round(size / 1048576 * 10) / 10).toFixed(1);
  assert.equal(await page.textContent('#updProgress'), '已下载 100%（' + mb + ' / ' + mb + ' MB）');
  // The application ends by itself for the helper, with status 0.
  assert.deepEqual(await Promise.race([h.exited,
    new Promise((r) => setTimeout(() => r('still running'), 15000))]), { code: 0, signal: null });

  const events = await page.evaluate(() => window.seenUpdateEvents);
  assert.deepEqual(events.filter((e) => e.name === 'update-state').map((e) => e.payload), [
    { phase: 'downloading', message: '正在下载安装包…' },
    { phase: 'verifying', message: '正在校验安装包…' },
    { phase: 'installing', message: '校验通过，正在重启并完成安装…' },
  ]);
  const progress = events.filter((e) => e.name === 'update-progress').map((e) => e.payload);
  assert.ok(progress.every((p) => p.total === size), JSON.stringify(progress));
  assert.ok(progress.some((p) => p.downloaded > 0 && p.downloaded < size), 'no progress along the way');
  assert.equal(progress[progress.length - 1].downloaded, size);

  // The helper, a copy of the program in the updates folder, waited for the
  // application, checked the new executable, swapped the bundle and asked
  // for the new one to be started.
  const log = await eventually(() => {
    const text = engineLog(h);
    return text.includes('update-helper: done code=') && text;
  }, 'the update helper to finish', 60000);
  assert.match(log, /update-helper\(bundle\): signature ok: 257 pages verified/);
  assert.match(log, /update-helper: done code=0/);
  const pid = log.match(/update-helper: started mode=bundle pid=(\d+)/)[1];
  const updates = path.join(h.config, 'updates');
  assert.deepEqual(fs.readdirSync(updates), ['bw-helper-' + pid]);
  assert.deepEqual(fs.readFileSync(exe).subarray(0, 4), Buffer.from([0xcf, 0xfa, 0xed, 0xfe]));
  assert.match(fs.readFileSync(path.join(bundle, 'Contents', 'Info.plist'), 'utf8'), /<string>0\.3\.0<\/string>/);
  assert.equal(fs.existsSync(bundle + '.bwbak'), false);
  assert.equal(fs.readFileSync(relaunched, 'utf8'), bundle + '\n');
  await shot(page, 'backend-update-handover');
  // Only the polls of the ended application failed.
  assert.deepEqual(page.errors.filter((e) => !/^Failed to load resource: net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|SOCKET_NOT_CONNECTED)$/.test(e)), []);
});
