/* The floating status window: a miniature of the layout, which machine is
 * this one and which is controlled, and how to come back. A click on a
 * block brings the main window back and points at that machine there.
 *
 * The drawing follows everything it shows (machines, hotkeys, the status's
 * peer and controller) and the board's own size: the window may still be
 * unsized when the first answers arrive, so a resize draws again. */
(function () {
  'use strict';
  var BW = window.BW;
  var THEME_LABEL = { light: '浅色', dark: '深色', system: '跟随系统' };

  var last = null; // the settings and status last drawn: {s, st}
  var lastKey = null;
  var lastTheme = null;
  // What the foot says while the settings cannot be read, or null.
  var readFailure = null;

  function $(id) { return document.getElementById(id); }
  function num(v, d) { return typeof v === 'number' && isFinite(v) ? v : d; }
  function osLabel(os) { return os === 'macos' ? 'macOS' : (os === 'linux' ? 'Linux' : 'Windows'); }
  function res(m) {
    var r = Array.isArray(m.resolution) ? m.resolution : [];
    return [Math.max(0, num(r[0], 0)), Math.max(0, num(r[1], 0))];
  }

  function locate(id) {
    var shell = window.BW_SHELL;
    if (!shell) return;
    shell.getWindow('main').then(function (w) {
      if (!w) throw new Error('no main window');
      return w.unminimize().then(function () { return w.show(); })
        .then(function () { return w.setFocus(); })
        .then(function () { return shell.emit('float-locate', { id: id }); });
    }).catch(function () { /* the chain ends quietly */ });
  }

  function draw(s, st) {
    var board = $('board');
    var foot = $('foot');
    board.textContent = '';
    var selfId = s.self_id;
    // The layout is what is on the canvas: a machine taken off it has no
    // place there (its stored position usually lies under another block).
    var machines = (Array.isArray(s.machines) ? s.machines : []).filter(function (m) {
      return m && typeof m === 'object' && (m.id === selfId || m.on_canvas !== false);
    });
    if (machines.length === 0) {
      foot.textContent = '还没有任何电脑';
      return;
    }
    var connected = !!(st && st.phase === 'connected');
    // A controller or peer whose name is empty is there all the same.
    var controlledBy = st && typeof st.controlled_by === 'string' ? window.BW_shown(st.controlled_by, window.BW_NO_NAME) : '';
    var peerId = connected && st.peer_id !== undefined && st.peer_id !== null ? String(st.peer_id) : null;
    // While another computer controls this one, the status's peer is that
    // controller: it is not a computer this one controls.
    var controlling = controlledBy ? null : peerId;
    var controller = controlledBy ? peerId : null;
    var goto = (Array.isArray(s.hotkeys) ? s.hotkeys : []).filter(function (h) {
      return h && h.id === 'goto-' + selfId && h.keys;
    })[0];
    var wayBack = goto ? '按 ' + goto.keys + ' 切回本机' : '把鼠标滑回本机屏幕切回';

    var minX = 0, minY = 0, maxX = -Infinity, maxY = -Infinity;
    machines.forEach(function (m) {
      var r = res(m);
      var x = num(m.x, 0), y = num(m.y, 0);
      minX = Math.min(minX, x);
      minY = Math.min(minY, y);
      maxX = Math.max(maxX, x + r[0] / 10);
      maxY = Math.max(maxY, y + r[1] / 10);
    });
    var bw = board.clientWidth;
    var bh = board.clientHeight;
    var spanX = maxX - minX;
    var spanY = maxY - minY;
    // A zero span or a board not laid out yet must not give an endless scale.
    var k = Math.min(spanX > 0 ? bw / spanX : Infinity, spanY > 0 ? bh / spanY : Infinity);
    if (!isFinite(k) || k <= 0) k = 0;

    machines.forEach(function (m) {
      var r = res(m);
      var id = String(m.id);
      var isSelf = m.id === selfId;
      var isControlled = isSelf ? !!controlledBy : id === controlling;
      var state;
      if (isSelf) state = controlledBy ? '被控中' : '本机';
      else if (id === controlling) state = '控制中';
      else if (id === controller) state = '正在控制本机';
      else state = m.token ? '已配对' : '未连接';

      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'float-block' + (isSelf ? ' self' : '') + (isControlled ? ' controlled' : '');
      b.setAttribute('data-id', id);
      b.style.left = (num(m.x, 0) - minX) * k + 'px';
      b.style.top = (num(m.y, 0) - minY) * k + 'px';
      b.style.width = Math.max(56, r[0] / 10 * k) + 'px';
      b.style.height = Math.max(40, r[1] / 10 * k) + 'px';
      var name = document.createElement('span');
      name.className = 'fb-name';
      name.textContent = window.BW_shown(m.name, window.BW_NO_NAME);
      b.appendChild(name);
      var line = document.createElement('span');
      line.className = 'fb-state';
      line.textContent = osLabel(m.os) + ' · ' + state;
      b.appendChild(line);
      if (id === controlling) {
        var back = document.createElement('span');
        back.className = 'fb-back';
        back.textContent = wayBack;
        b.appendChild(back);
      }
      b.addEventListener('click', function () { locate(id); });
      board.appendChild(b);
    });

    if (controlledBy) foot.textContent = '正在被 ' + controlledBy + ' 控制 · 对方断开后自动恢复';
    else if (controlling !== null && typeof st.peer_name === 'string') {
      foot.textContent = '正在控制 ' + window.BW_shown(st.peer_name, window.BW_NO_NAME) + ' · ' + wayBack;
    }
    else foot.textContent = '当前没有正在控制的电脑';
  }

  // Everything the drawing shows, and the board's size it was drawn at.
  function keyOf(s, st) {
    var board = $('board');
    return JSON.stringify([s.machines, s.self_id, s.hotkeys,
      st ? [st.phase, st.peer_id, st.peer_name, st.controlled_by] : null,
      [board.clientWidth, board.clientHeight]]);
  }

  function show(s, st) {
    last = { s: s, st: st };
    var key = keyOf(s, st);
    if (key === lastKey) return;
    lastKey = key;
    draw(s, st);
    if (readFailure !== null) $('foot').textContent = readFailure;
  }

  // The theme follows the settings, read on every poll like the rest.
  function followTheme(s) {
    var theme = s.appearance && THEME_LABEL[s.appearance.theme];
    if (!theme || theme === lastTheme) return;
    lastTheme = theme;
    window.applyTheme(theme);
  }

  // Every poll reads the backend's settings anew (not the bridge's cache).
  // A read that fails (the backend cannot read its settings file, and says
  // why) leaves the last drawing, and the foot says so until a read succeeds.
  function poll() {
    var settings = BW.inApp() ? BW._callJson('get_settings') : BW.getSettings();
    Promise.all([settings, BW.getStatus()]).then(function (both) {
      var s = both[0];
      if (!s || typeof s !== 'object' || Array.isArray(s)) return;
      if (readFailure !== null) {
        readFailure = null;
        lastKey = null;
      }
      followTheme(s);
      show(s, both[1]);
    }, function (e) {
      readFailure = '没有读到当前设置：' + String(e && e.message ? e.message : e);
      $('foot').textContent = readFailure;
    });
  }

  function resized() {
    if (last) show(last.s, last.st);
  }

  var theme = null;
  try { theme = localStorage.getItem('bw-theme'); } catch (e) { /* storage off */ }
  window.applyTheme(theme || '跟随系统');

  if (typeof window.ResizeObserver === 'function') new ResizeObserver(resized).observe($('board'));
  window.addEventListener('resize', resized);

  // The poll rests while the window is put away (BW_every) and runs at
  // once when it comes up, so it never shows an old layout.
  poll();
  window.BW_every(poll, 1500);
})();
