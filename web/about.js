/* The about page's remaining pieces: the confirmation dialog other scripts
 * ask through, the feedback entry and the export of the diagnostic log. */
(function () {
  'use strict';
  var BW = window.BW;
  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('about') : document;
  function $(id) { return root.querySelector('#' + id); }

  var answer = null; // the waiting caller's resolve

  function finish(yes) {
    $('confirmDialog').hidden = true;
    var a = answer;
    answer = null;
    if (a) a(yes);
  }

  // Shows the confirmation dialog; resolves true for the confirm button and
  // false for "取消". A new question answers an open one with false.
  window.confirmDialog = function (title, text, label) {
    if (answer) finish(false);
    $('confirmTitle').textContent = String(title);
    $('confirmText').textContent = String(text);
    $('confirmOk').textContent = label ? String(label) : '确定';
    $('confirmDialog').hidden = false;
    return new Promise(function (resolve) { answer = resolve; });
  };

  $('confirmOk').addEventListener('click', function () { finish(true); });
  $('confirmCancel').addEventListener('click', function () { finish(false); });

  $('feedbackBtn').addEventListener('click', function () {
    window.toast('反馈通道尚未开通，暂时无法提交');
  });

  $('diagExport').addEventListener('click', function () {
    var btn = $('diagExport');
    if (typeof BW.exportLogs !== 'function') {
      window.toast('当前环境不支持导出');
      return;
    }
    btn.disabled = true;
    BW.exportLogs().then(function (p) {
      window.toast('诊断日志已导出到 ' + String(p));
    }, function (e) {
      window.toast(e && e.message ? e.message : String(e));
    }).then(function () { btn.disabled = false; });
  });

  // Opened by itself (no router to call the show hooks): show the account
  // at once.
  if (!document.getElementById('viewHost') && typeof window.BW_refreshAuth === 'function') {
    window.BW_refreshAuth();
  }
})();
