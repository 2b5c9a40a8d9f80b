/* The page's own log ring: script errors, unhandled rejections and console
 * errors of this window, kept across reloads in local storage. */
(function () {
  'use strict';
  var KEY = 'bw-ui-logs';
  var KEEP = 300;

  function read() {
    try {
      var ring = JSON.parse(localStorage.getItem(KEY));
      return Array.isArray(ring) ? ring : [];
    } catch (e) {
      return [];
    }
  }

  function add(level, text) {
    var ring = read();
    ring.push({
      ts: Math.floor(Date.now() / 1000),
      category: 'ui',
      level: level === 'error' ? 'error' : 'info',
      text: String(text).slice(0, 500),
    });
    if (ring.length > KEEP) ring = ring.slice(ring.length - KEEP);
    try { localStorage.setItem(KEY, JSON.stringify(ring)); } catch (e) { /* full or off */ }
  }

  window.BW_uiLogs = function () { return read(); };
  window.BW_logUi = add;

  window.addEventListener('error', function (ev) {
    if (!(ev instanceof ErrorEvent)) return;
    var text = ev.message || '脚本错误';
    if (ev.filename) {
      var file = ev.filename.slice(ev.filename.lastIndexOf('/') + 1);
      text += ' @ ' + file + ':' + ev.lineno;
    }
    add('error', text);
  });

  window.addEventListener('unhandledrejection', function (ev) {
    var r = ev.reason;
    var what = r && r.message ? r.message : (r !== undefined && r !== null && r !== '' ? r : '未知');
    add('error', '未处理的 Promise 拒绝：' + what);
  });

  var consoleError = console.error;
  console.error = function () {
    var parts = [];
    for (var i = 0; i < arguments.length; i++) {
      var a = arguments[i];
      if (typeof a === 'string') parts.push(a);
      else if (a instanceof Error) parts.push(a.message);
      else {
        try { parts.push(JSON.stringify(a)); } catch (e) { parts.push(String(a)); }
      }
    }
    add('error', parts.join(' '));
    return consoleError.apply(console, arguments);
  };

  add('info', '界面日志收集已启动');
})();
