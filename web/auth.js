/* The account on the about page: the account card, the sign-in and
 * registration dialog, and the bridge's account methods.
 *
 * Browser demo mode has no account service: a stand-in account answers from
 * local storage, which holds only the registered e-mail address and the
 * signed-in e-mail. The password's digest lives in this window's memory
 * only (local storage is readable by anything that can read the profile),
 * so after a reload the demo forgets the password: a sign-in then says so
 * and the address may be registered again. */
(function () {
  'use strict';
  var BW = window.BW;
  var DEMO_KEY = 'bw-auth-demo-v1';
  var DEMO_FORGOTTEN = '演示模式只在当前窗口里记住密码，页面重新载入后已经忘了：请用这个邮箱重新注册一次（演示账户不连接账户服务）';

  // ---- bridge methods --------------------------------------------------
  var demoDigest = null; // {email, digest} of this window load

  function demoRead() {
    try {
      var r = JSON.parse(localStorage.getItem(DEMO_KEY));
      if (r && typeof r === 'object' && typeof r.email === 'string') {
        return { email: r.email, session: typeof r.session === 'string' ? r.session : null };
      }
    } catch (e) { /* unreadable: no account */ }
    return null;
  }
  function demoWrite(r) {
    try { localStorage.setItem(DEMO_KEY, JSON.stringify({ email: r.email, session: r.session })); } catch (e) { /* off */ }
  }
  function demoState(r) {
    return r && r.session ? { logged_in: true, email: r.session } : { logged_in: false, email: null };
  }
  function digest(email, password) {
    var text = email + '\n' + password;
    if (window.crypto && window.crypto.subtle && window.TextEncoder) {
      return window.crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)).then(function (buf) {
        return Array.prototype.map.call(new Uint8Array(buf), function (b) {
          return (b < 16 ? '0' : '') + b.toString(16);
        }).join('');
      });
    }
    return Promise.resolve(text);
  }

  BW.authStatus = function () {
    if (!BW.inApp()) return Promise.resolve(demoState(demoRead()));
    return BW._callJson('auth_status');
  };
  BW.authLogin = function (email, password) {
    if (!BW.inApp()) {
      return digest(email, password).then(function (d) {
        var r = demoRead();
        if (r && r.email === email && (!demoDigest || demoDigest.email !== email)) throw DEMO_FORGOTTEN;
        if (!r || r.email !== email || !demoDigest || demoDigest.digest !== d) {
          throw '邮箱或密码不正确';
        }
        r.session = email;
        demoWrite(r);
        return demoState(r);
      });
    }
    return BW._callJson('auth_login', { email: String(email), password: String(password) });
  };
  BW.authRegister = function (email, password) {
    if (!BW.inApp()) {
      return digest(email, password).then(function (d) {
        var r = demoRead();
        if (r && r.email === email && demoDigest && demoDigest.email === email) {
          throw '这个邮箱已经注册过了，直接登录就行';
        }
        r = { email: email, session: email };
        demoDigest = { email: email, digest: d };
        demoWrite(r);
        return demoState(r);
      });
    }
    return BW._callJson('auth_register', { email: String(email), password: String(password) });
  };
  BW.authLogout = function () {
    if (!BW.inApp()) {
      var r = demoRead();
      if (r) {
        r.session = null;
        demoWrite(r);
      }
      return Promise.resolve(demoState(r));
    }
    return BW._callJson('auth_logout');
  };

  // ---- the page --------------------------------------------------------
  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('about') : document;
  function $(id) { return root.querySelector('#' + id); }
  if (!$('authState')) return;

  var mode = 'login';
  var busy = false;
  var focusTimer = null;

  function drawAccount(a) {
    var signedIn = !!(a && a.logged_in && a.email);
    var btn = $('authBtn');
    if (signedIn) {
      // The demo account lives in this browser only; it is never shown as a
      // real one.
      $('authState').textContent = '已登录：' + String(a.email) + (BW.inApp() ? '' : '（演示账户）');
      btn.textContent = '退出登录';
      btn.classList.remove('primary');
    } else {
      $('authState').textContent = '未登录（不登录也能正常使用全部功能）';
      btn.textContent = '登录 / 注册';
      btn.classList.add('primary');
    }
    if (typeof window.BW_refreshMyDevices === 'function') window.BW_refreshMyDevices();
    if (typeof window.BW_refreshDevices === 'function') {
      try { window.BW_refreshDevices(); } catch (e) { /* the devices page redraws on its next show */ }
    }
  }

  window.BW_refreshAuth = function () {
    return BW.authStatus().then(drawAccount, function () { drawAccount(null); });
  };

  function setError(t) {
    $('authError').textContent = t || '';
    $('authError').hidden = !t;
  }

  function setMode(m) {
    mode = m === 'register' ? 'register' : 'login';
    var reg = mode === 'register';
    $('authTitle').textContent = reg ? '注册' : '登录';
    $('authModeLogin').classList.toggle('green', !reg);
    $('authModeRegister').classList.toggle('green', reg);
    $('authConfirmRow').hidden = !reg;
    $('authSubmit').textContent = reg ? '注册并登录' : '登录';
    setError('');
  }

  function open(m) {
    setMode(m || 'login');
    $('authDialog').hidden = false;
    setError('');
    if (focusTimer) clearTimeout(focusTimer);
    focusTimer = setTimeout(function () { $('authEmail').focus(); }, 30);
  }
  function close() {
    $('authDialog').hidden = true;
  }

  // name@host.tld: no blanks or at signs in either part, a dot inside the
  // host part with something on both sides of it.
  function emailOk(e) {
    var m = /^([^\s@]+)@([^\s@]+)$/.exec(e);
    if (!m) return false;
    var host = m[2];
    for (var i = 1; i < host.length - 1; i++) {
      if (host.charAt(i) === '.') return true;
    }
    return false;
  }

  function submit() {
    if (busy) return;
    var reg = mode === 'register';
    var email = $('authEmail').value.trim();
    var password = $('authPassword').value;
    if (!emailOk(email)) return setError('邮箱格式不对，检查一下再试');
    if (password.length < 8) return setError('密码至少要 8 位');
    if (reg && $('authConfirm').value !== password) return setError('两次输入的密码不一致');
    setError('');
    busy = true;
    var btn = $('authSubmit');
    btn.textContent = '请稍候…';
    btn.disabled = true;
    (reg ? BW.authRegister(email, password) : BW.authLogin(email, password)).then(function (a) {
      busy = false;
      btn.disabled = false;
      btn.textContent = reg ? '注册并登录' : '登录';
      $('authPassword').value = '';
      $('authConfirm').value = '';
      close();
      drawAccount(a);
      window.toast(reg ? '注册成功，已登录' : '已登录');
    }, function (e) {
      busy = false;
      btn.disabled = false;
      btn.textContent = reg ? '注册并登录' : '登录';
      setError(typeof e === 'string' && e ? e : '操作没成功，请稍后再试');
    });
  }

  $('authBtn').addEventListener('click', function () {
    if ($('authState').textContent.indexOf('已登录') === 0) {
      BW.authLogout().then(function (a) {
        drawAccount(a);
        window.toast('已退出登录');
      }, function (e) {
        // The card stays as it was; the failure is said.
        window.toast(typeof e === 'string' && e ? e : '退出登录没成功，请稍后再试');
      });
    } else {
      open('login');
    }
  });
  $('authClose').addEventListener('click', close);
  $('authDialog').addEventListener('click', function (ev) { if (ev.target === $('authDialog')) close(); });
  $('authModeLogin').addEventListener('click', function () { setMode('login'); });
  $('authModeRegister').addEventListener('click', function () { setMode('register'); });
  $('authSubmit').addEventListener('click', submit);
  ['authEmail', 'authPassword', 'authConfirm'].forEach(function (id) {
    $(id).addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        submit();
      }
    });
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape' && !$('authDialog').hidden) close();
  });
})();
