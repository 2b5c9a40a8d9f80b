/* The system permissions the engine needs: read, ask for, open their pane. */
(function () {
  'use strict';
  var BW = window.BW;
  function demoPerms() {
    var p = BW.DEMO_PERMS;
    return { platform: p.platform, listen: p.listen, post: p.post, screen: p.screen };
  }
  BW.getPermissions = function () {
    if (!BW.inApp()) return Promise.resolve(demoPerms());
    return BW._orElse(BW._callJson('get_permissions'), demoPerms);
  };
  BW.requestPermissions = function () {
    if (!BW.inApp()) return BW.getPermissions();
    return BW._callJson('request_permissions').catch(function () { return BW.getPermissions(); });
  };
  BW.openPermSettings = function (which) {
    if (!BW.inApp()) return Promise.resolve();
    return BW._orElse(BW._call('open_permission_settings', { which: String(which) }).then(function () {}),
      undefined);
  };
})();
