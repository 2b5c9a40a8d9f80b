// The about page: the account in browser demo mode and against the scripted
// page host, the account's computers with connect and unbind, and the
// feedback and export entries.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, launch, openPage, shot } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function aboutPage(t, { inApp = true, setup } = {}) {
  const srv = await startServer({ inApp });
  t.after(() => srv.close());
  if (setup) setup(srv.host);
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#authState:not(:text("正在读取登录状态…"))').waitFor();
  return { host: srv.host, page };
}

async function signIn(page, email, password, { register = false, confirm } = {}) {
  if (!(await page.isVisible('#authDialog'))) await page.click('#authBtn');
  await page.locator('#authDialog').waitFor();
  await page.click(register ? '#authModeRegister' : '#authModeLogin');
  await page.fill('#authEmail', email);
  await page.fill('#authPassword', password);
  if (register) await page.fill('#authConfirm', confirm === undefined ? password : confirm);
  await page.click('#authSubmit');
}

const toast = (page, text) => page.locator('#toast.show', { hasText: text }).waitFor();

test('demo account: register, sign out, wrong and right password; no password kept in storage', async (t) => {
  const { page } = await aboutPage(t, { inApp: false });
  assert.equal(await page.textContent('#authState'), '未登录（不登录也能正常使用全部功能）');
  assert.equal(await page.textContent('#myDevBody'), '未登录。登录后这台电脑会自动登记到你的账户，这里会列出账户下的全部电脑。');

  // The form's checks run before anything is sent.
  await signIn(page, 'someone@example', 'longenough');
  assert.equal(await page.textContent('#authError'), '邮箱格式不对，检查一下再试');
  await signIn(page, 'someone@example.cn', 'short77');
  assert.equal(await page.textContent('#authError'), '密码至少要 8 位');
  await signIn(page, 'someone@example.cn', 'longenough', { register: true, confirm: 'longenougH' });
  assert.equal(await page.textContent('#authError'), '两次输入的密码不一致');
  assert.equal(await page.textContent('#authTitle'), '注册');
  assert.equal(await page.textContent('#authSubmit'), '注册并登录');
  await shot(page, 'about-register-dialog');

  await signIn(page, 'someone@example.cn', 'correct horse', { register: true });
  await toast(page, '注册成功，已登录');
  assert.equal(await page.isHidden('#authDialog'), true);
  assert.equal(await page.textContent('#authState'), '已登录：someone@example.cn（演示账户）');
  assert.equal(await page.textContent('#authBtn'), '退出登录');
  // Signed in, the demo has no device list to show: it says why, with a retry.
  await page.locator('#myDevBody', { hasText: '演示模式下没有真实账户服务，设备列表不可用' }).waitFor();
  assert.equal(await page.textContent('#myDevBody button'), '重试');
  const stored = await page.evaluate(() => localStorage.getItem('bw-auth-demo-v1'));
  assert.deepEqual(JSON.parse(stored), { email: 'someone@example.cn', session: 'someone@example.cn' });

  await page.click('#authBtn');
  await toast(page, '已退出登录');
  assert.equal(await page.textContent('#authState'), '未登录（不登录也能正常使用全部功能）');

  await signIn(page, 'someone@example.cn', 'wrong password');
  await page.locator('#authError', { hasText: '邮箱或密码不正确' }).waitFor();
  assert.equal(await page.textContent('#authSubmit'), '登录');
  await signIn(page, 'someone@example.cn', 'correct horse', { register: true });
  await page.locator('#authError', { hasText: '这个邮箱已经注册过了，直接登录就行' }).waitFor();
  await signIn(page, 'someone@example.cn', 'correct horse');
  await toast(page, '已登录');
  assert.equal(await page.textContent('#authState'), '已登录：someone@example.cn（演示账户）');
  const all = await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)));
  assert.equal(all.includes('correct horse'), false);
  assert.doesNotMatch(all, /[0-9a-f]{64}/);

  // Escape and the backdrop close the dialog.
  await page.click('#authBtn');
  await page.click('#authBtn');
  await page.locator('#authDialog').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#authDialog'), true);

  await page.click('#feedbackBtn');
  await toast(page, '反馈通道尚未开通，暂时无法提交');
  await page.click('#diagExport');
  await toast(page, '仅在 Brindlewave 应用内可用');
  assert.equal(await page.isDisabled('#diagExport'), false);

  // The password's digest is kept in this window only: after a reload a
  // sign-in says why it cannot succeed, and registering again works.
  await page.reload();
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#authState', { hasText: '未登录' }).waitFor();
  await signIn(page, 'someone@example.cn', 'correct horse');
  await page.locator('#authError', { hasText: '演示模式只在当前窗口里记住密码，页面重新载入后已经忘了：请用这个邮箱重新注册一次（演示账户不连接账户服务）' }).waitFor();
  assert.equal(await page.isVisible('#authDialog'), true);
  await signIn(page, 'someone@example.cn', 'correct horse', { register: true });
  await toast(page, '注册成功，已登录');
  assert.equal(await page.textContent('#authState'), '已登录：someone@example.cn（演示账户）');
  assert.deepEqual(page.errors, []);
});

