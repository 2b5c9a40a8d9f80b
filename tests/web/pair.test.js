// The connect-device dialog as a user goes through it: a computer found on
// the network, an IP address, the other computer's code, with the scripted
// page host answering for the backend (and the browser demo mode).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot, settingsWith } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const FOUND = { id: 'peer-9', name: '<img src=x onerror="window.__hit=1">书房 Mac', os: 'macos', ip: '10.0.0.9',
  port: 24801, resolution: [2560, 1600] };

async function app(t, { setup, clock = false, inApp = true } = {}) {
  const srv = await startServer({ inApp });
  t.after(() => srv.close());
  if (setup) setup(srv.host);
  const page = await openPage(browser, srv.url + '/shell.html', { clock });
  t.after(() => page.close());
  // The devices page's scripts have run once the address line is filled.
  await page.locator('#localIp', { hasNotText: '获取中' }).waitFor();
  return { host: srv.host, page };
}

// A reply the test releases when it wants.
function gate() {
  let open;
  const p = new Promise((r) => { open = r; });
  return { wait: () => p, open: (v) => open(v) };
}

test('pairing with a computer found on the network: waiting, then paired and shown', async (t) => {
  const answer = gate();
  const { host, page } = await app(t, {
    setup: (h) => {
      h.on('discover_peers', () => JSON.stringify([FOUND]));
      h.on('start_pairing_request', async (a) => {
        await answer.wait();
        h.settings.machines.push({ id: a.id, name: 'Study', os: 'macos', role: 'controlled', resolution: [2560, 1600],
          x: 192, y: 0, addr: '10.0.0.9:24801', token: 'tok', on_canvas: true });
        return JSON.stringify({ peer_name: 'Study' });
      });
    },
  });
  await page.click('#connectMain');
  assert.equal(await page.textContent('#pairTitle'), '连接设备 · 自动检测');
  const row = page.locator('.pair-peer[data-id="peer-9"]');
  await row.waitFor();
  assert.equal(await row.locator('.pair-row-title').textContent(), FOUND.name);
  assert.equal(await row.locator('.pair-row-desc').textContent(), 'macOS · 10.0.0.9 · 同一局域网');
  assert.equal(await row.locator('.pair-badge').textContent(), 'Mac');
  assert.equal(await page.textContent('#pairLocalIp'), '本机 IP：10.1.2.3');
  await shot(page, 'pair-found');

  await row.locator('.pair-connect').click();
  assert.equal(await page.textContent('#pairTitle'), '连接设备 · 等待对方同意');
  assert.equal(await page.textContent('#pairWaitState'), '等待对方同意…');
  await host.until(() => host.callsOf('start_pairing_request').length === 1, 'the request');
  assert.deepEqual(host.callsOf('start_pairing_request')[0].args, { id: 'peer-9' });
  await shot(page, 'pair-waiting');
  answer.open();
  await page.locator('#toast.show', { hasText: '配对成功，设备已连接' }).waitFor();
  await page.locator('#pairModal').waitFor({ state: 'hidden' });
  // The bridge read the settings again: the new computer is listed and drawn.
  await page.locator('.machine-row[data-id="peer-9"] .machine-name', { hasText: 'Study' }).waitFor();
  await page.locator('.lblock[data-id="peer-9"]').waitFor();
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  assert.deepEqual(page.errors, []);
});

