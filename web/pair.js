/* The connect-device dialog's behaviour: three ways to address the other
 * computer (found on the LAN, its current six-digit code, its IP address),
 * one request flow that waits for the other user's answer, and the results.
 * Every text from the backend or a peer goes in as text. */
(function () {
  'use strict';
  var BW = window.BW;

  var TITLES = { auto: '自动检测', verify: '输入验证码', ip: 'IP 直连', wait: '等待对方同意' };
  var PAGE_WAIT_MS = 90000;
  var TIMEOUT = '等待超时：对方没有回应。确认对方在线后重试，或换一种连接方式。';
  var WAIT_INTRO = '已向对方发送连接请求。对方电脑上会弹出请求卡，对方点「同意连接」后自动完成配对。';
  // After a failure the request may never have gone out (not signed in, a
  // malformed address, no route): the heading must not say it did.
  var FAILED_TITLE = '连接设备 · 没有完成配对';
  var FAILED_INTRO = '这次连接没有完成，原因见下方。点「返回」可以重试，或换一种连接方式。';
  var DEMO_DONE = '演示模式：没有真的配对，在 Brindlewave 应用里才会连接对方';
  var DEMO_WAIT = '演示模式：这里只演示等待对方同意的过程，不会真的发出连接请求。';

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('devices') : document;
  function q(sel) { return root.querySelector(sel); }
  function $(id) { return q('#' + id); }

  var setUp = false;
  var lastMethod = 'auto';
  var flow = 0;

  function modal() { return $('pairModal'); }
  function isOpen() { var m = modal(); return !!m && !m.hidden; }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  window.BW_pairShow = function (screen) {
    if (!TITLES[screen]) return;
    root.querySelectorAll('#pairModal .pair-screen').forEach(function (s) {
      s.hidden = s.getAttribute('data-screen') !== screen;
    });
    $('pairTitle').textContent = '连接设备 · ' + TITLES[screen];
    if (screen !== 'wait') lastMethod = screen;
  };

  window.BW_openPairModal = function (method) {
    var m = method === 'verify' || method === 'ip' ? method : 'auto';
    modal().hidden = false;
    window.BW_initPair();
    window.BW_pairShow(m);
    if (m === 'verify') {
      // Only when the user has not already gone into a cell: a late focus
      // would send the next typed digit into the first cell.
      setTimeout(function () {
        var box = q('#pairCells');
        if (!box.contains(document.activeElement)) q('#pairCells .pair-cell').focus();
      }, 60);
    }
  };

  window.BW_closePairModal = function () {
    var m = modal();
    if (m) m.hidden = true;
  };

  // --- auto: computers found on the LAN ----------------------------------

  function osShort(os) { return os === 'macos' ? 'Mac' : (os === 'linux' ? 'Lin' : 'Win'); }
  function osLong(os) { return os === 'macos' ? 'macOS' : (os === 'linux' ? 'Linux' : 'Windows'); }

  function drawList(peers) {
    var list = $('pairList');
    list.textContent = '';
    if (!peers.length) {
      var row = el('div', 'pair-row');
      var text = el('div', 'pair-row-text');
      text.appendChild(el('div', 'pair-row-title', '暂未发现设备'));
      text.appendChild(el('div', 'pair-row-desc', '确认另一台电脑也打开了 Brindlewave 并连着同一个 Wi-Fi，或改用输入验证码 / IP 直连'));
      row.appendChild(text);
      list.appendChild(row);
      return;
    }
    peers.forEach(function (p) {
      var row = el('div', 'pair-row pair-peer');
      row.setAttribute('data-id', String(p.id));
      row.appendChild(el('span', 'pair-badge', osShort(p.os)));
      var text = el('div', 'pair-row-text');
      text.appendChild(el('div', 'pair-row-title', window.BW_shown(p.name, window.BW_NO_NAME)));
      text.appendChild(el('div', 'pair-row-desc', osLong(p.os) + ' · ' + window.BW_shown(p.ip, window.BW_NO_ADDR) + ' · 同一局域网'));
      row.appendChild(text);
      var btn = el('button', 'btn small primary pair-connect', '连接');
      btn.type = 'button';
      btn.addEventListener('click', function () {
        startFlow(function () { return BW.requestPairing(String(p.id)); });
      });
      row.appendChild(btn);
      list.appendChild(row);
    });
  }

  function search() {
    return BW.discover().then(function (peers) {
      return Array.isArray(peers) ? peers : [];
    }, function () { return []; }).then(drawList);
  }

  // --- the request flow ----------------------------------------------------

  function errorText(e) {
    if (e && typeof e === 'object' && e.message) return String(e.message);
    if (e !== undefined && e !== null && String(e) !== '') return String(e);
    return '连接失败';
  }

  function startFlow(request) {
    var mine = ++flow;
    var err = $('pairWaitError');
    err.hidden = true;
    err.textContent = '';
    $('pairWaitState').textContent = '等待对方同意…';
    $('pairWaitIntro').textContent = BW.inApp() ? WAIT_INTRO : DEMO_WAIT;
    $('pairWaitNote').hidden = false;
    q('#pairModal .pair-screen[data-screen="wait"]').classList.add('waiting');
    window.BW_pairShow('wait');
    var timer;
    var limit = new Promise(function (resolve, reject) {
      timer = setTimeout(function () { reject(TIMEOUT); }, PAGE_WAIT_MS);
    });
    var sent;
    try {
      sent = Promise.resolve(request());
    } catch (e) {
      sent = Promise.reject(e);
    }
    Promise.race([sent, limit]).then(function (result) {
      clearTimeout(timer);
      // A completed pairing is refreshed on the page even when the user has
      // meanwhile started another request; only the latest one owns the dialog.
      if (typeof window.BW_refreshDevices === 'function') window.BW_refreshDevices();
      if (mine !== flow) return;
      q('#pairModal .pair-screen[data-screen="wait"]').classList.remove('waiting');
      window.toast(result && result.demo === true ? DEMO_DONE : '配对成功，设备已连接');
      window.BW_closePairModal();
    }, function (e) {
      clearTimeout(timer);
      if (mine !== flow) return;
      q('#pairModal .pair-screen[data-screen="wait"]').classList.remove('waiting');
      $('pairWaitState').textContent = '没有完成配对';
      $('pairWaitIntro').textContent = FAILED_INTRO;
      $('pairWaitNote').hidden = true;
      if (!q('#pairModal .pair-screen[data-screen="wait"]').hidden) $('pairTitle').textContent = FAILED_TITLE;
      err.textContent = errorText(e);
      err.hidden = false;
    });
  }

  // --- verify: six digit cells ----------------------------------------------

  function cells() { return Array.prototype.slice.call(root.querySelectorAll('#pairCells .pair-cell')); }

  function bindCells() {
    var list = cells();
    list.forEach(function (c, i) {
      c.addEventListener('input', function (ev) {
        // The digit just typed wins over one the cell already held, so a
        // code typed over an earlier one replaces it; a typed letter keeps
        // the cell (and the focus) as it was.
        var data = ev && typeof ev.data === 'string' ? ev.data : null;
        var typed = data === null ? null : data.match(/[0-9]/);
        var d = (typed || c.value.match(/[0-9]/) || [''])[0];
        c.value = d;
        var kept = data === null ? d !== '' : typed !== null;
        if (kept && i < list.length - 1) list[i + 1].focus();
      });
      c.addEventListener('keydown', function (ev) {
        if (ev.key === 'Backspace' && c.value === '' && i > 0) {
          ev.preventDefault();
          list[i - 1].focus();
        }
      });
      c.addEventListener('paste', function (ev) {
        ev.preventDefault();
        var text = (ev.clipboardData || window.clipboardData).getData('text') || '';
        var digits = (text.match(/[0-9]/g) || []).slice(0, 6);
        if (!digits.length) return;
        list.forEach(function (x, j) { if (j < digits.length) x.value = digits[j]; });
        list[Math.min(digits.length, list.length - 1)].focus();
      });
    });
  }

  function codeStatus(text, red) {
    var s = $('pairCodeStatus');
    s.textContent = text;
    s.classList.toggle('red', !!red);
  }

  function sendCode() {
    var code = cells().map(function (c) { return c.value; }).join('');
    if (!/^[0-9]{6}$/.test(code)) {
      codeStatus('先输完对方设备页上当前显示的 6 位验证码。', true);
      return;
    }
    if (typeof BW.codePairing !== 'function') {
      codeStatus('验证码连接功能未装载：请重启 Brindlewave 应用再试（浏览器里打开本页时此功能不可用）。', true);
      return;
    }
    startFlow(function () { return BW.codePairing(code); });
  }

  // --- ip --------------------------------------------------------------------

  function ipError(text) {
    var e = $('pairIpError');
    e.textContent = text;
    e.hidden = !text;
  }

  function sendIp() {
    var ip = $('pairIpInput').value.trim();
    if (!ip) {
      ipError('先输入对方电脑的 IP 地址（在对方的这个弹窗里能看到「本机 IP」）。');
      return;
    }
    if (typeof BW.requestPairingIp !== 'function') {
      ipError('IP 连接功能未装载：请重启 Brindlewave 应用再试（浏览器里打开本页时此功能不可用）。');
      return;
    }
    ipError('');
    startFlow(function () { return BW.requestPairingIp(ip); });
  }

  // --- setting up --------------------------------------------------------------

  window.BW_initPair = function () {
    if (setUp) return;
    setUp = true;
    search();

    var rescan = $('pairRescan');
    rescan.addEventListener('click', function () {
      rescan.classList.add('spinning');
      search();
      setTimeout(function () {
        rescan.classList.remove('spinning');
        window.toast('搜索完成');
      }, 800);
    });

    BW.localIp().then(function (ip) { return ip; }, function () { return ''; }).then(function (ip) {
      $('pairLocalIp').textContent = '本机 IP：' + (ip ? String(ip) : '未获取到（本机没有可用的局域网连接）') +
        (BW.inApp() ? '' : '（演示数据，不是这台电脑的地址）');
    });

    bindCells();
    $('pairSendCode').addEventListener('click', sendCode);
    $('pairIpGo').addEventListener('click', sendIp);
    $('pairIpInput').addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') sendIp();
    });
    $('pairBack').addEventListener('click', function () { window.BW_pairShow(lastMethod); });
    $('pairClose').addEventListener('click', window.BW_closePairModal);
    modal().addEventListener('click', function (ev) {
      if (ev.target === modal()) window.BW_closePairModal();
    });
    root.querySelectorAll('#pairModal [data-pair-go]').forEach(function (a) {
      a.addEventListener('click', function (ev) {
        ev.preventDefault();
        window.BW_pairShow(a.getAttribute('data-pair-go'));
      });
    });
  };

  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape' && isOpen()) window.BW_closePairModal();
  });
})();
