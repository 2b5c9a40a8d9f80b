/* Brindlewave page-side shell API.
 *
 * Injected before any page script into every page the shell serves from its
 * own origin, and only there. It defines one global, window.BW_SHELL:
 *
 *   invoke(cmd, args)        -> Promise of the command's reply value
 *                               (text, null or boolean); a failed command
 *                               rejects with its plain error text (a string)
 *   listen(event, handler)   -> Promise of an unlisten function; the handler
 *                               receives {event, payload}
 *   emit(event, payload)     -> Promise, resolved once the shell has taken it
 *   currentWindow()          -> handle of the calling window
 *   getWindow(label)         -> Promise of a handle, or null when no window
 *                               has that label
 *   getVersion()             -> Promise of the application version text
 *
 * A window handle has label and minimize, close, startDragging, unminimize,
 * show and setFocus, each returning a Promise.
 *
 * Two transports carry the same messages; pages cannot tell them apart:
 *  - inside the application the web view's script-message handler "bwshell"
 *    (registered with a reply), and the shell pushes events by calling
 *    BW_SHELL._deliver(event, payloadJsonText);
 *  - in browser tests, HTTP to the test page host that served the page:
 *    POST /__bw/call with the message as JSON, and a long poll
 *    GET /__bw/events?after=<seq> for events.
 * docs/architecture.md ("Page-side shell API") holds the message format.
 */
(function () {
  'use strict';
  // Only the window's own top-level page gets the API; a frame inside it,
  // whatever its origin, gets none.
  if (window.BW_SHELL || window.top !== window) return;

  var script = document.currentScript;
  var selfLabel = (script && script.getAttribute('data-window')) || '';
  var listeners = {};
  var nextListenerId = 1;

  function deliver(event, payload) {
    var table = listeners[event];
    if (!table) return;
    Object.keys(table).forEach(function (id) {
      var handler = table[id];
      if (!handler) return;
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // A reply is {"ok":true,"value":...} or {"ok":false,"error":"text"},
  // as a JSON text or an already decoded object.
  function settle(reply) {
    var r = reply;
    if (typeof r === 'string') {
      try { r = JSON.parse(r); } catch (e) { return Promise.reject('invalid shell reply'); }
    }
    if (!r || typeof r !== 'object') return Promise.reject('invalid shell reply');
    if (r.ok === true) return Promise.resolve(r.value === undefined ? null : r.value);
    return Promise.reject(typeof r.error === 'string' ? r.error : 'shell call failed');
  }

  var handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.bwshell;

  var transport;
  if (handler) {
    transport = {
      call: function (msg) {
        var pending;
        try {
          pending = handler.postMessage(JSON.stringify(msg));
        } catch (e) {
          return Promise.reject(errorText(e));
        }
        return Promise.resolve(pending).then(settle, function (e) {
          return Promise.reject(errorText(e));
        });
      },
      // The shell pushes events itself; nothing to start.
      watch: function () { return Promise.resolve(); },
    };
  } else {
    var cursor = null;
    var polling = null;
    var pollEvents = function () {
      fetch('/__bw/events?after=' + encodeURIComponent(cursor), { cache: 'no-store' })
        .then(function (res) {
          if (!res.ok) throw new Error('status ' + res.status);
          return res.json();
        })
        .then(function (body) {
          if (typeof body.next === 'number') cursor = body.next;
          (body.events || []).forEach(function (e) { deliver(e.event, e.payload); });
          setTimeout(pollEvents, 0);
        })
        .catch(function () { setTimeout(pollEvents, 1000); });
    };
    transport = {
      call: function (msg) {
        var body = {};
        Object.keys(msg).forEach(function (k) { body[k] = msg[k]; });
        body.self = selfLabel;
        return fetch('/__bw/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
          cache: 'no-store',
        }).then(function (res) {
          return res.text();
        }, function (e) {
          return Promise.reject(errorText(e));
        }).then(settle);
      },
      // The first request fixes the cursor at "now" so that a listener sees
      // events emitted after its registration, as inside the application.
      watch: function () {
        if (!polling) {
          polling = fetch('/__bw/events', { cache: 'no-store' })
            .then(function (res) { return res.json(); })
            .then(function (body) {
              cursor = body.next;
              setTimeout(pollEvents, 0);
            });
          polling.catch(function () { polling = null; });
        }
        return polling;
      },
    };
  }

  function windowHandle(label) {
    function op(action) {
      return function () {
        return transport.call({ op: 'window', label: label, action: action }).then(function () {});
      };
    }
    return {
      label: label,
      minimize: op('minimize'),
      close: op('close'),
      startDragging: op('start_dragging'),
      unminimize: op('unminimize'),
      show: op('show'),
      setFocus: op('set_focus'),
    };
  }

  var api = {
    invoke: function (cmd, args) {
      return transport.call({ op: 'invoke', cmd: String(cmd), args: args || {} });
    },
    listen: function (event, fn) {
      var name = String(event);
      var id = nextListenerId++;
      (listeners[name] = listeners[name] || {})[id] = fn;
      return transport.watch().then(function () {
        return function () { delete listeners[name][id]; };
      });
    },
    emit: function (event, payload) {
      return transport.call({
        op: 'emit',
        event: String(event),
        payload: payload === undefined ? null : payload,
      }).then(function () {});
    },
    currentWindow: function () { return windowHandle(null); },
    getWindow: function (label) {
      return transport.call({ op: 'window', label: String(label), action: 'exists' })
        .then(function (found) { return found ? windowHandle(String(label)) : null; });
    },
    getVersion: function () {
      return transport.call({ op: 'version' });
    },
  };
  Object.defineProperty(api, '_deliver', {
    value: function (event, payloadText) {
      var payload = null;
      try { payload = JSON.parse(payloadText); } catch (e) { return; }
      deliver(String(event), payload);
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, 'BW_SHELL', { value: api, enumerable: false });
})();
