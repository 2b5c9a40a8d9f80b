// The screen page against the scripted page host: frames painted, and the
// input records a user's mouse and keyboard make on the picture.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, shot } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// A 4 × 2 picture: every pixel grey except (1, 0), which is green (its blue
// is 30 plus the session, when the frame names one).
function frame(seq, w = 4, h = 2, session = undefined) {
  const bytes = Buffer.alloc(w * h * 4, 0x80);
  for (let i = 3; i < bytes.length; i += 4) bytes[i] = 255;
  bytes.set([10, 200, 30 + (session || 0), 255], 4);
  return JSON.stringify(session === undefined ? { w, h, seq, b64: bytes.toString('base64') }
    : { w, h, seq, session, b64: bytes.toString('base64') });
}

async function screenPage(t) {
  const srv = await startServer({ inApp: true });
  t.after(() => srv.close());
  const host = srv.host;
  host.current = null;
  host.on('screen_set_viewing', () => null);
  host.on('screen_input', () => null);
  host.on('screen_frame', () => (host.current ? host.current : 'null'));
  const page = await openPage(browser, srv.url + '/shell.html');
  t.after(() => page.close());
  await page.click('#sidebar a[href="screen.html"]');
  await page.locator('#screenToggle').waitFor();
  const records = () => host.callsOf('screen_input').map((c) => c.args.spec);
  return { host, page, records };
}

// Lets the 30 ms in which further pointer moves are dropped pass.
function pastMoveThinning(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const t0 = performance.now();
    const wait = () => (performance.now() - t0 > 40 ? resolve() : requestAnimationFrame(wait));
    wait();
  }));
}

function near(record, kind, fx, fy) {
  const p = record.split(',');
  return p[0] === kind && Math.abs(Number(p[1]) - fx) < 0.01 && Math.abs(Number(p[2]) - fy) < 0.01 &&
    /^\d\.\d{4}$/.test(p[1]) && /^\d\.\d{4}$/.test(p[2]);
}

