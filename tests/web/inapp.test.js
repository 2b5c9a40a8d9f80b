// The pages inside the application: the page API's HTTP transport to a
// scripted page host, so every in-app branch of the bridge and the pages runs.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot, settingsWith } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function app(t, { setup, clock = false, path = '/shell.html', transport = 'http' } = {}) {
  const srv = await startServer({ inApp: true, transport });
  t.after(() => srv.close());
  if (setup) setup(srv.host);
  const page = await openPage(browser, srv.url + path, { clock });
  t.after(() => page.close());
  return { host: srv.host, page, url: srv.url };
}

const PEER = {
  id: 'peer-7', name: '<b>书房 Mac</b>', os: 'macos', role: 'controlled', resolution: [2560, 1600], x: 192, y: 0,
  addr: '10.0.0.7:24801', token: 'tok', on_canvas: false,
};

for (const transport of ['http', 'webkit']) {
  test('bridge: failures are passed on as plain text or replaced as the table says (' + transport + ' transport)', async (t) => {
    const { host, page } = await app(t, {
      transport,
      setup: (h) => {
        h.on('start_pairing_request', () => { throw '配对任务异常结束：job panicked'; });
        h.on('get_status', () => { throw 'no backend'; });
        h.on('discover_peers', () => { throw 'x'; });
        h.on('get_local_ip', () => JSON.stringify({}));
        h.on('read_logs', (a) => JSON.stringify({ path: '/l', total: 0, entries: [], limit: a.limit }));
        h.on('screen_frame', () => JSON.stringify({ w: 1, h: 1, seq: 3, b64: 'AQID/w==' }));
        h.on('export_logs', () => { throw '引擎日志尚不存在（引擎还没有写过日志）'; });
      },
    });
    await page.locator('#sideStatusText', { hasText: '引擎异常' }).waitFor();
    const r = await page.evaluate(async () => {
      const fail = (p) => p.then((v) => ['resolved', v], (e) => ['rejected', e]);
      const BW = window.BW;
      return {
        inApp: BW.inApp(),
        pairing: await fail(BW.requestPairing('peer-1')),
        status: await BW.getStatus(),
        peers: await BW.discover(),
        ip: await BW.localIp(),
        logs: await BW.readLogs(),
        logs20: await BW.readLogs(20),
        frame: await BW.screenFrame().then((f) => [f.w, f.h, f.seq, Array.from(f.data), f.data.constructor.name]),
        exported: await fail(BW.exportLogs()),
        version: await BW.getVersion(),
      };
    });
    assert.equal(r.inApp, true);
    assert.deepEqual(r.pairing, ['rejected', '配对任务异常结束：job panicked']);
    assert.deepEqual(r.status, { phase: 'error', detail: '后端无响应' });
    assert.deepEqual(r.peers, []);
    assert.equal(r.ip, '');
    assert.equal(r.logs.limit, 500);
    assert.equal(r.logs20.limit, 20);
    assert.deepEqual(r.frame, [1, 1, 3, [1, 2, 3, 255], 'Uint8ClampedArray']);
    assert.deepEqual(r.exported, ['rejected', '引擎日志尚不存在（引擎还没有写过日志）']);
    assert.equal(r.version, '0.2.14');
    assert.deepEqual(host.callsOf('start_pairing_request')[0].args, { id: 'peer-1' });
    // The devices page shows the dead backend as an error with the bridge's detail.
    await page.locator('#statusSub', { hasText: '后端无响应' }).waitFor();
    assert.equal(await page.textContent('#statusTitle'), '启动失败');
  });
}

