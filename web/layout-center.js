/* Where the canvas content sits on the board: centred, then moved by the
 * pan offset, which is kept within what lets the content still fill the
 * board. view: {boardW, boardH, spanW, spanH, scale}. */
(function () {
  'use strict';

  window.BW_viewBase = function (view) {
    return {
      x: (view.boardW - view.spanW * view.scale) / 2,
      y: (view.boardH - view.spanH * view.scale) / 2,
    };
  };

  function clampAxis(p, content, board) {
    if (!(content > board)) return 0;
    var lim = (content - board) / 2;
    return Math.max(-lim, Math.min(lim, isFinite(p) ? p : 0));
  }

  window.BW_clampPan = function (view, pan) {
    return {
      x: clampAxis(pan.x, view.spanW * view.scale, view.boardW),
      y: clampAxis(pan.y, view.spanH * view.scale, view.boardH),
    };
  };
})();
