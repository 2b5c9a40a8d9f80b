/* The title band across the top of the main window: it drags the window and
 * carries the page's own minimise and close buttons (hidden on a Mac, whose
 * system buttons float over the band). */
(function () {
  'use strict';

  function shellWindow() {
    return window.BW_SHELL ? window.BW_SHELL.currentWindow() : null;
  }

  function bind() {
    if (/Mac/.test(navigator.userAgent || '')) document.body.classList.add('is-mac');
    var band = document.getElementById('titlebar');
    if (!band || band.getAttribute('data-bound')) return;
    band.setAttribute('data-bound', '1');

    band.addEventListener('mousedown', function (ev) {
      if (ev.button !== 0) return;
      if (ev.target !== band && !ev.target.classList.contains('drag')) return;
      ev.preventDefault();
      ev.stopPropagation();
      var w = shellWindow();
      if (w) w.startDragging().catch(function () {});
    });

    [['tbMin', 'minimize'], ['tbClose', 'close']].forEach(function (pair) {
      var btn = document.getElementById(pair[0]);
      if (!btn) return;
      btn.addEventListener('mousedown', function (ev) { ev.stopPropagation(); });
      btn.addEventListener('click', function () {
        var w = shellWindow();
        if (!w) {
          window.toast('浏览器演示模式：窗口按钮在 Brindlewave 应用里可用');
          return;
        }
        w[pair[1]]().catch(function () {});
      });
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bind);
  else bind();
})();
