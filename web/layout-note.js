/* The line under the layout canvas that says which screen edges lead into
 * which computer. Blocks are {name, x, y, w, h} in canvas units; two edges
 * count as touching within 0.75 units, the way the engine's crossing sees
 * them. */
(function () {
  'use strict';

  var FLUSH = 0.75;
  var EMPTY = '把屏幕块拖到与另一块边缘贴合后，这里会显示穿越方向';
  var WORD = { right: '右', left: '左', down: '下', up: '上' };

  function shared(a0, a1, b0, b1) {
    return Math.min(a1, b1) - Math.max(a0, b0);
  }

  window.BW_crossNote = function (blocks) {
    var phrases = [];
    (blocks || []).forEach(function (a) {
      ['right', 'left', 'down', 'up'].forEach(function (dir) {
        blocks.forEach(function (b) {
          if (b === a) return;
          var touch;
          var len;
          var edge;
          if (dir === 'right' || dir === 'left') {
            touch = dir === 'right' ? Math.abs(b.x - (a.x + a.w)) <= FLUSH : Math.abs(a.x - (b.x + b.w)) <= FLUSH;
            len = shared(a.y, a.y + a.h, b.y, b.y + b.h);
            edge = a.h;
          } else {
            touch = dir === 'down' ? Math.abs(b.y - (a.y + a.h)) <= FLUSH : Math.abs(a.y - (b.y + b.h)) <= FLUSH;
            len = shared(a.x, a.x + a.w, b.x, b.x + b.w);
            edge = a.w;
          }
          if (!touch || !(len > 0.5)) return;
          var p = a.name + ' ' + WORD[dir] + '边缘滑出 → 进入 ' + b.name;
          if (len < edge - 0.5) p += '（仅重叠段可穿）';
          phrases.push(p);
        });
      });
    });
    return phrases.length ? phrases.join(' · ') : EMPTY;
  };
})();
