// The layout canvas as a user drives it: dragging, snapping, refusals,
// resizing, zoom, discovered computers and putting machines on and off the
// canvas, with the layout the scripted page host receives checked.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot, settingsWith } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const SELF = { id: 'self', name: '本机', os: 'linux', role: 'controller', resolution: [1920, 1080], x: 0, y: 0,
  on_canvas: true };
function peer(extra) {
  return Object.assign({ id: 'peer', name: '<i>书房</i> Mac', os: 'macos', role: 'controlled', resolution: [1280, 720],
    x: 300, y: 0, addr: '10.0.0.7:24801', token: 'tok', on_canvas: true }, extra || {});
}

async function canvas(t, { machines, peers = [], viewport } = {}) {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  srv.host.settings = settingsWith(machines);
  srv.host.on('discover_peers', () => JSON.stringify(peers));
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  if (viewport) await page.setViewportSize(viewport);
  for (const m of machines) {
    if (m.on_canvas !== false) await page.locator('.lblock[data-id="' + m.id + '"]').waitFor();
  }
  // The first discovery answer rebuilds the canvas: tests start once the
  // page has taken it, so no block they measure is replaced under them.
  await srv.host.until(() => srv.host.callsOf('discover_peers').length > 0, 'discovery');
  await page.waitForFunction(() => window.BW_canvasView.state.peers !== undefined);
  return { host: srv.host, page };
}

function lastSaved(host) {
  const calls = host.callsOf('save_settings');
  return calls.length ? JSON.parse(calls[calls.length - 1].args.settings) : null;
}
function machine(s, id) { return s.machines.filter((m) => m.id === id)[0]; }
async function scale(page) { return page.evaluate(() => window.BW_zoomApi.get().scale); }

// Presses on a block (or its handle) and moves by dx, dy screen pixels.
async function drag(page, selector, dx, dy) {
  const b = await page.locator(selector).boundingBox();
  const handle = selector.endsWith('.lb-resize');
  const x = handle ? b.x + b.width / 2 : b.x + 12;
  const y = handle ? b.y + b.height / 2 : b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2);
  await page.mouse.move(x + dx, y + dy);
  await page.mouse.up();
}

async function recordRefusals(page) {
  await page.evaluate(() => {
    window.__refused = [];
    new MutationObserver((list) => list.forEach((m) => {
      if (m.target.classList.contains('refused')) window.__refused.push(m.target.getAttribute('data-id'));
    })).observe(document.getElementById('layoutBoard'), { subtree: true, attributeFilter: ['class'] });
  });
}

test('a block dropped next to another snaps to its edge and the layout is saved without ghosts', async (t) => {
  const { host, page } = await canvas(t, {
    machines: [SELF, peer()],
    peers: [{ id: 'g1', name: '客厅 PC', os: 'windows', ip: '10.0.0.9', port: 24801, resolution: [0, 0] }],
  });
  await page.locator('.lblock.ghost[data-id="g1"]').waitFor();
  const k = await scale(page);
  // Let go 3 px right of the local screen's edge and 2 px low: both snap.
  await drag(page, '.lblock[data-id="peer"]', (192 - 300) * k + 3, 2);
  await host.until(() => host.callsOf('save_settings').length > 0, 'the save');
  const s = lastSaved(host);
  assert.deepEqual([machine(s, 'peer').x, machine(s, 'peer').y], [192, 0]);
  assert.deepEqual([machine(s, 'self').x, machine(s, 'self').y], [0, 0]);
  assert.deepEqual(s.machines.map((m) => m.id), ['self', 'peer']);
  assert.equal(machine(s, 'peer').token, 'tok');
  assert.equal(await page.textContent('#layoutNote'),
    '本机 右边缘滑出 → 进入 <i>书房</i> Mac（仅重叠段可穿） · <i>书房</i> Mac 左边缘滑出 → 进入 本机');
  assert.equal(await page.locator('#layoutCard i').count(), 0);
  await shot(page, 'canvas-snapped');

  // A drop onto the local screen is refused: back in place, red, not saved.
  await recordRefusals(page);
  const before = await page.locator('.lblock[data-id="peer"]').boundingBox();
  await drag(page, '.lblock[data-id="peer"]', -100 * k, 0);
  await page.waitForFunction(() => window.__refused.includes('peer'));
  assert.deepEqual(await page.locator('.lblock[data-id="peer"]').boundingBox(), before);
  assert.equal(host.callsOf('save_settings').length, 1);
  assert.deepEqual(page.errors, []);
});

