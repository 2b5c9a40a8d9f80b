/* The hotkey rows of the settings page: showing the effective hotkeys as key
 * caps, recording a new combination with a click and a key press, refusing
 * one another action already has, and going back to the defaults. The
 * static samples at the end of the page only answer with a notice. */
(function () {
  'use strict';
  var BW = window.BW;

  var ARROWS = { ArrowRight: '→', ArrowLeft: '←', ArrowUp: '↑', ArrowDown: '↓' };
  var MODIFIERS = { Control: true, Alt: true, Shift: true, Meta: true, AltGraph: true, OS: true };

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('settings') : document;
  function $(id) { return root.querySelector('#' + id); }
  function failText(e) { return String(e && e.message ? e.message : e); }

  var recording = null; // {row, old}

  // Every stored hotkey, plus "Ctrl+Alt+<n>" for a machine whose goto
  // hotkey was never stored.
  function effective(s) {
    var out = {};
    (Array.isArray(s.hotkeys) ? s.hotkeys : []).forEach(function (h) {
      if (h && typeof h.id === 'string' && typeof h.keys === 'string') out[h.id] = h.keys;
    });
    (Array.isArray(s.machines) ? s.machines : []).forEach(function (m, i) {
      var id = 'goto-' + m.id;
      if (!(id in out)) out[id] = 'Ctrl+Alt+' + (i + 1);
    });
    return out;
  }

  function drawKeys(row, keys) {
    var box = row.querySelector('.hk-keys');
    box.textContent = '';
    box.classList.remove('recording');
    row.setAttribute('data-keys', keys);
    String(keys).split('+').forEach(function (k) {
      var cap = document.createElement('kbd');
      cap.className = 'keycap';
      cap.textContent = k;
      box.appendChild(cap);
    });
  }

  function rows() { return Array.prototype.slice.call(root.querySelectorAll('.hk-row')); }

  function drawAll(s) {
    var eff = effective(s);
    rows().forEach(function (row) {
      var id = row.getAttribute('data-hk');
      if (id in eff) drawKeys(row, eff[id]);
    });
  }

  function stopRecording(restore) {
    if (!recording) return;
    if (restore) drawKeys(recording.row, recording.old);
    recording = null;
  }

  // Whether the rows were last drawn while the backend could not read the
  // settings (null: not drawn yet). Then they show no keys and record
  // nothing: the page defaults the bridge falls back on are not the user's
  // hotkeys, and the page says so above.
  var unread = null;
  var UNREAD = '没有读到当前设置，快捷键暂时不能修改';

  function startRecording(row) {
    if (unread) {
      window.toast(UNREAD);
      return;
    }
    stopRecording(true);
    var old = row.getAttribute('data-keys') || '';
    recording = { row: row, old: old };
    var caps = row.querySelectorAll('.keycap');
    var last = caps[caps.length - 1];
    if (!last) {
      last = document.createElement('kbd');
      last.className = 'keycap';
      row.querySelector('.hk-keys').appendChild(last);
    }
    last.textContent = '按下按键...';
    row.querySelector('.hk-keys').classList.add('recording');
  }

  function keyName(ev) {
    if (ev.key === ' ' || ev.code === 'Space') return 'Space';
    if (ARROWS[ev.key]) return ARROWS[ev.key];
    // Letters and digits by their key position, so that Alt or Shift, which
    // change the typed character, do not change the name.
    if (/^Key[A-Z]$/.test(ev.code)) return ev.code.slice(3);
    if (/^Digit[0-9]$/.test(ev.code)) return ev.code.slice(5);
    if (typeof ev.key === 'string' && ev.key.length === 1) return ev.key.toUpperCase();
    return ev.key;
  }

  function combination(ev) {
    var parts = [];
    if (ev.ctrlKey) parts.push('Ctrl');
    if (ev.altKey) parts.push('Alt');
    if (ev.shiftKey) parts.push('Shift');
    if (ev.metaKey) parts.push('Win');
    parts.push(keyName(ev));
    return parts.join('+');
  }

  function record(row, keys) {
    var id = row.getAttribute('data-hk');
    var old = recording.old;
    recording = null;
    BW.getSettings().then(function (s) {
      var eff = effective(s);
      var clash = Object.keys(eff).some(function (other) { return other !== id && eff[other] === keys; });
      if (clash) {
        drawKeys(row, old);
        window.toast('与已有快捷键冲突，已还原');
        return;
      }
      drawKeys(row, keys);
      var c = JSON.parse(JSON.stringify(s));
      if (!Array.isArray(c.hotkeys)) c.hotkeys = [];
      var entry = c.hotkeys.filter(function (h) { return h && h.id === id; })[0];
      if (entry) entry.keys = keys;
      else c.hotkeys.push({ id: id, keys: keys });
      return BW.saveSettings(c).then(function () {
        window.toast('快捷键已更新');
      }, function (e) {
        drawKeys(row, old);
        window.toast('快捷键没有保存：' + failText(e));
      });
    });
  }

  document.addEventListener('keydown', function (ev) {
    if (!recording) return;
    if (!recording.row.isConnected) {
      // The settings page was left while recording: the key is not ours.
      stopRecording(true);
      return;
    }
    ev.preventDefault();
    ev.stopPropagation();
    if (ev.key === 'Escape') {
      stopRecording(true);
      return;
    }
    if (MODIFIERS[ev.key]) return;
    record(recording.row, combination(ev));
  }, true);

  function reset() {
    if (unread) {
      window.toast(UNREAD);
      return;
    }
    stopRecording(true);
    BW.getSettings().then(function (s) {
      var c = JSON.parse(JSON.stringify(s));
      c.hotkeys = [
        { id: 'switch-next', keys: 'Ctrl+Alt+→' },
        { id: 'switch-prev', keys: 'Ctrl+Alt+←' },
        { id: 'lock', keys: 'Ctrl+Alt+L' },
      ];
      (Array.isArray(c.machines) ? c.machines : []).forEach(function (m, i) {
        c.hotkeys.push({ id: 'goto-' + m.id, keys: 'Ctrl+Alt+' + (i + 1) });
      });
      return BW.saveSettings(c).then(function () {
        drawAll(c);
        window.toast('已恢复默认快捷键');
      }, function (e) {
        window.toast('快捷键没有保存：' + failText(e));
        return BW.getSettings().then(drawAll);
      });
    });
  }

  function buildGotoRows(s) {
    var box = $('gotoRows');
    if (!box) return;
    box.textContent = '';
    (Array.isArray(s.machines) ? s.machines : []).forEach(function (m) {
      var row = document.createElement('div');
      row.className = 'set-row hk-row';
      row.setAttribute('data-hk', 'goto-' + m.id);
      var text = document.createElement('div');
      text.className = 'set-text';
      var title = document.createElement('div');
      title.className = 'set-title';
      title.textContent = window.BW_shown(m.name, window.BW_NO_NAME);
      var desc = document.createElement('div');
      desc.className = 'set-desc';
      desc.textContent = '把键鼠控制直接切到这台电脑';
      text.appendChild(title);
      text.appendChild(desc);
      var keys = document.createElement('div');
      keys.className = 'hk-keys';
      row.appendChild(text);
      row.appendChild(keys);
      box.appendChild(row);
    });
  }

  var page = root.querySelector('.settings-page') || root;
  page.addEventListener('click', function (ev) {
    var t = ev.target instanceof Element ? ev.target : null;
    if (!t) return;
    var row = t.closest('.hk-row');
    if (row) {
      startRecording(row);
      return;
    }
    var sample = t.closest('[data-sample]');
    if (sample) window.toast('这是样例：「' + sample.getAttribute('data-sample') + '」在这里不会生效');
  });
  var resetBtn = $('hkReset');
  if (resetBtn) resetBtn.addEventListener('click', reset);

  // Draws the rows from the settings the bridge holds when they were drawn
  // without readable settings (or not at all) or the other way round; the
  // settings page calls it whenever it binds its controls, so a "重试" that
  // reads the stored settings shows their hotkeys and machines.
  function refresh(force) {
    return BW.getSettings().then(function (s) {
      var failed = typeof BW.settingsReadError === 'function' && BW.settingsReadError() !== null;
      if (!force && failed === unread) return;
      stopRecording(false);
      unread = failed;
      buildGotoRows(failed ? { machines: [] } : s);
      if (!failed) {
        drawAll(s);
        return;
      }
      rows().forEach(function (row) {
        row.querySelector('.hk-keys').textContent = '';
        row.setAttribute('data-keys', '');
      });
    });
  }
  window.BW_refreshHotkeys = function () { return refresh(false); };

  refresh(true);
})();
