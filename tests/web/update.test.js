// The update display: the check at window load and by hand, the notice on
// the sidebar and the devices page, and an installation driven by the
// backend's events up to the hand-over, with its failure paths.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot, settingsWith } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const AVAILABLE = {
  state: 'available', current: '0.2.14', latest: '0.3.0', notes: '<b>修复</b>了中继', released_at: '2026-12-01',
  url: 'https://releases.example/Brindlewave-0.3.0.zip', filename: 'Brindlewave-0.3.0.zip', sha256: 'ab'.repeat(32),
  size: 104857600,
};
const LATEST = Object.assign({}, AVAILABLE, { state: 'latest', latest: '0.2.14', notes: '' });

async function app(t, setup) {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  setup(srv.host);
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  return { host: srv.host, page };
}

const emitText = (host, event, value) => host.emit(event, JSON.stringify(value));

test('an update found at load is announced everywhere and installed with progress to the hand-over', async (t) => {
  const { host, page } = await app(t, (h) => {
    h.on('check_update', () => JSON.stringify(AVAILABLE));
    h.on('install_update', () => null);
  });
  await page.locator('#sidebar a[data-page="about"] .nav-badge', { hasText: '1' }).waitFor();
  await page.locator('#updateBanner .banner-text',
    { hasText: '发现新版本 0.3.0（当前 0.2.14），去关于页更新' }).waitFor();
  assert.equal(await page.textContent('#sideVersion'), 'v0.2.14');
  await shot(page, 'update-banner');

  await page.click('#updateBanner button');
  await page.locator('#updState', { hasText: '发现新版本 0.3.0（发布于 2026-12-01）' }).waitFor();
  assert.equal(await page.textContent('#updNotes'), '更新说明：<b>修复</b>了中继');
  assert.equal(await page.textContent('#updVersion'), '版本 0.2.14');
  assert.equal(await page.textContent('#updInstall'), '下载并安装');

  await page.click('#updInstall');
  assert.equal(await page.textContent('#updState'), '正在准备下载…');
  assert.equal(await page.textContent('#updInstall'), '更新中…');
  assert.equal(await page.isDisabled('#updInstall'), true);
  assert.equal(await page.isDisabled('#updCheck'), true);
  await host.until(() => host.callsOf('install_update').length === 1, 'install_update');

  emitText(host, 'update-state', { phase: 'downloading', message: '正在下载安装包…' });
  await page.locator('#updState', { hasText: '正在下载安装包…' }).waitFor();
  emitText(host, 'update-progress', { downloaded: 50 * 1048576, total: 100 * 1048576 });
  await page.locator('#updProgress', { hasText: '已下载 50%（50.0 / 100.0 MB）' }).waitFor();
  emitText(host, 'update-progress', { downloaded: 104857599, total: 104857600 });
  await page.locator('#updProgress', { hasText: '已下载 99%（100.0 / 100.0 MB）' }).waitFor();
  host.emit('update-progress', 'not json');
  host.emit('update-state', '{"phase":');
  emitText(host, 'update-state', { phase: 'verifying', message: '正在校验安装包…' });
  await page.locator('#updState', { hasText: '正在校验安装包…' }).waitFor();
  // Switching pages during the install keeps its state on the card.
  await page.click('#sidebar a[href="logs.html"]');
  await page.click('#sidebar a[href="about.html"]');
  assert.equal(await page.textContent('#updState'), '正在校验安装包…');
  assert.equal(await page.isDisabled('#updInstall'), true);
  emitText(host, 'update-state', { phase: 'installing', message: '校验通过，正在重启并完成安装…' });
  await page.locator('#updState', { hasText: '校验通过，正在重启并完成安装…' }).waitFor();
  assert.equal(await page.textContent('#updInstall'), '更新中…');
  await shot(page, 'update-installing');
  assert.equal(host.callsOf('check_update').length, 1);
  assert.deepEqual(page.errors, []);
});