test('pairing by IP: blank input, a refusal shown as a failure, back, and a search that finds nothing', async (t) => {
  const { host, page } = await app(t, {
    setup: (h) => {
      h.on('get_local_ip', () => JSON.stringify({ ip: '' }));
      h.on('start_pairing_request_ip', () => { throw '对方拒绝了连接请求'; });
    },
  });
  await page.click('#connectArrow');
  await page.click('#connectMenu [data-method="ip"]');
  assert.equal(await page.textContent('#pairTitle'), '连接设备 · IP 直连');
  await page.locator('#pairLocalIp', { hasText: '未获取到' }).waitFor();
  assert.equal(await page.textContent('#pairLocalIp'), '本机 IP：未获取到（本机没有可用的局域网连接）');
  await page.fill('#pairIpInput', '   ');
  await page.click('#pairIpGo');
  assert.equal(await page.textContent('#pairIpError'), '先输入对方电脑的 IP 地址（在对方的这个弹窗里能看到「本机 IP」）。');
  assert.equal(host.callsOf('start_pairing_request_ip').length, 0);

  await page.fill('#pairIpInput', ' 10.0.0.7 ');
  await page.click('#pairIpGo');
  await page.locator('#pairWaitState', { hasText: '没有完成配对' }).waitFor();
  assert.equal(await page.textContent('#pairWaitError'), '对方拒绝了连接请求');
  assert.equal(await page.isVisible('#pairWaitError'), true);
  assert.deepEqual(host.callsOf('start_pairing_request_ip')[0].args, { ip: '10.0.0.7' });
  assert.equal(await page.locator('#toast.show', { hasText: '配对成功' }).count(), 0);
  await shot(page, 'pair-refused');
  await page.click('#pairBack');
  assert.equal(await page.textContent('#pairTitle'), '连接设备 · IP 直连');
  assert.equal(await page.isVisible('#pairIpError'), false);

  // Escape closes; opening again shows the chosen method and the list as it was.
  await page.keyboard.press('Escape');
  await page.locator('#pairModal').waitFor({ state: 'hidden' });
  await page.click('#connectMain');
  assert.equal(await page.textContent('#pairTitle'), '连接设备 · 自动检测');
  assert.equal(await page.textContent('#pairList .pair-row-title'), '暂未发现设备');
  await page.click('#pairRescan');
  assert.equal(await page.getAttribute('#pairRescan', 'class'), 'btn small spinning');
  await page.locator('#toast.show', { hasText: '搜索完成' }).waitFor();
  assert.equal(await page.getAttribute('#pairRescan', 'class'), 'btn small');
  // A click on the backdrop closes the dialog.
  await page.mouse.click(5, 300);
  await page.locator('#pairModal').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
});

test('pairing by code: digits only, paste fills all six, five digits are refused, six are sent', async (t) => {
  const { host, page } = await app(t, {
    setup: (h) => {
      h.on('start_code_pairing', () => JSON.stringify({ status: 'connected' }));
    },
  });
  await page.click('#connectArrow');
  await page.click('#connectMenu [data-method="verify"]');
  assert.equal(await page.textContent('#pairTitle'), '连接设备 · 输入验证码');
  const cell = (i) => page.locator('#pairCells .pair-cell').nth(i);
  await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('data-i') === '0');

  await page.keyboard.type('x');
  assert.equal(await cell(0).inputValue(), '');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-i')), '0');
  await page.keyboard.type('12345');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-i')), '5');
  await page.click('#pairSendCode');
  assert.equal(await page.textContent('#pairCodeStatus'), '先输完对方设备页上当前显示的 6 位验证码。');
  assert.match(await page.getAttribute('#pairCodeStatus', 'class'), /\bred\b/);
  assert.equal(host.callsOf('start_code_pairing').length, 0);
  // Backspace in an empty cell steps back.
  await cell(5).focus();
  await page.keyboard.press('Backspace');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-i')), '4');

  await cell(2).focus();
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text', '验证码：98-76 54 3!');
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await page.$$eval('#pairCells .pair-cell', (c) => c.map((x) => x.value)), ['9', '8', '7', '6', '5', '4']);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-i')), '5');
  await shot(page, 'pair-code');
  await page.click('#pairSendCode');
  await page.locator('#toast.show', { hasText: '配对成功，设备已连接' }).waitFor();
  assert.deepEqual(host.callsOf('start_code_pairing')[0].args, { code: '987654' });
  await page.locator('#pairModal').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
});

test('a code typed over the one already in the cells replaces it', async (t) => {
  const { host, page } = await app(t, {
    setup: (h) => { h.on('start_code_pairing', () => { throw '验证码不对或已过期'; }); },
  });
  await page.click('#connectArrow');
  await page.click('#connectMenu [data-method="verify"]');
  await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('data-i') === '0');
  const values = () => page.$$eval('#pairCells .pair-cell', (c) => c.map((x) => x.value).join(''));
  await page.keyboard.type('123456');
  await page.click('#pairSendCode');
  await page.locator('#pairWaitState', { hasText: '没有完成配对' }).waitFor();
  await page.click('#pairBack');
  // The user goes back into the first cell, caret after its digit, and types
  // the right code; a letter on the way changes nothing.
  await page.locator('#pairCells .pair-cell').first().click();
  await page.keyboard.press('End');
  await page.keyboard.type('98x7654');
  assert.equal(await values(), '987654');
  await page.click('#pairSendCode');
  await host.until(() => host.callsOf('start_code_pairing').length === 2, 'the second request');
  assert.deepEqual(host.callsOf('start_code_pairing').map((c) => c.args.code), ['123456', '987654']);
  assert.deepEqual(page.errors, []);
});

