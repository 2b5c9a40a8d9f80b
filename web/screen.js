/* The screen page: views the connected computer's screen and drives it with
 * this computer's mouse and keyboard. Viewing is switched on and off in the
 * backend; while it is on the latest frame is polled and painted, and input
 * on the picture goes out as one screen_input record per event.
 *
 * Input goes out only over a picture of the current viewing: when the
 * frames stop (the viewing ended, another computer that sends none took its
 * place) the old picture is taken down and nothing is sent until a new frame
 * is painted, so no click lands on one computer where another's button was.
 * Every record carries the controller session of the picture it was made on
 * (the frame's "session"); the backend hands a record only to that session,
 * so what is sent about an old picture (its releases included) never reaches
 * the computer of a newer one.
 *
 * Keys and buttons pressed on the picture are remembered until released: if
 * the picture loses the focus (another window, another page, viewing
 * stopped, the picture gone) their releases are sent, so nothing stays
 * pressed over there. */
(function () {
  'use strict';
  var BW = window.BW;

  var POLL_MS = 250;
  var MOVE_MS = 30;
  var WAITING = '已开始看，正在等对方第一帧画面…（对方需运行 0.2.6 及以上版本）';
  // The drawing surface's size while it shows no picture.
  var EMPTY_W = 1024;
  var EMPTY_H = 576;

  // Page button numbers to the protocol's, and to their bit in a mouse
  // event's set of buttons held.
  var BUTTONS = { 0: 0, 1: 2, 2: 1, 3: 3, 4: 4 };
  var HELD_BIT = { 0: 1, 1: 4, 2: 2, 3: 8, 4: 16 };

  var VK = {
    Enter: 0x0D, NumpadEnter: 0x0D, Escape: 0x1B, Tab: 0x09, Backspace: 0x08, Space: 0x20,
    CapsLock: 0x14, NumLock: 0x90, PrintScreen: 0x2C, ScrollLock: 0x91, Pause: 0x13,
    ShiftLeft: 0xA0, ShiftRight: 0xA1, ControlLeft: 0xA2, ControlRight: 0xA3, AltLeft: 0xA4, AltRight: 0xA5,
    MetaLeft: 0x5B, MetaRight: 0x5C,
    ArrowLeft: 0x25, ArrowUp: 0x26, ArrowRight: 0x27, ArrowDown: 0x28,
    Home: 0x24, End: 0x23, PageUp: 0x21, PageDown: 0x22, Insert: 0x2D, Delete: 0x2E,
    Minus: 0xBD, Equal: 0xBB, BracketLeft: 0xDB, BracketRight: 0xDD, Backslash: 0xDC, Semicolon: 0xBA,
    Quote: 0xDE, Comma: 0xBC, Period: 0xBE, Slash: 0xBF, Backquote: 0xC0,
    NumpadMultiply: 0x6A, NumpadAdd: 0x6B, NumpadSubtract: 0x6D, NumpadDecimal: 0x6E, NumpadDivide: 0x6F,
  };
  // Modifier bit of each modifier key, for the releases sent on focus loss.
  var MOD_BIT = { 0xA0: 1, 0xA1: 1, 0xA2: 2, 0xA3: 2, 0xA4: 4, 0xA5: 4, 0x5B: 8, 0x5C: 8 };

  function keyToVk(code) {
    var m;
    if (typeof code !== 'string') return null;
    if ((m = /^Key([A-Z])$/.exec(code))) return m[1].charCodeAt(0);
    if ((m = /^Digit([0-9])$/.exec(code))) return 48 + Number(m[1]);
    if ((m = /^F([0-9]{1,2})$/.exec(code)) && Number(m[1]) >= 1 && Number(m[1]) <= 12) return 0x6F + Number(m[1]);
    if ((m = /^Numpad([0-9])$/.exec(code))) return 0x60 + Number(m[1]);
    return Object.prototype.hasOwnProperty.call(VK, code) ? VK[code] : null;
  }

  function modsOf(ev) {
    return (ev.shiftKey ? 1 : 0) | (ev.ctrlKey ? 2 : 0) | (ev.altKey ? 4 : 0) | (ev.metaKey ? 8 : 0);
  }

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('screen') : document;
  function $(id) { return root.querySelector('#' + id); }

  var viewing = false;
  var timer = null;
  var lastSeq = -1;
  var session = 0;      // the controller session of the picture shown (0: none)
  var shown = false;    // a frame of the current viewing is on the picture
  var viewingNo = 0;    // counts the viewings: a frame asked for in an earlier one is not painted
  var lastMove = -Infinity;
  var polling = false;
  var heldKeys = {};    // vk -> true, in press order
  var heldOrder = [];
  var heldButtons = {}; // protocol button -> its bit in a mouse event's buttons

  // Records go out one after another: a press must not overtake the move
  // that placed the pointer, whatever the transport does with calls.
  // Switching viewing on and off takes its place in the same line: "停止看"
  // sends the releases of what is held, and the backend stops forwarding
  // input once viewing is off, so it goes off only after they went out.
  var queue = Promise.resolve();
  function inOrder(call) {
    queue = queue.then(call).catch(function () {});
  }
  function send(spec) {
    var made = session;  // the picture it was made on, not the one shown when it goes out
    inOrder(function () { return BW.screenInput(spec, made); });
  }
  function setStatus(t) { window.BW_setText($('screenStatus'), t); }
  function now() { return (window.performance && performance.now) ? performance.now() : Date.now(); }

  // Whether input on the picture may go out.
  function live() { return viewing && shown; }

  function anyHeld() {
    return heldOrder.length > 0 || Object.keys(heldButtons).length > 0;
  }

  // Sends the release of every key and button still held: keys first, the
  // modifiers last, each with the modifier bits still held after it.
  function releaseAll() {
    Object.keys(heldButtons).forEach(function (b) { send('b,' + b + ',0'); });
    heldButtons = {};
    var plain = heldOrder.filter(function (vk) { return !MOD_BIT[vk]; });
    var mods = heldOrder.filter(function (vk) { return MOD_BIT[vk]; });
    var bits = 0;
    mods.forEach(function (vk) { bits |= MOD_BIT[vk]; });
    plain.forEach(function (vk) { send('k,' + vk + ',0,' + bits); });
    mods.slice().reverse().forEach(function (vk, i, rest) {
      var still = 0;
      rest.slice(i + 1).forEach(function (o) { still |= MOD_BIT[o]; });
      send('k,' + vk + ',0,' + still);
    });
    heldKeys = {};
    heldOrder = [];
  }

  function paint(f) {
    var c = $('screenCanvas');
    var w = f.w;
    var h = f.h;
    if (!(w > 0 && h > 0 && w === Math.floor(w) && h === Math.floor(h))) return;
    if (!f.data || f.data.length !== w * h * 4) return;
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
      fit();
    }
    c.getContext('2d').putImageData(new ImageData(f.data, w, h), 0, 0);
    $('screenEmpty').hidden = true;
    session = f.session;
    shown = true;
    setStatus('正在接收对方画面 · ' + w + '×' + h + ' · 第 ' + f.seq + ' 帧');
  }

  // Takes the picture down: the empty state, as before the first frame. What
  // is still held was pressed on the old picture; its releases go out first.
  function blank() {
    releaseAll();
    shown = false;
    lastSeq = -1;
    session = 0;
    var c = $('screenCanvas');
    // Setting the size clears the surface, even to the size it has.
    c.width = EMPTY_W;
    c.height = EMPTY_H;
    fit();
    $('screenEmpty').hidden = false;
  }

  function poll() {
    // Held input whose picture has lost the focus (the page was left,
    // another window took over) is released even if no blur arrived.
    if (anyHeld() && (!$('screenCanvas').isConnected || document.activeElement !== $('screenCanvas'))) releaseAll();
    if (polling) return;
    polling = true;
    var asked = viewingNo;
    BW.screenFrame().then(function (f) {
      polling = false;
      if (!viewing || asked !== viewingNo) return;
      if (!f) {
        if (shown || lastSeq !== -1) blank();
        setStatus(WAITING);
        return;
      }
      // Each session's stream counts its frames from 1 again: a frame is
      // known by its session and its number.
      if (f.seq === lastSeq && f.session === session) return;
      // A frame of another session: what is held was pressed on the old
      // picture and is released there.
      if (shown && f.session !== session) releaseAll();
      lastSeq = f.seq;
      paint(f);
    }, function () { polling = false; });
  }

  // The frames are polled while the window is on screen; hidden or
  // minimised it asks for none, and back on screen it fetches the latest at
  // once (BW_every). Viewing itself stays on in the backend.
  function startTimer() {
    if (!timer) timer = window.BW_every(poll, POLL_MS);
  }

  function start() {
    blank();
    viewing = true;
    viewingNo++;
    $('screenToggle').textContent = '停止看';
    inOrder(function () { return BW.screenSet(true); });
    poll();
    startTimer();
  }

  function stop() {
    blank();
    viewing = false;
    $('screenToggle').textContent = '开始看';
    inOrder(function () { return BW.screenSet(false); });
    if (timer) timer.stop();
    timer = null;
    setStatus('已停止');
  }

  // Fractions of the displayed picture's box, clamped; null without a box.
  function position(ev) {
    var r = $('screenCanvas').getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return null;
    var fx = Math.min(1, Math.max(0, (ev.clientX - r.left) / r.width));
    var fy = Math.min(1, Math.max(0, (ev.clientY - r.top) / r.height));
    return 'm,' + fx.toFixed(4) + ',' + fy.toFixed(4);
  }

  // A button released outside the web view sends no mouseup here; the next
  // mouse event shows it no longer held, and its release goes out then.
  function releaseLost(ev) {
    if (typeof ev.buttons !== 'number') return;
    Object.keys(heldButtons).forEach(function (b) {
      if (ev.buttons & heldButtons[b]) return;
      delete heldButtons[b];
      if (live()) send('b,' + b + ',0');
    });
  }

  function onMove(ev) {
    releaseLost(ev);
    if (!live()) return;
    var overPicture = ev.target === $('screenCanvas');
    if (!overPicture && Object.keys(heldButtons).length === 0) return;
    var t = now();
    if (t - lastMove < MOVE_MS) return;
    var spec = position(ev);
    if (!spec) return;
    lastMove = t;
    send(spec);
  }

  function onDown(ev) {
    releaseLost(ev);
    if (!live()) return;
    var c = $('screenCanvas');
    c.focus({ preventScroll: true });
    var spec = position(ev);
    if (spec) {
      lastMove = now();
      send(spec);
    }
    if (!Object.prototype.hasOwnProperty.call(BUTTONS, ev.button)) return;
    var b = BUTTONS[ev.button];
    heldButtons[b] = HELD_BIT[ev.button];
    send('b,' + b + ',1');
  }

  function onUp(ev) {
    if (!Object.prototype.hasOwnProperty.call(BUTTONS, ev.button)) return;
    var b = BUTTONS[ev.button];
    var held = heldButtons[b];
    delete heldButtons[b];
    // A release on the picture, or of a press that began there.
    if (live() && (held || ev.target === $('screenCanvas'))) send('b,' + b + ',0');
  }

  function onWheel(ev) {
    if (!live()) return;
    ev.preventDefault();
    var unit = ev.deltaMode === 1 ? 3 : 100;
    var dx = ev.deltaX / unit;
    var dy = -ev.deltaY / unit;
    if (dx === 0 && dy === 0) return;
    send('w,' + dx.toFixed(3) + ',' + (dy === 0 ? 0 : dy).toFixed(3));
  }

  function onKey(ev) {
    if (!live() || document.activeElement !== $('screenCanvas')) return;
    var vk = keyToVk(ev.code);
    if (vk === null) return;
    ev.preventDefault();
    var down = ev.type === 'keydown';
    if (down && !heldKeys[vk]) {
      heldKeys[vk] = true;
      heldOrder.push(vk);
    } else if (!down) {
      delete heldKeys[vk];
      heldOrder = heldOrder.filter(function (k) { return k !== vk; });
    }
    send('k,' + vk + ',' + (down ? 1 : 0) + ',' + modsOf(ev));
  }

  // Outside fullscreen the picture takes the stage's width; in fullscreen it
  // is scaled to fit and centred (its own box stays the picture's box).
  function fit() {
    var c = $('screenCanvas');
    var stage = $('screenStage');
    if (document.fullscreenElement === stage) {
      var k = Math.min(window.innerWidth / c.width, window.innerHeight / c.height);
      c.style.width = Math.floor(c.width * k) + 'px';
      c.style.height = Math.floor(c.height * k) + 'px';
    } else {
      c.style.width = '';
      c.style.height = '';
    }
  }

  function fullscreen() {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(function () {});
      return;
    }
    var stage = $('screenStage');
    if (stage.requestFullscreen) stage.requestFullscreen().catch(function () {});
  }

  function bind() {
    var toggle = $('screenToggle');
    if (!toggle.getAttribute('data-bound')) {
      toggle.setAttribute('data-bound', '1');
      toggle.addEventListener('click', function () { if (viewing) stop(); else start(); });
    }
    var full = $('screenFull');
    if (!full.getAttribute('data-bound')) {
      full.setAttribute('data-bound', '1');
      full.addEventListener('click', fullscreen);
    }
    var c = $('screenCanvas');
    if (!c.getAttribute('data-bound')) {
      c.setAttribute('data-bound', '1');
      c.addEventListener('mousedown', onDown);
      c.addEventListener('contextmenu', function (ev) { ev.preventDefault(); });
      c.addEventListener('wheel', onWheel, { passive: false });
      c.addEventListener('keydown', onKey);
      c.addEventListener('keyup', onKey);
      c.addEventListener('blur', releaseAll);
      // Moves and releases are followed outside the picture while a button
      // that was pressed on it is held.
      window.addEventListener('mousemove', onMove);
      window.addEventListener('mouseover', releaseLost);
      window.addEventListener('mouseup', onUp);
      window.addEventListener('blur', function () { if (anyHeld()) releaseAll(); });
      document.addEventListener('visibilitychange', function () {
        if (document.visibilityState === 'hidden' && anyHeld()) releaseAll();
      });
      document.addEventListener('fullscreenchange', fit);
      window.addEventListener('resize', fit);
    }
  }

  window.BW_refreshScreen = function () {
    $('screenToggle').textContent = viewing ? '停止看' : '开始看';
    bind();
    if (viewing) startTimer();
  };

  bind();
})();
