/*
 * Builds the JavaScript and CSS for the desktop page as text; nothing runs here, and each function
 * hands back a string. desktopStyle embeds styleSheet as one string literal and sets the root
 * classes that the sheet's selectors start from. pageClasses later toggles further root classes,
 * which the sheet turns into layout and the region reporter notices as a class change, so it
 * measures again. The style sheet and the reporter share sidebarStrip, which keeps the sidebar's
 * top padding and the wizard's drag strip the same height. Both scripts post to the same "desktop"
 * message handler.
 */
#include "web/desktop_scripts.h"

#include "platform/json.h"

namespace larkspire::web::DesktopScripts {

std::string jsString(const std::string& text) {
    try {
        // Strict: invalid UTF-8 throws rather than being replaced.
        const std::string array = platform::Json::array({text}).dump();
        // The text is dumped as the only element of an array and the two brackets are cut off: hi
        // becomes ["hi"], 6 characters, and substr(1, 4) leaves "hi" with its quotes.
        return array.substr(1, array.size() - 2);
    } catch (const platform::Json::exception&) {
        // An empty literal still keeps the surrounding script parseable. With no text at all, a
        // line such as "version: ," would be a syntax error and none of the script would run.
        return "\"\"";
    }
}

// The full-screen rules win over the plain ones because their selectors carry one more class, not
// because of their place; the inactive sidebar rule outweighs the vibrant one in the same way.
// With a strip of 38 the first rule reads "padding-top: 38px".
std::string styleSheet() {
    const std::string strip = std::to_string(sidebarStrip);
    return "html.lk-desktop .sidebar { padding-top: " + strip +
           "px; }\n"
           "html.lk-desktop .brand { padding-top: 10px; }\n"
           "html.lk-desktop.desk-fullscreen .sidebar { padding-top: 0; }\n"
           "html.lk-desktop.desk-fullscreen .brand { padding-top: 18px; }\n"
           "html.lk-desktop .topbar { -webkit-user-select: none; user-select: none; }\n"
           "html.lk-desktop .topbar input, html.lk-desktop .topbar textarea { "
           "-webkit-user-select: text; user-select: text; }\n"
           "html.lk-desktop.desk-vibrant, html.lk-desktop.desk-vibrant body { background: "
           "transparent; }\n"
           "html.lk-desktop.desk-vibrant .sidebar { background: rgba(255, 255, 255, .62); }\n"
           "html.lk-desktop.desk-vibrant .main { background: var(--bg); }\n"
           "html.lk-desktop.desk-inactive.desk-vibrant .sidebar { background: rgba(255, 255, "
           "255, .80); }\n"
           "html.lk-desktop ::-webkit-scrollbar-track { background: transparent; }\n";
}

// The values are fixed into the text when it is built, so a change of version, paths or vibrancy
// needs a newly built script. Every string goes through jsString, which supplies the quotes, so
// none are written around it here.
std::string desktopStyle(const std::string& version,
                         const std::string& build,
                         bool vibrant,
                         const Paths& paths) {
    std::string s;
    s += "(function () {\n";
    // Reading localStorage can itself throw, for example where the page's origin has no storage;
    // uncaught, that would stop the script before the desktop object and the style are set up.
    s += "  try { window.localStorage.removeItem('larkspire_token'); } catch (e) {}\n";
    // If the message handler is absent, the property access throws and the catch turns the call
    // into a no-op for the page.
    s += "  function post(type) {\n";
    s += "    try { window.webkit.messageHandlers.desktop.postMessage({ type: type }); } catch "
         "(e) {}\n";
    s += "  }\n";
    s += "  window.LarkspireDesktop = Object.freeze({\n";
    s += "    version: " + jsString(version) + ",\n";
    s += "    build: " + jsString(build) + ",\n";
    s += "    dataDir: " + jsString(paths.dataDir) + ",\n";
    s += "    configFile: " + jsString(paths.configFile) + ",\n";
    s += "    configName: " + jsString(paths.configName) + ",\n";
    s += "    logFile: " + jsString(paths.logFile) + ",\n";
    s += "    openConfig: function () { post('openConfig'); },\n";
    s += "    revealConfig: function () { post('revealConfig'); },\n";
    s += "    revealData: function () { post('revealData'); },\n";
    s += "    revealLog: function () { post('revealLog'); },\n";
    s += "    restartBackend: function () { post('restartBackend'); },\n";
    s += "    importData: function () { post('importData'); }\n";
    s += "  });\n";
    s += "  function apply(d) {\n";
    s += "    d.classList.add('lk-desktop');\n";
    if (vibrant)
        s += "    d.classList.add('desk-vibrant');\n";
    s += "    var style = document.createElement('style');\n";
    s += "    style.id = 'larkspire-desktop-style';\n";
    // jsString also escapes the sheet's line breaks, which a quoted JavaScript literal may not
    // contain as they are.
    s += "    style.textContent = " + jsString(styleSheet()) + ";\n";
    // This early the head may not have been parsed yet; the style then hangs directly under the
    // root element, where its rules apply just the same.
    s += "    (document.head || d).appendChild(style);\n";
    s += "  }\n";
    // At document start even the root element can be missing. The observer then waits for a child
    // of the document; a doctype arriving first makes the callback return and keep waiting. It
    // disconnects before apply, so the style is added once.
    s += "  if (document.documentElement) {\n";
    s += "    apply(document.documentElement);\n";
    s += "  } else {\n";
    s += "    var observer = new MutationObserver(function () {\n";
    s += "      if (!document.documentElement) return;\n";
    s += "      observer.disconnect();\n";
    s += "      apply(document.documentElement);\n";
    s += "    });\n";
    s += "    observer.observe(document, { childList: true });\n";
    s += "  }\n";
    s += "})();\n";
    return s;
}

// The text is built on the first call and kept for the life of the program, so the returned
// reference stays valid. In the page, events call schedule, schedule asks for one compute in the
// next frame, and compute posts only when the result has changed.
const std::string& regionReporter() {
    static const std::string script = [] {
        const std::string strip = std::to_string(sidebarStrip);
        std::string s;
        s += "(function () {\n";
        s += "  var handlers = window.webkit && window.webkit.messageHandlers;\n";
        // Without the handler nobody could receive the regions, so the script leaves before it
        // registers any listener or timer.
        s += "  if (!handlers || !handlers.desktop) return;\n";
        s += "  function post(m) { try { window.webkit.messageHandlers.desktop.postMessage(m); } "
             "catch (e) {} }\n";
        s += "  var CONTROLS = ['a[href]', 'button', 'input', 'select', 'textarea', 'label', "
             "'summary',\n";
        s += "    '[role=button]', '[role=link]', '[role=tab]', '[role=menuitem]', "
             "'[onclick]',\n";
        s += "    '[tabindex]:not([tabindex=\"-1\"])', '[contenteditable]', '.tk', '.bell', "
             "'.pop',\n";
        s += "    '[data-no-drag]'].join(',');\n";
        s += "  var STRIP = " + strip + ";\n";
        s += "  var last = null;\n";
        s += "  var queued = false;\n";
        s += "  var observer = null;\n";
        s += "  function box(el) {\n";
        s += "    var r = el.getBoundingClientRect();\n";
        s += "    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), "
             "Math.round(r.height)];\n";
        s += "  }\n";
        // Probes two points 3 px below the top edge, at the middle and 3 px in from the right. For
        // a bar at left 200 and 800 wide these are x = 600 and x = 997. One foreign element on
        // either point counts as covered, and so does a point above the viewport, where
        // elementFromPoint gives null.
        s += "  function covered(el) {\n";
        s += "    var r = el.getBoundingClientRect();\n";
        s += "    var maxX = Math.max(0, window.innerWidth - 1);\n";
        s += "    var points = [[r.left + r.width / 2, r.top + 3], [r.right - 3, r.top + 3]];\n";
        s += "    return points.some(function (p) {\n";
        s += "      var hit = document.elementFromPoint(Math.min(Math.max(p[0], 0), maxX), "
             "p[1]);\n";
        s += "      return !hit || !(hit === el || el.contains(hit));\n";
        s += "    });\n";
        s += "  }\n";
        s += "  function firstRow() {\n";
        s += "    var main = document.querySelector('body > .main');\n";
        s += "    if (!main) return 0;\n";
        s += "    var m = main.getBoundingClientRect();\n";
        s += "    var hit = document.elementFromPoint(Math.min(window.innerWidth - 1, m.left + "
             "24), Math.max(0, m.top) + 1);\n";
        // Climbs from the hit element to the direct child of .main. A hit on .main itself or
        // outside it climbs past the root to null, and the row is 0.
        s += "    while (hit && hit.parentElement !== main) hit = hit.parentElement;\n";
        s += "    if (!hit) return 0;\n";
        s += "    var r = hit.getBoundingClientRect();\n";
        s += "    var height = Math.round(r.height);\n";
        // Only something shaped like a header row at the very top counts: a height of 58 is
        // reported as 58, while 120, or a row starting at 5, gives 0.
        s += "    return r.top <= 1 && height >= 24 && height <= 96 ? height : 0;\n";
        s += "  }\n";
        s += "  function compute() {\n";
        // Cleared first, so that a change arriving during or after this run can queue another one,
        // even if the code below throws.
        s += "    queued = false;\n";
        s += "    var drag = [];\n";
        s += "    var hole = [];\n";
        s += "    var root = document.documentElement;\n";
        s += "    var full = root.classList.contains('desk-fullscreen');\n";
        s += "    var cover = !!document.getElementById('setup-wizard');\n";
        s += "    var main = document.querySelector('body > .main');\n";
        s += "    var topbar = document.querySelector('.main > .topbar');\n";
        // In full screen both lists stay empty but are still posted, which replaces the regions
        // reported before.
        s += "    if (!full) {\n";
        s += "      if (cover) {\n";
        s += "        drag.push([0, 0, window.innerWidth, STRIP]);\n";
        s += "      } else {\n";
        s += "        var sidebar = document.querySelector('body > .sidebar');\n";
        s += "        if (sidebar) {\n";
        // Only the padding above the sidebar's content is draggable. "38px" parses to 38; the
        // full-screen rule's 0, or a value that is no number, yields no region.
        s += "          var padding = parseFloat(getComputedStyle(sidebar).paddingTop) || 0;\n";
        s += "          if (padding > 0) {\n";
        s += "            var s = sidebar.getBoundingClientRect();\n";
        s += "            drag.push([Math.round(s.left), Math.round(s.top), Math.round(s.width), "
             "Math.round(padding)]);\n";
        s += "          }\n";
        s += "        }\n";
        s += "        if (topbar && !covered(topbar)) {\n";
        s += "          drag.push(box(topbar));\n";
        s += "          Array.prototype.forEach.call(topbar.querySelectorAll(CONTROLS), "
             "function (control) {\n";
        s += "            var b = box(control);\n";
        // Controls without a size, such as hidden ones, are skipped. The others get a 3 px margin
        // on each side: [100, 10, 40, 24] becomes [97, 7, 46, 30].
        s += "            if (b[2] > 0 && b[3] > 0) hole.push([b[0] - 3, b[1] - 3, b[2] + 6, b[3] "
             "+ 6]);\n";
        s += "          });\n";
        s += "        }\n";
        s += "      }\n";
        s += "    }\n";
        s += "    var row = full || cover ? 0 : firstRow();\n";
        s += "    var mainLeft = !cover && main ? Math.max(0, "
             "Math.round(main.getBoundingClientRect().left)) : 0;\n";
        s += "    var topbarBottom = cover ? STRIP : (topbar ? Math.max(0, "
             "Math.round(topbar.getBoundingClientRect().bottom)) : 0);\n";
        s += "    var text = JSON.stringify([drag, hole, row, mainLeft, topbarBottom]);\n";
        // The comparison covers all five values, already rounded, so repeated triggers and shifts
        // lost in rounding send no message. The initial null matches no text, so the first run
        // always posts.
        s += "    if (text === last) return;\n";
        s += "    last = text;\n";
        s += "    post({ type: 'regions', drag: drag, hole: hole, row: row, mainLeft: mainLeft, "
             "topbarBottom: topbarBottom });\n";
        s += "  }\n";
        s += "  function schedule() {\n";
        s += "    if (queued) return;\n";
        s += "    queued = true;\n";
        s += "    window.requestAnimationFrame(compute);\n";
        s += "  }\n";
        s += "  function observe() {\n";
        // One observer serves all the targets below, each with its own filter; disconnect drops
        // the earlier targets before a new observer takes over.
        s += "    if (observer) observer.disconnect();\n";
        s += "    observer = new MutationObserver(schedule);\n";
        s += "    observer.observe(document.documentElement, { attributes: true, "
             "attributeFilter: ['class', 'style'] });\n";
        s += "    if (document.body) observer.observe(document.body, { childList: true, "
             "attributes: true, attributeFilter: ['class', 'style'] });\n";
        s += "    var topbar = document.querySelector('.topbar');\n";
        s += "    if (topbar) observer.observe(topbar, { childList: true, subtree: true, "
             "attributes: true, attributeFilter: ['class', 'style', 'hidden'] });\n";
        s += "    var sidebar = document.querySelector('.sidebar');\n";
        s += "    if (sidebar) observer.observe(sidebar, { attributes: true, attributeFilter: "
             "['class', 'style'] });\n";
        s += "    schedule();\n";
        s += "  }\n";
        s += "  window.addEventListener('resize', schedule);\n";
        s += "  if (document.readyState === 'loading') "
             "document.addEventListener('DOMContentLoaded', observe);\n";
        s += "  else observe();\n";
        s += "  window.addEventListener('load', schedule);\n";
        // Scroll events of inner elements do not bubble, so only a capturing listener on the
        // window sees them.
        s += "  window.addEventListener('scroll', schedule, { capture: true, passive: true });\n";
        // A class change triggers a measurement while the transition is still moving things; this
        // one measures the final position.
        s += "  window.addEventListener('transitionend', schedule, true);\n";
        s += "  document.addEventListener('visibilitychange', function () { if "
             "(!document.hidden) schedule(); });\n";
        // The timer picks up layout changes that none of the listeners above reports.
        s += "  setInterval(function () { if (!document.hidden) schedule(); }, 8000);\n";
        // Goes out before the first "regions" message, since compute runs no earlier than the next
        // animation frame.
        s += "  post({ type: 'hello' });\n";
        s += "})();\n";
        return s;
    }();
    return script;
}

// The route is left in a global as well as sent as an event, so code that starts after the event
// has passed can still read it. It is passed as the function's argument, so it is escaped in one
// place and used three times.
std::string showRoute(const std::string& route) {
    return "(function (route) {\n"
           "  window.larkspireRouteRequested = route;\n"
           "  try { window.dispatchEvent(new CustomEvent('larkspire:show-route', { detail: route "
           "})); } catch (e) {}\n"
           "  location.hash = route;\n"
           "})(" +
           jsString(route) + ");";
}

// The flag is set before the event, so a listener already finds it true, and code loaded later can
// still read it.
std::string setupWizard() {
    return "(function () {\n"
           "  window.larkspireSetupRequested = true;\n"
           "  window.dispatchEvent(new CustomEvent('larkspire:setup-wizard'));\n"
           "})();";
}

// The second argument of toggle sets the class to that state instead of flipping it, so running
// the script twice with the same values changes nothing.
std::string pageClasses(bool fullScreen, bool inactive) {
    return std::string("(function (d) { d.classList.toggle('desk-fullscreen', ") +
           (fullScreen ? "true" : "false") + "); d.classList.toggle('desk-inactive', " +
           (inactive ? "true" : "false") + "); })(document.documentElement);";
}

}  // namespace larkspire::web::DesktopScripts
