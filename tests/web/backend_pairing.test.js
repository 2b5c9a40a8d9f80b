// The connect dialog's IP and code screens inside the application, with the
// real backend behind both computers (two page hosts): what one user types,
// what the other user sees and answers, and what each backend then stored.
//
// Both ways end at the answering computer's engine on the fixed port 24801:
// a typed IP address is always asked there, and a code pairing proves its
// token at the LAN address the other computer registered in the account plus
// 24801. So the answering page host runs its engine on 24801 and registers
// LAN_IP in the account, an address of the namespace's own (an address from
// the account is never dialled at loopback). The file runs in a network
// namespace of its own (netns.js), browser and page hosts included: its 24801
// is never the one of a copy of the application running here.
'use strict';

const LAN_IP = '10.77.9.1';
if (require('./netns').rerunInOwnNetworkNamespace(module, { addresses: [LAN_IP] })) return;

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { launch, shot, pageHostFor, shellFor, eventually, computerSettings } = require('./harness');

const ENGINE_PORT = 24801;

let browser;
before(async () => {
  browser = await launch();
  // The code is pasted as a user would, through the clipboard.
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write']);
});
after(async () => { await browser.close(); });

const computer = (id, name) => computerSettings(id, name);

const host = pageHostFor;

async function shell(t, h) {
  const page = await shellFor(browser, t, h);
  await page.locator('#statusTitle', { hasText: '监听中' }).waitFor({ timeout: 15000 });
  return page;
}

async function openDialog(page, method) {
  await page.click('#connectArrow');
  await page.click('#connectMenu [data-method="' + method + '"]');
}

const toast = (page, text, timeout) => page.locator('#toast.show', { hasText: text }).waitFor({ timeout });
const failure = async (page) => {
  await page.locator('#pairWaitState', { hasText: '没有完成配对' }).waitFor({ timeout: 30000 });
  return page.textContent('#pairWaitError');
};
const readJson = (h, name) => JSON.parse(fs.readFileSync(path.join(h.config, name), 'utf8'));
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

test('pairing by IP address: a malformed address, a refusal, then an accepted request stored on both sides',
  async (t) => {
    const answering = await host(t, { settings: computer('study', '书房电脑'),
      args: ['--engine-port', String(ENGINE_PORT)] });
    const h = await host(t, { settings: computer('living', '客厅电脑') });
    const other = await shell(t, answering);
    const page = await shell(t, h);
    await openDialog(page, 'ip');
    assert.equal(await page.textContent('#pairTitle'), '连接设备 · IP 直连');

    // The backend judges the address's form before it connects anywhere.
    await page.fill('#pairIpInput', '127.0.0');
    await page.click('#pairIpGo');
    assert.equal(await failure(page), 'IP 地址格式不对：「127.0.0」。请输入对方电脑的局域网 IP，形如 192.168.1.23。');
    await page.click('#pairBack');

    // Blanks around the address are the user's slip, not part of it.
    await page.fill('#pairIpInput', ' 127.0.0.1 ');
    await page.click('#pairIpGo');
    await page.locator('#pairWaitState', { hasText: '等待对方同意…' }).waitFor();
    await other.locator('#pairReqCard:not([hidden])').waitFor({ timeout: 10000 });
    assert.equal(await other.textContent('#pairReqText'), '客厅电脑 想连接这台电脑');
    assert.match(await other.textContent('#pairReqSub'), /^来自 127\.0\.0\.1:\d+ · 同意后对方进入「我的设备」列表/);
    await other.click('#pairReqRefuse');
    await toast(other, '已拒绝这条连接请求');
    assert.equal(await failure(page), '对方拒绝了连接请求。确认对方确实想与你配对后，可以再发一次。');
    assert.equal(await page.locator('#toast.show', { hasText: '配对成功' }).count(), 0);
    assert.equal(h.settings().machines.length, 1, 'a refused request stored a machine');
    assert.equal(answering.settings().machines.length, 1, 'a refused request stored a machine on the other side');
    await shot(page, 'backend-pair-ip-refused');

    // Back on the IP screen the address is still there: ask again.
    await page.click('#pairBack');
    assert.equal(await page.inputValue('#pairIpInput'), ' 127.0.0.1 ');
    await page.click('#pairIpGo');
    await other.locator('#pairReqCard:not([hidden])').waitFor({ timeout: 10000 });
    await other.click('#pairReqAccept');
    await toast(other, '已同意，对方正在完成配对');
    await toast(page, '配对成功，设备已连接', 30000);
    await page.locator('#pairModal').waitFor({ state: 'hidden' });

    const stored = h.settings().machines.find((m) => m.id === 'peer-127-0-0-1');
    assert.ok(stored, 'the peer is not in settings.json');
    assert.equal(stored.name, '书房电脑');
    assert.equal(stored.addr, '127.0.0.1:' + ENGINE_PORT);
    assert.match(stored.token, /^[0-9a-f]{64}$/);
    assert.equal(stored.on_canvas, false);
    // The answering side stored the same pairing.
    const there = await eventually(() => answering.settings().machines.find((m) => m.token === stored.token),
      'the pairing in the answering computer\'s settings.json');
    assert.equal(there.name, '客厅电脑');
    assert.equal(there.addr, '127.0.0.1:' + ENGINE_PORT);
    await page.locator('.machine-row[data-id="peer-127-0-0-1"] .machine-name', { hasText: '书房电脑' }).waitFor();
    await shot(page, 'backend-pair-ip-paired');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(other.errors, []);
  });

