// The logs page: engine lines from the scripted page host merged with the
// page's own log ring, filters, pause, hide-until-now and export; and the
// page in browser demo mode.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const rowTexts = (page) => page.$$eval('#logList .log-row', (rows) => rows.map((r) =>
  Array.from(r.children).map((c) => c.textContent)));

async function pick(page, select, label) {
  await page.click('#' + select + ' .bw-select-btn');
  await page.click('#' + select + ' .bw-option[data-value="' + label + '"]');
}

test('engine and page lines merged, filtered, paused, hidden up to now and exported', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  const now = Math.floor(Date.now() / 1000);
  let entries = [
    { ts: now - 300, category: 'engine', level: 'info', text: 'engine started' },
    { ts: now - 200, category: 'relay', level: 'error', text: '<b>relay</b> failed' },
    { ts: now - 100, category: 'session', level: 'warn', text: 'Session slow' },
    { ts: 0, category: 'system', level: 'info', text: 'a line without time' },
  ];
  host.on('read_logs', () => JSON.stringify({ path: '/cfg/logs/engine.log', total: 42, entries }));
  let exportFails = true;
  host.on('export_logs', () => {
    if (exportFails) throw '引擎日志尚不存在（引擎还没有写过日志）';
    return '/cfg/logs/engine-export-7.log';
  });
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  // A page log entry in the same second as an engine line follows it.
  const uiTs = await page.evaluate(() => {
    window.BW_logUi('error', '页面出错了');
    return window.BW_uiLogs().pop().ts;
  });
  entries.push({ ts: uiTs, category: 'engine', level: 'info', text: 'same second' });

  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logMeta', { hasText: '日志文件：/cfg/logs/engine.log' }).waitFor();
  const rows = await rowTexts(page);
  assert.deepEqual(rows.slice(0, 4).map((r) => r.slice(1)), [
    ['系统', '信息', 'a line without time'],
    ['引擎', '信息', 'engine started'],
    ['中继', '错误', '<b>relay</b> failed'],
    ['会话', '警告', 'Session slow'],
  ]);
  assert.equal(rows[0][0], '--:--:--');
  assert.match(rows[1][0], /^\d\d:\d\d:\d\d$/);
  const same = rows.findIndex((r) => r[3] === 'same second');
  const mine = rows.findIndex((r) => r[3] === '页面出错了');
  assert.ok(same >= 4 && mine > same, JSON.stringify(rows));
  assert.deepEqual(rows[mine].slice(1), ['界面', '错误', '页面出错了']);
  assert.equal(await page.locator('#logList b').count(), 0);
  assert.match(await page.textContent('#logMeta'),
    /^引擎日志共 42 条 · 当前显示 \d+ 条（含界面日志） · 日志文件：\/cfg\/logs\/engine\.log$/);
  assert.equal(await page.getAttribute('#logList .log-row:nth-child(3)', 'class'), 'log-row error');
  await shot(page, 'logs-all');

  // Level, category and text filters; text matches whatever the case.
  await pick(page, 'logLevel', '错误');
  assert.deepEqual((await rowTexts(page)).map((r) => r[3]), ['<b>relay</b> failed', '页面出错了']);
  await pick(page, 'logCat', '中继');
  assert.deepEqual((await rowTexts(page)).map((r) => r[3]), ['<b>relay</b> failed']);
  await pick(page, 'logLevel', '全部级别');
  await pick(page, 'logCat', '全部分类');
  await page.fill('#logSearch', '  SESSION ');
  assert.deepEqual((await rowTexts(page)).map((r) => r[3]), ['Session slow']);
  await page.fill('#logSearch', 'nothing like this');
  assert.equal(await page.textContent('#logList'), '没有符合条件的日志');
  assert.match(await page.textContent('#logMeta'), /当前显示 0 条/);
  await page.fill('#logSearch', '');

  // Paused: neither the timer nor a switch back refreshes; "继续" does at once.
  await page.click('#logPause');
  assert.equal(await page.textContent('#logPause'), '继续');
  assert.equal(await page.textContent('#logLiveText'), '已暂停');
  assert.equal(await page.$eval('#logLiveDot', (d) => d.style.background), 'rgb(189, 189, 189)');
  entries = entries.concat([{ ts: now - 50, category: 'pairing', level: 'info', text: 'new while paused' }]);
  const reads = host.callsOf('read_logs').length;
  await page.click('#sidebar a[href="devices.html"]');
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logList').waitFor();
  assert.equal(host.callsOf('read_logs').length, reads);
  assert.equal(await page.locator('#logList .log-row', { hasText: 'new while paused' }).count(), 0);
  await page.click('#logPause');
  assert.equal(await page.textContent('#logLiveText'), '实时刷新中');
  await page.locator('#logList .log-row', { hasText: 'new while paused' }).waitFor();

  // Hide up to now: older lines go; a later one shows on the next refresh.
  await page.click('#logClear');
  await page.locator('#toast.show', { hasText: '已清空显示（日志文件未改动，新日志会继续出现）' }).waitFor();
  assert.equal(await page.textContent('#logList'), '没有符合条件的日志');
  entries = entries.concat([{ ts: now + 30, category: 'update', level: 'info', text: 'after the cut' }]);
  await page.locator('#logList .log-row', { hasText: 'after the cut' }).waitFor();
  assert.deepEqual((await rowTexts(page)).map((r) => r[3]), ['after the cut']);

  // Export: the backend's text on failure, the path on success.
  await page.click('#logExport');
  await page.locator('#toast.show', { hasText: '引擎日志尚不存在（引擎还没有写过日志）' }).waitFor();
  exportFails = false;
  await page.click('#logExport');
  await page.locator('#toast.show', { hasText: '已导出到：/cfg/logs/engine-export-7.log' }).waitFor();

  // A failed read says so and keeps the list.
  host.on('read_logs', () => { throw 'engine log unreadable'; });
  await page.locator('#logMeta', { hasText: '读取日志失败：engine log unreadable' }).waitFor();
  assert.deepEqual((await rowTexts(page)).map((r) => r[3]), ['after the cut']);
  assert.deepEqual(page.errors.filter((e) => e.indexOf('页面出错了') < 0), []);
});

