/* The update display: the version, one automatic check per window session,
 * the notice on every page (sidebar badge, devices-page banner) and the
 * about page's update card, which drives the installation and follows its
 * progress through the backend's events. Loaded by the page shell, so it
 * runs once per main-window load. */
(function () {
  'use strict';
  var BW = window.BW;
  var CACHE_KEY = 'bw-update-result-v1';
  var RETRY_NOTE = '当前版本没有被改动，可以照常用；处理好上面的原因后，再点一次「下载并安装」。';

  var result = null;  // the last check result of this session
  var shown = null;   // what the card shows now
  var versionFilled = false;

  function readCached() {
    try {
      var r = JSON.parse(sessionStorage.getItem(CACHE_KEY));
      return r && typeof r === 'object' && typeof r.state === 'string' ? r : null;
    } catch (e) {
      return null;
    }
  }
  function store(r) {
    result = r;
    try { sessionStorage.setItem(CACHE_KEY, JSON.stringify(r)); } catch (e) { /* storage off */ }
  }
  function lastResult() { return result || readCached(); }

  function pageRoot(page) {
    return typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot(page) : document;
  }
  function text(v) { return v === undefined || v === null ? '' : String(v); }

  function showSidebar(available) {
    var entry = document.querySelector('#sidebar a.nav-item[data-page="about"]');
    if (!entry) return;
    var badge = entry.querySelector('.nav-badge');
    if (available && !badge) {
      badge = document.createElement('span');
      badge.className = 'nav-badge';
      badge.textContent = '1';
      entry.appendChild(badge);
    } else if (!available && badge) {
      badge.remove();
    }
  }

  function showBanner(r) {
    var banner = pageRoot('devices').querySelector('#updateBanner');
    if (!banner) return;
    var available = !!r && r.state === 'available';
    banner.hidden = !available;
    if (available) {
      banner.querySelector('.banner-text').textContent =
        '发现新版本 ' + text(r.latest) + '（当前 ' + text(r.current) + '），去关于页更新';
    }
  }

  function showCard(d) {
    var root = pageRoot('about');
    var check = root.querySelector('#updCheck');
    if (!check) return;
    var stateLine = root.querySelector('#updState');
    var notes = root.querySelector('#updNotes');
    var progress = root.querySelector('#updProgress');
    var install = root.querySelector('#updInstall');
    check.disabled = false;
    check.textContent = '检查更新';
    var s = d ? d.state : 'none';
    if (s === 'checking') {
      stateLine.textContent = '正在检查更新…';
      install.hidden = true;
      check.disabled = true;
      check.textContent = '检查中…';
    } else if (s === 'latest') {
      stateLine.textContent = '已是最新版本 ' + text(d.current);
      notes.textContent = '';
      install.hidden = true;
      progress.textContent = '';
    } else if (s === 'available') {
      stateLine.textContent = '发现新版本 ' + text(d.latest) + (d.released_at ? '（发布于 ' + text(d.released_at) + '）' : '');
      notes.textContent = d.notes ? '更新说明：' + text(d.notes) : '';
      install.hidden = false;
      install.disabled = false;
      install.textContent = '下载并安装';
      progress.textContent = '';
    } else if (s === 'error') {
      stateLine.textContent = '检查失败：连不上更新服务器，请检查网络后重试';
      notes.textContent = '';
      install.hidden = true;
    } else if (s === 'installing') {
      stateLine.textContent = d.message ? text(d.message) : '正在更新…';
      install.hidden = false;
      install.disabled = true;
      install.textContent = '更新中…';
      check.disabled = true;
    } else if (s === 'install-error') {
      stateLine.textContent = '更新没装上：' + (d.message ? text(d.message) : '请重试');
      notes.textContent = RETRY_NOTE;
      install.hidden = false;
      install.disabled = false;
      install.textContent = '重试安装';
      progress.textContent = '';
    } else {
      stateLine.textContent = '尚未检查';
    }
  }

  function show(d) {
    shown = d;
    var available = !!d && d.state === 'available';
    if (!d || d.state === 'latest' || d.state === 'available' || d.state === 'error') {
      showSidebar(available);
      showBanner(d);
    }
    showCard(d);
  }

  function installing() {
    return !!shown && (shown.state === 'installing' || shown.state === 'install-error');
  }

  function check() {
    show({ state: 'checking' });
    return BW.checkUpdate().then(function (r) {
      if (!r || typeof r !== 'object') throw 'unexpected check result';
      store(r);
      show(r);
    }, function () {
      store({ state: 'error' });
      show(result);
    }).catch(function () {
      store({ state: 'error' });
      show(result);
    });
  }

  function install() {
    var r = lastResult();
    if (!r || r.state !== 'available') return;
    if (shown && shown.state === 'installing') return;
    show({ state: 'installing', message: '正在准备下载…' });
    BW.installUpdate().then(function (reply) {
      // Browser demo mode answers with a note instead of installing.
      if (typeof reply === 'string' && reply) {
        window.toast(reply);
        show(r);
      }
    }, function (e) {
      show({ state: 'install-error', message: e && e.message ? e.message : text(e) });
    });
  }

  function parse(payload) {
    if (typeof payload === 'string') {
      try { return JSON.parse(payload); } catch (e) { return null; }
    }
    return payload && typeof payload === 'object' ? payload : null;
  }

  function mb(bytes) { return (Math.round(bytes / 1048576 * 10) / 10).toFixed(1); }

  function onProgress(p) {
    if (!p || typeof p.downloaded !== 'number' || typeof p.total !== 'number' || !(p.total > 0)) return;
    var line = pageRoot('about').querySelector('#updProgress');
    if (!line) return;
    var pct = Math.floor(p.downloaded * 100 / p.total);
    line.textContent = '已下载 ' + pct + '%（' + mb(p.downloaded) + ' / ' + mb(p.total) + ' MB）';
  }

  function onState(p) {
    if (!p || typeof p.phase !== 'string') return;
    if (p.phase === 'error') show({ state: 'install-error', message: text(p.message) });
    else show({ state: 'installing', message: text(p.message) });
  }

  function onAvailable(p) {
    if (!p || typeof p.state !== 'string') return;
    store(p);
    // An install under way keeps its card; the notice still shows.
    if (installing()) {
      showSidebar(p.state === 'available');
      showBanner(p);
    } else {
      show(p);
    }
  }

  function registerEvents() {
    var shell = window.BW_SHELL;
    if (!shell || typeof shell.listen !== 'function') return;
    var handlers = { 'update-progress': onProgress, 'update-state': onState, 'update-available': onAvailable };
    Object.keys(handlers).forEach(function (name) {
      shell.listen(name, function (e) {
        var p = parse(e && e.payload);
        if (p) handlers[name](p);
      }).catch(function () {});
    });
  }

  function bind() {
    var root = pageRoot('about');
    var checkBtn = root.querySelector('#updCheck');
    if (checkBtn && !checkBtn.getAttribute('data-bound')) {
      checkBtn.setAttribute('data-bound', '1');
      checkBtn.addEventListener('click', check);
    }
    var installBtn = root.querySelector('#updInstall');
    if (installBtn && !installBtn.getAttribute('data-bound')) {
      installBtn.setAttribute('data-bound', '1');
      installBtn.addEventListener('click', install);
    }
    var ver = root.querySelector('#updVersion');
    if (ver && !versionFilled) {
      versionFilled = true;
      BW.getVersion().then(function (v) { ver.textContent = '版本 ' + text(v); }, function () {
        versionFilled = false;
      });
    }
    // While an install runs, its state stays on the card; otherwise the
    // session's check result is shown.
    if (installing()) show(shown);
    else if (lastResult()) show(lastResult());
  }

  window.BW_updateRefresh = bind;
  // Development hooks: show a given result, start a check.
  window.BW_devUpdateShow = function (r) { show(r || null); };
  window.BW_devUpdateCheck = check;

  function atLoad() {
    BW.getVersion().then(function (v) {
      var side = document.getElementById('sideVersion');
      if (side) side.textContent = 'v' + text(v);
    }, function () {});
    bind();
    BW.getSettings().then(function (s) {
      var auto = !(s && s.general && s.general.auto_update === false);
      if (auto && !readCached() && !result && location.protocol !== 'file:') check();
    }, function () {});
  }

  registerEvents();
  // After every other ready handler, so the sidebar exists.
  function later() { setTimeout(atLoad, 0); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', later);
  else later();
})();