test('bridge: a save after a failed settings read never sends the fallback defaults', async (t) => {
  let readable = false;
  const { host, page } = await app(t, {
    path: '/float.html',
    setup: (h) => {
      h.settings = settingsWith([{ id: 'self', name: '工作机', os: 'linux', role: 'controller',
        resolution: [1920, 1080], x: 0, y: 0 }, PEER]);
      const real = h.handlers.get_settings;
      h.on('get_settings', () => { if (!readable) throw 'settings lock poisoned'; return real(); });
    },
  });
  const first = await page.evaluate(() => window.BW.getSettings());
  assert.equal(first.machines.length, 1, 'the page defaults hold only this computer');
  readable = true;
  const refused = await page.evaluate(async () => {
    const s = JSON.parse(JSON.stringify(await window.BW.getSettings()));
    s.crossing.dwell_ms = 300;
    return window.BW.saveSettings(s).then(() => 'saved', (e) => e);
  });
  assert.equal(refused, '没有读到当前设置，这次没有保存（已重新读取），请再操作一次');
  assert.equal(host.callsOf('save_settings').length, 0);

  // The refusal read the real settings again; a save from them goes through.
  const again = await page.evaluate(async () => {
    const s = JSON.parse(JSON.stringify(await window.BW.getSettings()));
    s.crossing.dwell_ms = 300;
    await window.BW.saveSettings(s);
    return s.machines.map((m) => m.id);
  });
  assert.deepEqual(again, ['self', 'peer-7']);
  const saved = JSON.parse(host.callsOf('save_settings')[0].args.settings);
  assert.equal(saved.crossing.dwell_ms, 300);
  assert.equal(saved.machines[1].token, 'tok');

  // A save the backend refuses is reported, and the next read asks the backend.
  host.on('save_settings', () => { throw 'Permission denied (os error 13)'; });
  const failed = await page.evaluate(async () => {
    const s = JSON.parse(JSON.stringify(await window.BW.getSettings()));
    s.crossing.dwell_ms = 500;
    const out = await window.BW.saveSettings(s).then(() => 'saved', (e) => e);
    return [out, (await window.BW.getSettings()).crossing.dwell_ms];
  });
  assert.deepEqual(failed, ['Permission denied (os error 13)', 300]);
});

// The backend replies to a save with what it stored: the page's change
// merged into what other writers stored meanwhile (here a pairing). That
// reply is the page's copy from then on and the base of its next save.
test('bridge: what a save stored becomes the copy and the base of the next save', async (t) => {
  const { host, page } = await app(t, {
    path: '/float.html',
    setup: (h) => {
      h.settings = settingsWith([{ id: 'self', name: '工作机', os: 'linux', role: 'controller',
        resolution: [1920, 1080], x: 0, y: 0 }]);
      h.on('save_settings', (a) => {
        const merged = JSON.parse(a.settings);
        merged.machines.push(PEER);
        h.settings = merged;
        return JSON.stringify(merged, null, 2);
      });
    },
  });
  const after = await page.evaluate(async () => {
    const s = JSON.parse(JSON.stringify(await window.BW.getSettings()));
    s.crossing.dwell_ms = 300;
    const stored = await window.BW.saveSettings(s);
    const copy = await window.BW.getSettings();
    const next = JSON.parse(JSON.stringify(copy));
    next.crossing.locked = true;
    await window.BW.saveSettings(next);
    return [stored === copy, copy.machines.map((m) => m.id)];
  });
  assert.deepEqual(after, [true, ['self', 'peer-7']]);
  const saves = host.callsOf('save_settings');
  assert.equal(saves.length, 2);
  const base = JSON.parse(saves[1].args.base);
  assert.deepEqual(base.machines.map((m) => m.id), ['self', 'peer-7']);
  assert.equal(base.crossing.dwell_ms, 300);
  assert.equal(JSON.parse(saves[1].args.settings).machines[1].token, 'tok');
});

