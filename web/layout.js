/* The layout canvas on the devices page: one block per computer on the
 * canvas, at its stored position, one unit being ten screen pixels, the
 * same positions and sizes the engine's edge crossing works on. Blocks are
 * dragged (with snapping), resized, and refused when they would overlap;
 * computers found on the network show as unsaved ghost blocks. Zoom and pan
 * (layout-zoom.js) only change the view, never the stored layout. */
(function () {
  'use strict';
  var BW = window.BW;

  var SNAP_PX = 8;
  var MAX_FIT = 1.15;
  var RES_DEFAULT = [1920, 1080];
  var GHOST_STEP = 208;
  var NARROW_PX = 140; // below this width a block shows its name without the drag tag

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('devices') : document;
  function $(id) { return root.querySelector('#' + id); }
  function num(v, d) { return typeof v === 'number' && isFinite(v) ? v : d; }
  function round1(v) { return Math.round(v * 10) / 10; }
  function clone(v) { return JSON.parse(JSON.stringify(v)); }
  function osLabel(os) { return os === 'macos' ? 'macOS' : (os === 'linux' ? 'Linux' : 'Windows'); }
  function res(m) {
    var r = Array.isArray(m.resolution) ? m.resolution : [];
    return [Math.max(0, num(r[0], 0)), Math.max(0, num(r[1], 0))];
  }

  // The canvas state, shared with the zoom, add and locate helpers.
  var S = {
    base: null, // the settings the blocks were built from (never a ghost merge)
    selfId: null,
    blocks: [], // {id, name, label (the name shown), os, role, res, x, y, w, h, ghost, self, el}
    pending: [], // stored machines that are not on the canvas
    origin: { x: 0, y: 0 },
    span: { w: 0, h: 0 },
    R: 0, // fit scale
    goodR: 0, // last fit scale measured on a laid-out board
    Z: 1,
    pan: { x: 0, y: 0 },
    busy: false, // a drag or resize is in progress
    rebuild: null, // settings handed in during a drag or resize
    status: undefined,
    peers: undefined,
    ghostPeers: [], // the last discovered list handed to BW_setPeers
  };

  // --- the card -----------------------------------------------------------

  var card = $('layoutCard');
  var board;
  var guideV;
  var guideH;
  var note;

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function buildCard() {
    card.textContent = '';
    var head = el('div', 'layout-head');
    head.appendChild(el('div', 'card-title', '屏幕布局'));
    var tools = el('div', 'layout-tools');
    tools.id = 'layoutTools';
    var add = el('div', 'layout-add');
    add.id = 'layoutAdd';
    tools.appendChild(add);
    var zoom = el('div', 'layout-zoom');
    zoom.id = 'layoutZoom';
    tools.appendChild(zoom);
    head.appendChild(tools);
    card.appendChild(head);
    board = el('div', 'layout-board');
    board.id = 'layoutBoard';
    card.appendChild(board);
    note = el('div', 'layout-note');
    note.id = 'layoutNote';
    card.appendChild(note);
  }

  // --- geometry -----------------------------------------------------------

  function scale() { return S.R * S.Z; }

  function boardSize() {
    return { w: board.clientWidth, h: board.clientHeight };
  }

  function view() {
    var b = boardSize();
    return { boardW: b.w, boardH: b.h, spanW: S.span.w, spanH: S.span.h, scale: scale() };
  }

  // The fit scale. A board that is not laid out (a hidden page, a tiny
  // window) has no usable width: the last good scale serves until it has,
  // so no block ever gets a zero, negative or endless scale.
  function fitScale() {
    var b = boardSize();
    var terms = [MAX_FIT];
    if (S.span.w > 0) terms.push((b.w - 24) / S.span.w);
    if (S.span.h > 0) terms.push((b.h - 24) / S.span.h);
    var r = Math.min.apply(null, terms);
    if (b.w > 24 && b.h > 24 && r > 0 && isFinite(r)) {
      S.goodR = r;
      return r;
    }
    return S.goodR > 0 ? S.goodR : 0.1;
  }

  function measure() {
    var ox = 0;
    var oy = 0;
    var mx = -Infinity;
    var my = -Infinity;
    S.blocks.forEach(function (b) {
      ox = Math.min(ox, b.x);
      oy = Math.min(oy, b.y);
      mx = Math.max(mx, b.x + b.w);
      my = Math.max(my, b.y + b.h);
    });
    S.origin = { x: ox, y: oy };
    S.span = { w: isFinite(mx) ? Math.max(0, mx - ox) : 0, h: isFinite(my) ? Math.max(0, my - oy) : 0 };
    S.R = fitScale();
  }

  function corner() {
    var v = view();
    var base = window.BW_viewBase(v);
    return { x: base.x + S.pan.x, y: base.y + S.pan.y };
  }

  function drawBlock(b) {
    var c = corner();
    var k = scale();
    b.el.style.left = c.x + (b.x - S.origin.x) * k + 'px';
    b.el.style.top = c.y + (b.y - S.origin.y) * k + 'px';
    b.el.style.width = b.w * k + 'px';
    b.el.style.height = b.h * k + 'px';
    b.el.classList.toggle('narrow', b.w * k < NARROW_PX);
  }

  // Moves every block after a change of scale or pan; no rebuild.
  function reposition() {
    S.pan = window.BW_clampPan(view(), S.pan);
    S.blocks.forEach(drawBlock);
    if (window.BW_zoomApi && typeof window.BW_zoomApi.sync === 'function') window.BW_zoomApi.sync();
  }

  function relayout() {
    if (S.busy) return;
    S.R = fitScale();
    reposition();
  }

  function overlaps(a, b) {
    return a.x < b.x + b.w - 0.5 && b.x < a.x + a.w - 0.5 && a.y < b.y + b.h - 0.5 && b.y < a.y + a.h - 0.5;
  }

  function overlapsAny(block, rect) {
    return S.blocks.some(function (o) { return o !== block && overlaps(rect, o); });
  }

  // Only the machines the engine crosses between: ghosts are drawn to be
  // seen, not crossed into.
  function drawNote() {
    note.textContent = window.BW_crossNote(S.blocks.filter(function (b) { return !b.ghost; }).map(function (b) {
      return { name: b.label, x: b.x, y: b.y, w: b.w, h: b.h };
    }));
  }

  function showGuides(gx, gy) {
    var c = corner();
    var k = scale();
    guideV.hidden = gx === null;
    guideH.hidden = gy === null;
    if (gx !== null) guideV.style.left = c.x + (gx - S.origin.x) * k + 'px';
    if (gy !== null) guideH.style.top = c.y + (gy - S.origin.y) * k + 'px';
  }

  function refuse(b) {
    b.el.classList.remove('refused');
    void b.el.offsetWidth;
    b.el.classList.add('refused');
    setTimeout(function () { b.el.classList.remove('refused'); }, 400);
  }

  // --- saving ---------------------------------------------------------------

  function saveFailed(e) {
    window.toast('布局没有保存：' + String(e && e.message ? e.message : e));
    // The bridge has dropped its copy: draw what the backend holds.
    window.BW_refreshDevices();
  }

  // Reads the settings, lets change() edit a copy, saves it. What the save
  // stored becomes the base of later rebuilds (a new discovered list, say), so a
  // block just dropped does not jump back. A change() that reports false
  // changed nothing: nothing is saved, since every save restarts a running
  // engine and would drop a live session for nothing.
  function edit(change) {
    return BW.getSettings().then(function (s) {
      var c = clone(s);
      if (change(c) === false) return;
      return BW.saveSettings(c).then(function (stored) {
        if (S.base === s) S.base = stored && typeof stored === 'object' ? stored : c;
      });
    });
  }

  function savePositions() {
    var byId = {};
    S.blocks.forEach(function (b) { if (!b.ghost) byId[b.id] = b; });
    return edit(function (c) {
      var changed = false;
      (c.machines || []).forEach(function (m) {
        var b = byId[m.id];
        if (!b) return;
        var x = round1(b.x);
        var y = round1(b.y);
        if (!isFinite(x) || !isFinite(y)) return;
        // Stored positions count as they would be saved, to a tenth.
        if (x !== round1(num(m.x, 0)) || y !== round1(num(m.y, 0))) changed = true;
        m.x = x;
        m.y = y;
      });
      return changed;
    }).catch(saveFailed);
  }

  function saveSize(b) {
    if (b.ghost) return Promise.resolve();
    return edit(function (c) {
      (c.machines || []).forEach(function (m) {
        if (m.id !== b.id) return;
        m.w = round1(b.w);
        m.h = round1(b.h);
      });
    }).then(function () { return window.BW_refreshDevices(); }, saveFailed);
  }

  // --- drag and resize ------------------------------------------------------

  function endBusy() {
    S.busy = false;
    var s = S.rebuild;
    S.rebuild = null;
    if (!s) return;
    var c = clone(s.settings);
    var byId = {};
    S.blocks.forEach(function (b) { if (!b.ghost) byId[b.id] = b; });
    (c.machines || []).forEach(function (m) {
      var b = byId[m.id];
      if (b) {
        m.x = b.x;
        m.y = b.y;
      }
    });
    build(c, s.ghosts);
  }

  function track(ev, onMove, onUp) {
    var sx = ev.clientX;
    var sy = ev.clientY;
    function move(e) { onMove(e.clientX - sx, e.clientY - sy); }
    function up(e) {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      onUp(e.clientX - sx, e.clientY - sy);
    }
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  }

  function startDrag(b, ev) {
    S.busy = true;
    var k = scale();
    var sx = b.x - S.origin.x;
    var sy = b.y - S.origin.y;
    var bs = boardSize();
    // The room a block moves in is the board measured at the fit scale, or
    // at the drawing scale when zoomed out: zooming in must not shrink it
    // below the layout itself, or a block would jump (or not move at all)
    // at the first pixel of a drag. It always holds the block's own place.
    var unit = Math.min(k, S.R > 0 ? S.R : k);
    var maxX = Math.max(0, (bs.w - 24) / unit - b.w, sx);
    var maxY = Math.max(0, (bs.h - 24) / unit - b.h, sy);
    b.el.classList.add('dragging');
    function place(dx, dy) {
      var rx = Math.max(0, Math.min(maxX, sx + dx / k));
      var ry = Math.max(0, Math.min(maxY, sy + dy / k));
      var snapped = window.BW_snap({ blocks: S.blocks, scale: k }, b, S.origin.x + rx, S.origin.y + ry, SNAP_PX);
      rx = Math.max(0, Math.min(maxX, snapped.x - S.origin.x));
      ry = Math.max(0, Math.min(maxY, snapped.y - S.origin.y));
      return { x: S.origin.x + rx, y: S.origin.y + ry, gx: snapped.gx, gy: snapped.gy };
    }
    var startX = b.x;
    var startY = b.y;
    track(ev, function (dx, dy) {
      var p = place(dx, dy);
      b.x = p.x;
      b.y = p.y;
      drawBlock(b);
      showGuides(p.gx, p.gy);
    }, function (dx, dy) {
      b.el.classList.remove('dragging');
      showGuides(null, null);
      var p = place(dx, dy);
      var moved = p.x !== startX || p.y !== startY;
      if (overlapsAny(b, { x: p.x, y: p.y, w: b.w, h: b.h })) {
        b.x = startX;
        b.y = startY;
        drawBlock(b);
        refuse(b);
        endBusy();
        return;
      }
      b.x = p.x;
      b.y = p.y;
      drawBlock(b);
      drawNote();
      endBusy();
      if (moved) savePositions();
    });
  }

  function startResize(b, ev) {
    S.busy = true;
    var k = scale();
    var sw = b.w;
    var sh = b.h;
    function size(dx, dy) {
      return {
        w: round1(Math.max(80, Math.min(1600, sw + dx / k))),
        h: round1(Math.max(50, Math.min(1000, sh + dy / k))),
      };
    }
    track(ev, function (dx, dy) {
      var z = size(dx, dy);
      b.w = z.w;
      b.h = z.h;
      drawBlock(b);
      drawNote();
    }, function (dx, dy) {
      var z = size(dx, dy);
      if (overlapsAny(b, { x: b.x, y: b.y, w: z.w, h: z.h })) {
        b.w = sw;
        b.h = sh;
        drawBlock(b);
        drawNote();
        refuse(b);
        endBusy();
        return;
      }
      b.w = z.w;
      b.h = z.h;
      drawBlock(b);
      drawNote();
      endBusy();
      if (z.w !== sw || z.h !== sh) saveSize(b);
    });
  }

  // --- live state -----------------------------------------------------------

  function liveState(b) {
    var st = S.status;
    var phase = st && typeof st.phase === 'string' ? st.phase : null;
    if (b.self) {
      if (!st) return ['off', '本机'];
      if (phase === 'connected') {
        return ['on', typeof st.controlled_by === 'string' ? '被控中 · ' + window.BW_shown(st.controlled_by, window.BW_NO_NAME) : '已连接'];
      }
      if (phase === 'connecting' || phase === 'starting') return ['wait', '连接中'];
      if (phase === 'listening') return ['idle', '监听中'];
      if (phase === 'pairing') return ['wait', '配对中'];
      if (phase === 'offline') return ['wait', '对方离线'];
      if (phase === 'error') return ['err', '异常'];
      return ['off', '引擎已停止'];
    }
    if (phase === 'connected' && (st.peer_id === b.id || (st.peer_name && st.peer_name === b.name))) {
      var t = '已连接';
      if (typeof st.events === 'number' && isFinite(st.events)) t += ' · 已转发 ' + st.events + ' 个事件';
      return ['on', t];
    }
    if (b.ghost) return ['idle', '在线 · 未连接'];
    var seen = Array.isArray(S.peers) && S.peers.some(function (p) {
      return p && (p.id === b.id || (p.name && p.name === b.name));
    });
    if (seen) return ['idle', '在线'];
    if (phase === 'connecting' || phase === 'starting') return ['wait', '连接中'];
    return ['off', '离线'];
  }

  function drawLive(b) {
    var ls = liveState(b);
    var dot = b.el.querySelector('.lb-dot');
    var txt = b.el.querySelector('.lb-state-text');
    if (dot.getAttribute('data-kind') !== ls[0]) dot.setAttribute('data-kind', ls[0]);
    if (txt.textContent !== ls[1]) txt.textContent = ls[1];
  }

  window.BW_canvasLive = function (status, peers) {
    if (status !== undefined) S.status = status;
    if (peers !== undefined) S.peers = peers;
    S.blocks.forEach(drawLive);
  };

  // --- building ---------------------------------------------------------------

  function blockOf(m, selfId, ghost) {
    var r = res(m);
    var w = num(m.w, 0);
    var h = num(m.h, 0);
    var sized = w > 0 && h > 0;
    return {
      id: String(m.id),
      name: window.BW_shown(m.name, ''),
      label: window.BW_shown(m.name, window.BW_NO_NAME),
      os: m.os,
      role: m.role,
      res: r,
      x: num(m.x, 0),
      y: num(m.y, 0),
      w: sized ? w : r[0] / 10,
      h: sized ? h : r[1] / 10,
      ghost: !!ghost,
      self: !ghost && m.id === selfId,
    };
  }

  function blockElement(b) {
    var e = el('div', 'lblock');
    e.setAttribute('data-id', b.id);
    if (b.self) e.classList.add('self');
    if (b.ghost) e.classList.add('ghost');
    if (b.role === 'controller') e.classList.add('host');
    e.appendChild(el('span', 'lb-grip'));
    // The name and the drag tag share one line, so the name is cut short
    // before it reaches the tag; on a narrow block the tag gives way.
    var head = el('div', 'lb-head');
    head.appendChild(el('div', 'lb-name', b.label));
    if (!(b.self && b.role !== 'controller')) head.appendChild(el('span', 'lb-tag', '按住拖动'));
    e.appendChild(head);
    e.appendChild(el('div', 'lb-os', osLabel(b.os)));
    e.appendChild(el('div', 'lb-res', b.res[0] + ' × ' + b.res[1]));
    var st = el('div', 'lb-state');
    var dot = el('span', 'lb-dot');
    dot.setAttribute('data-kind', 'off');
    st.appendChild(dot);
    st.appendChild(el('span', 'lb-state-text', '离线'));
    e.appendChild(st);
    var handle = el('span', 'lb-resize');
    handle.title = '拖动调整大小';
    e.appendChild(handle);
    if (!b.self && !b.ghost) {
      var rm = el('button', 'lb-remove', '×');
      rm.type = 'button';
      rm.title = '移出画布';
      rm.setAttribute('aria-label', '移出画布');
      e.appendChild(rm);
    }
    e.addEventListener('mousedown', function (ev) {
      if (ev.button !== 0 || S.busy) return;
      if (ev.target.closest('.lb-remove')) return;
      ev.preventDefault();
      ev.stopPropagation();
      if (ev.target.closest('.lb-resize')) startResize(b, ev);
      else startDrag(b, ev);
    });
    var rmBtn = e.querySelector('.lb-remove');
    if (rmBtn) {
      rmBtn.addEventListener('click', function (ev) {
        ev.stopPropagation();
        window.BW_removeFromCanvas(b.id);
      });
    }
    return e;
  }

  // ghosts: machine records of discovered computers, drawn but never saved.
  function build(s, ghosts) {
    if (S.busy) {
      S.rebuild = { settings: s, ghosts: ghosts };
      return;
    }
    S.base = s;
    S.selfId = s.self_id;
    var machines = Array.isArray(s.machines) ? s.machines : [];
    S.pending = machines.filter(function (m) { return m.id !== S.selfId && m.on_canvas === false; });
    S.blocks = machines.filter(function (m) {
      return m.id === S.selfId || m.on_canvas !== false;
    }).map(function (m) { return blockOf(m, S.selfId, false); });
    (ghosts || []).forEach(function (g) { S.blocks.push(blockOf(g, S.selfId, true)); });
    measure();

    board.textContent = '';
    guideV = el('div', 'layout-guide v');
    guideV.hidden = true;
    guideH = el('div', 'layout-guide h');
    guideH.hidden = true;
    board.appendChild(guideV);
    board.appendChild(guideH);
    S.blocks.forEach(function (b) {
      b.el = blockElement(b);
      board.appendChild(b.el);
      drawLive(b);
    });
    reposition();
    drawNote();
    if (typeof window.BW_renderAddButton === 'function') window.BW_renderAddButton();
  }

  function ghostsOf(base, peers) {
    var stored = {};
    var right = 0;
    (base.machines || []).forEach(function (m) {
      stored[m.id] = true;
      right = Math.max(right, num(m.x, 0) + res(m)[0] / 10);
    });
    var out = [];
    (peers || []).forEach(function (p) {
      if (!p || p.id === undefined || p.id === null || stored[p.id]) return;
      var r = Array.isArray(p.resolution) ? p.resolution : [];
      var pw = num(r[0], 0);
      var ph = num(r[1], 0);
      var known = pw > 0 && ph > 0;
      out.push({
        id: String(p.id), name: p.name, os: p.os,
        role: 'controlled',
        resolution: known ? [pw, ph] : RES_DEFAULT.slice(), x: right + out.length * GHOST_STEP, y: 0,
      });
    });
    return out;
  }

  window.BW_setPeers = function (peers) {
    S.ghostPeers = Array.isArray(peers) ? peers : [];
    if (!S.base) return;
    build(S.base, ghostsOf(S.base, S.ghostPeers));
  };

  // While the backend cannot read the settings the canvas says so in place
  // of the board: the page defaults the bridge falls back on are not the
  // user's computers. Nothing is drawn, offered or saved from them.
  function showUnread(why) {
    S.base = null;
    S.blocks = [];
    S.pending = [];
    board.hidden = true;
    note.hidden = true;
    $('layoutTools').hidden = true;
    var old = $('layoutUnread');
    if (old) old.remove();
    var notice = window.BW_readFailNotice('没有读到当前设置，画布暂时不能显示', why, function () {
      window.BW_refreshDevices();
    });
    notice.id = 'layoutUnread';
    board.insertAdjacentElement('beforebegin', notice);
  }

  function hideUnread() {
    var old = $('layoutUnread');
    if (old) old.remove();
    board.hidden = false;
    note.hidden = false;
    $('layoutTools').hidden = false;
  }

  // Rebuilds from the stored settings; the computers last discovered stay
  // drawn as ghosts, so a save or a page switch does not hide them. After a
  // failed read (the bridge holds page defaults) each refresh, a show of the
  // page or a "重试", asks the backend again.
  window.BW_refreshDevices = function () {
    if (BW.settingsReadError() !== null) BW._dropSettingsCache();
    return BW.getSettings().then(function (s) {
      var failed = BW.settingsReadError();
      if (failed !== null) {
        showUnread(failed);
        if (typeof window.BW_renderAddButton === 'function') window.BW_renderAddButton();
        return;
      }
      hideUnread();
      build(s, ghostsOf(s, S.ghostPeers));
    }, function () {
      build(BW.defaults(), []);
    });
  };

  window.BW_pendingDevices = function () { return S.pending.slice(); };

  window.BW_locateMachine = function (id) {
    var b = S.blocks.filter(function (x) { return x.id === String(id); })[0];
    if (!b) return;
    b.el.classList.remove('flash');
    void b.el.offsetWidth;
    b.el.classList.add('flash');
  };

  // For the zoom, add and remove helpers.
  window.BW_canvasView = {
    state: S,
    board: function () { return board; },
    view: view,
    scale: scale,
    reposition: reposition,
    overlaps: overlaps,
    edit: edit,
  };

  buildCard();
  if (typeof window.BW_zoomMount === 'function') window.BW_zoomMount($('layoutZoom'), board);
  window.addEventListener('resize', relayout);
  window.BW_refreshDevices();
})();
