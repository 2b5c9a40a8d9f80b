// The settings page as a user works it: every switch and select saved as a
// whole settings object with the copy it was made from and read back, theme
// and language, recording hotkeys, conflicts, the defaults again, settings
// that cannot be read, and a save the backend refuses.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot, settingsWith } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const MACHINES = [
  { id: 'mac', name: '本机', os: 'macos', role: 'controller', resolution: [1920, 1080], x: 0, y: 0, on_canvas: true },
  { id: 'peer-1', name: '<b>书房</b>', os: 'windows', role: 'controlled', resolution: [1920, 1080], x: 192, y: 0,
    addr: '10.0.0.7:24801', token: 'tok', on_canvas: true },
];

async function settingsPage(t, { settings, inApp = true } = {}) {
  const srv = await startServer({ inApp });
  t.after(() => srv.close());
  if (inApp) srv.host.settings = settings || settingsWith(MACHINES, { self_id: 'mac' });
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await openSettings(page);
  return { srv, host: srv.host, page };
}

async function openSettings(page) {
  await page.click('#sidebar a[href="settings.html"]');
  await page.locator('#gotoRows .hk-row').first().waitFor();
  // The switches save only once bound to the stored settings.
  await page.locator('[data-set-bound]').first().waitFor();
}

function saved(host) {
  const calls = host.callsOf('save_settings');
  return JSON.parse(calls[calls.length - 1].args.settings);
}
const at = (s, path) => path.split('.').reduce((o, k) => o[k], s);

const SWITCHES = ['general.autostart', 'general.auto_reconnect', 'general.discovery', 'general.discoverable',
  'crossing.enabled', 'crossing.block_corners', 'crossing.swap_cmd_win', 'crossing.locked', 'clipboard.sync_text',
  'clipboard.sync_files', 'clipboard.sync_image', 'appearance.float_window'];
const SELECTS = [
  ['setCloseBehavior', '直接退出应用', 'general.close_behavior', 'quit'],
  ['setDwell', '200 ms', 'crossing.dwell_ms', 200],
  ['setDwell', '0 ms', 'crossing.dwell_ms', 0],
  ['setClipLimit', '256 KB', 'clipboard.limit_bytes', 262144],
  ['setClipHistory', '不保留', 'clipboard.history_count', 0],
  ['setTheme', '深色', 'appearance.theme', 'dark'],
];

// Each save also carries the copy it was made from (what was read, then what
// was last sent), so the backend applies only the change.
test('every switch and select is saved at once and read back after a reload', async (t) => {
  const { host, page } = await settingsPage(t);
  let base = JSON.stringify(host.settings);
  const carriesBase = (what) => {
    const calls = host.callsOf('save_settings');
    const last = calls[calls.length - 1].args;
    assert.equal(last.base, base, what + ' carries the copy it was made from');
    base = last.settings;
  };
  for (const path of SWITCHES) {
    const sw = page.locator('[data-set="' + path + '"]');
    const was = await sw.getAttribute('aria-checked') === 'true';
    assert.equal(was, at(host.settings, path), path + ' shows the stored value');
    const n = host.callsOf('save_settings').length;
    await sw.click();
    await host.until(() => host.callsOf('save_settings').length > n, 'save of ' + path);
    assert.equal(at(saved(host), path), !was, path);
    carriesBase(path);
  }
  for (const [id, label, path, value] of SELECTS) {
    const n = host.callsOf('save_settings').length;
    await page.click('#' + id + ' .bw-select-btn');
    await page.click('#' + id + ' .bw-option[data-value="' + label + '"]');
    await host.until(() => host.callsOf('save_settings').length > n, 'save of ' + path);
    assert.equal(at(saved(host), path), value, path);
    carriesBase(path);
  }
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  // The paired machine and everything else went along untouched.
  assert.deepEqual(saved(host).machines, MACHINES);
  await shot(page, 'settings-changed');

  await page.reload();
  await openSettings(page);
  for (const path of SWITCHES) {
    await page.locator('[data-set="' + path + '"][aria-checked="' + at(host.settings, path) + '"]').waitFor();
  }
  assert.equal(await page.textContent('#setCloseBehavior .value'), '直接退出应用');
  assert.equal(await page.textContent('#setDwell .value'), '0 ms');
  assert.equal(await page.textContent('#setClipLimit .value'), '256 KB');
  assert.equal(await page.textContent('#setClipHistory .value'), '不保留');
  assert.equal(await page.textContent('#setTheme .value'), '深色');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  assert.deepEqual(page.errors, []);
});