test('bridge: a completed pairing request drops the settings cache', async (t) => {
  const { host, page } = await app(t, {
    path: '/shell.html',
    setup: (h) => {
      h.on('start_pairing_request_ip', (a) => {
        h.settings.machines.push(Object.assign({}, PEER, { addr: a.ip + ':24801' }));
        return JSON.stringify({ peer_name: PEER.name });
      });
    },
  });
  const ids = await page.evaluate(async () => {
    const before = (await window.BW.getSettings()).machines.map((m) => m.id);
    const r = await window.BW.requestPairingIp('10.0.0.7');
    const after = (await window.BW.getSettings()).machines.map((m) => m.id);
    return { before, after, r };
  });
  assert.deepEqual(ids.before, ['self']);
  assert.deepEqual(ids.after, ['self', 'peer-7']);
  assert.deepEqual(ids.r, { peer_name: PEER.name });
  assert.deepEqual(host.callsOf('start_pairing_request_ip')[0].args, { ip: '10.0.0.7' });
});

for (const transport of ['http', 'webkit']) {
  test('pairing request card sends the key of the request it shows, and failures show as failures (' + transport + ' transport)', async (t) => {
    let pending = { name: '<img src=x onerror="window.__hit=1">Bob', id: 'peer-1', addr: '10.0.0.9' };
    let answer = true;
    const { host, page } = await app(t, {
      transport,
      setup: (h) => {
        h.on('get_pair_request', () => JSON.stringify(pending));
        h.on('answer_pair_request', (a) => {
          if (answer === 'throw') throw 'engine slot busy';
          return answer;
        });
      },
    });
    await page.locator('#pairReqCard:not([hidden])').waitFor();
    assert.equal(await page.textContent('#pairReqText'), pending.name + ' 想连接这台电脑');
    assert.equal(await page.locator('#pairReqCard img').count(), 0);
    await shot(page, 'app-pair-request');

    await page.click('#pairReqAccept');
    await page.locator('#toast.show', { hasText: '已同意，对方正在完成配对' }).waitFor();
    assert.deepEqual(host.callsOf('answer_pair_request')[0].args, { accept: true, key: 'peer-1|10.0.0.9' });

    // Another request takes the place of the first: the card shows it and
    // its own key goes with the answer; the backend says it was too late.
    pending = { name: 'Eve', id: 'peer-2', addr: '10.0.0.10' };
    answer = false;
    await page.locator('#pairReqText', { hasText: 'Eve 想连接这台电脑' }).waitFor();
    await page.click('#pairReqRefuse');
    await page.locator('#toast.show', { hasText: '这条连接请求已经失效，没有回复成功' }).waitFor();
    assert.deepEqual(host.callsOf('answer_pair_request')[1].args, { accept: false, key: 'peer-2|10.0.0.10' });

    answer = 'throw';
    await page.locator('#pairReqCard:not([hidden])').waitFor();
    await page.click('#pairReqAccept');
    await page.locator('#toast.show', { hasText: '回复连接请求失败：engine slot busy' }).waitFor();

    pending = null;
    await page.locator('#pairReqCard').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(page.errors, []);
  });
}

test('code-pairing request card: text, answer and a failed answer', async (t) => {
  let pending = { id: 'req-1', name: 'Carol', email: 'carol@example.com' };
  const { host, page } = await app(t, {
    setup: (h) => {
      h.on('get_code_pair_request', () => JSON.stringify(pending));
    },
  });
  await page.locator('#codeReqCard:not([hidden])').waitFor();
  assert.equal(await page.textContent('#codeReqText'), 'Carol 想连接这台电脑');
  assert.equal(await page.textContent('#codeReqSub'),
    '账号 carol@example.com · 对方输入了本机验证码 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）');
  await page.click('#codeReqAccept');
  await page.locator('#toast.show', { hasText: '已同意，对方正在完成配对' }).waitFor();
  assert.deepEqual(host.callsOf('answer_code_pair_request')[0].args, { accept: true });

  host.on('answer_code_pair_request', () => { throw '没有待答复的验证码连接请求'; });
  await page.locator('#codeReqCard:not([hidden])').waitFor();
  await page.click('#codeReqRefuse');
  await page.locator('#toast.show', { hasText: '回复连接请求失败：没有待答复的验证码连接请求' }).waitFor();
  pending = { id: null };
  await page.locator('#codeReqCard').waitFor({ state: 'hidden' });
});

