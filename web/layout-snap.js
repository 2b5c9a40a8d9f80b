/* Snapping of a dragged block to the edges and centre lines of the other
 * blocks. Everything is in canvas units; the threshold is given in screen
 * pixels and turned into units with the drawing scale, so snapping feels
 * the same at every zoom. */
(function () {
  'use strict';

  // context: {blocks: all blocks (the dragged one is skipped), scale}.
  // Returns {x, y, gx, gy}: the position and the guide lines (null when the
  // axis did not snap).
  window.BW_snap = function (context, block, x, y, pixels) {
    var t = pixels / context.scale;
    var out = { x: x, y: y, gx: null, gy: null };
    var bestX = t;
    var bestY = t;
    (context.blocks || []).forEach(function (o) {
      if (o === block || (block.id !== undefined && o.id === block.id)) return;
      [
        [o.x, o.x],
        [o.x + o.w, o.x + o.w],
        [o.x - block.w, o.x],
        [o.x + o.w - block.w, o.x + o.w],
        [o.x + o.w / 2 - block.w / 2, o.x + o.w / 2],
      ].forEach(function (c) {
        var d = Math.abs(c[0] - out.x);
        if (d <= bestX) {
          out.x = c[0];
          bestX = d;
          out.gx = c[1];
        }
      });
      [
        [o.y, o.y],
        [o.y + o.h, o.y + o.h],
        [o.y - block.h, o.y],
        [o.y + o.h - block.h, o.y + o.h],
        [o.y + o.h / 2 - block.h / 2, o.y + o.h / 2],
      ].forEach(function (c) {
        var d = Math.abs(c[0] - out.y);
        if (d <= bestY) {
          out.y = c[0];
          bestY = d;
          out.gy = c[1];
        }
      });
    });
    return out;
  };
})();
