// Test stand-in for the application's web view: a script-message handler
// "bwshell" with a reply, and events pushed through BW_SHELL._deliver, both
// carried to the test page host. With it page_api.js takes the transport it
// takes inside the application.
(function () {
  'use strict';
  var label = document.currentScript.getAttribute('data-window');
  window.webkit = {
    messageHandlers: {
      bwshell: {
        postMessage: function (text) {
          if (typeof text !== 'string') return Promise.reject(new Error('the message must be JSON text'));
          var msg = JSON.parse(text);
          msg.self = label;
          return fetch('/__bw/call', { method: 'POST', body: JSON.stringify(msg) }).then(function (r) {
            return r.text();
          });
        },
      },
    },
  };
  fetch('/__bw/events').then(function (r) { return r.json(); }).then(function (first) {
    var next = first.next;
    (function poll() {
      fetch('/__bw/events?after=' + next).then(function (r) { return r.json(); }).then(function (b) {
        next = b.next;
        b.events.forEach(function (e) { window.BW_SHELL._deliver(e.event, JSON.stringify(e.payload)); });
        poll();
      }, function () { setTimeout(poll, 1000); });
    })();
  });
})();
