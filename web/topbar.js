/* The sidebar: brand, page entries, live engine status, account button and
 * version. Inside the application the status is read every 2 s and the
 * account every 10 s while the window is on screen; in browser demo mode
 * nothing is polled. */
(function () {
  'use strict';

  var NAV = [
    { page: 'devices', icon: 'layout-grid', zh: '设备', en: 'Devices' },
    { page: 'screen', icon: 'maximize', zh: '看屏幕', en: 'Screen' },
    { page: 'settings', icon: 'settings', zh: '设置', en: 'Settings' },
    { page: 'logs', icon: 'scroll-text', zh: '日志', en: 'Logs' },
    { page: 'about', icon: 'info', zh: '关于', en: 'About' },
  ];
  window.BW_NAV = NAV;

  var PHASES = {
    stopped: ['引擎未启动', '#BDBDBD'],
    starting: ['引擎启动中', '#FAAD14'],
    listening: ['监听中', '#FAAD14'],
    connecting: ['连接中', '#FAAD14'],
    connected: ['已连接', '#07C160'],
    pairing: ['配对中', '#07C160'],
    error: ['引擎异常', '#E54545'],
  };

  function english() {
    try { return localStorage.getItem('bw-lang') === 'en'; } catch (e) { return false; }
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function build() {
    var side = document.getElementById('sidebar');
    if (!side || side.getAttribute('data-built')) return;
    side.setAttribute('data-built', '1');
    var en = english();

    var brand = el('div', 'brand');
    var logo = el('img', 'logo');
    logo.src = 'assets/app-icon.png';
    logo.alt = '';
    brand.appendChild(logo);
    brand.appendChild(el('span', 'brand-name', 'Brindlewave'));
    side.appendChild(brand);

    var nav = el('nav', 'nav');
    NAV.forEach(function (n) {
      var a = el('a', 'nav-item');
      a.href = n.page + '.html';
      a.setAttribute('data-page', n.page);
      var icon = el('img', 'icon');
      icon.src = 'assets/icons/' + n.icon + '.svg';
      icon.alt = '';
      a.appendChild(icon);
      a.appendChild(el('span', 'label', en ? n.en : n.zh));
      nav.appendChild(a);
    });
    side.appendChild(nav);

    var foot = el('div', 'side-foot');
    var status = el('div', 'side-status');
    status.id = 'sideStatus';
    var dot = el('span', 'dot');
    dot.id = 'sideStatusDot';
    status.appendChild(dot);
    var text = el('span', 'text', en ? 'Engine …' : '引擎状态 …');
    text.id = 'sideStatusText';
    status.appendChild(text);
    foot.appendChild(status);
    var account = el('button', 'side-account', en ? 'Sign in' : '登录');
    account.type = 'button';
    account.id = 'sideAccount';
    account.setAttribute('data-nav', 'about');
    foot.appendChild(account);
    var version = el('div', 'side-version', 'v…');
    version.id = 'sideVersion';
    foot.appendChild(version);
    side.appendChild(foot);
  }

  function showStatus(s) {
    var phase = s && typeof s.phase === 'string' ? s.phase : 'error';
    var row = PHASES[phase] || [phase, '#BDBDBD'];
    var text = row[0];
    if (phase === 'connected' && typeof s.peer_name === 'string') {
      text = '已连接 ' + window.BW_shown(s.peer_name, window.BW_NO_NAME) + (s.path === 'relay' ? ' · 中继' : '');
    }
    if (s && s.repair === true) text = '配对已失效';
    window.BW_setText(document.getElementById('sideStatusText'), text);
    document.getElementById('sideStatusDot').style.background = row[1];
  }

  function pollStatus() {
    window.BW.getStatus().then(showStatus, function () {});
  }

  function pollAccount() {
    window.BW._callJson('auth_status').then(function (a) {
      var btn = document.getElementById('sideAccount');
      if (!a || typeof a !== 'object') return;
      window.BW_setText(btn, a.logged_in && a.email ? String(a.email) : (english() ? 'Sign in' : '登录'));
    }, function () { /* a failed read leaves the button as it was */ });
  }

  window.BW_buildSidebar = function () {
    build();
    if (!document.getElementById('sideStatusText')) return;
    if (!window.BW.inApp()) {
      document.getElementById('sideStatusText').textContent = '演示模式';
      document.getElementById('sideStatusDot').style.background = window.BW_DEMO_COLOUR;
      return;
    }
    // Both rest while the window is off screen (BW_every).
    pollStatus();
    window.BW_every(pollStatus, 2000);
    pollAccount();
    window.BW_every(pollAccount, 10000);
  };
})();