test('engine button: starting at once, a refused start shown as a failure', async (t) => {
  const { host, page } = await app(t, {
    setup: (h) => { h.on('start_engine', () => { throw 'listener: address in use'; }); },
  });
  await page.locator('#engineBtn:not([disabled])').waitFor();
  await host.until(() => host.callsOf('get_status').length >= 2, 'status polls');
  await page.click('#engineBtn');
  await page.locator('#toast.show', { hasText: '引擎没有启动：listener: address in use' }).waitFor();
  await page.locator('#engineBtn', { hasText: '启动引擎' }).waitFor();

  host.on('start_engine', () => { host.status.phase = 'listening'; return null; });
  await page.click('#engineBtn');
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor();
  assert.equal(await page.textContent('#engineBtn'), '停止引擎');

  host.on('stop_engine', () => { throw 'stop failed'; });
  await page.click('#engineBtn');
  await page.locator('#toast.show', { hasText: '引擎没有停止：stop failed' }).waitFor();
  assert.equal(host.callsOf('start_engine').length, 2);
});

test('engine start that never gets going shows the start timeout', async (t) => {
  const { host, page } = await app(t, { clock: true });
  // The page's script has run once it shows the local address.
  await page.locator('#localIp', { hasText: '10.1.2.3' }).waitFor();
  await page.click('#engineBtn');
  assert.equal(await page.textContent('#engineBtn'), '启动中…');
  assert.equal(await page.isDisabled('#engineBtn'), true);
  await host.until(() => host.callsOf('start_engine').length === 1, 'start_engine');
  await page.clock.runFor(9000);
  assert.equal(await page.textContent('#statusTitle'), '启动中');
  // The timeout shows until the next poll brings the backend's own phase
  // back, so record every state the card goes through.
  await page.evaluate(() => {
    window.__states = [];
    const record = () => window.__states.push([document.getElementById('statusSub').textContent,
      document.getElementById('engineBtn').textContent]);
    new MutationObserver(record).observe(document.getElementById('statusCard'),
      { subtree: true, childList: true, characterData: true });
  });
  await page.clock.runFor(2500);
  const timeout = '启动超时：引擎 10 秒内没有就绪。处理：确认托盘里没有另一个 Brindlewave 占着端口，关掉多余实例后点「重试」；仍然失败请看诊断日志（engine.log）。';
  await page.waitForFunction((text) => window.__states.some((s) => s[0] === text), timeout);
  assert.ok(await page.evaluate((text) => window.__states.some((s) => s[0] === text && s[1] === '重试'), timeout));
  assert.equal(host.callsOf('start_engine').length, 1);
});

test('own pairing code counts down and is fetched again at zero', async (t) => {
  let n = 0;
  const { page } = await app(t, {
    setup: (h) => {
      h.on('get_my_pair_code', () => {
        n += 1;
        return JSON.stringify(n === 1 ? { code: '111111', seconds_left: 1 } : { code: '222222', seconds_left: 'x' });
      });
    },
  });
  await page.locator('#myCode', { hasText: '111111' }).waitFor();
  await page.locator('#myCode', { hasText: '222222' }).waitFor();
  assert.equal(await page.textContent('#myCodeLeft'), '（60 秒后刷新）');
  assert.equal(await page.textContent('#localIp'), '本机 IP：10.1.2.3（在另一台电脑上输入它连接本机）');
});

