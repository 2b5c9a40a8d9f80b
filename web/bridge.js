/* The pages' one way to the backend: window.BW.
 *
 * Inside the application every method calls one of the application's
 * commands through the shell's page API (BW_SHELL.invoke) and turns the reply
 * text into page values. In an ordinary browser the same methods answer from
 * local demo data so the pages can be shown without a backend; the pages say
 * so visibly. Each window has its own copy of this object and its own
 * settings cache.
 */
(function () {
  'use strict';

  var shell = window.BW_SHELL;
  var inApp = !!(shell && typeof shell.invoke === 'function');

  // The application's version in browser demo mode, where no application
  // reports it: the version of project() in CMakeLists.txt (a test holds the
  // two together).
  var DEMO_VERSION = '0.2.14';
  var DEMO_SETTINGS_KEY = 'bw-settings-v1';
  var DEMO_PEER = {
    id: 'demo-mac', name: '演示 · MacBook', os: 'macos', ip: '192.168.1.24', port: 24801,
    resolution: [3024, 1964],
  };
  var DEMO_IP = '192.168.1.10';
  var DEMO_PERMS = { platform: 'other', listen: true, post: true, screen: true };
  var DEMO_CODE = '428613';
  var DEMO_ONLY = '仅在 Brindlewave 应用内可用';
  var SETTINGS_UNREAD = '没有读到当前设置，这次没有保存（已重新读取），请再操作一次';

  // Where the demo update check looks for the release manifest, in order:
  // the same two locations the application's updater asks.
  window.BW_MANIFEST_URLS = window.BW_MANIFEST_URLS || [
    'https://releases.brindlewave.app/releases/brindlewave-latest.json',
    'https://downloads.brindlewave.app/releases/brindlewave-latest.json',
  ];

  // Slots the devices page's development hooks fill in demo mode.
  window.BW_DEMO_PAIR_REQ = null;
  window.BW_DEMO_CODE_REQ = null;

  function clone(v) { return JSON.parse(JSON.stringify(v)); }
  function isPeer(p) {
    return !!p && typeof p === 'object' && !Array.isArray(p) &&
      ((typeof p.id === 'string' && p.id !== '') || (typeof p.id === 'number' && isFinite(p.id)));
  }

  function localMachine() {
    var ua = navigator.userAgent || '';
    var id = ua.indexOf('Mac') >= 0 ? 'mac' : 'pc';
    var os = ua.indexOf('Mac') >= 0 ? 'macos' : (ua.indexOf('Win') >= 0 ? 'windows' : 'linux');
    var w = (window.screen && window.screen.width) || 1920;
    var h = (window.screen && window.screen.height) || 1080;
    return { id: id, name: '本机', os: os, role: 'controller', resolution: [w, h], x: 0, y: 0 };
  }

  function defaults() {
    var me = localMachine();
    return {
      version: 1,
      install_id: '',
      self_id: me.id,
      general: {
        autostart: true, close_behavior: 'tray', auto_reconnect: true, auto_update: true,
        discovery: true, discoverable: false,
      },
      appearance: { theme: 'system', language: 'zh', floatbar: '1.2', float_window: true },
      crossing: {
        enabled: true, dwell_ms: 100, block_corners: true, swap_cmd_win: false, wheel: 'system',
        locked: false,
      },
      clipboard: {
        sync_text: true, sync_files: true, sync_image: true, limit_bytes: 1048576,
        history_count: 10,
      },
      hotkeys: [
        { id: 'switch-next', keys: 'Ctrl+Alt+→' },
        { id: 'switch-prev', keys: 'Ctrl+Alt+←' },
        { id: 'lock', keys: 'Ctrl+Alt+L' },
        { id: 'goto-' + me.id, keys: 'Ctrl+Alt+1' },
      ],
      machines: [me],
    };
  }

  function call(cmd, args) { return shell.invoke(cmd, args || {}); }
  // A reply that must be a JSON document; a reply that is not fails the call.
  function callJson(cmd, args) {
    return call(cmd, args).then(function (text) {
      if (typeof text !== 'string') throw 'unexpected reply from ' + cmd;
      try { return JSON.parse(text); } catch (e) { throw 'unexpected reply from ' + cmd; }
    });
  }
  function orElse(promise, value) {
    return promise.catch(function () { return typeof value === 'function' ? value() : value; });
  }
  function later(ms, fn) {
    return new Promise(function (resolve, reject) {
      setTimeout(function () {
        try { resolve(fn()); } catch (e) { reject(e); }
      }, ms);
    });
  }

  var cache = null;
  // Set while the cache holds page defaults because the backend could not be
  // read: saving such a copy would put defaults over the user's settings.
  var cacheIsFallback = false;
  // Why the backend could not be read, while cacheIsFallback is set.
  var readError = null;
  // The settings the pages' copies are made from, as text: the last ones
  // read from the backend or sent to it. Each save carries it, so that the
  // backend applies only what the page changed in its copy and keeps what
  // other writers stored since. Kept when the cache is dropped: a copy made
  // just before still came from it.
  var baseText = null;

  // The backend fails the read while it cannot read its settings file (and
  // says why); a later read of a file that can be read again takes it over.
  function readBackendSettings() {
    return callJson('get_settings').then(function (s) {
      if (!s || typeof s !== 'object' || Array.isArray(s)) throw 'unexpected reply from get_settings';
      cache = s;
      cacheIsFallback = false;
      readError = null;
      baseText = JSON.stringify(s);
      return s;
    });
  }

  // The settings object a reply of the backend holds, or null.
  function storedSettings(reply) {
    if (typeof reply !== 'string') return null;
    try {
      var s = JSON.parse(reply);
      return s && typeof s === 'object' && !Array.isArray(s) ? s : null;
    } catch (e) { return null; }
  }

  function demoSettings() {
    try {
      var raw = localStorage.getItem(DEMO_SETTINGS_KEY);
      var s = raw ? JSON.parse(raw) : null;
      if (s && typeof s === 'object' && !Array.isArray(s)) return s;
    } catch (e) { /* unreadable: defaults */ }
    return defaults();
  }

  function dropCache(result) {
    cache = null;
    cacheIsFallback = false;
    return result;
  }

  // Base64 to pixels: natively where the engine has Uint8Array.fromBase64,
  // else through atob. A frame is megabytes, polled four times a second.
  function base64Pixels(b64) {
    if (typeof Uint8Array.fromBase64 === 'function') {
      var bytes = Uint8Array.fromBase64(b64);
      return new Uint8ClampedArray(bytes.buffer, bytes.byteOffset, bytes.length);
    }
    var bin = atob(b64);
    var data = new Uint8ClampedArray(bin.length);
    for (var i = 0; i < bin.length; i++) data[i] = bin.charCodeAt(i);
    return data;
  }

  // The controller session a frame belongs to: the page sends it back with
  // the input made on that picture. 0 (no session) when the reply has none.
  function sessionOf(f) {
    var n = f.session;
    return typeof n === 'number' && n >= 0 && Math.floor(n) === n ? n : 0;
  }

  function decodeFrame(f) {
    if (!f) return null;
    return { w: f.w, h: f.h, seq: f.seq, session: sessionOf(f), data: base64Pixels(f.b64 || '') };
  }

  // The screen_frame reply as the backend writes it is {"w":..,"h":..,
  // "seq":..,"session":..,"b64":"<megabytes>"}: its small head is parsed and the Base64
  // taken as it stands, so the megabytes are not scanned by JSON.parse before
  // the decoder reads them. Taken only when that gives what parsing the whole
  // reply would (a head with the three numbers, Base64 without quotes or
  // backslashes that decodes to three bytes per four characters, less the
  // padding); a reply of any other shape is parsed whole.
  var B64_MEMBER = ',"b64":"';
  function frameFromReply(text) {
    if (typeof text !== 'string') throw 'unexpected reply from screen_frame';
    var at = text.indexOf(B64_MEMBER);
    if (at > 0 && text.slice(-2) === '"}') {
      var head = null;
      try { head = JSON.parse(text.slice(0, at) + '}'); } catch (e) { head = null; }
      var b64 = text.slice(at + B64_MEMBER.length, text.length - 2);
      if (head && typeof head.w === 'number' && typeof head.h === 'number' && typeof head.seq === 'number' &&
          b64.length % 4 === 0 && b64.indexOf('"') < 0 && b64.indexOf('\\') < 0) {
        var pad = b64.slice(-2) === '==' ? 2 : b64.slice(-1) === '=' ? 1 : 0;
        var data = base64Pixels(b64);
        if (data.length === b64.length / 4 * 3 - pad) {
          return { w: head.w, h: head.h, seq: head.seq, session: sessionOf(head), data: data };
        }
      }
    }
    var f;
    try { f = JSON.parse(text); } catch (e) { throw 'unexpected reply from screen_frame'; }
    return decodeFrame(f);
  }

  // The demo update check: the release manifest from the first location that
  // answers, compared with the demo version.
  function versionParts(v) {
    var t = String(v);
    if (t.charAt(0) === 'v') t = t.slice(1);
    var parts = t.split('.');
    var out = [];
    for (var i = 0; i < 3; i++) {
      if (parts[i] === undefined || !/^[0-9]+$/.test(parts[i])) throw 'bad manifest version';
      out.push(parseInt(parts[i], 10));
    }
    return out;
  }
  function isLower(a, b) {
    var x = versionParts(a);
    var y = versionParts(b);
    for (var i = 0; i < 3; i++) {
      if (x[i] !== y[i]) return x[i] < y[i];
    }
    return false;
  }
  function fetchManifest() {
    var urls = window.BW_MANIFEST_URLS;
    function attempt(i) {
      return fetch(urls[i], { cache: 'no-store' }).then(function (res) {
        if (!res.ok) throw new Error('status ' + res.status);
        return res;
      }).catch(function (e) {
        if (i + 1 < urls.length) return attempt(i + 1);
        throw e;
      });
    }
    return attempt(0).then(function (res) { return res.json(); });
  }
  function demoCheckUpdate() {
    return fetchManifest().then(function (m) {
      var latest = String(m.version);
      var state = isLower(DEMO_VERSION, latest) ? 'available' : 'latest';
      var mac = (navigator.userAgent || '').indexOf('Mac') >= 0;
      var pkg = (m.packages && m.packages[mac ? 'macos' : 'windows']) || {};
      var url = typeof pkg.url === 'string' ? pkg.url : '';
      return {
        state: state,
        current: DEMO_VERSION,
        latest: latest,
        notes: typeof m.notes === 'string' ? m.notes : '',
        released_at: typeof m.released_at === 'string' ? m.released_at : '',
        url: url,
        filename: url.slice(url.lastIndexOf('/') + 1),
        sha256: typeof pkg.sha256 === 'string' ? pkg.sha256 : '',
        size: typeof pkg.size === 'number' ? pkg.size : 0,
      };
    });
  }

  var BW = {
    inApp: function () { return inApp; },
    defaults: defaults,

    getSettings: function () {
      if (cache) return Promise.resolve(cache);
      if (!inApp) {
        cache = demoSettings();
        return Promise.resolve(cache);
      }
      return readBackendSettings().catch(function (e) {
        cache = defaults();
        cacheIsFallback = true;
        readError = typeof e === 'string' && e ? e : String(e && e.message ? e.message : e);
        return cache;
      });
    },

    // Why the settings last handed out are page defaults rather than what
    // the backend holds (its read failed), or null when they are the real
    // ones. Such settings can be shown but not saved.
    settingsReadError: function () { return cacheIsFallback ? readError : null; },

    // Resolves to the settings as stored, which become the cache and the
    // base of the next save: the backend replies with the record it wrote,
    // the page's changes merged into what other writers stored (or into a
    // settings file it took over). Fails with a text for the user when the
    // backend refuses the settings, and refuses outright to send a copy of
    // the fallback defaults.
    saveSettings: function (s) {
      if (!inApp) {
        cache = s;
        try { localStorage.setItem(DEMO_SETTINGS_KEY, JSON.stringify(s)); } catch (e) { /* full */ }
        return Promise.resolve(s);
      }
      if (cacheIsFallback) {
        cache = null;
        cacheIsFallback = false;
        return readBackendSettings().catch(function () {}).then(function () {
          throw SETTINGS_UNREAD;
        });
      }
      var text = JSON.stringify(s);
      var args = { settings: text };
      if (baseText !== null) args.base = baseText;
      cache = s;
      baseText = text;
      return call('save_settings', args).then(function (reply) {
        var stored = storedSettings(reply);
        if (!stored) return s;
        cache = stored;
        baseText = reply;
        return stored;
      }, function (e) {
        dropCache();
        throw e;
      });
    },

    getStatus: function () {
      if (!inApp) {
        return Promise.resolve({
          phase: 'stopped', peer_id: null, peer_name: null, code: null, detail: '', events: 0,
        });
      }
      return orElse(callJson('get_status'), function () {
        return { phase: 'error', detail: '后端无响应' };
      });
    },

    startEngine: function () {
      return inApp ? call('start_engine').then(function () {}) : Promise.resolve();
    },
    stopEngine: function () {
      return inApp ? call('stop_engine').then(function () {}) : Promise.resolve();
    },

    // Entries that are not a peer (null, a number, no id) are skipped, so
    // one broken entry does not cost the page the whole list.
    discover: function () {
      if (!inApp) return Promise.resolve([clone(DEMO_PEER)]);
      return orElse(callJson('discover_peers').then(function (list) {
        return Array.isArray(list) ? list.filter(isPeer) : [];
      }), function () { return []; });
    },

    // Demo answers carry demo: true, so the pages never report them as a
    // real pairing.
    requestPairing: function (id) {
      if (!inApp) return later(900, function () { return { peer_name: '演示 · MacBook', demo: true }; });
      return callJson('start_pairing_request', { id: String(id) }).then(dropCache);
    },

    getPairRequest: function () {
      if (!inApp) return Promise.resolve(window.BW_DEMO_PAIR_REQ || null);
      return orElse(callJson('get_pair_request').then(function (r) {
        return r && typeof r === 'object' ? r : null;
      }), null);
    },

    // key names the request the user saw ("<id>|<addr>"); the backend refuses
    // the answer when another request has taken its place. Resolves to
    // whether the backend took the answer.
    answerPairRequest: function (accept, key) {
      if (!inApp) {
        window.BW_DEMO_PAIR_REQ = null;
        return Promise.resolve(true);
      }
      var args = { accept: !!accept };
      if (typeof key === 'string') args.key = key;
      return call('answer_pair_request', args).then(function (taken) { return taken === true; });
    },

    myPairCode: function () {
      if (!inApp) return Promise.resolve({ code: DEMO_CODE, seconds_left: 42 });
      return orElse(callJson('get_my_pair_code'), function () { return { code: null }; });
    },

    codePairing: function (code) {
      if (!inApp) return later(900, function () { return { status: 'connected', demo: true }; });
      return callJson('start_code_pairing', { code: String(code) }).then(dropCache);
    },

    getCodePairRequest: function () {
      if (!inApp) return Promise.resolve(window.BW_DEMO_CODE_REQ || null);
      return orElse(callJson('get_code_pair_request').then(function (r) {
        return r && typeof r === 'object' && r.id !== null && r.id !== undefined ? r : null;
      }), null);
    },

    answerCodePairRequest: function (accept) {
      if (!inApp) {
        window.BW_DEMO_CODE_REQ = null;
        return Promise.resolve();
      }
      return callJson('answer_code_pair_request', { accept: !!accept }).then(function () {});
    },

    getVersion: function () {
      if (!inApp) return Promise.resolve(DEMO_VERSION);
      if (typeof shell.getVersion === 'function') return shell.getVersion();
      return call('app_version');
    },

    checkUpdate: function () {
      return inApp ? callJson('check_update') : demoCheckUpdate();
    },

    exportLogs: function () {
      return inApp ? call('export_logs') : Promise.reject(DEMO_ONLY);
    },

    readLogs: function (limit) {
      if (!inApp) return Promise.resolve({ path: '', total: 0, entries: [], demo: true });
      return callJson('read_logs', { limit: limit === undefined || limit === null ? 500 : limit });
    },

    screenSet: function (on) {
      if (!inApp) return Promise.resolve();
      return orElse(call('screen_set_viewing', { on: !!on }).then(function () {}), undefined);
    },
    // `session`: the session of the frame the input was made on (the
    // frame's "session"); input without one reaches no computer.
    screenInput: function (spec, session) {
      if (!inApp) return Promise.resolve();
      var args = { spec: String(spec), session: sessionOf({ session: session }) };
      return orElse(call('screen_input', args).then(function () {}), undefined);
    },
    screenFrame: function () {
      if (!inApp) return Promise.resolve(null);
      return call('screen_frame').then(frameFromReply);
    },

    installUpdate: function () {
      if (!inApp) return later(600, function () { return '（浏览器演示模式，未真实安装）'; });
      return call('install_update').then(function () {});
    },

    localIp: function () {
      if (!inApp) return Promise.resolve(DEMO_IP);
      return orElse(callJson('get_local_ip').then(function (r) {
        return r && typeof r.ip === 'string' ? r.ip : '';
      }), '');
    },
  };

  // Internal helpers the other bridge scripts share.
  Object.defineProperty(BW, '_call', { value: call });
  Object.defineProperty(BW, '_callJson', { value: callJson });
  Object.defineProperty(BW, '_orElse', { value: orElse });
  Object.defineProperty(BW, '_dropSettingsCache', { value: function () { dropCache(); } });
  Object.defineProperty(BW, 'DEMO_PERMS', { value: DEMO_PERMS });

  window.BW = BW;
})();