test('overlap and crossing rules: touching edges and half a unit', async (t) => {
  const { page } = await canvas(t, { machines: [SELF] });
  const r = await page.evaluate(() => {
    const a = { name: 'A', x: 0, y: 0, w: 192, h: 108 };
    const ov = window.BW_canvasView.overlaps;
    const at = (x, extra) => Object.assign({ name: 'B', x, y: 0, w: 100, h: 108 }, extra || {});
    return {
      touching: ov(a, at(192)),
      underHalf: ov(a, at(191.6)),
      half: ov(a, at(191.5)),
      overHalf: ov(a, at(191.4)),
      flush: window.BW_crossNote([a, at(192.5)]),
      halfHeight: window.BW_crossNote([a, at(192.5, { h: 54 })]),
      gap: window.BW_crossNote([a, at(192.8)]),
    };
  });
  assert.deepEqual(r, {
    touching: false,
    underHalf: false,
    half: false,
    overHalf: true,
    flush: 'A 右边缘滑出 → 进入 B · B 左边缘滑出 → 进入 A',
    halfHeight: 'A 右边缘滑出 → 进入 B（仅重叠段可穿） · B 左边缘滑出 → 进入 A',
    gap: '把屏幕块拖到与另一块边缘贴合后，这里会显示穿越方向',
  });
});

test('zoom: 100% is one pixel per unit, a drop at 103.27 is saved as 103.3, wheel and fit', async (t) => {
  const { host, page } = await canvas(t, { machines: [SELF, peer({ x: 100.27, y: 150 })] });
  await page.click('#zoomPct');
  await page.click('#zoomPop [data-pct="100"]');
  assert.equal(await page.textContent('#zoomPct'), '100%');
  assert.ok(Math.abs((await page.locator('.lblock[data-id="peer"]').boundingBox()).width - 128) < 0.05);

  await drag(page, '.lblock[data-id="peer"]', 3, 0);
  await host.until(() => host.callsOf('save_settings').length > 0, 'the save');
  assert.deepEqual([machine(lastSaved(host), 'peer').x, machine(lastSaved(host), 'peer').y], [103.3, 150]);

  // Ctrl + wheel zooms at the pointer and stops at four times the fit scale.
  const board = await page.locator('#layoutBoard').boundingBox();
  await page.mouse.move(board.x + 100, board.y + 100);
  await page.keyboard.down('Control');
  for (let i = 0; i < 16; i++) await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  await page.waitForFunction(() => window.BW_zoomApi.get().zoom === 4);
  const z = await page.evaluate(() => window.BW_zoomApi.get());
  assert.equal(await page.textContent('#zoomPct'), Math.round(z.scale * 100) + '%');
  await page.click('#zoomFit');
  assert.equal(await page.evaluate(() => window.BW_zoomApi.get().zoom), 1);
  // Zooming at a point keeps what lies under it in place.
  const moved = await page.evaluate(() => {
    const board = document.getElementById('layoutBoard');
    const el = document.querySelector('.lblock[data-id="peer"]');
    const ax = board.clientWidth / 2 + 30;
    const ay = board.clientHeight / 2 + 20;
    window.BW_zoomApi.set(4);
    const before = [el.offsetLeft - ax, el.offsetTop - ay];
    window.BW_zoomApi.set(3, ax, ay);
    return [before, [el.offsetLeft - ax, el.offsetTop - ay]];
  });
  assert.ok(Math.abs(moved[1][0] - moved[0][0] * 0.75) < 1 && Math.abs(moved[1][1] - moved[0][1] * 0.75) < 1,
    JSON.stringify(moved));
  await page.click('#zoomFit');
  await page.evaluate(() => window.BW_zoomApi.set(0.01));
  assert.equal(await page.evaluate(() => window.BW_zoomApi.get().zoom), 0.25);
  assert.equal(host.callsOf('save_settings').length, 1, 'zooming saves nothing');
  assert.deepEqual(page.errors, []);
});

