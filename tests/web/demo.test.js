// The pages opened in an ordinary browser: browser demo mode.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function demoShell(t, opts = {}) {
  const srv = await startServer(opts);
  t.after(() => srv.close());
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  // The page's own script has run once its demo state is on screen.
  await page.locator('#statusTitle', { hasText: '演示模式' }).waitFor();
  return { srv, page };
}

// Demo data is marked as demo wherever it shows, and the first view reads
// as a demo, not as a failure.
test('devices page in demo mode says so and marks the demo code, address and pairing', async (t) => {
  const { page } = await demoShell(t);
  await page.locator('#sideStatusText', { hasText: '演示模式' }).waitFor();
  assert.equal(await page.textContent('#statusTitle'), '演示模式');
  assert.equal(await page.textContent('#statusSub'),
    '桥未接通：当前是浏览器演示模式，引擎、发现与配对都不可用。请在 Brindlewave 应用里使用这些功能。');
  // Neither the card's dot nor the sidebar's has the error colour; both
  // have the one demo colour.
  const dots = await page.$$eval('#statusDot, #sideStatusDot', (ds) => ds.map((d) => getComputedStyle(d).backgroundColor));
  assert.equal(dots.length, 2);
  assert.ok(!dots.includes('rgb(229, 69, 69)'), dots.join(' '));
  assert.equal(dots[0], dots[1]);
  assert.equal(await page.isDisabled('#engineBtn'), true);
  assert.equal(await page.textContent('#engineBtn'), '启动引擎');
  await page.locator('#localIp', { hasText: '192.168.1.10' }).waitFor();
  assert.equal(await page.textContent('#localIp'), '本机 IP：192.168.1.10（演示数据，不是这台电脑的地址）');
  assert.equal(await page.textContent('#myCode'), '428613');
  // The demo code's 42 seconds count down from the page's load (however slow
  // the machine running the test is).
  const left = /^（演示数据 · (\d+) 秒后刷新）$/.exec(await page.textContent('#myCodeLeft'));
  assert.ok(left && Number(left[1]) > 0 && Number(left[1]) <= 42, String(left));
  assert.equal(await page.locator('.lblock.self .lb-state-text').textContent(), '引擎已停止');

  // A pairing in demo mode is never reported as one.
  for (const method of ['auto', 'ip', 'verify']) {
    await page.evaluate((m) => window.BW_openPairModal(m), method);
    if (method === 'auto') await page.click('.pair-peer[data-id="demo-mac"] .pair-connect');
    if (method === 'ip') {
      await page.locator('#pairLocalIp', { hasText: '本机 IP：192.168.1.10（演示数据，不是这台电脑的地址）' }).waitFor();
      await page.fill('#pairIpInput', '192.168.1.24');
      await page.click('#pairIpGo');
    }
    if (method === 'verify') {
      await page.locator('#pairCells .pair-cell').first().focus();
      await page.keyboard.type('123456');
      await page.click('#pairSendCode');
    }
    assert.equal(await page.textContent('#pairWaitIntro'), '演示模式：这里只演示等待对方同意的过程，不会真的发出连接请求。');
    await page.locator('#pairModal').waitFor({ state: 'hidden' });
    assert.equal(await page.textContent('#toast'), '演示模式：没有真的配对，在 Brindlewave 应用里才会连接对方', method);
  }
  assert.equal(await page.textContent('#machineList .machine-name'), '本机');
  assert.equal(await page.getAttribute('body', 'data-page'), 'devices');
  assert.equal(await page.getAttribute('#sidebar .nav-item.active', 'href'), 'devices.html');
  await shot(page, 'demo-devices');

  await page.click('#tbMin');
  await page.locator('#toast.show', { hasText: '浏览器演示模式：窗口按钮在 Brindlewave 应用里可用' }).waitFor();
  assert.deepEqual(page.errors, []);
});

