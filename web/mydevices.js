/* "我的电脑" on the about page: the computers registered to the account,
 * with connect and unbind, and the bridge's device methods. Every value
 * from the account service goes in as text. */
(function () {
  'use strict';
  var BW = window.BW;
  var DEMO_NONE = '演示模式下没有真实账户服务，设备列表不可用';

  BW.devicesList = function () {
    if (!BW.inApp()) return Promise.reject(DEMO_NONE);
    return BW._callJson('devices_list');
  };
  BW.devicesUnbind = function (deviceId) {
    if (!BW.inApp()) return Promise.reject(DEMO_NONE);
    return BW._callJson('devices_unbind', { deviceId: String(deviceId) });
  };
  BW.devicesConnect = function (d) {
    if (!BW.inApp()) return Promise.reject(DEMO_NONE);
    // A connected computer is a new machine in the backend's settings: the
    // page's copy is read again, so the devices page offers it for the
    // canvas and a later save does not write the older list back over it.
    return BW._callJson('devices_connect', {
      deviceId: String(d.device_id), name: String(d.name), os: String(d.os), lanIp: String(d.lan_ip),
    }).then(function (r) {
      BW._dropSettingsCache();
      return r;
    });
  };

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('about') : document;
  function $(id) { return root.querySelector('#' + id); }
  if (!$('myDevBody')) return;

  var loading = false;
  var again = false;
  var lastDevices = null;

  function el(tag, cls, t) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (t !== undefined) e.textContent = t;
    return e;
  }
  function str(v) { return v === undefined || v === null ? '' : String(v); }

  function message(t, retry) {
    var body = $('myDevBody');
    body.textContent = '';
    var m = el('div', 'dev-msg', t);
    if (retry) {
      var b = el('button', 'btn small', '重试');
      b.type = 'button';
      b.addEventListener('click', load);
      m.appendChild(b);
    }
    body.appendChild(m);
  }

  function osName(os) {
    var o = str(os);
    if (!o) return '未知系统';
    return { windows: 'Windows', macos: 'macOS', linux: 'Linux' }[o] || o;
  }

  function seenText(ms) {
    var d = typeof ms === 'number' && isFinite(ms) ? new Date(ms) : null;
    if (!d || isNaN(d.getTime())) return '';
    return d.toLocaleString('zh-CN', { hour12: false });
  }

  function draw(list) {
    var devices = list && Array.isArray(list.devices) ? list.devices : [];
    var selfId = list ? list.self_device_id : null;
    lastDevices = devices;
    var body = $('myDevBody');
    body.textContent = '';
    if (devices.length === 0) {
      body.appendChild(el('div', 'dev-msg',
        '账户下还没有电脑登记进来。在任意一台电脑上打开 Brindlewave 并登录这个账户，它就会出现在这里。'));
      return;
    }
    var others = 0;
    devices.forEach(function (d) {
      if (!d || typeof d !== 'object') return;
      var self = d.is_self === true || (selfId !== null && selfId !== undefined && d.device_id === selfId);
      if (!self) others++;
      var row = el('div', 'dev-row');
      row.setAttribute('data-id', str(d.device_id));
      var text = el('div', 'dev-text');
      var state = el('div', 'dev-state' + (d.online === true ? ' online' : ''));
      state.appendChild(el('span', 'dot'));
      state.appendChild(el('span', 'state-text', d.online === true ? '在线' : '离线 · 最后活跃 ' + seenText(d.last_seen)));
      var name = el('div', 'dev-name', str(d.name) || window.BW_NO_NAME);
      if (self) name.appendChild(el('span', 'dev-badge', '本机'));
      var desc = el('div', 'dev-desc', [osName(d.os), '版本 ' + (str(d.app_version) || '—'),
        str(d.lan_ip) || window.BW_NO_ADDR].join(' · '));
      text.appendChild(state);
      text.appendChild(name);
      text.appendChild(desc);
      row.appendChild(text);
      if (!self) {
        if (d.online === true) {
          var c = el('button', 'btn small primary dev-connect', '连接');
          c.type = 'button';
          c.addEventListener('click', function () { connect(d, c); });
          row.appendChild(c);
        }
        var u = el('button', 'btn small dev-unbind', '解绑');
        u.type = 'button';
        u.addEventListener('click', function () { unbind(d); });
        row.appendChild(u);
      }
      body.appendChild(row);
    });
    if (others === 0) {
      body.appendChild(el('div', 'dev-note', '在另一台电脑上登录同一账户，它就会出现在这里，可以直接连接。'));
    }
  }

  function failText(e, fallback) { return typeof e === 'string' && e ? e : fallback; }

  // A load asked for while one runs follows it (the account may have
  // changed meanwhile), rather than being dropped.
  function load() {
    if (!$('myDevBody')) return Promise.resolve();
    if (loading) {
      again = true;
      return Promise.resolve();
    }
    loading = true;
    return BW.authStatus().then(function (a) {
      if (!a || !a.logged_in) {
        message('未登录。登录后这台电脑会自动登记到你的账户，这里会列出账户下的全部电脑。');
        return null;
      }
      return BW.devicesList().then(draw);
    }).catch(function (e) {
      message(failText(e, '设备列表读取失败，请稍后重试'), true);
    }).then(function () {
      loading = false;
      if (again) {
        again = false;
        load();
      }
    });
  }
  window.BW_refreshMyDevices = load;

  function unbind(d) {
    var name = str(d.name) || '这台电脑';
    window.confirmDialog('解绑这台电脑？', '解绑后，「' + name + '」会从你的账户设备里移除；它下次登录这个账户时可以重新登记。', '解绑')
      .then(function (yes) {
        if (!yes) return;
        BW.devicesUnbind(d.device_id).then(function (list) {
          draw(list);
          window.toast('已解绑');
        }, function (e) {
          window.toast(failText(e, '解绑没成功，请稍后再试'));
        });
      });
  }

  function connect(d, btn) {
    btn.disabled = true;
    btn.textContent = '连接中…';
    BW.devicesConnect(d).then(function (r) {
      if (r && r.status === 'already') window.toast('已经和这台电脑配对过了，可以直接用');
      else window.toast('已连接：' + (str(d.name) || '对方电脑'));
      load();
    }, function (e) {
      btn.disabled = false;
      btn.textContent = '连接';
      window.toast(failText(e, '连接没成功，请稍后再试'));
    });
  }
})();