test('machine rows: names as text, where each machine is, connect starts the engine', async (t) => {
  const { host, page } = await app(t, {
    setup: (h) => {
      h.settings = settingsWith([
        { id: 'self', name: '工作机', os: 'linux', role: 'controller', resolution: [1920, 1080], x: 0, y: 0 },
        PEER,
        { id: 'acct-3', name: '客厅', os: 'windows', role: 'controlled', resolution: [1920, 1080], x: 0, y: 120 },
      ]);
      h.status = Object.assign(h.status, { phase: 'connected', peer_id: 'peer-7', peer_name: PEER.name,
        path: 'relay', events: 3 });
      h.on('get_permissions', () => JSON.stringify({ platform: 'macos', listen: true, post: false, screen: true }));
    },
  });
  await page.locator('.machine-row[data-id="acct-3"]').waitFor();
  const rows = await page.$$eval('.machine-row', (rs) => rs.map((r) => [
    r.querySelector('.machine-name').textContent, r.querySelector('.machine-desc').textContent,
    !!r.querySelector('.machine-connect')]));
  assert.deepEqual(rows, [
    ['工作机', 'Linux · 本机', false],
    ['<b>书房 Mac</b>', 'macOS · 10.0.0.7 · 未添加到画布', true],
    ['客厅', 'Windows 11 · 未配对', true],
  ]);
  assert.equal(await page.locator('.machine-row b').count(), 0);
  await page.locator('#statusSub', { hasText: '未开辅助功能' }).waitFor();
  assert.equal(await page.textContent('#statusSub'),
    '未开辅助功能，远端键鼠无法注入 · 已连接 <b>书房 Mac</b> · 已转发 3 个事件 · 中继通道');
  await page.locator('#sideStatusText', { hasText: '已连接 <b>书房 Mac</b> · 中继' }).waitFor();
  await shot(page, 'app-devices-connected');

  // Connect on a row while the engine is stopped starts it.
  host.status = Object.assign(host.status, { phase: 'stopped', peer_id: null, peer_name: null });
  await page.locator('#statusTitle', { hasText: '未启动' }).waitFor();
  await page.click('.machine-row[data-id="acct-3"] .machine-connect');
  await host.until(() => host.callsOf('start_engine').length === 1, 'start_engine');
  assert.deepEqual(page.errors, []);
});

test('permission cards: the missing grants only on a Mac, their buttons, gone once granted', async (t) => {
  let perms = { platform: 'macos', listen: false, post: true, screen: false };
  const { host, page } = await app(t, {
    setup: (h) => {
      h.on('get_permissions', () => JSON.stringify(perms));
      h.on('request_permissions', () => JSON.stringify(perms));
      h.status = Object.assign(h.status, { phase: 'listening', perm_hint: 'screen' });
    },
  });
  await page.locator('#permCard:not([hidden])').waitFor();
  assert.deepEqual(await page.$$eval('#permCard .perm-title', (e) => e.map((x) => x.textContent)), ['输入监控 · 未开启']);
  await page.locator('#permGuideCard:not([hidden])').waitFor();
  assert.equal(await page.textContent('#permGuideCard .guide-heading'), '屏幕录制未开启：对方看不到本机画面');
  assert.deepEqual(await page.$$eval('#permGuideCard li', (e) => e.map((x) => x.textContent)), [
    '点右侧按钮，打开「系统设置 → 隐私与安全性 → 屏幕录制」',
    '在列表里找到 Brindlewave 并打开开关；列表里没有就点 + 号，从「应用程序」里添加 Brindlewave',
    '系统若提示退出并重新打开 Brindlewave，照做；然后让对方重新点「开始看」',
  ]);
  await shot(page, 'app-permissions');

  await page.click('#permCard .perm-row button');
  await host.until(() => host.callsOf('open_permission_settings').length === 1, 'open pane');
  assert.deepEqual(host.callsOf('open_permission_settings')[0].args, { which: 'listen' });
  assert.equal(host.callsOf('request_permissions').length, 1);

  await page.click('#permGuideCard button');
  await host.until(() => host.callsOf('open_permission_settings').length === 2, 'open pane');
  assert.deepEqual(host.callsOf('open_permission_settings')[1].args, { which: 'screen' });
  assert.equal(host.callsOf('request_permissions').length, 1, 'screen recording is never requested');

  // Granted: both cards go on their next check, without a reload.
  perms = { platform: 'macos', listen: true, post: true, screen: true };
  await page.locator('#permCard').waitFor({ state: 'hidden' });
  await page.locator('#permGuideCard').waitFor({ state: 'hidden' });

  // Another platform: neither card, whatever is missing.
  perms = { platform: 'linux', listen: false, post: false, screen: false };
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await host.until(() => host.calls.slice(-10).some((c) => c.cmd === 'get_permissions'), 'check');
  await page.waitForFunction(() => window.BW_PERM.state && window.BW_PERM.state.platform === 'linux');
  assert.equal(await page.isVisible('#permCard'), false);
  assert.equal(await page.isVisible('#permGuideCard'), false);
});

