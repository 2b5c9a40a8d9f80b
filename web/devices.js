/* The devices page: engine status and the engine button, network and broken
 * pairing notices, pairing requests from other computers, this computer's
 * address and pairing code, and the list of machines. Every text that comes
 * from the backend or a peer goes in as text. */
(function () {
  'use strict';
  var BW = window.BW;

  var ROWS = {
    stopped: ['未启动', '引擎尚未启动', '#BDBDBD', '启动引擎'],
    starting: ['启动中', '引擎正在启动…', '#FAAD14', '启动中…'],
    listening: ['监听中', '等待已配对设备连接 · 同一局域网', '#FAAD14', '停止引擎'],
    connecting: ['连接中', '正在连接对端设备…', '#FAAD14', '停止引擎'],
    connected: ['已连接', '键鼠共享中 · 同一局域网', '#07C160', '停止引擎'],
    pairing: ['配对中', '', '#07C160', '停止引擎'],
    error: ['启动失败', '', '#E54545', '重试'],
    offline: ['对方离线', '', '#E8A13A', '重新连接'],
  };
  var START_TIMEOUT = '启动超时：引擎 10 秒内没有就绪。处理：确认托盘里没有另一个 Brindlewave 占着端口，关掉多余实例后点「重试」；仍然失败请看诊断日志（engine.log）。';
  var DEMO_DETAIL = '桥未接通：当前是浏览器演示模式，引擎、发现与配对都不可用。请在 Brindlewave 应用里使用这些功能。';
  var DEMO_MARK = '演示数据';

  var lastPhase = 'stopped';
  var seenConnected = false;
  var startDeadline = 0;
  var pairKey = null;
  var codeKey = null;
  var codeLeft = -1;
  var lastPeersKey = null;

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('devices') : document;
  function $(id) { return root.querySelector('#' + id); }
  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  var shown = window.BW_shown;
  function startable(phase) { return phase === 'stopped' || phase === 'error' || phase === 'offline'; }

  function showStatus(s) {
    var phase = s && typeof s.phase === 'string' ? s.phase : 'stopped';
    lastPhase = phase;
    if (typeof window.BW_canvasLive === 'function') window.BW_canvasLive(s, undefined);
    var row = ROWS[phase] || ROWS.stopped;
    var title = row[0];
    var sub = row[1];
    var colour = row[2];
    var detail = s && typeof s.detail === 'string' ? s.detail : '';

    // A peer whose name is empty is still named: the placeholder stands in.
    if (phase === 'connected' && typeof s.peer_name === 'string') {
      sub = '已连接 ' + shown(s.peer_name, window.BW_NO_NAME) + ' · 已转发 ' + (isNum(s.events) ? s.events : 0) + ' 个事件';
      if (s.path === 'relay') sub += ' · 中继通道';
    } else if (phase === 'connected' && s.path === 'relay') {
      sub = '键鼠共享中 · 经跨网络中继';
    }
    var perm = window.BW_PERM && window.BW_PERM.state;
    if (phase === 'connected' && s.peer_id && perm && perm.platform === 'macos' && perm.post === false) {
      sub = '未开辅助功能，远端键鼠无法注入 · ' + sub;
    }
    if ((phase === 'connecting' || phase === 'pairing' || phase === 'error' || phase === 'offline') && detail) {
      sub = detail;
    }
    if (phase === 'connected') {
      seenConnected = true;
      if (isNum(s.rtt_ms)) sub += ' · 延迟 ' + s.rtt_ms + ' ms';
    }

    var hint = '';
    if (phase === 'connected' && isNum(s.pong_age_ms) && s.pong_age_ms > 3000) {
      hint = '网络不稳定：已 ' + Math.round(s.pong_age_ms / 1000) + ' 秒没有收到对端回应，正在等待恢复（超过 6 秒将断开并自动重连）';
    } else if (phase === 'connected' && isNum(s.rtt_ms) && s.rtt_ms >= 150) {
      hint = '网络不稳定：当前延迟 ' + s.rtt_ms + ' ms 偏高，穿越操作可能卡顿';
    } else if (seenConnected && (phase === 'connecting' || phase === 'listening')) {
      hint = '连接已断开，正在自动重连…';
    }

    var repair = !!(s && s.repair === true);
    window.BW_setHidden($('repairBtn'), !repair);
    if (repair) title = '配对已失效';

    if (s && typeof s.controlled_by === 'string') {
      title = '被控中';
      sub = '正被 ' + shown(s.controlled_by, window.BW_NO_NAME) + ' 控制 · 对方的键鼠正在操作本机';
      colour = '#E8A13A';
    }

    window.BW_setText($('statusTitle'), title);
    window.BW_setText($('statusSub'), sub);
    var dot = $('statusDot');
    dot.style.background = colour;
    dot.classList.toggle('pulse', phase === 'starting');
    var btn = $('engineBtn');
    window.BW_setText(btn.querySelector('.label'), row[3]);
    if (btn.disabled !== (phase === 'starting')) btn.disabled = phase === 'starting';
    btn.classList.toggle('busy', phase === 'starting');
    var hintEl = $('netHint');
    window.BW_setText(hintEl, hint);
    window.BW_setHidden(hintEl, !hint);

    if (typeof window.BW_permGuide === 'function') window.BW_permGuide(s);
  }

  // Browser demo mode is not a failure: the card says what it is.
  function showDemo() {
    showStatus({ phase: 'stopped', detail: '' });
    $('statusTitle').textContent = '演示模式';
    $('statusSub').textContent = DEMO_DETAIL;
    $('statusDot').style.background = window.BW_DEMO_COLOUR;
    $('engineBtn').disabled = true;
  }

  function showStarting() {
    showStatus({ phase: 'starting', detail: '' });
  }

  function poll() {
    return BW.getStatus().then(function (s) {
      var phase = s && s.phase;
      if (startDeadline && (phase === 'starting' || phase === 'stopped')) {
        if (Date.now() >= startDeadline) {
          startDeadline = 0;
          showStatus({ phase: 'error', detail: START_TIMEOUT });
        } else {
          showStarting();
        }
        return;
      }
      if (phase !== 'starting') startDeadline = 0;
      showStatus(s);
    }, function () { /* a failed poll changes nothing */ });
  }
  window.BW_refreshStatus = poll;

  function engineFailed(what, e) {
    startDeadline = 0;
    window.toast(what + '：' + String(e));
    poll();
  }

  function engineClick() {
    if (!BW.inApp()) return;
    if (startable(lastPhase)) {
      showStarting();
      startDeadline = Date.now() + 10000;
      BW.startEngine().then(function () {
        setTimeout(poll, 300);
      }, function (e) { engineFailed('引擎没有启动', e); });
    } else {
      BW.stopEngine().then(function () {
        setTimeout(poll, 300);
      }, function (e) { engineFailed('引擎没有停止', e); });
    }
  }

  window.BW_requestConnect = function () {
    if (startable(lastPhase)) engineClick();
  };

  // The backend stores an accepted request's peer once the other side has
  // finished the pairing, after the answer; the page's copy of the settings
  // does not know it then. The backend's settings are read again every
  // second for a while, and the devices redrawn once a machine was added.
  function watchForNewMachine() {
    BW.getSettings().then(function (s) {
      var known = {};
      (s.machines || []).forEach(function (m) { known[String(m.id)] = true; });
      var tries = 0;
      var timer = setInterval(function () {
        tries += 1;
        if (typeof BW._dropSettingsCache === 'function') BW._dropSettingsCache();
        BW.getSettings().then(function (now) {
          var added = (now.machines || []).some(function (m) { return !known[String(m.id)]; });
          if (added || tries >= 30) clearInterval(timer);
          if (added && typeof window.BW_refreshDevices === 'function') window.BW_refreshDevices();
        });
      }, 1000);
    });
  }

  // Incoming requests. Each card answers exactly the request it shows.
  function requestCard(kind) {
    var isPair = kind === 'pair';
    var card = $(isPair ? 'pairReqCard' : 'codeReqCard');
    var shownKey = function () { return isPair ? pairKey : codeKey; };
    var setKey = function (k) { if (isPair) pairKey = k; else codeKey = k; };

    function show(r) {
      if (!r) {
        window.BW_setHidden(card, true);
        setKey(null);
        return;
      }
      var key = isPair ? r.id + '|' + r.addr : r.id + '|' + r.email;
      if (key === shownKey()) return;
      setKey(key);
      $(isPair ? 'pairReqText' : 'codeReqText').textContent = shown(r.name, window.BW_NO_NAME) + ' 想连接这台电脑';
      $(isPair ? 'pairReqSub' : 'codeReqSub').textContent = isPair
        ? '来自 ' + shown(r.addr, window.BW_NO_ADDR) + ' · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）'
        : '账号 ' + shown(r.email, '未知账号') + ' · 对方输入了本机验证码 · 同意后对方进入「我的设备」列表（是否上画布之后由你决定）';
      card.hidden = false;
    }

    function answer(accept) {
      var key = shownKey();
      card.hidden = true;
      setKey(null);
      var sent = isPair ? BW.answerPairRequest(accept, key) : BW.answerCodePairRequest(accept);
      sent.then(function (taken) {
        if (isPair && taken === false) {
          window.toast('这条连接请求已经失效，没有回复成功');
          return;
        }
        window.toast(accept ? '已同意，对方正在完成配对' : '已拒绝这条连接请求');
        if (accept) watchForNewMachine();
      }, function (e) {
        window.toast('回复连接请求失败：' + String(e));
      });
    }

    $(isPair ? 'pairReqAccept' : 'codeReqAccept').addEventListener('click', function () { answer(true); });
    $(isPair ? 'pairReqRefuse' : 'codeReqRefuse').addEventListener('click', function () { answer(false); });

    function pollRequest() {
      var p = isPair ? BW.getPairRequest() : BW.getCodePairRequest();
      p.then(show, function () {});
    }
    return { show: show, poll: pollRequest };
  }

  var pairCard = requestCard('pair');
  var codeCard = requestCard('code');

  window.BW_devShowStatus = showStatus;
  window.BW_devShowPairRequest = function (r) {
    window.BW_DEMO_PAIR_REQ = r || null;
    pairCard.show(r || null);
  };
  window.BW_devShowCodeRequest = function (r) {
    window.BW_DEMO_CODE_REQ = r || null;
    codeCard.show(r || null);
  };

  // Own pairing code with its countdown.
  function drawCode() {
    window.BW_setText($('myCode'), codeLeft === -1 ? '登录后显示' : $('myCode').getAttribute('data-code'));
    window.BW_setText($('myCodeLeft'), codeLeft === -1 ? ''
      : '（' + (BW.inApp() ? '' : DEMO_MARK + ' · ') + codeLeft + ' 秒后刷新）');
  }
  function fetchCode() {
    BW.myPairCode().then(function (r) {
      if (r && r.code) {
        $('myCode').setAttribute('data-code', String(r.code));
        codeLeft = isNum(r.seconds_left) ? r.seconds_left : 60;
      } else {
        codeLeft = -1;
      }
      drawCode();
    }, function () {});
  }
  function tickCode() {
    if (codeLeft > 0) {
      codeLeft -= 1;
      drawCode();
    } else if (codeLeft === 0) {
      codeLeft = -1;
      fetchCode();
    }
  }

  function showLocalIp() {
    BW.localIp().then(function (ip) {
      if (!BW.inApp()) $('localIp').textContent = '本机 IP：' + ip + '（' + DEMO_MARK + '，不是这台电脑的地址）';
      else {
        $('localIp').textContent = ip
          ? '本机 IP：' + ip + '（在另一台电脑上输入它连接本机）'
          : '本机 IP：未获取到（本机没有可用的局域网连接）';
      }
    }, function () {});
  }

  function pollPeers() {
    BW.discover().then(function (peers) {
      if (!Array.isArray(peers)) peers = [];
      if (typeof window.BW_canvasLive === 'function') window.BW_canvasLive(undefined, peers);
      var key = JSON.stringify(peers.map(function (p) { return [p.id, p.resolution]; }));
      if (key !== lastPeersKey) {
        lastPeersKey = key;
        if (typeof window.BW_setPeers === 'function') window.BW_setPeers(peers);
      }
    }, function () {});
  }

  function osLabel(os) {
    return os === 'macos' ? 'macOS' : (os === 'linux' ? 'Linux' : 'Windows 11');
  }

  function drawMachines() {
    return BW.getSettings().then(function (s) {
      var list = $('machineList');
      if (!list) return;
      list.textContent = '';
      // The backend cannot read the settings: the page defaults the bridge
      // falls back on are not the user's computers.
      var failed = BW.settingsReadError();
      if (failed !== null) {
        list.appendChild(window.BW_readFailNotice('没有读到当前设置，设备列表暂时不能显示', failed, function () {
          window.BW_refreshDevices();
        }));
        return;
      }
      (s.machines || []).forEach(function (m) {
        var self = m.id === s.self_id;
        var row = document.createElement('div');
        row.className = 'machine-row';
        row.setAttribute('data-id', String(m.id));
        var text = document.createElement('div');
        text.className = 'machine-text';
        var name = document.createElement('div');
        name.className = 'machine-name';
        name.textContent = window.BW_shown(m.name, window.BW_NO_NAME);
        var where = m.addr ? String(m.addr).split(':')[0] : (self ? '本机' : '未配对');
        var desc = osLabel(m.os) + ' · ' + where;
        if (!self && m.on_canvas === false) desc += ' · 未添加到画布';
        var d = document.createElement('div');
        d.className = 'machine-desc';
        d.textContent = desc;
        text.appendChild(name);
        text.appendChild(d);
        row.appendChild(text);
        if (!self) {
          var btn = document.createElement('button');
          btn.type = 'button';
          btn.className = 'btn small machine-connect';
          btn.textContent = '连接';
          row.appendChild(btn);
        }
        list.appendChild(row);
      });
    });
  }
  window.BW_drawMachineRows = drawMachines;

  // After the canvas has rebuilt (when there is one), redraw the rows.
  var canvasRefresh = window.BW_refreshDevices;
  window.BW_refreshDevices = function () {
    var r = typeof canvasRefresh === 'function' ? canvasRefresh.apply(this, arguments) : undefined;
    return Promise.resolve(r).then(drawMachines);
  };

  $('engineBtn').addEventListener('click', engineClick);
  $('repairBtn').addEventListener('click', function () {
    if (typeof window.BW_openPairModal === 'function') window.BW_openPairModal('auto');
  });

  // Every poll keeps its period while the window is on screen and rests
  // while it is not (BW_every); the countdown is corrected by the code fetch
  // that runs at once on return.
  drawMachines();
  fetchCode();
  window.BW_every(fetchCode, 5000);
  window.BW_every(tickCode, 1000, { resume: false });
  showLocalIp();

  if (BW.inApp()) {
    poll();
    window.BW_every(poll, 1500);
    pairCard.poll();
    codeCard.poll();
    window.BW_every(pairCard.poll, 1000);
    window.BW_every(codeCard.poll, 1000);
    pollPeers();
    window.BW_every(pollPeers, 3000);
  } else {
    showDemo();
  }
})();
