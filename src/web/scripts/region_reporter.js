// Document end: posts "hello", then the window's drag regions ("regions")
// whenever they change, at most once a frame. larkspireValues: sidebarStrip.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.desktop) return;
  function post(m) { try { window.webkit.messageHandlers.desktop.postMessage(m); } catch (e) {} }
  var CONTROLS = ['a[href]', 'button', 'input', 'select', 'textarea', 'label', 'summary',
    '[role=button]', '[role=link]', '[role=tab]', '[role=menuitem]', '[onclick]',
    '[tabindex]:not([tabindex="-1"])', '[contenteditable]', '.tk', '.bell', '.pop',
    '[data-no-drag]'].join(',');
  var STRIP = larkspireValues.sidebarStrip;
  var last = null;
  var queued = false;
  var observer = null;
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
    var main = document.querySelector('body > .main');
    if (!main) return 0;
    var m = main.getBoundingClientRect();
    var hit = document.elementFromPoint(Math.min(window.innerWidth - 1, m.left + 24), Math.max(0, m.top) + 1);
    while (hit && hit.parentElement !== main) hit = hit.parentElement;
    if (!hit) return 0;
    var r = hit.getBoundingClientRect();
    var height = Math.round(r.height);
    return r.top <= 1 && height >= 24 && height <= 96 ? height : 0;
  }
  function compute() {
    queued = false;
    var drag = [];
    var hole = [];
    var root = document.documentElement;
    var full = root.classList.contains('desk-fullscreen');
    var cover = !!document.getElementById('setup-wizard');
    var main = document.querySelector('body > .main');
    var topbar = document.querySelector('.main > .topbar');
    if (!full) {
      if (cover) {
        drag.push([0, 0, window.innerWidth, STRIP]);
      } else {
        var sidebar = document.querySelector('body > .sidebar');
        if (sidebar) {
          var padding = parseFloat(getComputedStyle(sidebar).paddingTop) || 0;
          if (padding > 0) {
            var s = sidebar.getBoundingClientRect();
            drag.push([Math.round(s.left), Math.round(s.top), Math.round(s.width), Math.round(padding)]);
          }
        }
        if (topbar && !covered(topbar)) {
          drag.push(box(topbar));
          Array.prototype.forEach.call(topbar.querySelectorAll(CONTROLS), function (control) {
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
    if (queued) return;
    queued = true;
    window.requestAnimationFrame(compute);
  }
  function observe() {
    if (observer) observer.disconnect();
    observer = new MutationObserver(schedule);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'style'] });
    if (document.body) observer.observe(document.body, { childList: true, attributes: true, attributeFilter: ['class', 'style'] });
    var topbar = document.querySelector('.topbar');
    if (topbar) observer.observe(topbar, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style', 'hidden'] });
    var sidebar = document.querySelector('.sidebar');
    if (sidebar) observer.observe(sidebar, { attributes: true, attributeFilter: ['class', 'style'] });
    schedule();
  }
  window.addEventListener('resize', schedule);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', observe);
  else observe();
  window.addEventListener('load', schedule);
  window.addEventListener('scroll', schedule, { capture: true, passive: true });
  window.addEventListener('transitionend', schedule, true);
  document.addEventListener('visibilitychange', function () { if (!document.hidden) schedule(); });
  setInterval(function () { if (!document.hidden) schedule(); }, 8000);
  post({ type: 'hello' });
})();