const SELF = { device_id: 'dev-self', name: '工作机', os: 'linux', app_version: '0.2.14', lan_ip: '10.0.0.2',
  last_seen: 1765000000000, online: true, is_self: true };
const STUDY = { device_id: 'dev-study', name: '<i>书房</i>', os: 'macos', app_version: '0.2.13', lan_ip: '10.0.0.7',
  last_seen: 1765000000000, online: true, is_self: false };
const OLD = { device_id: 'dev-old', name: '', os: '', app_version: '', lan_ip: '',
  last_seen: Date.UTC(2026, 0, 2, 3, 4, 5), online: false, is_self: false };

test('sign-in against the host, the computers listed, connect and unbind with their failures', async (t) => {
  let signedIn = false;
  let devices = [SELF, STUDY, OLD];
  let connectReply = () => { throw '对方电脑不在线，没连上'; };
  let unbindReply = () => { throw '设备任务异常结束：task cancelled'; };
  const { host, page } = await aboutPage(t, {
    setup: (h) => {
      h.on('auth_status', () => JSON.stringify({ logged_in: signedIn, email: signedIn ? 'me@example.cn' : null }));
      h.on('auth_login', (a) => {
        if (a.password !== 'right password') throw '邮箱或密码不正确';
        signedIn = true;
        return JSON.stringify({ logged_in: true, email: a.email });
      });
      h.on('auth_logout', () => { throw '登录任务异常结束：task cancelled'; });
      h.on('devices_list', () => JSON.stringify({ devices, self_device_id: 'dev-self' }));
      h.on('devices_connect', (a) => connectReply(a));
      h.on('devices_unbind', (a) => unbindReply(a));
    },
  });
  assert.equal(await page.textContent('#authState'), '未登录（不登录也能正常使用全部功能）');

  await signIn(page, 'me@example.cn', 'not the password');
  await page.locator('#authError', { hasText: '邮箱或密码不正确' }).waitFor();
  assert.equal(await page.isVisible('#authDialog'), true);
  assert.equal(await page.isDisabled('#authSubmit'), false);
  assert.deepEqual(host.callsOf('auth_login')[0].args, { email: 'me@example.cn', password: 'not the password' });

  await page.fill('#authPassword', 'right password');
  await page.press('#authPassword', 'Enter');
  await toast(page, '已登录');
  assert.equal(await page.textContent('#authState'), '已登录：me@example.cn');
  await page.locator('#myDevBody .dev-row').first().waitFor();

  const rows = await page.$$eval('#myDevBody .dev-row', (rs) => rs.map((r) => ({
    state: r.querySelector('.dev-state').textContent,
    name: r.querySelector('.dev-name').textContent,
    desc: r.querySelector('.dev-desc').textContent,
    buttons: Array.from(r.querySelectorAll('button')).map((b) => b.textContent),
  })));
  const seen = await page.evaluate((ms) => new Date(ms).toLocaleString('zh-CN', { hour12: false }), OLD.last_seen);
  assert.deepEqual(rows, [
    { state: '在线', name: '工作机本机', desc: 'Linux · 版本 0.2.14 · 10.0.0.2', buttons: [] },
    { state: '在线', name: '<i>书房</i>', desc: 'macOS · 版本 0.2.13 · 10.0.0.7', buttons: ['连接', '解绑'] },
    { state: '离线 · 最后活跃 ' + seen, name: '未命名电脑', desc: '未知系统 · 版本 — · 无局域网地址', buttons: ['解绑'] },
  ]);
  assert.match(seen, /2026/);
  assert.equal(await page.locator('#myDevBody i').count(), 0);
  await shot(page, 'about-devices');

  // Connect: a failure says why and gives the button back.
  const connectBtn = page.locator('.dev-row[data-id="dev-study"] .dev-connect');
  await connectBtn.click();
  await toast(page, '对方电脑不在线，没连上');
  assert.equal(await connectBtn.textContent(), '连接');
  assert.equal(await connectBtn.isDisabled(), false);
  assert.deepEqual(host.callsOf('devices_connect')[0].args,
    { deviceId: 'dev-study', name: '<i>书房</i>', os: 'macos', lanIp: '10.0.0.7' });
  connectReply = () => JSON.stringify({ status: 'connected' });
  const lists = host.callsOf('devices_list').length;
  await connectBtn.click();
  await toast(page, '已连接：<i>书房</i>');
  await host.until(() => host.callsOf('devices_list').length > lists, 'the list read again');
  connectReply = () => JSON.stringify({ status: 'already' });
  await page.locator('.dev-row[data-id="dev-study"] .dev-connect:not([disabled])').click();
  await toast(page, '已经和这台电脑配对过了，可以直接用');

  // Unbind: cancelling sends nothing; a failure and a success say so.
  await page.click('.dev-row[data-id="dev-old"] .dev-unbind');
  await page.locator('#confirmDialog').waitFor();
  assert.equal(await page.textContent('#confirmTitle'), '解绑这台电脑？');
  assert.equal(await page.textContent('#confirmText'), '解绑后，「这台电脑」会从你的账户设备里移除；它下次登录这个账户时可以重新登记。');
  assert.equal(await page.textContent('#confirmOk'), '解绑');
  await page.click('#confirmCancel');
  assert.equal(await page.isHidden('#confirmDialog'), true);
  assert.deepEqual(host.callsOf('devices_unbind'), []);

  await page.click('.dev-row[data-id="dev-old"] .dev-unbind');
  await page.click('#confirmOk');
  await toast(page, '设备任务异常结束：task cancelled');
  assert.equal(await page.locator('.dev-row[data-id="dev-old"]').count(), 1);
  unbindReply = (a) => {
    devices = devices.filter((d) => d.device_id !== a.deviceId);
    return JSON.stringify({ devices, self_device_id: 'dev-self' });
  };
  await page.click('.dev-row[data-id="dev-study"] .dev-unbind');
  await page.click('#confirmOk');
  await toast(page, '已解绑');
  await page.locator('.dev-row[data-id="dev-study"]').waitFor({ state: 'detached' });
  assert.deepEqual(host.callsOf('devices_unbind').map((c) => c.args.deviceId), ['dev-old', 'dev-study']);

  // A sign-out the backend cannot do leaves the card as it was.
  await page.click('#authBtn');
  await toast(page, '登录任务异常结束：task cancelled');
  assert.equal(await page.textContent('#authState'), '已登录：me@example.cn');

  // A list that cannot be read: the backend's text and a retry that works.
  host.on('devices_list', () => { throw '登录已过期，请重新登录'; });
  await page.click('#sidebar a[href="devices.html"]');
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#myDevBody', { hasText: '登录已过期，请重新登录' }).waitFor();
  host.on('devices_list', () => JSON.stringify({ devices: [SELF], self_device_id: 'dev-self' }));
  await page.click('#myDevBody button:text("重试")');
  await page.locator('#myDevBody .dev-note', { hasText: '在另一台电脑上登录同一账户，它就会出现在这里，可以直接连接。' }).waitFor();

  host.on('export_logs', () => { throw '导出失败：No space left on device'; });
  await page.click('#diagExport');
  await toast(page, '导出失败：No space left on device');
  host.on('export_logs', () => '/cfg/logs/engine-export-9.log');
  await page.click('#diagExport');
  await toast(page, '诊断日志已导出到 /cfg/logs/engine-export-9.log');
  assert.deepEqual(page.errors, []);
});

