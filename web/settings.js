/* Binding of settings controls, on any page or window: an element naming a
 * settings path in its data-set attribute is a switch for that path, and the
 * selects of BW_SELECT_MAP show and choose their path's value. Every change
 * is saved at once as a whole settings object. */
(function () {
  'use strict';

  // select id -> settings path, shown options with their stored values, width.
  window.BW_SELECT_MAP = {
    setCloseBehavior: { path: 'general.close_behavior', width: 152,
      options: [['最小化到托盘', 'tray'], ['直接退出应用', 'quit']] },
    setDwell: { path: 'crossing.dwell_ms', width: 112,
      options: [['0 ms', 0], ['50 ms', 50], ['100 ms', 100], ['200 ms', 200]] },
    setClipLimit: { path: 'clipboard.limit_bytes', width: 112,
      options: [['256 KB', 262144], ['512 KB', 524288], ['1 MB', 1048576]] },
    setClipHistory: { path: 'clipboard.history_count', width: 112,
      options: [['不保留', 0], ['最近 10 条', 10], ['最近 50 条', 50]] },
    setTheme: { path: 'appearance.theme', width: 152,
      options: [['浅色', 'light'], ['深色', 'dark'], ['跟随系统', 'system']] },
    setLanguage: { path: 'appearance.language', width: 152,
      options: [['简体中文', 'zh'], ['English', 'en']] },
  };

  var THEME_LABEL = { light: '浅色', dark: '深色', system: '跟随系统' };

  window.BW_getPath = function (settings, path) {
    var v = settings;
    String(path).split('.').forEach(function (k) {
      v = v !== null && typeof v === 'object' ? v[k] : undefined;
    });
    return v;
  };

  window.BW_setPath = function (settings, path, value) {
    var keys = String(path).split('.');
    var o = settings;
    for (var i = 0; i < keys.length - 1; i++) {
      if (o[keys[i]] === null || typeof o[keys[i]] !== 'object') o[keys[i]] = {};
      o = o[keys[i]];
    }
    o[keys[keys.length - 1]] = value;
    return settings;
  };

  function failText(e) { return String(e && e.message ? e.message : e); }

  // Saves one path; a refused save is shown and the controls go back to
  // what the backend holds, so they never show a setting that was not kept.
  function savePath(path, value) {
    var BW = window.BW;
    return BW.getSettings().then(function (s) {
      var c = JSON.parse(JSON.stringify(s));
      window.BW_setPath(c, path, value);
      return BW.saveSettings(c);
    }).then(function () { return true; }, function (e) {
      window.toast('设置没有保存：' + failText(e));
      window.BW_bindSettings();
      return false;
    });
  }

  function setSwitch(el, on) {
    el.classList.toggle('on', on);
    el.setAttribute('aria-checked', on ? 'true' : 'false');
  }

  function optionByValue(map, value) {
    return map.options.filter(function (o) { return o[1] === value; })[0];
  }
  function optionByLabel(map, label) {
    return map.options.filter(function (o) { return o[0] === label; })[0];
  }

  var chained = false;
  function chainSelects() {
    if (chained) return;
    chained = true;
    var previous = window.onSelectChange;
    window.onSelectChange = function (id, value) {
      var map = window.BW_SELECT_MAP[id];
      var opt = map ? optionByLabel(map, value) : null;
      if (opt) {
        var saved = savePath(map.path, opt[1]);
        if (map.path === 'appearance.theme') window.applyTheme(opt[0]);
        if (map.path === 'appearance.language') {
          saved.then(function (ok) {
            if (!ok) return;
            try { localStorage.setItem('bw-lang', opt[1] === 'en' ? 'en' : 'zh'); } catch (e) { /* storage off */ }
            location.reload();
          });
        }
      }
      if (typeof previous === 'function') previous.apply(this, arguments);
    };
  }

  // The controls of the settings paths in the document: switches, and the
  // mapped selects.
  function controls() {
    var out = Array.prototype.slice.call(document.querySelectorAll('[data-set]'));
    Object.keys(window.BW_SELECT_MAP).forEach(function (id) {
      var sel = document.getElementById(id);
      if (sel) out.push(sel);
    });
    return out;
  }

  function setEnabled(control, on) {
    var target = control.hasAttribute('data-set') ? control : control.querySelector('.bw-select-btn');
    if (target) target.disabled = !on;
  }

  function showStored(control, s) {
    var path = control.getAttribute('data-set');
    if (path === null) {
      var map = window.BW_SELECT_MAP[control.id];
      var opt = optionByValue(map, window.BW_getPath(s, map.path));
      if (opt) window.setSelectValue(control, opt[0]);
      control.setAttribute('data-set-bound', '1');
      return;
    }
    var v = window.BW_getPath(s, path);
    if (typeof v === 'boolean') setSwitch(control, v);
    if (control.getAttribute('data-set-bound')) return;
    control.setAttribute('data-set-bound', '1');
    control.addEventListener('click', function () {
      // The shared switch handler flips the state after this one runs.
      setTimeout(function () { savePath(path, control.classList.contains('on')); }, 0);
    });
  }

  // The settings could not be read: the controls stay disabled (what they
  // would show is not what is stored, and a save of it is refused), and the
  // failure is shown above them with a way to read the settings again.
  function showReadFailure(why) {
    var box = document.getElementById('setReadFail');
    if (!box) {
      var first = controls()[0];
      if (!first) return;
      box = window.BW_readFailNotice('没有读到当前设置，这些选项暂时不能修改', why, function () {
        window.BW._dropSettingsCache();
        window.BW_bindSettings();
      });
      box.id = 'setReadFail';
      box.classList.add('card', 'set-read-fail');
      box.querySelector('.read-fail-why').id = 'setReadFailWhy';
      box.querySelector('.read-fail-retry').id = 'setReadRetry';
      var main = first.closest('main');
      var head = main ? main.querySelector('.page-head') : null;
      if (head) head.insertAdjacentElement('afterend', box);
      else {
        var card = first.closest('.card') || first;
        card.parentNode.insertBefore(box, card);
      }
    }
    document.getElementById('setReadFailWhy').textContent = '原因：' + why;
    document.getElementById('setReadRetry').disabled = false;
  }

  function hideReadFailure() {
    var box = document.getElementById('setReadFail');
    if (box) box.remove();
  }

  window.BW_bindSettings = function () {
    chainSelects();
    // A control clicked before it shows the stored settings would flip and
    // then jump back when they arrive: until then it is disabled. It is
    // enabled even if its page has been put away meanwhile.
    var waiting = controls().filter(function (c) { return !c.getAttribute('data-set-bound'); });
    waiting.forEach(function (c) { setEnabled(c, false); });
    return window.BW.getSettings().then(function (s) {
      var failed = typeof window.BW.settingsReadError === 'function' ? window.BW.settingsReadError() : null;
      if (typeof window.BW_refreshHotkeys === 'function') window.BW_refreshHotkeys();
      if (failed !== null) {
        controls().forEach(function (c) { setEnabled(c, false); });
        showReadFailure(failed);
        return;
      }
      hideReadFailure();
      var all = controls();
      waiting.forEach(function (c) { if (all.indexOf(c) < 0) all.push(c); });
      all.forEach(function (c) {
        showStored(c, s);
        setEnabled(c, true);
      });
      var theme = window.BW_getPath(s, 'appearance.theme');
      if (THEME_LABEL[theme]) window.applyTheme(THEME_LABEL[theme]);
      try {
        localStorage.setItem('bw-lang', window.BW_getPath(s, 'appearance.language') === 'en' ? 'en' : 'zh');
      } catch (e) { /* storage off */ }
    });
  };

  function ready() { window.BW_bindSettings(); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
  else ready();
})();
