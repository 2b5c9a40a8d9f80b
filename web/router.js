/* The main window's router: shows the five pages inside the one shell
 * document, keeping each page's content (and so its edits and scroll
 * positions) alive while another page is shown. */
(function () {
  'use strict';

  var PAGES = {
    devices: { file: 'devices.html', scripts: ['layout.js', 'add-to-canvas.js', 'devices.js'] },
    settings: { file: 'settings.html', scripts: ['hotkeys.js'] },
    screen: { file: 'screen.html', scripts: ['screen.js'] },
    logs: { file: 'logs.html', scripts: ['logs.js'] },
    about: { file: 'about.html', scripts: [] },
  };
  var HOOKS = {
    devices: ['BW_refreshDevices'],
    // Shown again, the controls show the settings as the bridge now holds
    // them (read meanwhile by another page, or still unreadable).
    settings: ['BW_bindSettings'],
    screen: ['BW_refreshScreen'],
    logs: ['BW_refreshLogs'],
    about: ['BW_refreshAuth'],
  };

  // Scripts the shell document loads itself; never loaded again.
  var ran = {};
  ['common.js', 'bridge.js', 'logbus.js', 'ip-bridge.js', 'perm-bridge.js', 'settings.js', 'update.js',
    'topbar.js', 'titlebar.js', 'router.js'].forEach(function (s) { ran[s] = true; });
  var cache = {};
  var current = null;
  var seq = 0;

  function scriptKey(src) {
    var a = document.createElement('a');
    a.href = src;
    return a.pathname.slice(a.pathname.lastIndexOf('/') + 1);
  }

  function loadScript(src) {
    var key = scriptKey(src);
    if (ran[key]) return Promise.resolve();
    ran[key] = true;
    return new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      s.src = src;
      s.onload = resolve;
      s.onerror = function () { reject(new Error('script failed to load: ' + src)); };
      document.body.appendChild(s);
    });
  }

  function callHooks(page) {
    var names = ['BW_updateRefresh'].concat(HOOKS[page] || []);
    names.forEach(function (n) {
      if (typeof window[n] === 'function') {
        try { window[n](); } catch (e) { setTimeout(function () { throw e; }); }
      }
    });
  }

  function afterShow(page) {
    document.body.setAttribute('data-page', page);
    document.querySelectorAll('#sidebar .nav-item').forEach(function (a) {
      a.classList.toggle('active', a.getAttribute('href') === page + '.html');
    });
    var en = false;
    try { en = localStorage.getItem('bw-lang') === 'en'; } catch (e) { /* storage off */ }
    var head = window.BW_HEAD[page];
    if (en && head) {
      var node = cache[page];
      var t = node.querySelector('.page-title');
      var st = node.querySelector('.page-sub');
      if (t) t.textContent = head.en;
      if (st) st.textContent = head.enSub;
    }
    callHooks(page);
  }

  function scrolled(node) {
    var out = [];
    [node].concat(Array.prototype.slice.call(node.querySelectorAll('*'))).forEach(function (e) {
      if (e.scrollTop || e.scrollLeft) out.push([e, e.scrollTop, e.scrollLeft]);
    });
    return out;
  }

  function swapIn(page, mySeq) {
    if (mySeq !== seq) return false;
    var host = document.getElementById('viewHost');
    if (current && cache[current]) {
      var leaving = cache[current];
      leaving._bwScroll = scrolled(leaving);
      leaving.remove();
    }
    var node = cache[page];
    host.appendChild(node);
    (node._bwScroll || []).forEach(function (r) {
      r[0].scrollTop = r[1];
      r[0].scrollLeft = r[2];
    });
    current = page;
    afterShow(page);
    return true;
  }

  function extract(page, html) {
    var doc = new DOMParser().parseFromString(html, 'text/html');
    var win = doc.getElementById('bwWindow');
    if (!win) throw new Error('page has no window element');
    var node = document.createElement('div');
    node.className = 'page-node';
    node.setAttribute('data-page', page);
    var external = [];
    var inline = false;
    doc.head.querySelectorAll('script').forEach(function (s) {
      if (s.getAttribute('src')) external.push(s.getAttribute('src'));
      else if (s.textContent.trim()) inline = true;
    });
    Array.prototype.slice.call(win.children).forEach(function (child) {
      if (child.id === 'sidebar') return;
      node.appendChild(document.importNode(child, true));
    });
    node.querySelectorAll('script').forEach(function (s) {
      if (s.getAttribute('src')) external.push(s.getAttribute('src'));
      else if (s.textContent.trim()) inline = true;
      s.remove();
    });
    // Scripts after the window element (the usual place) count too.
    Array.prototype.slice.call(doc.body.querySelectorAll('script')).forEach(function (s) {
      if (win.contains(s)) return;
      if (s.getAttribute('src')) external.push(s.getAttribute('src'));
      else if (s.textContent.trim()) inline = true;
    });
    return { node: node, external: external, inline: inline };
  }

  function bindSettings() {
    if (typeof window.BW_bindSettings === 'function') window.BW_bindSettings();
  }

  // The content of a page, attached or not: page scripts look up their
  // elements here, so their timers keep working while another page shows.
  // A page opened by itself is the document.
  window.BW_pageRoot = function (page) {
    return cache[page] || document;
  };

  window.BW_route = function (page) {
    if (!PAGES[page] || page === current) return;
    if (!document.getElementById('viewHost')) {
      location.href = PAGES[page].file;
      return;
    }
    var mySeq = ++seq;
    if (cache[page]) {
      swapIn(page, mySeq);
      return;
    }
    var file = PAGES[page].file;
    fetch(file, { cache: 'no-store' }).then(function (res) {
      if (!res.ok) throw new Error('status ' + res.status);
      return res.text();
    }).then(function (html) {
      var parts;
      if (cache[page]) {
        swapIn(page, mySeq);
        return;
      }
      parts = extract(page, html);
      // The application's page policy runs script files only; code written
      // into a page would be skipped without a word, so it is reported.
      if (parts.inline) console.error('page ' + page + ' has an inline script, which never runs: move it into a script file');
      cache[page] = parts.node;
      swapIn(page, mySeq);
      window.BW_fillSelects(parts.node);
      bindSettings();
      var chain = Promise.resolve();
      parts.external.concat(PAGES[page].scripts).forEach(function (src) {
        chain = chain.then(function () { return loadScript(src); });
      });
      return chain.then(function () {
        bindSettings();
        if (current === page) callHooks(page);
      });
    }, function () {
      location.href = file;
    }).catch(function (e) {
      console.error(String(e && e.message ? e.message : e));
    });
  };

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    if (!(t instanceof Element) || !document.getElementById('viewHost')) return;
    var nav = t.closest('[data-nav]');
    if (nav && PAGES[nav.getAttribute('data-nav')]) {
      ev.preventDefault();
      window.BW_route(nav.getAttribute('data-nav'));
      return;
    }
    var link = t.closest('#sidebar a[href]');
    if (link) {
      var page = link.getAttribute('href').replace(/\.html$/, '');
      if (PAGES[page]) {
        ev.preventDefault();
        window.BW_route(page);
      }
    }
  });

  function start() {
    window.BW_fillSelects(document);
    window.BW_buildSidebar();
    var theme = null;
    try { theme = localStorage.getItem('bw-theme'); } catch (e) { /* storage off */ }
    window.applyTheme(theme || '跟随系统');
    if (document.getElementById('viewHost')) {
      window.BW_route('devices');
      return;
    }
    // A page opened by itself: it runs its own scripts; mark its entry.
    var own = document.querySelector('main[data-page]');
    if (own) {
      document.body.setAttribute('data-page', own.getAttribute('data-page'));
      document.querySelectorAll('#sidebar .nav-item').forEach(function (a) {
        a.classList.toggle('active', a.getAttribute('data-page') === own.getAttribute('data-page'));
      });
    }
  }

  if (window.BW_SHELL) {
    window.BW_SHELL.listen('float-locate', function (e) {
      var id = e && e.payload && e.payload.id;
      if (!id) return;
      window.BW_route('devices');
      setTimeout(function () {
        if (typeof window.BW_locateMachine === 'function') window.BW_locateMachine(String(id));
      }, 60);
    }).catch(function () {});
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