// The stored settings are slow to come (a busy backend): a control clicked
// meanwhile would flip and then jump back to the stored value.
test('switches and selects take no click until they show the stored settings', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  host.settings = settingsWith(MACHINES, { self_id: 'mac' });
  host.settings.crossing.dwell_ms = 200;
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await page.locator('#statusTitle').waitFor();
  // From here every read of the settings waits until the test lets it go
  // (held in the page: held in the host, the reads would take up every
  // connection the browser opens to it).
  await page.evaluate(() => {
    const read = window.BW.getSettings;
    const arrived = new Promise((r) => { window.settingsArrive = r; });
    window.BW.getSettings = () => arrived.then(read);
  });
  await page.click('#sidebar a[href="settings.html"]');
  const controls = [['[data-set="crossing.locked"]', 'aria-checked', 'false'],
    ['[data-set="general.autostart"]', 'aria-checked', 'true'], ['#setDwell', 'class', 'bw-select']];
  const state = () => page.evaluate((cs) => cs.map(([sel, attr]) => {
    const e = document.querySelector(sel);
    return [e.getAttribute(attr), (e.matches('button') ? e : e.querySelector('button')).disabled];
  }), controls);
  await page.locator('#setDwell').waitFor();
  const before = await state();
  for (const [sel] of controls) {
    const box = await page.locator(sel).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  }
  assert.deepEqual(await state(), before);
  assert.ok(before.every(([, disabled]) => disabled), JSON.stringify(before));

  // The page is left before the settings arrive; back on it, every control
  // shows the stored value and works.
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('.page-node[data-page="logs"]').waitFor();
  await page.evaluate(() => window.settingsArrive());
  await page.click('#sidebar a[href="settings.html"]');
  await page.waitForFunction(() => !document.querySelector('#setDwell .bw-select-btn').disabled);
  assert.deepEqual(await state(), [['false', false], ['true', false], ['bw-select', false]]);
  assert.equal(await page.textContent('#setDwell .value'), '200 ms');
  assert.equal(host.callsOf('save_settings').length, 0);
  await page.click('[data-set="crossing.locked"]');
  await host.until(() => host.callsOf('save_settings').length === 1, 'the save');
  assert.equal(saved(host).crossing.locked, true);
  assert.deepEqual(page.errors, []);
});

test('a dwell the select does not offer leaves it on its first display', async (t) => {
  const s = settingsWith(MACHINES, { self_id: 'mac' });
  s.crossing.dwell_ms = 150;
  s.crossing.locked = true;
  const { page } = await settingsPage(t, { settings: s });
  await page.locator('[data-set="crossing.locked"][aria-checked="true"]').waitFor();
  assert.equal(await page.textContent('#setDwell .value'), '100 ms');
});

test('choosing English saves it and reloads with English sidebar and titles', async (t) => {
  const { host, page } = await settingsPage(t);
  await page.click('#setLanguage .bw-select-btn');
  await Promise.all([
    page.waitForEvent('load'),
    page.click('#setLanguage .bw-option[data-value="English"]'),
  ]);
  assert.equal(saved(host).appearance.language, 'en');
  await page.locator('.page-node .page-title', { hasText: 'Devices' }).waitFor();
  assert.deepEqual(await page.$$eval('#sidebar .nav-item .label', (e) => e.map((x) => x.textContent)),
    ['Devices', 'Screen', 'Settings', 'Logs', 'About']);
  await openSettings(page);
  assert.equal(await page.textContent('.page-node[data-page="settings"] .page-title'), 'Settings');
  assert.equal(await page.textContent('#setLanguage .value'), 'English');
});