test('every bridge method answers in demo mode; only the app-only ones fail, with their texts', async (t) => {
  const manifest = JSON.stringify({
    version: 'v0.3.1', notes: '修复', released_at: '2026-12-01',
    packages: {
      windows: { url: 'https://dl.example/pkg/Brindlewave-0.3.1.zip', sha256: 'ab', size: 12 },
      macos: { url: 'https://dl.example/pkg/Brindlewave-0.3.1-mac.zip', sha256: 'cd', size: 34 },
    },
  });
  const { page, srv } = await demoShell(t, { fixtures: { '/m2.json': { body: manifest } } });
  const r = await page.evaluate(async (base) => {
    window.BW_MANIFEST_URLS = [base + '/missing.json', base + '/m2.json'];
    const fail = (p) => p.then(() => 'resolved', (e) => String(e));
    const BW = window.BW;
    return {
      inApp: BW.inApp(),
      status: await BW.getStatus(),
      peers: await BW.discover(),
      pairing: await BW.requestPairing('demo-mac'),
      pairingIp: await BW.requestPairingIp('192.168.1.77'),
      code: await BW.codePairing('123456'),
      version: await BW.getVersion(),
      logs: await BW.readLogs(),
      exportLogs: await fail(BW.exportLogs()),
      install: await BW.installUpdate(),
      perms: await BW.getPermissions(),
      requested: await BW.requestPermissions(),
      ip: await BW.localIp(),
      frame: await BW.screenFrame(),
      update: await BW.checkUpdate(),
      pending: await BW.getPairRequest(),
    };
  }, srv.url);
  assert.equal(r.inApp, false);
  assert.deepEqual(r.status, { phase: 'stopped', peer_id: null, peer_name: null, code: null, detail: '', events: 0 });
  assert.deepEqual(r.peers, [{ id: 'demo-mac', name: '演示 · MacBook', os: 'macos', ip: '192.168.1.24', port: 24801,
    resolution: [3024, 1964] }]);
  assert.deepEqual(r.pairing, { peer_name: '演示 · MacBook', demo: true });
  assert.deepEqual(r.pairingIp, { peer_name: '192.168.1.77', demo: true });
  assert.deepEqual(r.code, { status: 'connected', demo: true });
  assert.equal(r.version, '0.2.14');
  assert.deepEqual(r.logs, { path: '', total: 0, entries: [], demo: true });
  assert.equal(r.exportLogs, '仅在 Brindlewave 应用内可用');
  assert.equal(r.install, '（浏览器演示模式，未真实安装）');
  assert.deepEqual(r.perms, { platform: 'other', listen: true, post: true, screen: true });
  assert.deepEqual(r.requested, r.perms);
  assert.equal(r.ip, '192.168.1.10');
  assert.equal(r.frame, null);
  assert.equal(r.pending, null);
  assert.deepEqual(r.update, {
    state: 'available', current: '0.2.14', latest: 'v0.3.1', notes: '修复', released_at: '2026-12-01',
    url: 'https://dl.example/pkg/Brindlewave-0.3.1.zip', filename: 'Brindlewave-0.3.1.zip', sha256: 'ab', size: 12,
  });
  // The only error is the first manifest location's not-found answer.
  assert.deepEqual(page.errors.filter((e) => !/status of 404/.test(e)), []);
  assert.equal(page.errors.length, 1);
});

test('demo settings live in local storage and survive a reload', async (t) => {
  const { page } = await demoShell(t);
  await page.evaluate(async () => {
    const s = await window.BW.getSettings();
    const copy = JSON.parse(JSON.stringify(s));
    copy.machines.push({ id: 'peer-1', name: '<i>书房</i>', os: 'macos', role: 'controlled',
      resolution: [2560, 1600], x: 192, y: 0, addr: '192.168.1.30:24801', token: 't' });
    await window.BW.saveSettings(copy);
  });
  await page.reload();
  await page.locator('#machineList .machine-row[data-id="peer-1"]').waitFor();
  assert.equal(await page.textContent('.machine-row[data-id="peer-1"] .machine-name'), '<i>书房</i>');
  assert.equal(await page.locator('.machine-row[data-id="peer-1"] i').count(), 0);
  assert.equal(await page.textContent('.machine-row[data-id="peer-1"] .machine-desc'), 'macOS · 192.168.1.30');

  await page.click('.machine-row[data-id="peer-1"] .machine-connect');
  await page.locator('#toast.show',
    { hasText: '演示模式：在 Brindlewave 应用里点连接会启动引擎，连接 <i>书房</i>' }).waitFor();
  // Without a name it is named by the placeholder.
  await page.evaluate(async () => {
    const s = await window.BW.getSettings();
    s.machines.find((m) => m.id === 'peer-1').name = '';
    await window.BW.saveSettings(s);
  });
  await page.click('.machine-row[data-id="peer-1"] .machine-connect');
  await page.locator('#toast.show',
    { hasText: '演示模式：在 Brindlewave 应用里点连接会启动引擎，连接 未命名电脑' }).waitFor();
  assert.deepEqual(page.errors, []);
});

