/* Putting paired computers on the layout canvas and taking them off. A
 * computer taken off stays paired and in the machine list; the add button
 * in the layout card's head offers it again. */
(function () {
  'use strict';
  var BW = window.BW;

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('devices') : document;
  function $(id) { return root.querySelector('#' + id); }
  function num(v, d) { return typeof v === 'number' && isFinite(v) ? v : d; }
  function osLabel(os) { return os === 'macos' ? 'macOS' : (os === 'linux' ? 'Linux' : 'Windows'); }
  function failText(e) { return String(e && e.message ? e.message : e); }
  var GONE = '这台电脑已不在设置里（可能刚被移除），画布已按当前设置重画';

  // A machine that is no longer in the settings: say so and draw what the
  // settings hold now, instead of doing nothing.
  function gone() {
    window.toast(GONE);
    if (typeof BW._dropSettingsCache === 'function') BW._dropSettingsCache();
    return Promise.resolve(window.BW_refreshDevices());
  }

  var picker = null;

  window.BW_closeAddPicker = function () {
    if (picker) picker.hidden = true;
  };

  function drawPicker() {
    picker.textContent = '';
    var title = document.createElement('div');
    title.className = 'add-title';
    title.textContent = '选择要添加的设备';
    picker.appendChild(title);
    window.BW_pendingDevices().forEach(function (m) {
      var item = document.createElement('button');
      item.type = 'button';
      item.className = 'add-item';
      item.setAttribute('data-id', String(m.id));
      var name = document.createElement('span');
      name.className = 'add-name';
      name.textContent = window.BW_shown(m.name, window.BW_NO_NAME);
      var desc = document.createElement('span');
      desc.className = 'add-desc';
      desc.textContent = osLabel(m.os) + (m.addr ? ' · ' + String(m.addr).split(':')[0] : '');
      item.appendChild(name);
      item.appendChild(desc);
      item.addEventListener('click', function (ev) {
        ev.stopPropagation();
        window.BW_closeAddPicker();
        window.BW_placeOnCanvas(String(m.id));
      });
      picker.appendChild(item);
    });
  }

  window.BW_renderAddButton = function () {
    var box = $('layoutAdd');
    if (!box) return;
    if (!box.firstChild) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'btn small add-btn';
      btn.id = 'addToCanvas';
      btn.textContent = '＋ 添加到画布';
      picker = document.createElement('div');
      picker.className = 'add-picker';
      picker.id = 'addPicker';
      picker.hidden = true;
      box.appendChild(btn);
      box.appendChild(picker);
      btn.addEventListener('click', function (ev) {
        ev.stopPropagation();
        if (typeof window.BW_closeZoomPop === 'function') window.BW_closeZoomPop();
        if (picker.hidden) drawPicker();
        picker.hidden = !picker.hidden;
      });
      document.addEventListener('click', function (ev) {
        if (!(ev.target instanceof Node) || !box.contains(ev.target)) window.BW_closeAddPicker();
      });
    }
    var any = window.BW_pendingDevices().length > 0;
    box.hidden = !any;
    if (!any) window.BW_closeAddPicker();
    else if (!picker.hidden) drawPicker();
  };

  window.BW_placeOnCanvas = function (id) {
    var cv = window.BW_canvasView;
    var name = null;
    return BW.getSettings().then(function (s) {
      var c = JSON.parse(JSON.stringify(s));
      var m = (c.machines || []).filter(function (x) { return x.id === id; })[0];
      if (!m) return false;
      name = window.BW_shown(m.name, window.BW_NO_NAME);
      var r = Array.isArray(m.resolution) ? m.resolution : [];
      var w = num(m.w, 0) > 0 && num(m.h, 0) > 0 ? m.w : Math.max(0, num(r[0], 0)) / 10;
      var h = num(m.w, 0) > 0 && num(m.h, 0) > 0 ? m.h : Math.max(0, num(r[1], 0)) / 10;
      var rect = { x: num(m.x, 0), y: num(m.y, 0), w: w, h: h };
      var blocks = cv ? cv.state.blocks.filter(function (b) { return b.id !== id; }) : [];
      if (blocks.some(function (b) { return cv.overlaps(rect, b); })) {
        var right = 0;
        blocks.forEach(function (b) { right = Math.max(right, b.x + b.w); });
        var self = blocks.filter(function (b) { return b.self; })[0];
        m.x = Math.round(right * 10) / 10;
        m.y = self ? self.y : 0;
      }
      m.on_canvas = true;
      return BW.saveSettings(c).then(function () { return true; });
    }).then(function (done) {
      if (!done) return gone();
      return Promise.resolve(window.BW_refreshDevices()).then(function () {
        window.toast('已把 ' + name + ' 添加到画布');
      });
    }, function (e) {
      window.toast('没有添加到画布：' + failText(e));
      window.BW_refreshDevices();
    });
  };

  window.BW_removeFromCanvas = function (id) {
    var name = null;
    return BW.getSettings().then(function (s) {
      if (id === s.self_id) return null;
      var c = JSON.parse(JSON.stringify(s));
      var m = (c.machines || []).filter(function (x) { return x.id === id; })[0];
      if (!m) return false;
      name = window.BW_shown(m.name, window.BW_NO_NAME);
      m.on_canvas = false;
      return BW.saveSettings(c).then(function () { return true; });
    }).then(function (done) {
      if (done === null) return;
      if (!done) return gone();
      return Promise.resolve(window.BW_refreshDevices()).then(function () {
        window.toast('已把 ' + name + ' 移出画布（仍在「我的设备」里）');
      });
    }, function (e) {
      window.toast('没有移出画布：' + failText(e));
      window.BW_refreshDevices();
    });
  };

  window.BW_renderAddButton();
})();
