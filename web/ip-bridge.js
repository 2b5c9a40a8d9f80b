/* Pairing with a computer by its IP address. */
(function () {
  'use strict';
  var BW = window.BW;
  BW.requestPairingIp = function (ip) {
    if (!BW.inApp()) {
      var shown = String(ip);
      return new Promise(function (resolve) {
        setTimeout(function () { resolve({ peer_name: shown, demo: true }); }, 900);
      });
    }
    return BW._callJson('start_pairing_request_ip', { ip: String(ip) }).then(function (r) {
      BW._dropSettingsCache();
      return r;
    });
  };
})();