test('recording hotkeys: modifiers wait, conflicts are refused, Escape keeps the old keys', async (t) => {
  const { host, page } = await settingsPage(t);
  const caps = (id) => page.$$eval('.hk-row[data-hk="' + id + '"] .keycap', (e) => e.map((x) => x.textContent));
  assert.deepEqual(await caps('switch-next'), ['Ctrl', 'Alt', '→']);
  assert.deepEqual(await caps('goto-mac'), ['Ctrl', 'Alt', '1']);
  assert.deepEqual(await caps('goto-peer-1'), ['Ctrl', 'Alt', '2']);
  assert.equal(await page.textContent('.hk-row[data-hk="goto-peer-1"] .set-title'), '<b>书房</b>');

  await page.click('.hk-row[data-hk="switch-next"]');
  assert.deepEqual(await caps('switch-next'), ['Ctrl', 'Alt', '按下按键...']);
  await shot(page, 'settings-recording');
  await page.keyboard.down('Shift');
  assert.deepEqual(await caps('switch-next'), ['Ctrl', 'Alt', '按下按键...']);
  await page.keyboard.press('K');
  await page.keyboard.up('Shift');
  await page.locator('#toast.show', { hasText: '快捷键已更新' }).waitFor();
  assert.deepEqual(await caps('switch-next'), ['Shift', 'K']);
  assert.deepEqual(saved(host).hotkeys, [{ id: 'switch-next', keys: 'Shift+K' }, { id: 'lock', keys: 'Ctrl+Alt+L' }]);

  // Ctrl+Alt+L belongs to lock: refused, the old keys come back, nothing saved.
  const n = host.callsOf('save_settings').length;
  await page.click('.hk-row[data-hk="switch-next"]');
  await page.keyboard.press('Control+Alt+L');
  await page.locator('#toast.show', { hasText: '与已有快捷键冲突，已还原' }).waitFor();
  assert.deepEqual(await caps('switch-next'), ['Shift', 'K']);
  // So does the unstored default of the second machine.
  await page.click('.hk-row[data-hk="lock"]');
  await page.keyboard.press('Control+Alt+2');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.hk-row[data-hk="lock"] .keycap'),
    (e) => e.textContent).join('+') === 'Ctrl+Alt+L');
  await page.locator('#toast.show', { hasText: '与已有快捷键冲突，已还原' }).waitFor();
  assert.equal(host.callsOf('save_settings').length, n);

  await page.click('.hk-row[data-hk="goto-peer-1"]');
  await page.keyboard.press('Escape');
  assert.deepEqual(await caps('goto-peer-1'), ['Ctrl', 'Alt', '2']);

  // A key without modifiers and a new entry for a machine's goto.
  await page.click('.hk-row[data-hk="goto-peer-1"]');
  await page.keyboard.press('F5');
  await page.locator('#toast.show', { hasText: '快捷键已更新' }).waitFor();
  await page.click('.hk-row[data-hk="switch-prev"]');
  await page.keyboard.press('Control+Alt+ArrowUp');
  await host.until(() => saved(host).hotkeys.length === 4, 'the second new entry');
  assert.deepEqual(saved(host).hotkeys, [{ id: 'switch-next', keys: 'Shift+K' }, { id: 'lock', keys: 'Ctrl+Alt+L' },
    { id: 'goto-peer-1', keys: 'F5' }, { id: 'switch-prev', keys: 'Ctrl+Alt+↑' }]);
  assert.deepEqual(page.errors, []);
});

test('reset gives the defaults with one goto per machine in order, dropping gotos of machines gone', async (t) => {
  const s = settingsWith(MACHINES, { self_id: 'mac' });
  s.hotkeys = [{ id: 'switch-next', keys: 'F1' }, { id: 'goto-old', keys: 'Ctrl+Alt+9' }, { id: 'goto-mac', keys: 'F2' }];
  const { host, page } = await settingsPage(t, { settings: s });
  await page.click('#hkReset');
  await page.locator('#toast.show', { hasText: '已恢复默认快捷键' }).waitFor();
  assert.deepEqual(saved(host).hotkeys, [
    { id: 'switch-next', keys: 'Ctrl+Alt+→' }, { id: 'switch-prev', keys: 'Ctrl+Alt+←' },
    { id: 'lock', keys: 'Ctrl+Alt+L' }, { id: 'goto-mac', keys: 'Ctrl+Alt+1' }, { id: 'goto-peer-1', keys: 'Ctrl+Alt+2' },
  ]);
  assert.deepEqual(await page.$$eval('.hk-row[data-hk="goto-mac"] .keycap', (e) => e.map((x) => x.textContent)),
    ['Ctrl', 'Alt', '1']);
});

