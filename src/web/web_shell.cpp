#include "web/web_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/bundle_paths.h"

namespace larkspire::web {

std::filesystem::path bundledModuleFolder() {
    return core::BundlePaths::resources() / "web-extensions";
}

WebShell::WebShell(WebShellConfig config,
                   GtkWindow* window,
                   GtkOverlay* content,
                   WebKitWebView* webView,
                   WebKitUserContentManager* contentManager)
    : config_(std::move(config)),
      window_(window),
      content_(content),
      webView_(webView),
      bridge_(WebBridge::Hooks{config_.backendPort, config_.log, nullptr}) {
    bridge_.prepareContext(webkit_web_view_get_context(webView_), config_.moduleFolder);
    bridge_.attachMainView(webView_);

    // The window cannot draw its page's background away on Linux (no
    // behind-window blur), so the page is never told it is vibrant.
    const std::string start =
        DesktopScripts::desktopStyle(config_.version, config_.build, false, config_.paths);
    // The style goes in at document start, before the page's content is parsed, and the region
    // reporter at document end, when the elements exist. Both run in the top frame only, so
    // embedded frames do not get them.
    for (auto [source, time] :
         {std::pair{start.c_str(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START},
          std::pair{DesktopScripts::regionReporter().c_str(),
                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END}}) {
        WebKitUserScript* script = webkit_user_script_new(
            source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, time, nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager, script);
        // The manager holds its own reference to the script, so this gives up the one from its
        // creation.
        webkit_user_script_unref(script);
    }

    findBar_ = std::make_unique<FindBar>(webView_, content_);
    chrome_ = std::make_unique<TitleBarChrome>(window_, content_, webView_);
    // The frame is worked out anew on each call from the chrome's current model and zoom and the
    // overlay's current size. The callbacks are set only now because they reach into both objects.
    findBar_->frameForBar = [this](double barHeight) {
        return findBarFrame(chrome_->model(), chrome_->zoom(),
                            gtk_widget_get_allocated_width(GTK_WIDGET(content_)),
                            gtk_widget_get_allocated_height(GTK_WIDGET(content_)), barHeight);
    };
    chrome_->onFindAnchorChanged = [this] { findBar_->layout(); };
    bridge_.onRegions = [this](const Regions& regions) { chrome_->updateDragRegions(regions); };
    bridge_.onShowRoute = [this](const std::string& route) { showRoute(route); };
    g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
}

WebShell::~WebShell() {
    // The window may outlive this object, and a handler left connected would then call onKey with
    // a dangling pointer. Matching by data finds the handler because it was connected with this
    // object as its data.
    g_signal_handlers_disconnect_by_data(window_, this);
    bridge_.detachView(webView_);
}

void WebShell::pageLoaded() {
    findBar_->contentChanged();
}

void WebShell::splashShown() {
    findBar_->perform(FindBar::hideFindInterface);
    chrome_->raiseButtons();
}

void WebShell::showRoute(const std::string& route) {
    // Without this hook the route is dropped silently.
    if (config_.runWhenLoaded)
        config_.runWhenLoaded(DesktopScripts::showRoute(route));
}

// The find keys, for a window whose menu does not carry them.
int WebShell::onKey(void*, void* event, void* self) {
    auto* shell = static_cast<WebShell*>(self);
    // FALSE lets GTK pass the key on to its other handlers; TRUE ends its handling here.
    if (!shell->findKeys_)
        return FALSE;
    const auto* key = static_cast<GdkEventKey*>(event);
    // The mask removes states such as Caps Lock and Num Lock, which would otherwise make the exact
    // comparisons below fail.
    const GdkModifierType modifiers =
        static_cast<GdkModifierType>(key->state & gtk_accelerator_get_default_mod_mask());
    // Shift or Caps Lock delivers "G" instead of "g"; lowering it lets one key value serve both
    // shortcuts.
    const guint keyval = gdk_keyval_to_lower(key->keyval);
    FindBar& find = *shell->findBar_;
    if (modifiers == GDK_CONTROL_MASK && keyval == GDK_KEY_f) {
        find.perform(FindBar::showFindInterface);
        return TRUE;
    }
    if (modifiers == GDK_CONTROL_MASK && keyval == GDK_KEY_g) {
        find.perform(FindBar::nextMatch);
        return TRUE;
    }
    if (modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && keyval == GDK_KEY_g) {
        find.perform(FindBar::previousMatch);
        return TRUE;
    }
    if (modifiers == GDK_CONTROL_MASK && keyval == GDK_KEY_e) {
        find.perform(FindBar::setSearchString);
        return TRUE;
    }
    // Escape is taken only while the bar is visible, so that the page still gets it at other
    // times.
    if (modifiers == 0 && key->keyval == GDK_KEY_Escape && find.isVisible()) {
        find.perform(FindBar::hideFindInterface);
        return TRUE;
    }
    return FALSE;
}

}  // namespace larkspire::web