test('a backend that never answers ends on the page\'s own timeout', async (t) => {
  const { host, page } = await app(t, {
    clock: true,
    setup: (h) => { h.on('start_code_pairing', () => new Promise(() => {})); },
  });
  await page.click('#connectArrow');
  await page.click('#connectMenu [data-method="verify"]');
  await page.locator('#pairCells .pair-cell').first().fill('1');
  for (let i = 1; i < 6; i++) await page.locator('#pairCells .pair-cell').nth(i).fill(String(i + 1));
  await page.click('#pairSendCode');
  await host.until(() => host.callsOf('start_code_pairing').length === 1, 'the request');
  await page.clock.fastForward(89000);
  assert.equal(await page.textContent('#pairWaitState'), '等待对方同意…');
  await page.clock.fastForward(1500);
  await page.locator('#pairWaitState', { hasText: '没有完成配对' }).waitFor();
  assert.equal(await page.textContent('#pairWaitError'), '等待超时：对方没有回应。确认对方在线后重试，或换一种连接方式。');
});

test('demo mode: the demo computer is found and pairing by IP answers as a demo', async (t) => {
  const { page } = await app(t, { inApp: false });
  await page.click('#connectMain');
  await page.locator('.pair-peer[data-id="demo-mac"]').waitFor();
  assert.equal(await page.textContent('.pair-peer .pair-row-desc'), 'macOS · 192.168.1.24 · 同一局域网');
  await page.click('[data-pair-go="ip"]');
  await page.locator('#pairLocalIp', { hasText: '192.168.1.10' }).waitFor();
  await page.fill('#pairIpInput', '192.168.1.24');
  await page.click('#pairIpGo');
  await page.locator('#toast.show', { hasText: '演示模式：没有真的配对，在 Brindlewave 应用里才会连接对方' }).waitFor();
  assert.deepEqual(page.errors, []);
});

// A request can fail before it ever reaches the other computer: the heading
// over the error must not say it was sent.
test('a request that failed is not headed as sent, and the next one is headed as waiting again', async (t) => {
  const answer = gate();
  const { host, page } = await app(t, {
    setup: (h) => {
      h.on('start_pairing_request_ip', () => { throw 'IP 地址格式不对'; });
      h.on('start_code_pairing', () => { throw '需要先登录账号才能用验证码连接'; });
    },
  });
  const sends = [
    ['ip', async () => { await page.fill('#pairIpInput', '10.0.0.300'); await page.click('#pairIpGo'); },
      'IP 地址格式不对'],
    ['verify', async () => {
      await page.locator('#pairCells .pair-cell').first().focus();
      await page.keyboard.type('123456');
      await page.click('#pairSendCode');
    }, '需要先登录账号才能用验证码连接'],
  ];
  for (const [method, send, error] of sends) {
    await page.evaluate((m) => window.BW_openPairModal(m), method);
    await send();
    await page.locator('#pairWaitError', { hasText: error }).waitFor();
    const shown = await page.$eval('#pairModal', (m) => m.innerText);
    assert.equal(await page.textContent('#pairTitle'), '连接设备 · 没有完成配对');
    assert.equal(await page.textContent('#pairWaitState'), '没有完成配对');
    assert.doesNotMatch(shown, /等待对方同意|已向对方发送/, shown);
    await page.click('#pairBack');
    await page.keyboard.press('Escape');
  }
  // The next request is headed as sent while it waits.
  host.on('start_pairing_request_ip', () => answer.wait());
  await page.evaluate(() => window.BW_openPairModal('ip'));
  await page.fill('#pairIpInput', '10.0.0.7');
  await page.click('#pairIpGo');
  await host.until(() => host.callsOf('start_pairing_request_ip').length === 2, 'the second request');
  assert.equal(await page.textContent('#pairTitle'), '连接设备 · 等待对方同意');
  assert.match(await page.$eval('#pairModal', (m) => m.innerText), /已向对方发送连接请求。[^]*最长等 60 秒/);
  answer.open(JSON.stringify({ peer_name: 'x' }));
  await page.locator('#pairModal').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
});
