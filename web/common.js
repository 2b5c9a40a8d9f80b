/* Services every page uses: navigation, titles, theme, toasts, switches and
 * drop-down selects. Everything here is a page global. */
(function () {
  'use strict';

  window.BW_HEAD = {
    devices: { title: '设备', sub: '一套键鼠，穿越多台电脑', en: 'Devices', enSub: 'One keyboard and mouse, across computers' },
    settings: { title: '设置', sub: '全部配置集中在这一页', en: 'Settings', enSub: 'All configuration on one page' },
    screen: { title: '看屏幕', sub: '看另一台电脑的屏幕，应用还留在那台电脑上运行', en: 'Screen', enSub: "See the other computer's screen; its apps stay there" },
    logs: { title: '日志', sub: '引擎与界面的实时日志，问题出现时当场可见', en: 'Logs', enSub: 'Live engine and UI logs, problems visible as they happen' },
    about: { title: '关于', sub: '版本与反馈', en: 'About', enSub: 'Version and feedback' },
  };

  // Escapes text for the few places where markup is built from strings.
  function esc(t) {
    return String(t).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  window.BW_esc = esc;

  // A field the backend left out (absent or empty) reads as a placeholder,
  // never as "undefined"; one missing thing has one placeholder wherever it
  // shows.
  window.BW_NO_NAME = '未命名电脑';
  window.BW_NO_ADDR = '无局域网地址';
  // Browser demo mode's mark, on the devices card and in the sidebar alike:
  // a demo is not a failure, so never the error colour.
  window.BW_DEMO_COLOUR = '#2B7FFF';

  window.BW_shown = function (v, placeholder) {
    return (typeof v === 'string' && v !== '') || (typeof v === 'number' && isFinite(v)) ? String(v) : placeholder;
  };

  // The notice a page shows in place of what it would draw from the settings
  // while the backend cannot read them: what is missing, why (the backend's
  // text, as text), and a "重试" that calls retry once per click.
  window.BW_readFailNotice = function (title, why, retry) {
    var box = document.createElement('div');
    box.className = 'read-fail';
    box.setAttribute('role', 'alert');
    var text = document.createElement('div');
    text.className = 'read-fail-text';
    var head = document.createElement('div');
    head.className = 'read-fail-title';
    head.textContent = title;
    var reason = document.createElement('div');
    reason.className = 'read-fail-why';
    reason.textContent = '原因：' + why;
    text.appendChild(head);
    text.appendChild(reason);
    var again = document.createElement('button');
    again.type = 'button';
    again.className = 'btn small read-fail-retry';
    again.textContent = '重试';
    again.addEventListener('click', function () {
      again.disabled = true;
      retry();
    });
    box.appendChild(text);
    box.appendChild(again);
    return box;
  };

  // Periodic work of a page runs only while its window is on screen: a
  // window hidden to the tray or minimised, and the floating window while it
  // is put away, wake neither the page nor the backend. Back on screen the
  // work runs at once, so the page shows what it would have shown had it
  // kept polling, and then keeps its period. options.resume false leaves
  // out the run on return (a countdown that another poll corrects). The
  // handle's stop() ends the work for good.
  function pageHidden() { return document.visibilityState === 'hidden'; }
  window.BW_every = function (fn, ms, options) {
    var resume = !(options && options.resume === false);
    var timer = null;
    var stopped = false;
    function arm() {
      if (!timer && !stopped && !pageHidden()) timer = setInterval(fn, ms);
    }
    function disarm() {
      if (timer) clearInterval(timer);
      timer = null;
    }
    function changed() {
      if (stopped) return;
      if (pageHidden()) {
        disarm();
      } else if (!timer) {
        arm();
        if (resume) fn();
      }
    }
    document.addEventListener('visibilitychange', changed);
    arm();
    return {
      stop: function () {
        stopped = true;
        disarm();
        document.removeEventListener('visibilitychange', changed);
      },
    };
  };

  // Polls write what they show on every answer; an unchanged text or
  // visibility is left alone, so an idle page does not lay out and paint
  // the same thing again and again.
  window.BW_setText = function (el, text) {
    var t = String(text);
    if (el && el.textContent !== t) el.textContent = t;
  };
  window.BW_setHidden = function (el, hidden) {
    if (el && el.hidden !== hidden) el.hidden = hidden;
  };

  window.BW_go = function (page) {
    if (typeof window.BW_route === 'function') window.BW_route(page);
    else location.href = page + '.html';
  };

  window.applyTheme = function (label) {
    var dark = label === '深色' ||
      (label === '跟随系统' && !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches));
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
    try { localStorage.setItem('bw-theme', label); } catch (e) { /* storage off */ }
  };

  var toastTimer = null;
  window.toast = function (message) {
    var el = document.getElementById('toast');
    if (!el) {
      el = document.createElement('div');
      el.id = 'toast';
      el.className = 'toast';
      el.setAttribute('role', 'status');
      document.body.appendChild(el);
    }
    el.textContent = String(message);
    el.classList.add('show');
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.classList.remove('show'); }, 1600);
  };

  window.toggleHTML = function (on) {
    return '<button type="button" class="bw-toggle' + (on ? ' on' : '') + '" role="switch" aria-checked="' +
      (on ? 'true' : 'false') + '"><span class="knob"></span></button>';
  };

  window.pillHTML = function (text, green, id) {
    return '<button type="button" class="bw-pill' + (green ? ' green' : '') + '"' +
      (id ? ' id="' + esc(id) + '"' : '') + '>' + esc(text) + '</button>';
  };

  window.selectHTML = function (id, value, options, width) {
    var w = Number(width) > 0 ? Number(width) : 112;
    var items = options.map(function (o) {
      var chosen = o === value;
      return '<button type="button" class="bw-option' + (chosen ? ' chosen' : '') + '" data-value="' + esc(o) +
        '"><span class="tick">' + (chosen ? '✓' : '') + '</span><span class="label">' + esc(o) + '</span></button>';
    }).join('');
    return '<div class="bw-select" id="' + esc(id) + '" data-value="' + esc(value) + '" style="width:' + w + 'px">' +
      '<button type="button" class="bw-select-btn"><span class="value">' + esc(value) + '</span>' +
      '<img class="chev" src="assets/icons/chevron-down.svg" alt=""></button>' +
      '<div class="bw-select-pop">' + items + '</div></div>';
  };

  window.setSelectValue = function (select, value) {
    var el = typeof select === 'string' ? document.getElementById(select) : select;
    if (!el) return;
    el.setAttribute('data-value', value);
    var shown = el.querySelector('.bw-select-btn .value');
    if (shown) shown.textContent = value;
    el.querySelectorAll('.bw-option').forEach(function (o) {
      var chosen = o.getAttribute('data-value') === value;
      o.classList.toggle('chosen', chosen);
      o.querySelector('.tick').textContent = chosen ? '✓' : '';
    });
  };

  // Page scripts chain their own handlers onto this one.
  window.onSelectChange = function () {};

  // Placeholders: <span class="bw-select-ph" data-id data-value
  // data-options="a|b" data-width>; each becomes a select once.
  window.BW_fillSelects = function (root) {
    (root || document).querySelectorAll('.bw-select-ph').forEach(function (ph) {
      if (ph.getAttribute('data-filled')) return;
      ph.setAttribute('data-filled', '1');
      var holder = document.createElement('span');
      holder.innerHTML = window.selectHTML(ph.getAttribute('data-id') || '', ph.getAttribute('data-value') || '',
        (ph.getAttribute('data-options') || '').split('|'), ph.getAttribute('data-width'));
      ph.replaceWith(holder.firstChild);
    });
  };

  function closeSelects(except) {
    document.querySelectorAll('.bw-select.open').forEach(function (s) {
      if (s !== except) s.classList.remove('open');
    });
  }

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    if (!(t instanceof Element)) return;
    // A disabled control takes no click, whichever of its parts is hit.
    var toggle = t.closest('.bw-toggle');
    if (toggle && !toggle.disabled) {
      var on = !toggle.classList.contains('on');
      toggle.classList.toggle('on', on);
      toggle.setAttribute('aria-checked', on ? 'true' : 'false');
    }
    var option = t.closest('.bw-option');
    if (option) {
      var sel = option.closest('.bw-select');
      var value = option.getAttribute('data-value');
      window.setSelectValue(sel, value);
      sel.classList.remove('open');
      window.onSelectChange(sel.id, value);
      return;
    }
    var btn = t.closest('.bw-select-btn');
    if (btn && btn.disabled) return;
    if (btn) {
      var s = btn.closest('.bw-select');
      closeSelects(s);
      s.classList.toggle('open');
      return;
    }
    closeSelects(null);
  });
})();
