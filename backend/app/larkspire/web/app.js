// Larkspire web interface: a hash-routed single page that talks to the
// backend's API with the access token and to the desktop shell through the
// "desktop" message handler.  It also works in a plain browser, where the
// shell's commands are disabled.
(function () {
  'use strict';

  var ROUTES = { '/home': '概览', '/tasks': '任务', '/settings': '设置', '/help': '帮助' };
  var DEFAULT_ROUTE = '/home';
  var COMMANDS = ['openConfig', 'revealConfig', 'revealData', 'revealLog', 'restartBackend', 'importData'];

  // ---- Desktop shell -----------------------------------------------------

  function desktopHandler() {
    try {
      return (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.desktop) || null;
    } catch (e) {
      return null;
    }
  }

  function post(message) {
    var handler = desktopHandler();
    if (!handler) return false;
    try {
      handler.postMessage(message);
      return true;
    } catch (e) {
      return false;
    }
  }

  function runCommand(type) {
    if (COMMANDS.indexOf(type) < 0) return;
    post({ type: type });
  }

  // ---- Session -----------------------------------------------------------

  // The token cookie is HttpOnly: the service checks it and, when it matches,
  // hands the token to the page in a meta element, which is removed at once.
  var session = (function () {
    var meta = document.querySelector('meta[name="larkspire-token"]');
    if (meta && meta.content) {
      var token = meta.content;
      meta.parentNode.removeChild(meta);
      return { token: token, state: 'ok' };
    }
    var state = document.querySelector('meta[name="larkspire-token-state"]');
    return { token: null, state: state && state.content === 'rejected' ? 'rejected' : 'missing' };
  })();

  var SESSION_TEXT = {
    missing: '没有访问令牌：请从 Larkspire 桌面版打开此页面（令牌通过 cookie「larkspire_token」传入）。',
    rejected: '访问令牌不正确或已过期：请在 Larkspire 中重新启动后台服务。'
  };

  function ApiError(kind, status, message) {
    this.kind = kind;
    this.status = status;
    this.message = message;
  }

  function api(path, method) {
    if (!session.token) return Promise.reject(new ApiError('session', 0, SESSION_TEXT[session.state]));
    return fetch('/api/' + path, {
      method: method || 'GET',
      headers: { 'Authorization': 'Bearer ' + session.token, 'Accept': 'application/json' },
      cache: 'no-store',
      credentials: 'same-origin'
    }).then(function (response) {
      if (response.status === 401) {
        session.state = 'rejected';
        throw new ApiError('session', 401, SESSION_TEXT.rejected);
      }
      return response.json().catch(function () { return {}; }).then(function (body) {
        if (!response.ok) throw new ApiError('http', response.status, body.error || ('HTTP ' + response.status));
        return body;
      });
    }, function () {
      throw new ApiError('network', 0, '无法连接后台服务。');
    });
  }

  // ---- Small DOM helpers -------------------------------------------------

  function $(selector, root) { return (root || document).querySelector(selector); }
  function $all(selector, root) { return Array.prototype.slice.call((root || document).querySelectorAll(selector)); }

  function item(text, detail, state) {
    var li = document.createElement('li');
    li.textContent = text;
    if (state) li.setAttribute('data-state', state);
    if (detail) {
      var span = document.createElement('div');
      span.className = 'detail';
      span.textContent = detail;
      li.appendChild(span);
    }
    return li;
  }

  function fill(list, items, emptyText) {
    list.textContent = '';
    if (!items.length) list.appendChild(item(emptyText));
    items.forEach(function (li) { list.appendChild(li); });
  }

  function showBanner(text) {
    var banner = $('#banner');
    banner.textContent = text || '';
    banner.hidden = !text;
  }

  function setServiceState(state, text) {
    var pill = $('#service-state');
    pill.setAttribute('data-state', state);
    pill.textContent = text;
  }

  function reportFailure(error) {
    setServiceState('error', error.kind === 'session' ? '未授权' : '无法连接');
    showBanner(error.message);
  }

  // ---- Views -------------------------------------------------------------

  var healthTimer = null;

  function loadHome() {
    clearTimeout(healthTimer);
    return Promise.all([api('health'), api('modules')]).then(function (answers) {
      var health = answers[0];
      var modules = answers[1];
      showBanner('');
      if (health.ok === true) {
        setServiceState('ready', '运行中');
        var parchex = health.tools && health.tools.parchex;
        $('#health-text').textContent = '后台服务已就绪（版本 ' + (health.version || '—') + '）。' +
          (parchex ? (parchex.available ? 'PDF 文本识别可用。' : 'PDF 文本识别工具不可用。') : '');
      } else {
        setServiceState('starting', health.status === 'failed' ? '出错' : '启动中');
        $('#health-text').textContent = health.error ? ('后台服务出错：' + health.error) : '后台服务正在启动…';
      }
      fill($('#modules'), (modules.items || []).map(function (module) {
        var errors = module.errors || [];
        var state = errors.length ? 'error' : (module.ready ? 'ready' : 'starting');
        var detail = errors.length ? errors.join('；') : (module.ready ? '就绪' : (module.enabled ? '准备中' : '未启用'));
        return item((module.name || module.key) + '（' + module.key + '）', detail, state);
      }), '没有模块');
      healthTimer = setTimeout(refresh, health.ok === true ? 15000 : 2000);
    }, function (error) {
      reportFailure(error);
      $('#health-text').textContent = error.message;
      if (error.kind === 'network') healthTimer = setTimeout(refresh, 3000);
    });
  }

  function loadTasks() {
    return api('tasks').then(function (tasks) {
      showBanner('');
      fill($('#jobs'), (tasks.jobs || []).map(function (job) {
        return item(job.title + '（' + job.name + '）', job.schedule + (job.enabled ? '' : ' · 已停用'));
      }), '没有定时任务');
      fill($('#runs'), (tasks.runs || []).map(function (run) {
        return item(run.job, run.started_at + ' · ' + run.status);
      }), '还没有运行记录');
    }, reportFailure);
  }

  function syncMarket() {
    var note = $('#sync-note');
    note.textContent = '正在同步行情…';
    return api('tasks/sync-market', 'POST').then(function (answer) {
      note.textContent = '行情已同步（' + answer.run.finished_at + '）。';
      if (currentRoute() === '/tasks') loadTasks();
    }, function (error) {
      note.textContent = '同步失败：' + error.message;
      reportFailure(error);
    });
  }

  function showDesktopFacts() {
    var desktop = window.LarkspireDesktop;
    var facts = $('#desktop-facts');
    facts.textContent = '';
    var handler = !!desktopHandler();
    $('#desktop-note').textContent = handler
      ? '这些操作由 Larkspire 桌面版完成。'
      : '当前在浏览器中打开：这些操作只在 Larkspire 桌面版中可用。';
    $('#edition').textContent = desktop ? ('桌面版 ' + desktop.version + '（' + desktop.build + '）') : (handler ? '桌面版' : '浏览器');
    if (!desktop) return;
    [['版本', desktop.version + '（' + desktop.build + '）'], ['数据文件夹', desktop.dataDir],
      ['配置文件', desktop.configFile], ['后台日志', desktop.logFile]].forEach(function (pair) {
      var dt = document.createElement('dt');
      var dd = document.createElement('dd');
      dt.textContent = pair[0];
      dd.textContent = pair[1] == null ? '—' : String(pair[1]);
      facts.appendChild(dt);
      facts.appendChild(dd);
    });
  }

  function enableCommands(root) {
    var handler = !!desktopHandler();
    $all('[data-command]', root).forEach(function (button) {
      button.disabled = !handler;
      button.title = handler ? '' : '只在 Larkspire 桌面版中可用';
    });
  }

  // ---- Router ------------------------------------------------------------

  function currentRoute() {
    var route = location.hash.replace(/^#/, '');
    return Object.prototype.hasOwnProperty.call(ROUTES, route) ? route : null;
  }

  function refresh() {
    var route = currentRoute();
    if (!session.token) {
      reportFailure(new ApiError('session', 0, SESSION_TEXT[session.state]));
      return;
    }
    if (route === '/home' || route === null) loadHome();
    else if (route === '/tasks') loadTasks();
  }

  function render() {
    var route = currentRoute();
    if (route === null) {
      // Unknown or empty fragments show the home page without a history entry of their own.
      history.replaceState(null, '', '#' + DEFAULT_ROUTE);
      route = DEFAULT_ROUTE;
    }
    document.title = ROUTES[route] + ' · Larkspire';
    $('#title').textContent = ROUTES[route];
    $all('.view').forEach(function (view) { view.hidden = view.getAttribute('data-view') !== route; });
    $all('.nav').forEach(function (link) { link.classList.toggle('active', link.getAttribute('data-route') === route); });
    if (route === '/settings') showDesktopFacts();
    clearTimeout(healthTimer);
    refresh();
    regions.schedule();
  }

  function showRoute(hash) {
    if (typeof hash !== 'string') return;
    var route = hash.replace(/^#/, '');
    if (!Object.prototype.hasOwnProperty.call(ROUTES, route)) return;
    if (location.hash !== '#' + route) location.hash = '#' + route;
    else render();
  }

  // ---- Setup wizard ------------------------------------------------------

  function openWizard() {
    if (document.getElementById('setup-wizard')) return;
    var node = document.importNode($('#wizard-template').content, true);
    enableCommands(node);
    document.body.appendChild(node);
    var first = $('#setup-wizard button');
    if (first) first.focus();
  }

  function closeWizard() {
    var wizard = document.getElementById('setup-wizard');
    if (wizard) wizard.parentNode.removeChild(wizard);
  }

  // ---- Drag regions ------------------------------------------------------
  // Where the window may be dragged, posted as "regions" to the shell:
  // the strip above the sidebar, the top bar minus its controls, or the
  // button strip over a full-window screen (the setup wizard).

  var regions = (function () {
    var STRIP = 38;
    var CONTROLS = ['a[href]', 'button', 'input', 'select', 'textarea', 'label', 'summary', '[role=button]',
      '[role=link]', '[role=tab]', '[role=menuitem]', '[onclick]', '[tabindex]:not([tabindex="-1"])',
      '[contenteditable]', '.tk', '.bell', '.pop', '[data-no-drag]'].join(',');
    var last = null;
    var queued = false;

    function box(el) {
      var r = el.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
    }

    function covered(el) {
      var r = el.getBoundingClientRect();
      var maxX = Math.max(0, window.innerWidth - 1);
      var points = [[r.left + r.width / 2, r.top + 3], [r.right - 3, r.top + 3]];
      return points.some(function (p) {
        var hit = document.elementFromPoint(Math.min(Math.max(p[0], 0), maxX), p[1]);
        return !hit || !(hit === el || el.contains(hit));
      });
    }

    function firstRow() {
      var main = $('body > .main');
      if (!main) return 0;
      var r = main.getBoundingClientRect();
      var hit = document.elementFromPoint(Math.min(window.innerWidth - 1, r.left + 24), Math.max(0, r.top) + 1);
      while (hit && hit.parentElement !== main) hit = hit.parentElement;
      if (!hit) return 0;
      var row = hit.getBoundingClientRect();
      var height = Math.round(row.height);
      return row.top <= 1 && height >= 24 && height <= 96 ? height : 0;
    }

    function compute() {
      queued = false;
      var drag = [];
      var hole = [];
      var full = document.documentElement.classList.contains('desk-fullscreen');
      var cover = !!document.getElementById('setup-wizard');
      var main = $('body > .main');
      var topbar = $('.main > .topbar');
      if (!full) {
        if (cover) {
          drag.push([0, 0, window.innerWidth, STRIP]);
        } else {
          var sidebar = $('body > .sidebar');
          if (sidebar) {
            var padding = parseFloat(getComputedStyle(sidebar).paddingTop) || 0;
            if (padding > 0) {
              var s = sidebar.getBoundingClientRect();
              drag.push([Math.round(s.left), Math.round(s.top), Math.round(s.width), Math.round(padding)]);
            }
          }
          if (topbar && !covered(topbar)) {
            drag.push(box(topbar));
            $all(CONTROLS, topbar).forEach(function (control) {
              var b = box(control);
              if (b[2] > 0 && b[3] > 0) hole.push([b[0] - 3, b[1] - 3, b[2] + 6, b[3] + 6]);
            });
          }
        }
      }
      var row = full || cover ? 0 : firstRow();
      var mainLeft = !cover && main ? Math.max(0, Math.round(main.getBoundingClientRect().left)) : 0;
      var topbarBottom = cover ? STRIP : (topbar ? Math.max(0, Math.round(topbar.getBoundingClientRect().bottom)) : 0);
      var text = JSON.stringify([drag, hole, row, mainLeft, topbarBottom]);
      if (text === last) return;
      last = text;
      post({ type: 'regions', drag: drag, hole: hole, row: row, mainLeft: mainLeft, topbarBottom: topbarBottom });
    }

    function schedule() {
      if (queued || !desktopHandler()) return;
      queued = true;
      requestAnimationFrame(compute);
    }

    function start() {
      if (!desktopHandler()) return;
      var observer = new MutationObserver(schedule);
      observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'style'] });
      observer.observe(document.body, { childList: true, attributes: true, attributeFilter: ['class', 'style'] });
      var topbar = $('.topbar');
      if (topbar) {
        observer.observe(topbar, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style', 'hidden'] });
      }
      window.addEventListener('resize', schedule);
      window.addEventListener('load', schedule);
      window.addEventListener('scroll', schedule, { capture: true, passive: true });
      window.addEventListener('transitionend', schedule, true);
      document.addEventListener('visibilitychange', function () { if (!document.hidden) schedule(); });
      setInterval(function () { if (!document.hidden) schedule(); }, 8000);
      schedule();
    }

    return { schedule: schedule, start: start };
  })();

  // ---- Test frame --------------------------------------------------------
  // With "?lk-frame-test=1" in its address the page carries a frame from
  // another origin (the same service under "localhost") that posts commands
  // to the desktop shell, which must refuse them, and a link to an outside
  // site, and its top bar a marked area that must stay clickable. Only the
  // desktop's tests open the page this way.

  function addTestFrame() {
    if (!/[?&]lk-frame-test=1(&|$)/.test(location.search)) return;
    var host = location.hostname === 'localhost' ? '127.0.0.1' : 'localhost';
    var box = document.createElement('div');
    box.id = 'lk-test-frame';
    var frame = document.createElement('iframe');
    frame.src = 'http://' + host + ':' + location.port + '/assets/frame-test.html';
    frame.title = 'test frame';
    frame.addEventListener('load', function () { window.lkTestFrameLoaded = true; });
    window.addEventListener('message', function (event) {
      if (event.source === frame.contentWindow && event.data && event.data.lkFrameHandler === true) {
        window.lkTestFrameHandler = true;
      }
    });
    var link = document.createElement('a');
    link.id = 'lk-test-outside';
    link.href = 'https://larkspire-outside.invalid/research';
    link.textContent = '外部网站';
    box.appendChild(frame);
    box.appendChild(link);
    $('.main').appendChild(box);
    var keep = document.createElement('span');
    keep.id = 'lk-test-no-drag';
    keep.setAttribute('data-no-drag', '');
    keep.textContent = '测试';
    $('.topbar').appendChild(keep);
  }

  // ---- Start -------------------------------------------------------------

  function start() {
    enableCommands(document);
    showDesktopFacts();
    document.addEventListener('click', function (event) {
      var target = event.target.closest && event.target.closest('[data-command], [data-wizard-close]');
      if (!target || target.disabled) return;
      if (target.hasAttribute('data-wizard-close')) closeWizard();
      else runCommand(target.getAttribute('data-command'));
    });
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape') closeWizard();
    });
    $('#refresh').addEventListener('click', refresh);
    $('#sync-market').addEventListener('click', syncMarket);
    $('#open-wizard').addEventListener('click', openWizard);

    // Requests of the desktop shell: routes, the setup wizard, market sync.
    window.addEventListener('hashchange', render);
    window.addEventListener('larkspire:show-route', function (event) { showRoute(event.detail); });
    window.addEventListener('larkspire:setup-wizard', openWizard);
    window.addEventListener('larkspire:sync-market', syncMarket);

    if (!location.hash && typeof window.larkspireRouteRequested === 'string') {
      showRoute(window.larkspireRouteRequested);
    }
    render();
    addTestFrame();
    if (window.larkspireSetupRequested === true) openWizard();
    regions.start();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