test('an account without computers, and a failed account read counts as signed out', async (t) => {
  const { host, page } = await aboutPage(t, {
    setup: (h) => {
      h.on('auth_status', () => JSON.stringify({ logged_in: true, email: 'me@example.cn' }));
      h.on('devices_list', () => JSON.stringify({ devices: [], self_device_id: 'dev-self' }));
    },
  });
  assert.equal(await page.textContent('#authState'), '已登录：me@example.cn');
  await page.locator('#myDevBody', { hasText: '账户下还没有电脑登记进来。在任意一台电脑上打开 Brindlewave 并登录这个账户，它就会出现在这里。' }).waitFor();
  host.on('auth_status', () => { throw '登录任务异常结束：task cancelled'; });
  await page.click('#sidebar a[href="devices.html"]');
  await page.click('#sidebar a[href="about.html"]');
  await page.locator('#authState', { hasText: '未登录（不登录也能正常使用全部功能）' }).waitFor();
  await page.locator('#myDevBody', { hasText: '登录任务异常结束：task cancelled' }).waitFor();
  assert.deepEqual(page.errors, []);
});

test('the screen, logs and about pages opened by themselves work alone', async (t) => {
  const srv = await startServer();
  t.after(() => srv.close());
  const page = await openPage(browser, srv.url + '/about.html');
  t.after(() => page.close());
  await page.locator('#authState', { hasText: '未登录（不登录也能正常使用全部功能）' }).waitFor();
  await page.locator('#updVersion', { hasText: '版本 0.2.14' }).waitFor();
  assert.equal(await page.getAttribute('#sidebar .nav-item.active', 'href'), 'about.html');
  await page.goto(srv.url + '/logs.html');
  await page.locator('#logMeta', { hasText: '演示模式' }).waitFor();
  await page.goto(srv.url + '/screen.html');
  await page.click('#screenToggle');
  await page.locator('#screenStatus', { hasText: '已开始看，正在等对方第一帧画面…' }).waitFor();
  assert.deepEqual(page.errors, []);
});