test('viewing paints the frames the host returns and sends click, wheel and key records', async (t) => {
  const { host, page, records } = await screenPage(t);
  assert.equal(await page.textContent('#screenStatus'), '未开始');
  await shot(page, 'screen-empty');

  // Viewing off: nothing goes out, not even for a click.
  await page.click('#screenCanvas');
  assert.deepEqual(records(), []);

  await page.click('#screenToggle');
  assert.equal(await page.textContent('#screenToggle'), '停止看');
  await page.locator('#screenStatus', { hasText: '已开始看，正在等对方第一帧画面…（对方需运行 0.2.6 及以上版本）' }).waitFor();
  assert.deepEqual(host.callsOf('screen_set_viewing').map((c) => c.args), [{ on: true }]);

  host.current = frame(1);
  await page.locator('#screenStatus', { hasText: '正在接收对方画面 · 4×2 · 第 1 帧' }).waitFor();
  assert.equal(await page.isHidden('#screenEmpty'), true);
  const px = await page.$eval('#screenCanvas', (c) => [c.width, c.height,
    Array.from(c.getContext('2d').getImageData(1, 0, 1, 1).data), Array.from(c.getContext('2d').getImageData(0, 1, 1, 1).data)]);
  assert.deepEqual(px, [4, 2, [10, 200, 30, 255], [128, 128, 128, 255]]);
  await shot(page, 'screen-viewing');

  // Left click a quarter in from the left, half way down.
  const box = await page.locator('#screenCanvas').boundingBox();
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
  await host.until(() => records().includes('b,0,0'), 'left release');
  let r = records();
  const press = r.indexOf('b,0,1');
  assert.ok(press > 0 && near(r[press - 1], 'm', 0.25, 0.5), r.join(' '));
  assert.ok(r.indexOf('b,0,0') > press);

  // Right and middle buttons map to the protocol's 1 and 2; a press held
  // while the pointer leaves the picture keeps the position clamped.
  host.calls.length = 0;
  await page.mouse.click(box.x + 5, box.y + 5, { button: 'right' });
  await page.mouse.click(box.x + 5, box.y + 5, { button: 'middle' });
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width + 60, box.y - 40, { steps: 4 });
  await pastMoveThinning(page);
  await page.mouse.move(box.x + box.width + 70, box.y - 50);
  await page.mouse.up();
  await host.until(() => records().filter((s) => s === 'b,0,0').length === 1, 'drag release');
  r = records();
  assert.deepEqual(r.filter((s) => s[0] === 'b'), ['b,1,1', 'b,1,0', 'b,2,1', 'b,2,0', 'b,0,1', 'b,0,0']);
  assert.equal(r.filter((s) => s[0] === 'm').pop(), 'm,1.0000,0.0000');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screenCanvas');

  // Wheel: 100 pixels away from the user is one notch up, toward is down.
  host.calls.length = 0;
  await page.mouse.move(box.x + 10, box.y + 5);
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(0, 100);
  // Three lines toward the user, and a sideways step of 50 pixels.
  await page.$eval('#screenCanvas', (c) => {
    c.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: 3, deltaMode: 1 }));
    c.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaX: 50, deltaMode: 0 }));
  });
  await host.until(() => records().filter((s) => s[0] === 'w').length === 4, 'wheel records');
  assert.deepEqual(records().filter((s) => s[0] === 'w'),
    ['w,0.000,1.000', 'w,0.000,-1.000', 'w,0.000,-1.000', 'w,0.500,0.000']);

  // Shift+A: the Shift key with bit 1, then the letter with bit 1.
  host.calls.length = 0;
  await page.keyboard.down('Shift');
  await page.keyboard.press('KeyA');
  await page.keyboard.up('Shift');
  await page.keyboard.press('F5');
  await host.until(() => records().length === 6, 'key records');
  assert.deepEqual(records(), ['k,160,1,1', 'k,65,1,1', 'k,65,0,1', 'k,160,0,0', 'k,116,1,0', 'k,116,0,0']);
  assert.equal(await page.textContent('#screenStatus'), '正在接收对方画面 · 4×2 · 第 1 帧');

  // Moves within 30 ms of the last one sent are dropped.
  host.calls.length = 0;
  await pastMoveThinning(page);
  await page.evaluate(() => {
    const c = document.getElementById('screenCanvas');
    const b = c.getBoundingClientRect();
    c.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: b.left + 1, clientY: b.top + 1 }));
    c.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: b.right - 1, clientY: b.top + 1 }));
  });
  await page.keyboard.press('F1');
  await host.until(() => records().includes('k,112,0,0'), 'the key after the moves');
  const moves = records().filter((s) => s[0] === 'm');
  assert.equal(moves.length, 1, moves.join(' '));
  assert.ok(near(moves[0], 'm', 0, 0), moves[0]);

  // A new frame of another size resizes the picture.
  host.calls.length = 0;
  host.current = frame(2, 2, 2);
  await page.locator('#screenStatus', { hasText: '正在接收对方画面 · 2×2 · 第 2 帧' }).waitFor();
  assert.equal(await page.$eval('#screenCanvas', (c) => c.width), 2);

  await page.click('#screenToggle');
  assert.equal(await page.textContent('#screenStatus'), '已停止');
  assert.equal(await page.textContent('#screenToggle'), '开始看');
  await host.until(() => host.callsOf('screen_set_viewing').length === 1, 'viewing off');
  assert.deepEqual(host.callsOf('screen_set_viewing')[0].args, { on: false });
  host.calls.length = 0;
  await page.mouse.click(box.x + 5, box.y + 5);
  await page.keyboard.press('KeyB');
  // Viewing on again: the first record after it is the next key.
  await page.click('#screenToggle');
  await page.locator('#screenCanvas').focus();
  await page.keyboard.press('KeyC');
  await host.until(() => records().includes('k,67,0,0'), 'the key after viewing on again');
  assert.deepEqual(records(), ['k,67,1,0', 'k,67,0,0']);
  assert.deepEqual(page.errors, []);
});