test('a list scrolled up keeps its place on refresh; at its end it follows new lines', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const now = Math.floor(Date.now() / 1000);
  let entries = [];
  for (let i = 0; i < 120; i++) entries.push({ ts: now - 1000 + i, category: 'engine', level: 'info', text: 'line ' + i });
  srv.host.on('read_logs', () => JSON.stringify({ path: '', total: entries.length, entries }));
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logList .log-row', { hasText: 'line 119' }).waitFor();
  const atEnd = () => page.$eval('#logList', (l) => l.scrollHeight - l.scrollTop - l.clientHeight <= 1);
  assert.equal(await atEnd(), true);

  entries = entries.concat([{ ts: now - 500, category: 'engine', level: 'info', text: 'line 120' }]);
  await page.locator('#logList .log-row', { hasText: 'line 120' }).waitFor();
  assert.equal(await atEnd(), true);

  await page.$eval('#logList', (l) => { l.scrollTop = 200; });
  entries = entries.concat([{ ts: now - 499, category: 'engine', level: 'info', text: 'line 121' }]);
  await page.locator('#logList .log-row', { hasText: 'line 121' }).waitFor();
  assert.equal(await page.$eval('#logList', (l) => l.scrollTop), 200);
});

test('in browser demo mode the page shows its own log and says why the engine log is missing', async (t) => {
  const srv = await startServer();
  t.after(() => srv.close());
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logMeta', { hasText: '演示模式' }).waitFor();
  assert.match(await page.textContent('#logMeta'),
    /^引擎日志共 0 条 · 当前显示 \d+ 条（含界面日志） · 演示模式：引擎日志只在 Brindlewave 应用内有，这里显示界面日志$/);
  await page.locator('#logList .log-row', { hasText: '界面日志收集已启动' }).first().waitFor();
  await page.click('#logExport');
  await page.locator('#toast.show', { hasText: '仅在 Brindlewave 应用内可用' }).waitFor();
  await shot(page, 'logs-demo');
  assert.deepEqual(page.errors, []);
});

test('after "清空显示" a line of the same second stays hidden and one of the next second shows', async (t) => {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const T = Math.floor(Date.now() / 1000) + 3600;
  let entries = [{ ts: T - 1, category: 'engine', level: 'info', text: 'before' }];
  srv.host.on('read_logs', () => JSON.stringify({ path: '', total: entries.length, entries }));
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await page.click('#sidebar a[href="logs.html"]');
  await page.locator('#logList .log-row', { hasText: 'before' }).waitFor();
  await page.clock.setFixedTime(T * 1000 + 999);
  await page.click('#logClear');
  entries = entries.concat([
    { ts: T, category: 'engine', level: 'info', text: 'same second' },
    { ts: T + 1, category: 'engine', level: 'info', text: 'next second' },
  ]);
  await page.locator('#logList .log-row', { hasText: 'next second' }).waitFor();
  assert.deepEqual(await page.$$eval('#logList .log-row .txt', (r) => r.map((e) => e.textContent)), ['next second']);
});
