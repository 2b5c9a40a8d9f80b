// The about page and the update display inside the application with the real
// backend behind them: the page host's dispatcher talking to the stand-in
// account service, and the updater reading a manifest from a small release
// server this file starts.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { launch, openPage, shot, pageHostFor, eventually, computerSettings } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const computer = (id, name, general) => computerSettings(id, name, { resolution: [1920, 1080], general });

const host = pageHostFor;

async function aboutPage(t, h) {
  const page = await openPage(browser, h.url + '/shell.html');
  t.after(() => page.close());
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#authState:not(:text("正在读取登录状态…"))').waitFor();
  return page;
}

const toast = (page, text) => page.locator('#toast.show', { hasText: text }).waitFor();

const rowNames = (page) => page.$$eval('#myDevBody .dev-row', (rs) => rs.map((r) => ({
  name: r.querySelector('.dev-name').textContent,
  unbind: !!r.querySelector('.dev-unbind'),
})));

test('sign-in against the account service lists the account\'s computers; one is unbound', async (t) => {
  const h = await host(t, { settings: computer('desk', '客厅电脑'), fakeAccount: true,
    accounts: [['me@example.cn', 'right password']], args: ['--device-name', '客厅电脑', '--heartbeat-cycle', '200'] });
  assert.ok(h.account, 'the page host runs no account service');
  // A second computer on the same account, signed in through its own backend.
  const other = await host(t, { settings: computer('study', '书房电脑'),
    args: ['--account', h.account, '--device-name', '书房电脑', '--heartbeat-cycle', '200'] });
  assert.deepEqual(JSON.parse(await other.call('auth_login', { email: 'me@example.cn', password: 'right password' })),
    { logged_in: true, email: 'me@example.cn' });

  const page = await aboutPage(t, h);
  assert.equal(await page.textContent('#authState'), '未登录（不登录也能正常使用全部功能）');
  await page.click('#authBtn');
  await page.locator('#authDialog').waitFor();
  await page.click('#authModeLogin');
  await page.fill('#authEmail', 'me@example.cn');
  await page.fill('#authPassword', 'not the password');
  await page.click('#authSubmit');
  await page.locator('#authError', { hasText: '邮箱或密码不正确' }).waitFor();
  assert.equal(await page.isVisible('#authDialog'), true);
  assert.equal(await page.textContent('#authState'), '未登录（不登录也能正常使用全部功能）');

  await page.fill('#authPassword', 'right password');
  await page.click('#authSubmit');
  await toast(page, '已登录');
  assert.equal(await page.textContent('#authState'), '已登录：me@example.cn');
  // Signed in, this computer registers itself in the background; once the
  // account holds both, the page opened again lists both.
  await eventually(async () => JSON.parse(await h.call('devices_list')).devices.length === 2,
    'both computers registered');
  await page.click('#sidebar a[href="devices.html"]');
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#myDevBody .dev-row >> nth=1').waitFor();
  const rows = await rowNames(page);
  // The own row is marked as this computer and offers no unbind.
  assert.deepEqual(rows.map((r) => r.name).sort(), ['书房电脑', '客厅电脑本机'].sort());
  assert.deepEqual(rows.filter((r) => r.unbind).map((r) => r.name), ['书房电脑']);
  await shot(page, 'backend-account-devices');

  const study = page.locator('.dev-row', { has: page.locator('.dev-name', { hasText: '书房电脑' }) });
  await study.locator('.dev-unbind').click();
  await page.click('#confirmOk');
  await toast(page, '已解绑');
  await study.waitFor({ state: 'detached' });
  assert.deepEqual((await rowNames(page)).map((r) => r.name), ['客厅电脑本机']);
  // The account service itself no longer has it: a fresh read agrees.
  const listed = JSON.parse(await h.call('devices_list'));
  assert.deepEqual(listed.devices.map((d) => d.name), ['客厅电脑']);
  assert.deepEqual(page.errors, []);
});

// A release server on 127.0.0.1: the manifest names a newer version whose
// package digest is not the package's.
async function releaseServer(t) {
  const pkg = Buffer.from('PK not really a package, but bytes all the same');
  const wrongDigest = crypto.createHash('sha256').update(Buffer.concat([pkg, Buffer.from('x')])).digest('hex');
  const fetched = [];
  const server = http.createServer((req, res) => {
    fetched.push(req.url);
    const base = 'http://127.0.0.1:' + server.address().port;
    if (req.url === '/releases/brindlewave-latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ version: '99.0.0', released_at: '2026-12-01', notes: '修好了一些问题',
        packages: { macos: { url: base + '/packages/Brindlewave-99.0.0.zip', sha256: wrongDigest,
          size: pkg.length } } }));
    } else if (req.url === '/packages/Brindlewave-99.0.0.zip') {
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': pkg.length });
      res.end(pkg);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }));
  return { manifest: 'http://127.0.0.1:' + server.address().port + '/releases/brindlewave-latest.json', fetched };
}

test('an update from the release server is announced; a package with the wrong digest is refused', async (t) => {
  const { manifest, fetched } = await releaseServer(t);
  const h = await host(t, { settings: computer('upd', '客厅电脑', { auto_update: true }), args: ['--manifest', manifest] });
  const version = await h.call('app_version');
  const page = await openPage(browser, h.url + '/shell.html');
  t.after(() => page.close());
  await page.locator('#updateBanner .banner-text',
    { hasText: '发现新版本 99.0.0（当前 ' + version + '），去关于页更新' }).waitFor();
  await page.locator('#sidebar a[data-page="about"] .nav-badge').waitFor();

  await page.click('#updateBanner button');
  await page.locator('#updState', { hasText: '发现新版本 99.0.0（发布于 2026-12-01）' }).waitFor();
  assert.equal(await page.textContent('#updInstall'), '下载并安装');
  await page.click('#updInstall');
  await page.locator('#updState',
    { hasText: '更新没装上：下载的安装包校验没通过（内容可能损坏或被篡改），已删掉这次下载，当前版本没有被改动' })
    .waitFor({ timeout: 20000 });
  assert.equal(await page.textContent('#updInstall'), '重试安装');
  assert.equal(await page.isDisabled('#updInstall'), false);
  assert.equal(await page.isDisabled('#updCheck'), false);
  // The package was really fetched, and the refused download is gone.
  assert.ok(fetched.includes('/packages/Brindlewave-99.0.0.zip'), 'the package was never downloaded');
  const updates = path.join(h.config, 'updates');
  assert.deepEqual(fs.readdirSync(updates).filter((f) => f.endsWith('.zip')), []);
  await shot(page, 'backend-update-digest');
  assert.deepEqual(page.errors, []);
});
