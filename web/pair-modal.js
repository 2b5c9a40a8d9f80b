/* The connect-device dialog's markup: the head, the four screens (auto,
 * verify, ip, wait) and the note under them. All texts here are our own;
 * whatever comes from the backend or a peer is filled in later as text. */
(function () {
  'use strict';

  var HTML =
    '<div class="modal-backdrop" id="pairModal" hidden>' +
    '<div class="modal" role="dialog" aria-modal="true" aria-labelledby="pairTitle">' +
    '<div class="modal-head"><div class="modal-title" id="pairTitle">连接设备 · 自动检测</div>' +
    '<button type="button" class="modal-close" id="pairClose" title="关闭" aria-label="关闭">' +
    '<img class="icon" src="assets/icons/x.svg" alt=""></button></div>' +

    '<div class="pair-screen" data-screen="auto">' +
    '<p class="pair-intro">两台电脑打开 Brindlewave 并连着同一个网络，即可自动发现</p>' +
    '<div class="pair-list" id="pairList">' +
    '<div class="pair-row"><div class="pair-row-text"><div class="pair-row-title">正在搜索…</div>' +
    '<div class="pair-row-desc">在局域网内查找打开 Brindlewave 的电脑</div></div></div></div>' +
    '<div class="pair-row pair-help"><div class="pair-row-text"><div class="pair-row-title">没有发现设备？</div>' +
    '<div class="pair-row-desc">检查两台电脑是否连着同一个 Wi-Fi，并在 Mac 上允许本地网络访问</div></div>' +
    '<button type="button" class="btn small" id="pairRescan"><img class="icon spin-icon" src="assets/icons/rotate-ccw.svg" alt="">重新搜索</button></div>' +
    '<div class="pair-links">改用其他方式：<a href="#" data-pair-go="verify">输入验证码</a><a href="#" data-pair-go="ip">IP 直连</a></div>' +
    '</div>' +

    '<div class="pair-screen" data-screen="verify" hidden>' +
    '<p class="pair-intro">在对方电脑的「设备」页能看到它当前的 6 位验证码（每 60 秒刷新一次），把码填到这里。对方点「同意连接」后才会配对，光有码不会直接连上。</p>' +
    '<div class="pair-cells" id="pairCells">' +
    [0, 1, 2, 3, 4, 5].map(function (i) {
      return '<input class="pair-cell" type="text" inputmode="numeric" autocomplete="off" aria-label="第 ' + (i + 1) + ' 位" data-i="' + i + '">';
    }).join('') +
    '</div>' +
    '<button type="button" class="btn primary pair-send" id="pairSendCode">发送连接请求</button>' +
    '<div class="pair-status" id="pairCodeStatus">需要两台电脑都登录了账号（验证码靠账号服务器转交请求）。输错太多次会被锁定 10 分钟。</div>' +
    '<div class="pair-links">改用其他方式：<a href="#" data-pair-go="auto">自动检测</a><a href="#" data-pair-go="ip">IP 直连</a></div>' +
    '</div>' +

    '<div class="pair-screen" data-screen="ip" hidden>' +
    '<p class="pair-intro">两台电脑不在同一 Wi-Fi / 广播被隔离时，输入对方的 IP 直接连接</p>' +
    '<div class="pair-row"><div class="pair-row-text"><div class="pair-row-title" id="pairLocalIp">本机 IP：</div>' +
    '<div class="pair-row-desc">在另一台电脑上输入它，即可连接本机</div></div></div>' +
    '<div class="pair-ip-line"><input class="pair-ip" id="pairIpInput" type="text" placeholder="对方 IP，如 192.168.1.23" autocomplete="off">' +
    '<button type="button" class="btn primary" id="pairIpGo">连接</button></div>' +
    '<div class="pair-error" id="pairIpError" hidden></div>' +
    '<div class="pair-links">改用其他方式：<a href="#" data-pair-go="auto">自动检测</a><a href="#" data-pair-go="verify">输入验证码</a></div>' +
    '</div>' +

    '<div class="pair-screen" data-screen="wait" hidden>' +
    '<p class="pair-intro" id="pairWaitIntro">已向对方发送连接请求。对方电脑上会弹出请求卡，对方点「同意连接」后自动完成配对。</p>' +
    '<div class="pair-row"><span class="pair-wait-spinner"></span><div class="pair-row-text"><div class="pair-row-title" id="pairWaitState">等待对方同意…</div>' +
    '<div class="pair-row-desc" id="pairWaitNote">最长等 60 秒；对方拒绝或超时，这里会显示结果。</div></div></div>' +
    '<div class="pair-error" id="pairWaitError" hidden></div>' +
    '<button type="button" class="btn" id="pairBack">返回</button>' +
    '</div>' +

    '<div class="pair-note">配对只做一次，之后开机自动重连。</div>' +
    '</div></div>';

  var root = typeof window.BW_pageRoot === 'function' ? window.BW_pageRoot('devices') : document;
  var mount = root.querySelector('#pairModalMount');
  if (!mount) {
    mount = document.createElement('div');
    mount.id = 'pairModalMount';
    (root.body || root).appendChild(mount);
  }
  if (!mount.querySelector('#pairModal')) mount.innerHTML = HTML;
})();
