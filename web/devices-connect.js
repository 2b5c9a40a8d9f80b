/* Ways into the connect-device dialog on the devices page: the split button
 * with its menu of methods, and the "连接" button of each machine row. */
(function () {
  'use strict';
  var BW = window.BW;

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('devices') : document;
  function $(id) { return root.querySelector('#' + id); }

  function openDialog(method) {
    if (typeof window.BW_openPairModal === 'function') window.BW_openPairModal(method || 'auto');
  }

  function closeMenu() { $('connectMenu').hidden = true; }

  $('connectMain').addEventListener('click', function () {
    closeMenu();
    openDialog('auto');
  });
  $('connectArrow').addEventListener('click', function (ev) {
    ev.stopPropagation();
    $('connectMenu').hidden = !$('connectMenu').hidden;
  });
  $('connectMenu').addEventListener('click', function (ev) {
    var item = ev.target instanceof Element ? ev.target.closest('.split-item') : null;
    if (!item) return;
    closeMenu();
    openDialog(item.getAttribute('data-method'));
  });
  document.addEventListener('click', function (ev) {
    var split = $('connectSplit');
    if (split && !(ev.target instanceof Node && split.contains(ev.target))) closeMenu();
  });

  $('machineList').addEventListener('click', function (ev) {
    var btn = ev.target instanceof Element ? ev.target.closest('.machine-connect') : null;
    if (!btn) return;
    BW.getSettings().then(function (s) {
      var others = (s.machines || []).filter(function (m) { return m.id !== s.self_id; });
      if (others.length === 0) {
        openDialog('auto');
      } else if (!BW.inApp()) {
        window.toast('演示模式：在 Brindlewave 应用里点连接会启动引擎，连接 ' + window.BW_shown(others[0].name, window.BW_NO_NAME));
      } else if (typeof window.BW_requestConnect === 'function') {
        window.BW_requestConnect();
      }
    });
  });
})();