test('failed installs show the reason and offer a retry; a failed check says so', async (t) => {
  let installFails = true;
  const { host, page } = await app(t, (h) => {
    h.on('check_update', () => { throw '连不上更新服务器，请检查网络后重试'; });
    h.on('install_update', () => { if (installFails) throw 'failed to spawn thread'; return null; });
  });
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#updState', { hasText: '检查失败：连不上更新服务器，请检查网络后重试' }).waitFor();
  assert.equal(await page.isHidden('#updInstall'), true);
  assert.equal(await page.locator('#sidebar .nav-badge').count(), 0);

  host.on('check_update', () => JSON.stringify(AVAILABLE));
  await page.click('#updCheck');
  await page.locator('#updState', { hasText: '发现新版本 0.3.0' }).waitFor();
  assert.equal(await page.textContent('#updCheck'), '检查更新');
  await page.locator('#sidebar .nav-badge').waitFor();

  // The command itself fails.
  await page.click('#updInstall');
  await page.locator('#updState', { hasText: '更新没装上：failed to spawn thread' }).waitFor();
  assert.equal(await page.textContent('#updNotes'), '当前版本没有被改动，可以照常用；处理好上面的原因后，再点一次「下载并安装」。');
  assert.equal(await page.textContent('#updInstall'), '重试安装');

  // The worker fails after progress.
  installFails = false;
  await page.click('#updInstall');
  await host.until(() => host.callsOf('install_update').length === 2, 'second install');
  emitText(host, 'update-state', { phase: 'downloading', message: '正在下载安装包…' });
  emitText(host, 'update-progress', { downloaded: 10 * 1048576, total: 100 * 1048576 });
  await page.locator('#updProgress', { hasText: '已下载 10%（10.0 / 100.0 MB）' }).waitFor();
  emitText(host, 'update-state', { phase: 'error', message: '安装包大小不对，已删掉这次下载，当前版本没有被改动' });
  await page.locator('#updState', { hasText: '更新没装上：安装包大小不对，已删掉这次下载，当前版本没有被改动' }).waitFor();
  assert.equal(await page.textContent('#updProgress'), '');
  assert.equal(await page.textContent('#updInstall'), '重试安装');
  assert.equal(await page.isDisabled('#updInstall'), false);
  assert.equal(await page.isDisabled('#updCheck'), false);
  await shot(page, 'update-install-error');
  assert.deepEqual(page.errors, []);
});

test('automatic updates off: no check at load, "检查更新" still works; a cached result survives a reload', async (t) => {
  const { host, page } = await app(t, (h) => {
    h.settings = settingsWith(undefined, {});
    h.settings.general.auto_update = false;
    h.on('check_update', () => JSON.stringify(LATEST));
  });
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#updVersion', { hasText: '版本 0.2.14' }).waitFor();
  assert.equal(await page.textContent('#updState'), '尚未检查');
  assert.deepEqual(host.callsOf('check_update'), []);
  await page.click('#updCheck');
  await page.locator('#updState', { hasText: '已是最新版本 0.2.14' }).waitFor();

  // The backend's own periodic check reaches the page as an event.
  emitText(host, 'update-available', AVAILABLE);
  await page.locator('#updState', { hasText: '发现新版本 0.3.0' }).waitFor();
  await page.locator('#sidebar .nav-badge').waitFor();

  host.settings.general.auto_update = true;
  await page.reload();
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#updState', { hasText: '发现新版本 0.3.0（发布于 2026-12-01）' }).waitFor();
  await page.locator('#sidebar .nav-badge').waitFor();
  assert.equal(host.callsOf('check_update').length, 1);
  assert.deepEqual(page.errors, []);
});

test('browser demo mode checks the release server and installs nothing', async (t) => {
  const srv = await startServer();
  t.after(() => srv.close());
  const page = await browser.context.newPage();
  t.after(() => page.close());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  const asked = [];
  await page.route(/^https:\/\/(releases|downloads)\.brindlewave\.app\//, (route) => {
    asked.push(route.request().url());
    if (asked.length === 1) return route.fulfill({ status: 503, body: 'busy' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({
      version: 'v0.3.0', released_at: '2026-12-01', notes: '',
      packages: { windows: { url: 'https://x.example/a/Brindlewave-0.3.0.zip', sha256: 'cd'.repeat(32), size: 5 } },
    }) });
  });
  await page.goto(srv.url + '/shell.html');
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#updState', { hasText: '发现新版本 v0.3.0（发布于 2026-12-01）' }).waitFor();
  assert.deepEqual(asked, ['https://releases.brindlewave.app/releases/brindlewave-latest.json',
    'https://downloads.brindlewave.app/releases/brindlewave-latest.json']);
  assert.equal(await page.textContent('#updNotes'), '');
  await page.click('#updInstall');
  await page.locator('#toast.show', { hasText: '（浏览器演示模式，未真实安装）' }).waitFor();
  assert.equal(await page.textContent('#updInstall'), '下载并安装');
  assert.deepEqual(page.errors, []);
});
