// Document start: the page's view of the application (window.LarkspireDesktop),
// the desktop classes and their style sheet. The shell puts larkspireValues
// in front: version, build, the paths, vibrant, sidebarStrip and styleSheet.
(function () {
  try { window.localStorage.removeItem('larkspire_token'); } catch (e) {}
  function post(type) {
    try { window.webkit.messageHandlers.desktop.postMessage({ type: type }); } catch (e) {}
  }
  window.LarkspireDesktop = Object.freeze({
    version: larkspireValues.version,
    build: larkspireValues.build,
    dataDir: larkspireValues.dataDir,
    configFile: larkspireValues.configFile,
    configName: larkspireValues.configName,
    logFile: larkspireValues.logFile,
    openConfig: function () { post('openConfig'); },
    revealConfig: function () { post('revealConfig'); },
    revealData: function () { post('revealData'); },
    revealLog: function () { post('revealLog'); },
    restartBackend: function () { post('restartBackend'); },
    importData: function () { post('importData'); }
  });
  function apply(d) {
    d.classList.add('lk-desktop');
    if (larkspireValues.vibrant)
      d.classList.add('desk-vibrant');
    var style = document.createElement('style');
    style.id = 'larkspire-desktop-style';
    style.textContent = 'html.lk-desktop { --larkspire-sidebar-strip: ' +
      larkspireValues.sidebarStrip + 'px; }\n' + larkspireValues.styleSheet;
    (document.head || d).appendChild(style);
  }
  if (document.documentElement) {
    apply(document.documentElement);
  } else {
    var observer = new MutationObserver(function () {
      if (!document.documentElement) return;
      observer.disconnect();
      apply(document.documentElement);
    });
    observer.observe(document, { childList: true });
  }
})();