test('status card follows the status through its thresholds', async (t) => {
  const { page } = await demoShell(t);
  const show = (s) => page.evaluate((st) => {
    window.BW_devShowStatus(st);
    const $ = (id) => document.getElementById(id);
    return {
      title: $('statusTitle').textContent, sub: $('statusSub').textContent,
      hint: $('netHint').hidden ? null : $('netHint').textContent,
      button: $('engineBtn').textContent, repair: !$('repairBtn').hidden,
      dot: getComputedStyle($('statusDot')).backgroundColor,
    };
  }, s);
  const connected = { phase: 'connected', peer_id: 'p', peer_name: 'MacBook', events: 12, path: 'lan' };

  let v = await show(Object.assign({}, connected, { rtt_ms: 20, pong_age_ms: 3500 }));
  assert.equal(v.title, '已连接');
  assert.equal(v.sub, '已连接 MacBook · 已转发 12 个事件 · 延迟 20 ms');
  assert.equal(v.hint, '网络不稳定：已 4 秒没有收到对端回应，正在等待恢复（超过 6 秒将断开并自动重连）');
  assert.equal(v.button, '停止引擎');
  assert.equal(v.dot, 'rgb(7, 193, 96)');

  const table = [
    [{ rtt_ms: 20, pong_age_ms: 3000 }, null],
    [{ rtt_ms: 150, pong_age_ms: 100 }, '网络不稳定：当前延迟 150 ms 偏高，穿越操作可能卡顿'],
    [{ rtt_ms: 149, pong_age_ms: 100 }, null],
  ];
  for (const [extra, hint] of table) {
    v = await show(Object.assign({}, connected, extra));
    assert.equal(v.hint, hint, JSON.stringify(extra));
  }

  v = await show({ phase: 'connected', peer_id: 'p', peer_name: null, path: 'relay', events: 0 });
  assert.equal(v.sub, '键鼠共享中 · 经跨网络中继');
  v = await show(Object.assign({}, connected, { path: 'relay', events: undefined }));
  assert.equal(v.sub, '已连接 MacBook · 已转发 0 个事件 · 中继通道');

  // Seen connected, now back to listening: the reconnect hint.
  v = await show({ phase: 'listening', detail: '' });
  assert.equal(v.title, '监听中');
  assert.equal(v.hint, '连接已断开，正在自动重连…');

  v = await show({ phase: 'listening', controlled_by: '<b>Alice</b>', repair: true });
  assert.equal(v.title, '被控中');
  assert.equal(v.sub, '正被 <b>Alice</b> 控制 · 对方的键鼠正在操作本机');
  assert.equal(v.repair, true);
  assert.equal(v.dot, 'rgb(232, 161, 58)');

  v = await show({ phase: 'listening', repair: true });
  assert.equal(v.title, '配对已失效');

  v = await show({ phase: 'offline', detail: '对方 30 秒没有回应' });
  assert.deepEqual([v.title, v.sub, v.button], ['对方离线', '对方 30 秒没有回应', '重新连接']);
  v = await show({ phase: 'pairing', detail: '' });
  assert.deepEqual([v.title, v.sub], ['配对中', '']);
  v = await show({ phase: 'something-new', detail: 'x' });
  assert.deepEqual([v.title, v.sub, v.button], ['未启动', '引擎尚未启动', '启动引擎']);
  v = await show({ phase: 'starting' });
  assert.equal(v.button, '启动中…');
  assert.deepEqual(page.errors, []);
});