test('resizing stops at 1600 × 1000 and at 80 × 50 units, and is saved', async (t) => {
  const { host, page } = await canvas(t, { machines: [SELF, peer()], viewport: { width: 1600, height: 1100 } });
  await page.evaluate(() => window.BW_zoomApi.set(0.25));
  let k = await scale(page);
  await drag(page, '.lblock[data-id="peer"] .lb-resize', (1700 - 128) * k, (1100 - 72) * k);
  await host.until(() => host.callsOf('save_settings').length === 1, 'the first save');
  assert.deepEqual([machine(lastSaved(host), 'peer').w, machine(lastSaved(host), 'peer').h], [1600, 1000]);

  // The save rebuilt the canvas at a new fit scale.
  await page.waitForFunction(() => document.querySelector('.lblock[data-id="peer"]').offsetWidth < 200);
  k = await scale(page);
  await drag(page, '.lblock[data-id="peer"] .lb-resize', -1700 * k, -1100 * k);
  await host.until(() => host.callsOf('save_settings').length === 2, 'the second save');
  assert.deepEqual([machine(lastSaved(host), 'peer').w, machine(lastSaved(host), 'peer').h], [80, 50]);
  assert.deepEqual(page.errors, []);
});

test('discovered computers are ghosts; a machine put back on an occupied spot goes right of everything', async (t) => {
  const { host, page } = await canvas(t, {
    machines: [SELF, peer({ x: 0, y: 0, on_canvas: false })],
    peers: [
      { id: 'peer', name: 'x', os: 'macos', ip: '10.0.0.7', port: 24801, resolution: [1280, 720] },
      { id: 'g1', name: '<b>客厅</b>', os: 'windows', ip: '10.0.0.9', port: 24801, resolution: [0, 0] },
    ],
  });
  await page.locator('.lblock.ghost[data-id="g1"]').waitFor();
  assert.equal(await page.locator('.lblock.ghost').count(), 1, 'a stored machine is never a ghost');
  assert.equal(await page.textContent('.lblock[data-id="g1"] .lb-name'), '<b>客厅</b>');
  assert.equal(await page.textContent('.lblock[data-id="g1"] .lb-state-text'), '在线 · 未连接');
  const k = await scale(page);
  const g = await page.locator('.lblock[data-id="g1"]').boundingBox();
  assert.ok(Math.abs(g.width / k - 192) < 0.05 && Math.abs(g.height / k - 108) < 0.05, JSON.stringify([g, k]));
  assert.equal(await page.locator('.lblock[data-id="g1"] .lb-remove').count(), 0);

  await page.click('#addToCanvas');
  assert.equal(await page.textContent('#addPicker .add-title'), '选择要添加的设备');
  assert.equal(await page.textContent('#addPicker .add-item .add-desc'), 'macOS · 10.0.0.7');
  await page.click('#addPicker .add-item[data-id="peer"]');
  await page.locator('#toast.show', { hasText: '已把 <i>书房</i> Mac 添加到画布' }).waitFor();
  const placed = machine(lastSaved(host), 'peer');
  // Right of the ghost, which ends at 192 + 192, at the local screen's height.
  assert.deepEqual([placed.x, placed.y, placed.on_canvas], [384, 0, true]);
  await page.locator('#layoutAdd').waitFor({ state: 'hidden' });
  await page.locator('.lblock[data-id="peer"] .lb-state-text', { hasText: '在线' }).waitFor();
  await shot(page, 'canvas-ghost');

  await page.hover('.lblock[data-id="peer"]');
  await page.click('.lblock[data-id="peer"] .lb-remove');
  await page.locator('#toast.show', { hasText: '已把 <i>书房</i> Mac 移出画布（仍在「我的设备」里）' }).waitFor();
  assert.equal(machine(lastSaved(host), 'peer').on_canvas, false);
  assert.equal(machine(lastSaved(host), 'peer').token, 'tok');
  await page.locator('#layoutAdd').waitFor();
  await page.locator('.machine-row[data-id="peer"] .machine-desc', { hasText: 'macOS · 10.0.0.7 · 未添加到画布' }).waitFor();
  assert.equal(await page.locator('.lblock[data-id="peer"]').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('a hidden canvas keeps a usable scale, and a refused save shows its failure', async (t) => {
  const { host, page } = await canvas(t, { machines: [SELF, peer({ x: 0, y: 0, on_canvas: false })] });
  await page.evaluate(() => window.BW_route('settings'));
  await page.locator('.settings-page').waitFor();
  // The devices page is detached: its board has no width.
  await page.evaluate(() => Promise.all([window.BW_refreshDevices(), window.BW_placeOnCanvas('peer')]));
  const z = await page.evaluate(() => window.BW_zoomApi.get());
  assert.ok(z.scale > 0 && Number.isFinite(z.scale), JSON.stringify(z));
  const s = lastSaved(host);
  assert.deepEqual([machine(s, 'peer').x, machine(s, 'peer').y], [192, 0]);

  await page.evaluate(() => window.BW_route('devices'));
  await page.locator('.lblock[data-id="peer"]').waitFor();
  host.on('save_settings', () => { throw 'Permission denied (os error 13)'; });
  const left = await page.$eval('.lblock[data-id="peer"]', (e) => e.offsetLeft);
  const k = await scale(page);
  await drag(page, '.lblock[data-id="peer"]', 60 * k, 0);
  await page.locator('#toast.show', { hasText: '布局没有保存：Permission denied (os error 13)' }).waitFor();
  // The canvas goes back to what the backend holds.
  await page.waitForFunction((x) => document.querySelector('.lblock[data-id="peer"]').offsetLeft === x, left);
  assert.deepEqual(page.errors, []);
});

test('a rebuild asked for during a drag waits for the drop and keeps the dropped position', async (t) => {
  const { host, page } = await canvas(t, { machines: [SELF, peer()] });
  const k = await scale(page);
  const b = await page.locator('.lblock[data-id="peer"]').boundingBox();
  await page.mouse.move(b.x + 12, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + 12 + 20 * k, b.y + b.height / 2);
  const dragged = await page.$('.lblock[data-id="peer"]');
  await page.evaluate(() => window.BW_setPeers([{ id: 'g2', name: '新电脑', os: 'linux', ip: '10.0.0.4', port: 24801,
    resolution: [1280, 800] }]));
  assert.equal(await page.locator('.lblock[data-id="g2"]').count(), 0, 'no rebuild under the pointer');
  assert.equal(await dragged.evaluate((e) => e.isConnected), true);
  await page.mouse.move(b.x + 12 + 40 * k, b.y + b.height / 2);
  await page.mouse.up();
  await page.locator('.lblock[data-id="g2"]').waitFor();
  await host.until(() => host.callsOf('save_settings').length > 0, 'the save');
  assert.equal(machine(lastSaved(host), 'peer').x, 340);
  // Later rebuilds start from the saved layout.
  await page.evaluate(() => window.BW_setPeers([]));
  await page.locator('.lblock[data-id="g2"]').waitFor({ state: 'detached' });
  const x = await page.evaluate(() => window.BW_canvasView.state.blocks.filter((b) => b.id === 'peer')[0].x);
  assert.equal(x, 340);
});

test('demo mode: the local screen is drawn and a resize is kept in the browser; a narrow window keeps a usable scale', async (t) => {
  const srv = await startServer();
  t.after(() => srv.close());
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  const self = page.locator('.lblock.self');
  await self.locator('.lb-state-text', { hasText: '引擎已停止' }).waitFor();
  assert.equal(await self.locator('.lb-name').textContent(), '本机');
  assert.equal(await page.isVisible('#layoutAdd'), false);
  const k = await scale(page);
  const w = await page.evaluate(() => window.BW_canvasView.state.blocks[0].w);
  await drag(page, '.lblock.self .lb-resize', -(w - 100) * k, 0);
  // Kept to a tenth of a unit, within the pointer's pixel of 100.
  await page.waitForFunction(() => {
    const m = (JSON.parse(localStorage.getItem('bw-settings-v1') || '{}').machines || [])[0];
    return m && Math.abs(m.w - 100) < 1 && Number.isInteger(Math.round(m.w * 10 * 1e6) / 1e6);
  });

  await page.setViewportSize({ width: 180, height: 640 });
  await page.evaluate(() => window.BW_refreshDevices());
  const z = await page.evaluate(() => window.BW_zoomApi.get());
  assert.ok(z.scale > 0 && Number.isFinite(z.scale), JSON.stringify(z));
  assert.ok(await page.$eval('.lblock.self', (e) => Number.isFinite(parseFloat(e.style.left))));
  assert.deepEqual(page.errors, []);
});

test('live state of the blocks follows the engine status and discovery in place', async (t) => {
  const { page } = await canvas(t, { machines: [SELF, peer(), peer({ id: 'p2', name: 'Lab', x: 0, y: 108 })] });
  const cases = [
    [{ phase: 'connected', peer_id: 'peer', peer_name: 'x', events: 42 }, undefined,
      [['on', '已连接'], ['on', '已连接 · 已转发 42 个事件'], ['off', '离线']]],
    [{ phase: 'connected', peer_id: 'zz', peer_name: 'Lab', controlled_by: 'Bob' }, undefined,
      [['on', '被控中 · Bob'], ['off', '离线'], ['on', '已连接']]],
    [{ phase: 'connecting' }, [{ id: 'none', name: 'Lab' }],
      [['wait', '连接中'], ['wait', '连接中'], ['idle', '在线']]],
    [{ phase: 'listening' }, [], [['idle', '监听中'], ['off', '离线'], ['off', '离线']]],
    [{ phase: 'error' }, undefined, [['err', '异常'], ['off', '离线'], ['off', '离线']]],
    [{ phase: 'stopped' }, undefined, [['off', '引擎已停止'], ['off', '离线'], ['off', '离线']]],
  ];
  for (const [status, peers, want] of cases) {
    const got = await page.evaluate(([s, p]) => {
      const node = document.querySelector('.lblock[data-id="self"]');
      window.BW_canvasLive(s, p === null ? undefined : p);
      if (document.querySelector('.lblock[data-id="self"]') !== node) throw new Error('rebuilt');
      return ['self', 'peer', 'p2'].map((id) => {
        const b = document.querySelector('.lblock[data-id="' + id + '"]');
        return [b.querySelector('.lb-dot').getAttribute('data-kind'), b.querySelector('.lb-state-text').textContent];
      });
    }, [status, peers === undefined ? null : peers]);
    assert.deepEqual(got, want, JSON.stringify(status));
  }
});

// The part of an element that shows on the board, for pressing on it.
async function visibleCentre(page, selector) {
  return page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    const b = document.getElementById('layoutBoard').getBoundingClientRect();
    const left = Math.max(r.left, b.left);
    const right = Math.min(r.right, b.right);
    const top = Math.max(r.top, b.top);
    const bottom = Math.min(r.bottom, b.bottom);
    if (!(right - left > 16 && bottom - top > 16)) throw new Error('block not on the board: ' + sel);
    return { x: Math.round(left + 10), y: Math.round((top + bottom) / 2) };
  }, selector);
}

// The block lies at the bottom of the layout; zoomed in, the board shows
// less than the layout, which must not pull the block up to the view.
test('a drag moves a block by the distance dragged at every zoom', async (t) => {
  const { host, page } = await canvas(t, { machines: [SELF, peer({ x: 0, y: 300 })] });
  let want = { x: 0, y: 300 };
  for (const zoom of [1, 2, 4]) {
    await page.click('#zoomFit');
    await page.evaluate((z) => {
      const el = document.querySelector('.lblock[data-id="peer"]');
      window.BW_zoomApi.set(z, el.offsetLeft + el.offsetWidth / 2, el.offsetTop + el.offsetHeight / 2);
    }, zoom);
    const k = await scale(page);
    const at = await visibleCentre(page, '.lblock[data-id="peer"]');
    const saves = host.callsOf('save_settings').length;
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x, at.y - 2);
    await page.mouse.move(at.x, at.y - 4);
    await page.mouse.up();
    await host.until(() => host.callsOf('save_settings').length === saves + 1, 'the save at zoom ' + zoom);
    const m = machine(lastSaved(host), 'peer');
    want = { x: 0, y: Math.round((want.y - 4 / k) * 10) / 10 };
    assert.equal(m.x, want.x, 'zoom ' + zoom);
    assert.ok(Math.abs(m.y - want.y) <= 0.11, JSON.stringify({ zoom, k, saved: m.y, want: want.y }));
    want.y = m.y;
  }
  assert.deepEqual(page.errors, []);
});