for (const transport of ['http', 'webkit']) {
  test('title band drags and its buttons minimise and close the window through the shell (' + transport + ' transport)', async (t) => {
    const { host, page } = await app(t, {
      transport,
      setup: (h) => { h.on('auth_status', () => JSON.stringify({ logged_in: true, email: '<u>me@example.com</u>' })); },
    });
    await page.locator('#sideAccount', { hasText: '<u>me@example.com</u>' }).waitFor();
    await page.mouse.move(400, 18);
    await page.mouse.down();
    await page.mouse.up();
    await page.click('#tbMin');
    await page.click('#tbClose');
    await host.until(() => host.windowOps.length === 3, 'window operations');
    assert.deepEqual(host.windowOps, [
      { self: 'main', label: null, action: 'start_dragging' },
      { self: 'main', label: null, action: 'minimize' },
      { self: 'main', label: null, action: 'close' },
    ]);
    assert.equal(await page.isVisible('#toast.show'), false);
  });
}

// The bridge takes the Base64 of the backend's own reply layout without
// parsing it as JSON, and decodes it natively where the engine can: every
// reply must still give what parsing it whole and decoding with atob gives.
test('bridge: screen frame replies of any shape give the pixels of the reply parsed whole', async (t) => {
  const PX = [1, 2, 3, 255];
  const cases = [
    ['the backend\'s layout', '{"w":2,"h":1,"seq":5,"session":4,"b64":"AQID/wQFBv8="}',
      [2, 1, 5, 4, [1, 2, 3, 255, 4, 5, 6, 255]]],
    ['members in another order', '{"b64":"AQID/w==","w":1,"h":1,"session":9,"seq":6}', [1, 1, 6, 9, PX]],
    ['a member after the Base64', '{"w":1,"h":1,"seq":7,"b64":"AQID/w==","x":"y"}', [1, 1, 7, 0, PX]],
    ['an escaped slash', '{"w":1,"h":1,"seq":8,"b64":"AQID\\/wQ"}', [1, 1, 8, 0, [1, 2, 3, 255, 4]]],
    ['spaces between tokens', '{"w": 1, "h": 1, "seq": 9, "session": 2, "b64": "AQID/w=="}', [1, 1, 9, 2, PX]],
    ['no padding', '{"w":1,"h":1,"seq":10,"b64":"AQID/w"}', [1, 1, 10, 0, PX]],
    // A session that is no whole number names none.
    ['a broken session', '{"w":1,"h":1,"seq":14,"session":"4","b64":"AQID/w=="}', [1, 1, 14, 0, PX]],
    ['a negative session', '{"w":1,"h":1,"seq":15,"session":-4,"b64":"AQID/w=="}', [1, 1, 15, 0, PX]],
    ['a fractional session', '{"w":1,"h":1,"seq":16,"session":1.5,"b64":"AQID/w=="}', [1, 1, 16, 0, PX]],
    ['raw tabs, not allowed in JSON', '{"w":1,"h":1,"seq":11,"b64":"AQID/w==\t\t\t\t"}', 'rejected'],
    ['not Base64', '{"w":1,"h":1,"seq":12,"b64":"AQ*D/w=="}', 'rejected'],
    ['cut short', '{"w":1,"h":1,"seq":13,"b64":"AQID/w=="', 'rejected'],
    ['no frame', 'null', null],
  ];
  const { host, page } = await app(t, { setup: (h) => h.on('screen_frame', () => h.reply) });
  for (const engine of ['native', 'atob']) {
    if (engine === 'atob') await page.evaluate(() => { delete Uint8Array.fromBase64; });
    for (const [what, reply, want] of cases) {
      host.reply = reply;
      const got = await page.evaluate(() => window.BW.screenFrame().then(
        (f) => (f ? [f.w, f.h, f.seq, f.session, Array.from(f.data)] : f), () => 'rejected'));
      assert.deepEqual(got, want, what + ' (' + engine + ')');
    }
  }
});

