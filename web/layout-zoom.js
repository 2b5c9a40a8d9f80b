/* Zoom and pan of the layout canvas: the percent button with its presets,
 * the fit button, Ctrl + wheel at the pointer and dragging the empty board.
 * They change only the view; nothing here is saved. */
(function () {
  'use strict';

  var PRESETS = [50, 75, 100, 125, 150, 200];
  var pctBtn = null;
  var pop = null;

  function cv() { return window.BW_canvasView; }

  // Anchors are board coordinates; the pan is measured from the board's
  // centre, so the anchor is too.
  function setZoom(z, ax, ay) {
    var c = cv();
    if (!c) return;
    var S = c.state;
    var b = c.board();
    var old = c.scale();
    var nz = Math.max(0.25, Math.min(4, z));
    if (!(nz > 0) || !isFinite(nz)) return;
    S.Z = nz;
    var k = c.scale() / old;
    var cx = (typeof ax === 'number' && isFinite(ax) ? ax : b.clientWidth / 2) - b.clientWidth / 2;
    var cy = (typeof ay === 'number' && isFinite(ay) ? ay : b.clientHeight / 2) - b.clientHeight / 2;
    S.pan = { x: cx - (cx - S.pan.x) * k, y: cy - (cy - S.pan.y) * k };
    c.reposition();
  }

  function percent() {
    var c = cv();
    return c ? Math.round(c.scale() * 100) : 100;
  }

  window.BW_closeZoomPop = function () {
    if (pop) pop.hidden = true;
  };

  function drawPop() {
    pop.textContent = '';
    var shown = percent();
    PRESETS.forEach(function (p) {
      var o = document.createElement('button');
      o.type = 'button';
      o.className = 'bw-option';
      o.setAttribute('data-pct', String(p));
      var tick = document.createElement('span');
      tick.className = 'tick';
      tick.textContent = p === shown ? '✓' : '';
      var label = document.createElement('span');
      label.className = 'label';
      label.textContent = p + '%';
      o.appendChild(tick);
      o.appendChild(label);
      o.addEventListener('click', function (ev) {
        ev.stopPropagation();
        window.BW_closeZoomPop();
        var c = cv();
        if (!c || !(c.state.R > 0)) return;
        setZoom((p / 100) / c.state.R);
      });
      pop.appendChild(o);
    });
  }

  window.BW_zoomApi = {
    get: function () {
      var c = cv();
      return c ? { zoom: c.state.Z, scale: c.scale(), fit: c.state.R } : null;
    },
    set: setZoom,
    panBy: function (dx, dy) {
      var c = cv();
      if (!c) return;
      c.state.pan = { x: c.state.pan.x + dx, y: c.state.pan.y + dy };
      c.reposition();
    },
    fit: function () {
      var c = cv();
      if (!c) return;
      c.state.Z = 1;
      c.state.pan = { x: 0, y: 0 };
      c.reposition();
    },
    sync: function () {
      if (pctBtn) pctBtn.textContent = percent() + '%';
    },
  };

  window.BW_zoomMount = function (container, board) {
    var wrap = document.createElement('div');
    wrap.className = 'zoom-wrap';
    pctBtn = document.createElement('button');
    pctBtn.type = 'button';
    pctBtn.className = 'btn small zoom-pct';
    pctBtn.id = 'zoomPct';
    pctBtn.textContent = '100%';
    pop = document.createElement('div');
    pop.className = 'zoom-pop';
    pop.id = 'zoomPop';
    pop.hidden = true;
    var fitBtn = document.createElement('button');
    fitBtn.type = 'button';
    fitBtn.className = 'btn small zoom-fit';
    fitBtn.id = 'zoomFit';
    fitBtn.title = '适应画布';
    fitBtn.setAttribute('aria-label', '适应画布');
    var icon = document.createElement('img');
    icon.className = 'icon';
    icon.src = 'assets/icons/maximize.svg';
    icon.alt = '';
    fitBtn.appendChild(icon);
    wrap.appendChild(pctBtn);
    wrap.appendChild(pop);
    container.appendChild(wrap);
    container.appendChild(fitBtn);

    pctBtn.addEventListener('click', function (ev) {
      ev.stopPropagation();
      if (typeof window.BW_closeAddPicker === 'function') window.BW_closeAddPicker();
      if (pop.hidden) drawPop();
      pop.hidden = !pop.hidden;
    });
    fitBtn.addEventListener('click', function () { window.BW_zoomApi.fit(); });
    document.addEventListener('click', function (ev) {
      if (!(ev.target instanceof Node) || !wrap.contains(ev.target)) window.BW_closeZoomPop();
    });

    board.addEventListener('wheel', function (ev) {
      if (!ev.ctrlKey) return;
      ev.preventDefault();
      var c = cv();
      if (!c) return;
      var r = board.getBoundingClientRect();
      setZoom(c.state.Z * (ev.deltaY < 0 ? 1.12 : 0.89), ev.clientX - r.left, ev.clientY - r.top);
    }, { passive: false });

    // Dragging the empty board pans.
    board.addEventListener('mousedown', function (ev) {
      if (ev.button !== 0 || ev.target.closest('.lblock')) return;
      ev.preventDefault();
      var lx = ev.clientX;
      var ly = ev.clientY;
      function move(e) {
        window.BW_zoomApi.panBy(e.clientX - lx, e.clientY - ly);
        lx = e.clientX;
        ly = e.clientY;
      }
      function up() {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
      }
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
  };
})();
