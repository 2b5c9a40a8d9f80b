/* The logs page: the engine log merged with this window's page log ring,
 * sorted by time and refreshed every 1.5 s while the page is on screen, with
 * filters by category, level and text, a pause, "hide everything up to now"
 * and the export of the engine log. Every log text goes in as text. */
(function () {
  'use strict';
  var BW = window.BW;

  var CATEGORIES = {
    all: '全部分类', engine: '引擎', session: '会话', relay: '中继', pairing: '配对', update: '更新',
    account: '账户', permission: '权限', ui: '界面', system: '系统',
  };
  var LEVELS = { all: '全部级别', error: '错误', warn: '警告', info: '信息' };
  var ENGINE_MAX = 500;
  var PAGE_MAX = 300;

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('logs') : document;
  function $(id) { return root.querySelector('#' + id); }

  var paused = false;
  var cutoff = 0;
  var category = 'all';
  var level = 'all';
  var query = '';
  var entries = [];
  var total = 0;
  var path = '';
  var demo = false;

  function keyOf(table, label) {
    var found = 'all';
    Object.keys(table).forEach(function (k) { if (table[k] === label) found = k; });
    return found;
  }

  function two(n) { return (n < 10 ? '0' : '') + n; }
  function clock(ts) {
    if (!ts || typeof ts !== 'number' || !isFinite(ts)) return '--:--:--';
    var d = new Date(ts * 1000);
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function visible() {
    return entries.filter(function (e) {
      if (cutoff && !(e.ts >= cutoff)) return false;
      if (category !== 'all' && e.category !== category) return false;
      if (level !== 'all' && e.level !== level) return false;
      if (query && String(e.text).toLowerCase().indexOf(query) < 0) return false;
      return true;
    });
  }

  function cell(cls, t) {
    var s = document.createElement('span');
    s.className = cls;
    s.textContent = t;
    return s;
  }

  function draw() {
    var list = $('logList');
    var nearEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= 48;
    var shownEntries = visible();
    list.textContent = '';
    if (shownEntries.length === 0) {
      list.appendChild(cell('log-empty', '没有符合条件的日志'));
    } else {
      var frag = document.createDocumentFragment();
      shownEntries.forEach(function (e) {
        var row = document.createElement('div');
        row.className = 'log-row' + (e.level === 'error' ? ' error' : (e.level === 'warn' ? ' warn' : ''));
        row.appendChild(cell('ts', clock(e.ts)));
        row.appendChild(cell('cat', CATEGORIES[e.category] || String(e.category)));
        row.appendChild(cell('lvl', LEVELS[e.level] || String(e.level)));
        row.appendChild(cell('txt', String(e.text)));
        frag.appendChild(row);
      });
      list.appendChild(frag);
    }
    if (nearEnd) list.scrollTop = list.scrollHeight;
    var meta = '引擎日志共 ' + total + ' 条 · 当前显示 ' + shownEntries.length + ' 条（含界面日志）';
    if (path) meta += ' · 日志文件：' + path;
    if (demo) meta += ' · 演示模式：引擎日志只在 Brindlewave 应用内有，这里显示界面日志';
    $('logMeta').textContent = meta;
  }

  function clean(e, fallbackCategory) {
    if (!e || typeof e !== 'object') return null;
    return {
      ts: typeof e.ts === 'number' && isFinite(e.ts) ? e.ts : 0,
      category: typeof e.category === 'string' ? e.category : fallbackCategory,
      level: typeof e.level === 'string' ? e.level : 'info',
      text: e.text === undefined || e.text === null ? '' : String(e.text),
    };
  }

  function refresh() {
    if (paused) return Promise.resolve();
    return BW.readLogs(ENGINE_MAX).then(function (r) {
      r = r && typeof r === 'object' ? r : {};
      total = typeof r.total === 'number' ? r.total : 0;
      path = typeof r.path === 'string' ? r.path : '';
      demo = r.demo === true;
      var engine = Array.isArray(r.entries) ? r.entries.slice(-ENGINE_MAX) : [];
      var ui = typeof window.BW_uiLogs === 'function' ? window.BW_uiLogs().slice(-PAGE_MAX) : [];
      var merged = [];
      engine.forEach(function (e) { var c = clean(e, 'system'); if (c) merged.push(c); });
      ui.forEach(function (e) { var c = clean(e, 'ui'); if (c) merged.push(c); });
      // A stable sort: entries of one second keep engine-then-page order.
      entries = merged.map(function (e, i) { return [e, i]; }).sort(function (a, b) {
        return a[0].ts - b[0].ts || a[1] - b[1];
      }).map(function (p) { return p[0]; });
      draw();
    }, function (e) {
      $('logMeta').textContent = '读取日志失败：' + (e && e.message ? e.message : String(e));
    });
  }

  function setPaused(on) {
    paused = on;
    $('logPause').textContent = on ? '继续' : '暂停';
    $('logLiveText').textContent = on ? '已暂停' : '实时刷新中';
    $('logLiveDot').style.background = on ? '#BDBDBD' : '#07C160';
    if (!on) refresh();
  }

  function onScreen() {
    return document.visibilityState !== 'hidden' && $('logList').isConnected &&
      (root === document || document.body.getAttribute('data-page') === 'logs');
  }

  $('logSearch').addEventListener('input', function () {
    query = $('logSearch').value.trim().toLowerCase();
    draw();
  });
  $('logPause').addEventListener('click', function () { setPaused(!paused); });
  $('logClear').addEventListener('click', function () {
    cutoff = Math.floor(Date.now() / 1000) + 1;
    draw();
    window.toast('已清空显示（日志文件未改动，新日志会继续出现）');
  });
  $('logExport').addEventListener('click', function () {
    BW.exportLogs().then(function (p) {
      window.toast('已导出到：' + String(p));
    }, function (e) {
      window.toast(e && e.message ? e.message : (e !== undefined && e !== null && e !== '' ? String(e) : '导出失败'));
    });
  });

  var previous = window.onSelectChange;
  window.onSelectChange = function (id, value) {
    if (typeof previous === 'function') previous(id, value);
    if (id === 'logCat') {
      category = keyOf(CATEGORIES, value);
      draw();
    } else if (id === 'logLevel') {
      level = keyOf(LEVELS, value);
      draw();
    }
  };

  window.BW_refreshLogs = function () { refresh(); };

  refresh();
  window.BW_every(function () { if (onScreen()) refresh(); }, 1500);
})();