test('discovered computers are only drawn: not in the crossing note, and dragging one saves nothing', async (t) => {
  const { host, page } = await canvas(t, {
    machines: [SELF, peer({ x: 0, y: 300 })],
    peers: [{ id: 'g1', name: '客厅 PC', os: 'windows', ip: '10.0.0.9', port: 24801, resolution: [1920, 1080] }],
  });
  await page.locator('.lblock.ghost[data-id="g1"]').waitFor();
  // The ghost lies flush right of the local screen, yet leads nowhere.
  const ghost = await page.evaluate(() => window.BW_canvasView.state.blocks.filter((b) => b.ghost)[0]);
  assert.deepEqual([ghost.x, ghost.y], [192, 0]);
  assert.equal(await page.textContent('#layoutNote'), '把屏幕块拖到与另一块边缘贴合后，这里会显示穿越方向');

  const k = await scale(page);
  await drag(page, '.lblock[data-id="g1"]', 20 * k, 30 * k);
  assert.ok(await page.evaluate(() => window.BW_canvasView.state.blocks.filter((b) => b.ghost)[0].y > 20));
  // A drag of a stored block afterwards is the first and only save.
  await drag(page, '.lblock[data-id="peer"]', 40 * k, 0);
  await host.until(() => host.callsOf('save_settings').length > 0, 'the stored block\'s save');
  assert.equal(host.callsOf('save_settings').length, 1);
  assert.equal(machine(lastSaved(host), 'peer').y, 300);
  assert.equal(lastSaved(host).machines.length, 2);
  assert.deepEqual(page.errors, []);
});