test('keys and buttons held on the picture are released when it loses the focus or the page is left', async (t) => {
  const { host, page, records } = await screenPage(t);
  host.current = frame(1);
  await page.click('#screenToggle');
  await page.locator('#screenStatus', { hasText: '第 1 帧' }).waitFor();
  const box = await page.locator('#screenCanvas').boundingBox();

  // Ctrl and A held, then another control takes the focus.
  const keys = () => records().filter((s) => s[0] === 'k');
  await page.mouse.click(box.x + 5, box.y + 5);
  await page.keyboard.down('Control');
  await page.keyboard.down('KeyA');
  await host.until(() => keys().length === 2, 'presses');
  await page.focus('#screenToggle');
  await host.until(() => keys().length === 4, 'releases');
  assert.deepEqual(keys(), ['k,162,1,2', 'k,65,1,2', 'k,65,0,2', 'k,162,0,0']);
  await page.keyboard.up('KeyA');
  await page.keyboard.up('Control');

  // A key held while the user switches to another page.
  await page.mouse.click(box.x + 5, box.y + 5);
  host.calls.length = 0;
  await page.keyboard.down('KeyQ');
  await host.until(() => records().includes('k,81,1,0'), 'press');
  await page.click('#sidebar a[href="devices.html"]');
  await host.until(() => records().includes('k,81,0,0'), 'release after leaving the page');
  await page.keyboard.up('KeyQ');

  // Fullscreen fits the picture to the screen, keeping its shape; the
  // button leaves it again.
  await page.click('#sidebar a[href="screen.html"]');
  await page.click('#screenFull');
  await page.waitForFunction(() => document.fullscreenElement && document.fullscreenElement.id === 'screenStage');
  await page.waitForFunction(() => document.getElementById('screenCanvas').style.width !== '');
  const fitted = await page.$eval('#screenCanvas', (c) => [c.getBoundingClientRect().width, c.getBoundingClientRect().height,
    window.innerWidth, window.innerHeight]);
  assert.ok(Math.abs(fitted[0] / fitted[1] - 2) < 0.02 && (Math.abs(fitted[0] - fitted[2]) <= 1 || Math.abs(fitted[1] - fitted[3]) <= 1),
    String(fitted));
  // The stage covers the screen now; the button's own path leaves it.
  await page.$eval('#screenFull', (b) => b.click());
  await page.waitForFunction(() => !document.fullscreenElement && document.getElementById('screenCanvas').style.width === '');
  await page.click('#sidebar a[href="devices.html"]');

  // Viewing survives the page switch: frames are still polled.
  const polls = host.callsOf('screen_frame').length;
  await host.until(() => host.callsOf('screen_frame').length > polls + 1, 'polling while hidden');
  await page.click('#sidebar a[href="screen.html"]');
  assert.equal(await page.textContent('#screenToggle'), '停止看');
  assert.deepEqual(page.errors, []);
});

// The backend forwards input only while viewing is on: "停止看" must let the
// releases of what is held go out before it switches viewing off, and a
// quick "开始看" after it must not overtake the switch off.
test('停止看 switches viewing off only after the releases of what is held were answered', async (t) => {
  const { host, page, records } = await screenPage(t);
  host.current = frame(1);
  await page.click('#screenToggle');
  await page.locator('#screenStatus', { hasText: '第 1 帧' }).waitFor();
  const box = await page.locator('#screenCanvas').boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.keyboard.down('Shift');
  await host.until(() => records().includes('k,160,1,1'), 'the presses');

  // Each record is answered only once the test lets it.
  let open;
  const gate = new Promise((r) => { open = r; });
  host.on('screen_input', () => gate.then(() => null));
  host.calls.length = 0;
  // A click that leaves the focus on the picture: stop() itself releases.
  await page.$eval('#screenToggle', (b) => b.click());
  await host.until(() => records().length === 1, 'the first release');
  await page.$eval('#screenToggle', (b) => b.click());  // 开始看 again at once
  // A round trip begun after both clicks: the switches, had they gone out
  // beside the waiting release, would be in by now.
  await page.evaluate(() => window.BW.getStatus());
  assert.deepEqual(host.callsOf('screen_set_viewing'), []);
  open();
  await host.until(() => host.callsOf('screen_set_viewing').length === 2, 'viewing off and on again');
  const order = host.calls.filter((c) => c.cmd === 'screen_input' || c.cmd === 'screen_set_viewing')
    .map((c) => (c.cmd === 'screen_input' ? c.args.spec : 'viewing ' + c.args.on));
  assert.deepEqual(order, ['b,0,0', 'k,160,0,0', 'viewing false', 'viewing true']);
  await page.keyboard.up('Shift');
  await page.mouse.up();
  assert.deepEqual(page.errors, []);
});

// The web view sees no mouseup for a button let go outside it; the next
// mouse event that reaches the page shows the button up.
test('a button released outside the web view is released on the peer', async (t) => {
  const { host, page, records } = await screenPage(t);
  host.current = frame(1);
  await page.click('#screenToggle');
  await page.locator('#screenStatus', { hasText: '第 1 帧' }).waitFor();
  const box = await page.locator('#screenCanvas').boundingBox();
  const buttons = () => records().filter((s) => s[0] === 'b');
  for (const [button, code, event] of [['left', 0, 'mousemove'], ['right', 1, 'mouseover'], ['middle', 2, 'mousemove']]) {
    host.calls.length = 0;
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down({ button });
    await host.until(() => buttons().length === 1, 'the press');
    // The pointer comes back into the window with no button held.
    await page.evaluate((type) => document.body.dispatchEvent(new MouseEvent(type, { bubbles: true, buttons: 0,
      clientX: 3, clientY: 300 })), event);
    await host.until(() => buttons().length === 2, 'the release of the ' + button + ' button');
    assert.deepEqual(buttons(), ['b,' + code + ',1', 'b,' + code + ',0']);
    // Playwright's own release, away from the picture, sends nothing more.
    await page.mouse.move(box.x + box.width + 40, box.y - 20);
    await page.mouse.up({ button });
    await page.keyboard.press('F2');
    await host.until(() => records().includes('k,113,0,0'), 'a key after the release');
    assert.deepEqual(buttons(), ['b,' + code + ',1', 'b,' + code + ',0']);
  }
  assert.deepEqual(page.errors, []);
});