test('pairing request card: shown as text, kept while unchanged, answered in demo mode', async (t) => {
  const { page } = await demoShell(t);
  const req = { name: '<img src=x onerror="window.__hit=1">Bob', id: 'peer-9', addr: '192.168.1.40' };
  await page.evaluate((r) => window.BW_devShowPairRequest(r), req);
  assert.equal(await page.isVisible('#pairReqCard'), true);
  assert.equal(await page.textContent('#pairReqText'), req.name + ' 想连接这台电脑');
  assert.equal(await page.textContent('#pairReqSub'),
    '来自 192.168.1.40 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）');
  assert.equal(await page.locator('#pairReqCard img').count(), 0);

  // The same request again does not rewrite the card; another one does.
  await page.evaluate((r) => {
    document.getElementById('pairReqText').textContent = 'kept';
    window.BW_devShowPairRequest(r);
  }, req);
  assert.equal(await page.textContent('#pairReqText'), 'kept');
  await page.evaluate((r) => window.BW_devShowPairRequest(Object.assign({}, r, { addr: '192.168.1.41' })), req);
  assert.match(await page.textContent('#pairReqSub'), /^来自 192\.168\.1\.41 /);

  await page.click('#pairReqAccept');
  await page.locator('#toast.show', { hasText: '已同意，对方正在完成配对' }).waitFor();
  assert.equal(await page.isVisible('#pairReqCard'), false);
  assert.equal(await page.evaluate(() => window.BW_DEMO_PAIR_REQ), null);

  await page.evaluate(() => window.BW_devShowCodeRequest({ id: 'r1', name: 'Carol', email: 'c@example.com' }));
  assert.equal(await page.textContent('#codeReqSub'),
    '账号 c@example.com · 对方输入了本机验证码 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）');
  await page.click('#codeReqRefuse');
  await page.locator('#toast.show', { hasText: '已拒绝这条连接请求' }).waitFor();
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
});

test('English changes the sidebar labels and page titles only', async (t) => {
  const srv = await startServer();
  t.after(() => srv.close());
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  // The language comes from the settings (here the demo settings).
  await page.evaluate(() => {
    const s = window.BW.defaults();
    s.appearance.language = 'en';
    localStorage.setItem('bw-settings-v1', JSON.stringify(s));
  });
  await page.reload();
  await page.locator('.page-node .page-title', { hasText: 'Devices' }).waitFor();
  assert.equal(await page.textContent('.page-node .page-sub'), 'One keyboard and mouse, across computers');
  assert.deepEqual(await page.$$eval('#sidebar .nav-item .label', (e) => e.map((x) => x.textContent)),
    ['Devices', 'Screen', 'Settings', 'Logs', 'About']);
  await page.locator('#statusTitle', { hasText: '演示模式' }).waitFor();
  assert.equal(await page.textContent('#connectMain'), '＋ 连接设备');
  assert.deepEqual(page.errors, []);
});

test('the page log ring keeps the newest 300 entries across reloads', async (t) => {
  const { page } = await demoShell(t, { fixtures: { '/thrower.js': { body: "throw new Error('boom');\n" } } });
  await page.evaluate(() => {
    for (let i = 0; i < 305; i++) console.error('failure', i);
    const s = document.createElement('script');
    s.src = 'thrower.js';
    document.body.appendChild(s);
    Promise.reject(new Error('nobody listened'));
  });
  await page.waitForFunction(() => window.BW_uiLogs().some((e) => e.text.startsWith('未处理的 Promise 拒绝')));
  await page.waitForFunction(() => window.BW_uiLogs().some((e) => /boom/.test(e.text)));
  let ring = await page.evaluate(() => window.BW_uiLogs());
  assert.equal(ring.length, 300);
  assert.ok(ring.some((e) => e.text === 'failure 304'));
  assert.ok(!ring.some((e) => e.text === 'failure 6'));
  assert.ok(ring.some((e) => e.text === '未处理的 Promise 拒绝：nobody listened'));
  assert.ok(ring.some((e) => e.text === 'Uncaught Error: boom @ thrower.js:1'), JSON.stringify(ring.slice(-3)));
  assert.deepEqual(Object.keys(ring[0]).sort(), ['category', 'level', 'text', 'ts']);

  page.errors.length = 0;
  await page.reload();
  await page.locator('#statusTitle').waitFor();
  ring = await page.evaluate(() => window.BW_uiLogs());
  assert.equal(ring.length, 300);
  assert.deepEqual(ring[ring.length - 1].text, '界面日志收集已启动');
  assert.equal(ring[ring.length - 1].level, 'info');
  assert.ok(ring.some((e) => e.text === 'failure 304'));
});