// The window and tray icon is the application icon the shell embeds; the
// pages show their own smaller logo. Both must read as the same colour.
test('the window icon and the page logo share their colour', async (t) => {
  const icon = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'shell', 'gtk', 'resources', 'app_icon.png'));
  const srv = await startServer({ fixtures: { '/window-icon.png': { body: icon } } });
  t.after(() => srv.close());
  const page = await openPage(browser, srv.url + '/about.html');
  t.after(() => page.close());
  // The mean hue (degrees) of the clearly coloured pixels of an image.
  const hues = await page.evaluate(async (names) => {
    async function hue(src) {
      const img = new Image();
      img.src = src;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 64;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0, 64, 64);
      const d = g.getImageData(0, 0, 64, 64).data;
      let x = 0;
      let y = 0;
      for (let i = 0; i < d.length; i += 4) {
        const [r, gr, b, a] = [d[i] / 255, d[i + 1] / 255, d[i + 2] / 255, d[i + 3]];
        const max = Math.max(r, gr, b);
        const min = Math.min(r, gr, b);
        if (a < 250 || max - min < 0.3) continue;
        let h = max === r ? (gr - b) / (max - min) : max === gr ? 2 + (b - r) / (max - min) : 4 + (r - gr) / (max - min);
        h *= Math.PI / 3;
        x += Math.cos(h);
        y += Math.sin(h);
      }
      return ((Math.atan2(y, x) * 180) / Math.PI + 360) % 360;
    }
    return Promise.all(names.map(hue));
  }, ['assets/app-icon.png', 'window-icon.png']);
  assert.ok(Math.abs(hues[0] - hues[1]) < 8, JSON.stringify(hues));
});
