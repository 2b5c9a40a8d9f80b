// Talks to the shell through the web view's message handler the way the
// page-side API does, and records what came back in the settings, where the
// test reads it.
(function () {
  'use strict';
  var log = document.getElementById('log');
  function note(text) { log.textContent += '\n' + text; }
  function post(message) {
    return window.webkit.messageHandlers.bwshell.postMessage(JSON.stringify(message)).then(function (reply) {
      var r = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (r.ok) return r.value;
      throw r.error;
    });
  }
  // Events reach the page through the page-side API's delivery hook; where
  // the shell injects no API, a stand-in of that hook takes them.
  function listen(name, fn) {
    if (window.BW_SHELL) return window.BW_SHELL.listen(name, fn);
    window.BW_SHELL = {
      _deliver: function (event, text) { if (event === name) fn({ event: event, payload: JSON.parse(text) }); },
    };
    return Promise.resolve();
  }
  var found = {
    remote: window.BW_REMOTE_RAN ? 'remote ran' : 'remote blocked',
    inline: window.BW_INLINE_RAN ? 'inline ran' : 'inline blocked',
  };
  var echoed = new Promise(function (resolve) {
    listen('smoke-echo', function (e) { resolve(e.payload); });
  });
  post({ op: 'version' })
    .then(function (v) { found.version = v; return post({ op: 'invoke', cmd: 'no_such_command', args: {} }); })
    .then(function () { found.missing = 'answered'; }, function (e) { found.missing = e; })
    .then(function () { return post({ op: 'window', label: 'float', action: 'exists' }); })
    .then(function (v) { found.float = v; return post({ op: 'window', label: 'float', action: 'show' }); })
    .then(function () { found.show = 'allowed'; }, function (e) { found.show = e; })
    .then(function () { return post({ op: 'emit', event: 'smoke-echo', payload: { said: 'hello "page"' } }); })
    .then(function () { return echoed; })
    .then(function (payload) { found.echo = payload.said; })
    .then(function () { return post({ op: 'invoke', cmd: 'get_settings', args: {} }); })
    .then(function (text) {
      var s = JSON.parse(text);
      s.appearance.floatbar = [found.version, found.missing, found.float, found.show, found.echo, found.remote,
        found.inline].join('|');
      note(s.appearance.floatbar);
      return post({ op: 'invoke', cmd: 'save_settings', args: { settings: JSON.stringify(s) } });
    })
    .then(function (v) {
      note('saved ' + v);
      // The page's own close button: the close goes through the shell's
      // close handling (under "tray" the window is hidden).
      return post({ op: 'window', label: null, action: 'close' });
    })
    .catch(function (e) { note('failed: ' + e); });
})();