test('switches, selects and the theme', async (t) => {
  const { page } = await demoShell(t);
  const r = await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'testBox';
    box.innerHTML = '<span class="bw-select-ph" data-id="dwell" data-value="100 ms" data-options="50 ms|100 ms|<b>x</b>"></span>' +
      window.toggleHTML(false);
    document.getElementById('machinesCard').appendChild(box);
    window.BW_fillSelects(box);
    window.BW_fillSelects(box);
    window.__picked = [];
    const previous = window.onSelectChange;
    window.onSelectChange = function (id, v) { window.__picked.push([id, v]); previous(id, v); };
    return {
      selects: box.querySelectorAll('.bw-select').length,
      options: Array.from(box.querySelectorAll('.bw-option')).map((o) => o.textContent),
      width: box.querySelector('.bw-select').style.width,
    };
  });
  assert.deepEqual(r, { selects: 1, options: ['50 ms', '✓100 ms', '<b>x</b>'], width: '112px' });

  await page.click('#dwell .bw-select-btn');
  assert.equal(await page.isVisible('#dwell .bw-select-pop'), true);
  await page.click('#dwell .bw-option[data-value="50 ms"]');
  assert.equal(await page.isVisible('#dwell .bw-select-pop'), false);
  assert.equal(await page.textContent('#dwell .bw-select-btn .value'), '50 ms');
  assert.deepEqual(await page.$$eval('#dwell .bw-option .tick', (e) => e.map((x) => x.textContent)), ['✓', '', '']);
  assert.deepEqual(await page.evaluate(() => window.__picked), [['dwell', '50 ms']]);
  await page.click('#dwell .bw-select-btn');
  await page.click('#statusTitle');
  assert.equal(await page.isVisible('#dwell .bw-select-pop'), false);

  await page.click('#testBox .bw-toggle');
  assert.equal(await page.getAttribute('#testBox .bw-toggle', 'aria-checked'), 'true');

  await page.evaluate(() => window.applyTheme('深色'));
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.evaluate(() => window.applyTheme('跟随系统'));
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => window.applyTheme('跟随系统'));
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.evaluate(() => localStorage.getItem('bw-theme')), '跟随系统');
  // The stored theme comes from the settings, which win over the local mirror.
  await page.evaluate(() => {
    const s = window.BW.defaults();
    s.appearance.theme = 'dark';
    localStorage.setItem('bw-settings-v1', JSON.stringify(s));
    window.applyTheme('浅色');
  });
  await page.reload();
  await page.locator('#statusTitle', { hasText: '演示模式' }).waitFor();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await shot(page, 'demo-dark');
  assert.deepEqual(page.errors, []);
});

test('the split button opens the connect dialog on the chosen method', async (t) => {
  const { page } = await demoShell(t);
  await page.evaluate(() => { window.__opened = []; window.BW_openPairModal = (m) => window.__opened.push(m); });
  await page.click('#connectMain');
  await page.click('#connectArrow');
  assert.equal(await page.isVisible('#connectMenu'), true);
  await page.click('#connectMenu [data-method="ip"]');
  assert.equal(await page.isVisible('#connectMenu'), false);
  await page.click('#connectArrow');
  await page.click('#statusTitle');
  assert.equal(await page.isVisible('#connectMenu'), false);
  // The repair button opens the dialog on its first method.
  await page.evaluate(() => window.BW_devShowStatus({ phase: 'listening', repair: true }));
  await page.click('#repairBtn');
  assert.deepEqual(await page.evaluate(() => window.__opened), ['auto', 'ip', 'auto']);
});

test('a page opened by itself works alone, and a Mac gets its own title band and defaults', async (t) => {
  const srv = await startServer();
  t.after(() => srv.close());
  const page = await browser.context.newPage();
  t.after(() => page.close());
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Emulation.setUserAgentOverride', {
    userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126 Safari/537.36',
  });
  await page.goto(srv.url + '/devices.html');
  await page.locator('#statusTitle', { hasText: '演示模式' }).waitFor();
  await page.locator('#sideStatusText', { hasText: '演示模式' }).waitFor();
  assert.equal(await page.getAttribute('#sidebar .nav-item.active', 'href'), 'devices.html');
  assert.equal(await page.evaluate(() => document.body.classList.contains('is-mac')), true);
  assert.equal(await page.isVisible('#tbMin'), false);
  assert.equal(await page.$eval('#sidebar', (e) => getComputedStyle(e).paddingTop), '32px');
  const d = await page.evaluate(() => window.BW.defaults());
  assert.deepEqual([d.self_id, d.machines[0].id, d.machines[0].os, d.hotkeys[3]], ['mac', 'mac', 'macos',
    { id: 'goto-mac', keys: 'Ctrl+Alt+1' }]);
  assert.equal(await page.textContent('.machine-desc'), 'macOS · 本机');
  // Without the router a sidebar link loads the page as a document.
  await page.click('#sidebar a[href="logs.html"]');
  await page.waitForURL(srv.url + '/logs.html');
  assert.deepEqual(page.errors, []);
});
