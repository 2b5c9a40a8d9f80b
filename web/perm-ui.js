/* The permission cards of the devices page: the standing card listing the
 * missing input grants, and the recovery guide shown when the engine reports
 * that a missing grant blocked an operation. */
(function () {
  'use strict';
  var BW = window.BW;

  window.BW_PERM = { state: null };

  var ROWS = [
    { grant: 'post', pane: 'accessibility', title: '辅助功能',
      desc: '未开启：另一台电脑的键鼠到了本机也无法注入操作（本机作被控时必需）' },
    { grant: 'listen', pane: 'listen', title: '输入监控',
      desc: '未开启：本机键鼠无法被抓取，鼠标推到屏幕边缘不会穿越到另一台电脑（本机作主控时必需）' },
  ];
  var STEP_ADD = '在列表里找到 Brindlewave 并打开开关；列表里没有就点 + 号，从「应用程序」里添加 Brindlewave';
  var GUIDES = {
    accessibility: {
      heading: '辅助功能未开启：对方的键鼠到了本机也无法注入',
      steps: ['点右侧按钮，打开「系统设置 → 隐私与安全性 → 辅助功能」', STEP_ADD,
        '回到 Brindlewave，让对方重新连接即可，不用重新配对'],
      button: '打开「辅助功能」设置', pane: 'accessibility', grant: 'post',
    },
    screen: {
      heading: '屏幕录制未开启：对方看不到本机画面',
      steps: ['点右侧按钮，打开「系统设置 → 隐私与安全性 → 屏幕录制」', STEP_ADD,
        '系统若提示退出并重新打开 Brindlewave，照做；然后让对方重新点「开始看」'],
      button: '打开「屏幕录制」设置', pane: 'screen', grant: 'screen',
    },
  };

  var lastText = null;
  var lastHint = null;
  var guideKey = null;
  var forced = false;

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('devices') : document;
  function $(id) { return root.querySelector('#' + id); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function drawCard() {
    var card = $('permCard');
    if (!card) return;
    var st = window.BW_PERM.state;
    var missing = st && st.platform === 'macos'
      ? ROWS.filter(function (r) { return st[r.grant] === false; }) : [];
    if (missing.length === 0) {
      window.BW_setHidden(card, true);
      if (card.firstChild) card.textContent = '';
      return;
    }
    card.textContent = '';
    card.appendChild(el('div', 'card-title', '需要开启系统权限'));
    card.appendChild(el('div', 'card-desc', 'Brindlewave 在 Mac 上抓取与注入键鼠需要下面两项权限，点「去开启」在系统设置里勾选 Brindlewave'));
    missing.forEach(function (r) {
      var row = el('div', 'perm-row');
      row.setAttribute('data-grant', r.grant);
      var text = el('div', 'perm-text');
      text.appendChild(el('div', 'perm-title', r.title + ' · 未开启'));
      text.appendChild(el('div', 'perm-desc', r.desc));
      row.appendChild(text);
      var btn = el('button', 'btn small primary', '去开启');
      btn.type = 'button';
      btn.addEventListener('click', function () {
        BW.requestPermissions();
        BW.openPermSettings(r.pane);
      });
      row.appendChild(btn);
      card.appendChild(row);
    });
    card.hidden = false;
  }

  function check() {
    return BW.getPermissions().then(function (st) {
      var text = JSON.stringify(st);
      var changed = text !== lastText;
      lastText = text;
      window.BW_PERM.state = st;
      // The same answer again leaves the card as drawn.
      if (!changed) return;
      drawCard();
      if (typeof window.BW_refreshStatus === 'function') window.BW_refreshStatus();
    }, function () {});
  }

  function hideGuide() {
    var card = $('permGuideCard');
    guideKey = null;
    if (card) {
      window.BW_setHidden(card, true);
      if (card.firstChild) card.textContent = '';
    }
  }

  function drawGuide() {
    var card = $('permGuideCard');
    if (!card) return;
    var g = lastHint ? GUIDES[lastHint] : null;
    var st = window.BW_PERM.state;
    if (!g || (!forced && (!st || st.platform !== 'macos' || st[g.grant] !== false))) {
      hideGuide();
      return;
    }
    var key = lastHint + '|' + (forced ? 'force' : String(st[g.grant]));
    if (key === guideKey && !card.hidden) return;
    guideKey = key;
    card.textContent = '';
    card.appendChild(el('div', 'card-title', '权限恢复指引'));
    card.appendChild(el('div', 'card-desc', '刚才的操作被系统权限挡住了，按下面步骤开启后即可恢复'));
    var body = el('div', 'guide-body');
    var left = el('div', 'guide-text');
    left.appendChild(el('div', 'guide-heading', g.heading));
    var ol = el('ol', 'guide-steps');
    g.steps.forEach(function (s) { ol.appendChild(el('li', '', s)); });
    left.appendChild(ol);
    body.appendChild(left);
    var btn = el('button', 'btn primary', g.button);
    btn.type = 'button';
    btn.addEventListener('click', function () {
      var first = g.pane === 'accessibility' ? BW.requestPermissions() : Promise.resolve();
      first.then(function () { return BW.openPermSettings(g.pane); }, function () {
        return BW.openPermSettings(g.pane);
      });
    });
    body.appendChild(btn);
    card.appendChild(body);
    card.hidden = false;
  }

  window.BW_permGuide = function (status) {
    lastHint = status && typeof status.perm_hint === 'string' ? status.perm_hint : null;
    forced = false;
    drawGuide();
  };
  window.BW_devForcePermGuide = function (hint) {
    lastHint = hint;
    forced = true;
    guideKey = null;
    drawGuide();
  };

  // Both rest while the window is off screen; the check runs at once when
  // it comes back (BW_every) and whenever the window takes the focus.
  window.BW_every(function () { if (!forced) drawGuide(); }, 3000);

  if (BW.inApp()) {
    check();
    window.BW_every(check, 3000);
    window.addEventListener('focus', check);
  }
})();