test('the drag tag never covers the name, at any block size', async (t) => {
  const long = peer({ name: '一个名字很长很长很长很长的书房电脑', resolution: [800, 600], x: 192, y: 0 });
  const { page } = await canvas(t, { machines: [SELF, long, peer({ id: 'p2', name: 'Lab', x: 0, y: 108 })] });
  for (const zoom of [4, 2, 1, 0.5, 0.25]) {
    await page.evaluate((z) => window.BW_zoomApi.set(z), zoom);
    const rects = await page.$$eval('.lblock', (els) => els.map((e) => {
      const box = (sel) => {
        const n = e.querySelector(sel);
        if (!n || getComputedStyle(n).display === 'none') return null;
        const r = n.getBoundingClientRect();
        return { l: r.left, r: r.right, t: r.top, b: r.bottom };
      };
      return { id: e.getAttribute('data-id'), width: e.offsetWidth, name: box('.lb-name'), tag: box('.lb-tag') };
    }));
    for (const r of rects) {
      const what = JSON.stringify({ zoom, r });
      assert.ok(r.name && r.name.r > r.name.l, 'the name shows: ' + what);
      if (!r.tag) continue;
      const apart = r.tag.l >= r.name.r || r.tag.r <= r.name.l || r.tag.t >= r.name.b || r.tag.b <= r.name.t;
      assert.ok(apart, 'tag and name apart: ' + what);
    }
  }
  // Wide enough, a block still shows the tag.
  await page.evaluate(() => window.BW_zoomApi.set(4));
  assert.ok(await page.$$eval('.lblock .lb-tag', (els) => els.some((e) => getComputedStyle(e).display !== 'none')));
});