// The backend cannot hand out the settings: the controls stay disabled and
// the hotkey rows show no keys and record nothing (they would show defaults,
// not what is stored), the page says why and offers to read again; once the
// backend answers, the retry shows the stored settings and hotkeys.
test('settings that cannot be read are reported with a retry, and the controls wait for them', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  host.settings = settingsWith(MACHINES, { self_id: 'mac' });
  host.settings.crossing.locked = true;
  host.settings.hotkeys = [{ id: 'lock', keys: 'Ctrl+Alt+K' }];
  const real = host.handlers.get_settings;
  let readable = false;
  host.on('get_settings', () => { if (!readable) throw 'settings lock poisoned'; return real(); });
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await page.click('#sidebar a[href="settings.html"]');
  const notice = page.locator('#setReadFail');
  await notice.waitFor();
  assert.match(await notice.textContent(), /没有读到当前设置.*原因：settings lock poisoned/);
  const locked = page.locator('[data-set="crossing.locked"]');
  assert.equal(await locked.isDisabled(), true);
  assert.equal(await page.locator('#setDwell .bw-select-btn').isDisabled(), true);
  const keycaps = (id) => page.$$eval('.hk-row[data-hk="' + id + '"] .keycap', (e) => e.map((x) => x.textContent));
  assert.deepEqual(await keycaps('lock'), []);
  assert.equal(await page.locator('#gotoRows .hk-row').count(), 0);
  await page.click('.hk-row[data-hk="lock"]');
  await page.locator('#toast.show', { hasText: '没有读到当前设置，快捷键暂时不能修改' }).waitFor();

  // Still unreadable: the retry asks again and says so again.
  const reads = host.callsOf('get_settings').length;
  await page.click('#setReadRetry');
  await host.until(() => host.callsOf('get_settings').length > reads, 'the second read');
  await page.locator('#setReadRetry:not([disabled])').waitFor();
  assert.equal(await locked.isDisabled(), true);

  readable = true;
  await page.click('#setReadRetry');
  await page.locator('[data-set="crossing.locked"][aria-checked="true"]:not([disabled])').waitFor();
  assert.equal(await notice.count(), 0);
  assert.equal(await page.locator('#setDwell .bw-select-btn').isDisabled(), false);
  assert.deepEqual(await keycaps('lock'), ['Ctrl', 'Alt', 'K']);
  assert.deepEqual(await page.$$eval('#gotoRows .hk-row', (e) => e.map((x) => x.getAttribute('data-hk'))),
    ['goto-mac', 'goto-peer-1']);
  assert.equal(host.callsOf('save_settings').length, 0);
  assert.deepEqual(page.errors, []);
});

test('a save the backend refuses is shown, and the controls show what is stored', async (t) => {
  const { host, page } = await settingsPage(t);
  host.on('save_settings', () => { throw 'Permission denied (os error 13)'; });
  await page.click('[data-set="crossing.locked"]');
  await page.locator('#toast.show', { hasText: '设置没有保存：Permission denied (os error 13)' }).waitFor();
  await page.locator('[data-set="crossing.locked"][aria-checked="false"]').waitFor();
  await page.click('.hk-row[data-hk="lock"]');
  await page.keyboard.press('Control+Alt+K');
  await page.locator('#toast.show', { hasText: '快捷键没有保存：Permission denied (os error 13)' }).waitFor();
  assert.deepEqual(await page.$$eval('.hk-row[data-hk="lock"] .keycap', (e) => e.map((x) => x.textContent)),
    ['Ctrl', 'Alt', 'L']);
  assert.equal(host.settings.crossing.locked, false);
});

test('demo mode: settings are kept in the browser and the samples change nothing', async (t) => {
  const { page } = await settingsPage(t, { inApp: false });
  await page.click('[data-set="crossing.locked"]');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('bw-settings-v1') || '{}').crossing?.locked === true);
  await page.click('[data-sample="去授权"]');
  await page.locator('#toast.show').waitFor();
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('bw-settings-v1'))).crossing.locked, true);
  assert.deepEqual(page.errors, []);
});