// The viewing ended (or another computer that sends nothing took its place):
// the old picture must not stay up to be clicked on, and nothing goes out
// until a frame of the current viewing is painted.
test('without a current frame the picture is empty and no input goes out; input names its picture\'s session', async (t) => {
  const { host, page, records } = await screenPage(t);
  host.current = frame(7);
  await page.click('#screenToggle');
  await page.locator('#screenStatus', { hasText: '第 7 帧' }).waitFor();
  const box = await page.locator('#screenCanvas').boundingBox();
  const at = { x: box.x + box.width * 0.25, y: box.y + box.height * 0.25 };
  // A button held on the picture when the frames stop is let go over there.
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await host.until(() => records().includes('b,0,1'), 'the press');

  host.current = null;
  await page.locator('#screenStatus', { hasText: '已开始看，正在等对方第一帧画面…' }).waitFor();
  await host.until(() => records().includes('b,0,0'), 'the release of the held button');
  await page.mouse.up();
  assert.equal(await page.isVisible('#screenEmpty'), true);
  const left = await page.$eval('#screenCanvas', (c) => [c.width, c.height,
    Array.from(c.getContext('2d').getImageData(1, 0, 1, 1).data)]);
  assert.deepEqual(left, [1024, 576, [0, 0, 0, 0]]);

  host.calls.length = 0;
  await page.mouse.click(at.x, at.y);
  await page.mouse.wheel(0, -100);
  await page.locator('#screenCanvas').focus();
  await page.keyboard.press('KeyA');
  // Polls after the input: had any of it gone out, it would be here by now.
  const polls = host.callsOf('screen_frame').length;
  await host.until(() => host.callsOf('screen_frame').length > polls + 1, 'two more polls');
  assert.deepEqual(records(), []);

  // A frame of this viewing again: input goes out.
  host.current = frame(1);
  await page.locator('#screenStatus', { hasText: '第 1 帧' }).waitFor();
  assert.equal(await page.isHidden('#screenEmpty'), true);
  await page.mouse.click(at.x, at.y);
  await host.until(() => records().includes('b,0,0'), 'the click on the new picture');
  const r = records();
  assert.deepEqual(r.filter((s) => s[0] === 'b'), ['b,0,1', 'b,0,0']);
  assert.ok(near(r[r.indexOf('b,0,1') - 1], 'm', 0.25, 0.25), r.join(' '));

  // Each record names the controller session of the picture it was made on,
  // so the backend hands it to that session's computer only. Another
  // session's stream counts its frames from 1 again: its first frame is
  // painted though its number is the one shown, and what was held on the old
  // picture is let go there.
  const sent = () => host.callsOf('screen_input').map((c) => [c.args.spec, c.args.session]);
  const blue = () => page.$eval('#screenCanvas', (c) => c.getContext('2d').getImageData(1, 0, 1, 1).data[2]);
  assert.ok(sent().every(([, session]) => session === 0), 'a reply without a session names none');
  host.calls.length = 0;
  host.current = frame(1, 4, 2, 5);
  await page.waitForFunction(() => document.getElementById('screenCanvas').getContext('2d').getImageData(1, 0, 1, 1).data[2] === 35);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await host.until(() => sent().some(([spec]) => spec === 'b,0,1'), 'the press');
  assert.ok(sent().length >= 2 && sent().every(([, session]) => session === 5), JSON.stringify(sent()));

  host.calls.length = 0;
  host.current = frame(1, 4, 2, 6);
  await page.waitForFunction(() => document.getElementById('screenCanvas').getContext('2d').getImageData(1, 0, 1, 1).data[2] === 36);
  await host.until(() => sent().length === 1, 'the release on the old picture');
  assert.deepEqual(sent(), [['b,0,0', 5]]);
  // Let go away from the picture: the press was released already.
  await page.mouse.move(box.x + box.width + 40, box.y - 20);
  await page.mouse.up();

  await page.mouse.click(at.x, at.y);
  await host.until(() => sent().filter(([spec]) => spec === 'b,0,0').length === 2, 'the click on the new picture');
  const after = sent().slice(1);
  assert.deepEqual(after.filter(([spec]) => spec[0] === 'b'), [['b,0,1', 6], ['b,0,0', 6]]);
  assert.ok(after.every(([, session]) => session === 6), JSON.stringify(after));
  assert.equal(await blue(), 36);
  assert.deepEqual(page.errors, []);
});