const EMAIL = 'me@example.cn';
const PASSWORD = 'right password';

// Two computers signed in to one account of the stand-in account service,
// each registered under its name with the LAN address LAN_IP.
async function accountComputers(t) {
  const account = (name) => ['--device-name', name, '--heartbeat-cycle', '200', '--lan-ip', LAN_IP];
  const answering = await host(t, { settings: computer('study', '书房电脑'), fakeAccount: true,
    accounts: [[EMAIL, PASSWORD]], args: ['--engine-port', String(ENGINE_PORT), ...account('书房电脑')] });
  const h = await host(t, { settings: computer('living', '客厅电脑'),
    args: ['--account', answering.account, ...account('客厅电脑')] });
  for (const x of [answering, h]) {
    assert.deepEqual(JSON.parse(await x.call('auth_login', { email: EMAIL, password: PASSWORD })),
      { logged_in: true, email: EMAIL });
  }
  const list = await eventually(async () => {
    const l = JSON.parse(await answering.call('devices_list'));
    return l.devices.length === 2 && l.devices.every((d) => d.lan_ip === LAN_IP) && l;
  }, 'both computers registered', 20000);
  const idOf = async (x) => JSON.parse(await x.call('devices_list')).self_device_id;
  return { answering, h, answeringId: list.self_device_id, id: await idOf(h) };
}

test('pairing by code: a wrong code pasted fails, the code shown on the other computer typed and accepted',
  async (t) => {
    const { answering, h, answeringId, id } = await accountComputers(t);
    const other = await shell(t, answering);
    await other.locator('#myCode', { hasText: /^\d{6}$/ }).waitFor({ timeout: 15000 });
    const page = await shell(t, h);
    await openDialog(page, 'verify');
    assert.equal(await page.textContent('#pairTitle'), '连接设备 · 输入验证码');
    await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('data-i') === '0');

    // A code that differs from the shown one in every digit.
    const shown = await other.textContent('#myCode');
    const wrong = shown.split('').map((d) => String((Number(d) + 5) % 10)).join('');
    await page.evaluate((text) => navigator.clipboard.writeText(text), '验证码：' + wrong.slice(0, 3) + ' ' + wrong.slice(3));
    await page.keyboard.press('Control+V');
    assert.equal(await page.$$eval('#pairCells .pair-cell', (c) => c.map((x) => x.value).join('')), wrong);
    await page.click('#pairSendCode');
    assert.equal(await failure(page),
      '验证码不对或已过期：确认对方设备页上当前显示的 6 位码（每 60 秒刷新），输对后重试。');
    assert.equal(await page.locator('#toast.show', { hasText: '配对成功' }).count(), 0);
    await page.click('#pairBack');

    // The user types the code the other computer shows now over the wrong one.
    const code = await other.textContent('#myCode');
    await page.locator('#pairCells .pair-cell').first().click();
    await page.keyboard.press('End');
    await page.keyboard.type(code);
    assert.equal(await page.$$eval('#pairCells .pair-cell', (c) => c.map((x) => x.value).join('')), code);
    await page.click('#pairSendCode');
    await page.locator('#pairWaitState', { hasText: '等待对方同意…' }).waitFor();

    await other.locator('#codeReqCard:not([hidden])').waitFor({ timeout: 15000 });
    assert.equal(await other.textContent('#codeReqText'), '客厅电脑 想连接这台电脑');
    assert.equal(await other.textContent('#codeReqSub'),
      '账号 ' + EMAIL + ' · 对方输入了本机验证码 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）');
    await shot(other, 'backend-pair-code-request');
    await other.click('#codeReqAccept');
    await toast(other, '已同意，对方正在完成配对');
    // The typing side proves its new token at the other engine, which admits
    // it once it restarted with the pre-authorisation.
    await toast(page, '配对成功，设备已连接', 60000);
    await page.locator('#pairModal').waitFor({ state: 'hidden' });

    const stored = h.settings().machines.find((m) => m.id === 'acct-' + answeringId);
    assert.ok(stored, 'the other computer is not in settings.json');
    assert.equal(stored.name, '书房电脑');
    assert.equal(stored.addr, LAN_IP + ':' + ENGINE_PORT);
    assert.ok(stored.token, 'stored without a token');
    assert.equal(stored.path, undefined);
    assert.equal(stored.on_canvas, false);
    // The accepting side keeps only the token's digest, as a pre-authorisation
    // of the typing computer, and lists that computer without a token.
    assert.deepEqual(readJson(answering, 'preauth.json').grants,
      [{ device_id: id, digest: sha256(stored.token), name: '客厅电脑' }]);
    const listed = answering.settings().machines.find((m) => m.id === 'acct-' + id);
    assert.ok(listed, 'the typing computer is not in the accepting side\'s settings.json');
    assert.equal(listed.token, undefined);
    await page.locator('.machine-row[data-id="acct-' + answeringId + '"] .machine-name', { hasText: '书房电脑' })
      .waitFor();
    await shot(page, 'backend-pair-code-paired');
    assert.deepEqual(page.errors, []);
    assert.deepEqual(other.errors, []);
  });