test('a frame inside a page gets no shell API', async (t) => {
  const { page } = await app(t);
  await page.locator('#statusTitle', { hasText: '未启动' }).waitFor();
  const r = await page.evaluate(() => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.src = 'float.html';
    f.onload = () => resolve([typeof window.BW_SHELL, typeof f.contentWindow.BW_SHELL, f.contentWindow.BW.inApp()]);
    document.body.appendChild(f);
  }));
  assert.deepEqual(r, ['object', 'undefined', false]);
});

// A machine whose name is empty is still a machine: every place that names
// the connected or controlling computer, or lists the machines, reads
// "未命名电脑" instead of dropping the line or showing nothing.
test('an unnamed machine reads 未命名电脑 wherever a machine is named', async (t) => {
  const { host, page, url } = await app(t, {
    clock: true,
    setup: (h) => {
      h.settings = settingsWith([h.settings.machines[0], { id: 'p0', name: '', os: 'windows', role: 'controlled',
        resolution: [1920, 1080], x: 192, y: 0, addr: '10.0.0.5:24801', token: 'tok', on_canvas: true }]);
    },
  });
  const float = await openPage(browser, url + '/float.html', { clock: true });
  t.after(() => float.close());
  const pages = { main: page, float };
  // Lets the polls run (the page's clock) until the place shows the text;
  // their answers come in real time, so the wait is bounded in real time.
  async function shows(where, sel, want) {
    const pg = pages[where];
    const end = Date.now() + 15000;
    for (;;) {
      const got = await pg.evaluate((s) => { const e = document.querySelector(s); return e && e.textContent; }, sel);
      if (got === want) return;
      if (Date.now() > end) assert.equal(got, want, where + ' ' + sel);
      await pg.clock.runFor(250);
    }
  }
  const connected = { phase: 'connected', peer_id: 'p0', peer_name: '', events: 3, path: 'lan' };
  const cases = [
    ['controlling it', connected, [
      ['main', '#statusSub', '已连接 未命名电脑 · 已转发 3 个事件'],
      ['main', '#sideStatusText', '已连接 未命名电脑'],
      ['float', '#foot', '正在控制 未命名电脑 · 把鼠标滑回本机屏幕切回'],
      ['float', '.float-block[data-id="p0"] .fb-state', 'Windows · 控制中'],
    ]],
    ['controlling it through the relay', Object.assign({}, connected, { path: 'relay' }), [
      ['main', '#statusSub', '已连接 未命名电脑 · 已转发 3 个事件 · 中继通道'],
      ['main', '#sideStatusText', '已连接 未命名电脑 · 中继'],
    ]],
    ['controlled by it', Object.assign({}, connected, { controlled_by: '' }), [
      ['main', '#statusTitle', '被控中'],
      ['main', '#statusSub', '正被 未命名电脑 控制 · 对方的键鼠正在操作本机'],
      ['main', '.lblock[data-id="self"] .lb-state-text', '被控中 · 未命名电脑'],
      ['float', '#foot', '正在被 未命名电脑 控制 · 对方断开后自动恢复'],
      ['float', '.float-block[data-id="self"] .fb-state', 'Linux · 被控中'],
      ['float', '.float-block[data-id="p0"] .fb-state', 'Windows · 正在控制本机'],
    ]],
  ];
  for (const [what, status, places] of cases) {
    host.status = Object.assign({}, host.status, { controlled_by: null }, status);
    for (const [where, sel, want] of places) {
      await t.test(what + ': ' + where + ' ' + sel, () => shows(where, sel, want));
    }
  }
  // The machine list and the hotkeys page's goto rows.
  await shows('main', '.machine-row[data-id="p0"] .machine-name', '未命名电脑');
  await shows('float', '.float-block[data-id="p0"] .fb-name', '未命名电脑');
  await page.click('#sidebar a[href="settings.html"]');
  await shows('main', '.hk-row[data-hk="goto-p0"] .set-title', '未命名电脑');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(float.errors, []);
});

test('unexpected answers: broken discovery entries are skipped, missing fields read as one placeholder each', async (t) => {
  const { host, page } = await app(t, {
    setup: (h) => {
      // A paired machine and a found one, both nameless; neither the found
      // one nor the request gives an address.
      h.settings = settingsWith([h.settings.machines[0], { id: 'p0', name: '', os: 'windows', role: 'controlled',
        resolution: [1920, 1080], x: 192, y: 0, addr: '10.0.0.5:24801', token: 'tok', on_canvas: true }]);
      h.on('discover_peers', () => JSON.stringify([null, 7, 'x', [], { name: 'no id' },
        { id: 'g1', os: 'linux', port: 24801, resolution: [1280, 720] }]));
      h.on('get_pair_request', () => JSON.stringify({ id: 'peer-3' }));
      h.on('get_code_pair_request', () => JSON.stringify({ id: 'r9', name: '' }));
    },
  });
  // The one well-formed entry reaches the canvas.
  await page.locator('.lblock.ghost[data-id="g1"]').waitFor();
  assert.equal(await page.locator('.lblock.ghost').count(), 1);
  await page.locator('#pairReqCard').waitFor();
  await page.locator('#codeReqCard').waitFor();
  assert.match(await page.textContent('#codeReqSub'), /^账号 未知账号 · /);
  await page.click('#connectMain');
  await page.locator('.pair-peer[data-id="g1"]').waitFor();
  assert.equal(await page.locator('.pair-peer').count(), 1);
  const text = (sel) => page.textContent(sel);
  for (const [what, sel, want] of [
    ['found computer on the canvas', '.lblock[data-id="g1"] .lb-name', '未命名电脑'],
    ['paired computer on the canvas', '.lblock[data-id="p0"] .lb-name', '未命名电脑'],
    ['paired computer in 我的设备', '.machine-row[data-id="p0"] .machine-name', '未命名电脑'],
    ['crossing note', '#layoutNote', '本机 右边缘滑出 → 进入 未命名电脑 · 未命名电脑 左边缘滑出 → 进入 本机'],
    ['found computer in the connect dialog', '.pair-peer .pair-row-title', '未命名电脑'],
    ['its address in the connect dialog', '.pair-peer .pair-row-desc', 'Linux · 无局域网地址 · 同一局域网'],
    ['request card', '#pairReqText', '未命名电脑 想连接这台电脑'],
    ['its address on the request card', '#pairReqSub', '来自 无局域网地址 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）'],
    ['code request card', '#codeReqText', '未命名电脑 想连接这台电脑'],
  ]) assert.equal(await text(sel), want, what);
  await page.keyboard.press('Escape');

  // Placing a machine the settings no longer hold says so and redraws.
  const reads = host.callsOf('get_settings').length;
  await page.evaluate(() => window.BW_placeOnCanvas('gone-1'));
  await page.locator('#toast.show', { hasText: '这台电脑已不在设置里（可能刚被移除），画布已按当前设置重画' }).waitFor();
  await host.until(() => host.callsOf('get_settings').length > reads, 'the settings read again');
  assert.equal(host.callsOf('save_settings').length, 0);
  assert.deepEqual(page.errors, []);
});
