#include "web/page_windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "platform/private_file.h"
#include "platform/unicode.h"
#include "web/brand.h"
#include "web/download_names.h"
#include "web/find_bar.h"
#include "web/script_dialog_text.h"
#include "web/web_bridge.h"

namespace larkspire::web {

namespace {

constexpr int kAuxWidth = 1080;
constexpr int kAuxHeight = 780;
constexpr int kCascade = 40;

// Covers navigation, new windows, saving to disk and video controls. An action that is not listed
// falls to the default and stays in the menu, so a further one has to be named here before it
// disappears.
bool removedAction(WebKitContextMenuAction action, bool keepInspector) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
        case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
            return true;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return !keepInspector;
        default:
            return false;
    }
}

bool isSeparator(WebKitContextMenuItem* item) {
    return webkit_context_menu_item_is_separator(item) != FALSE;
}

// gtk_widget_get_toplevel answers the topmost ancestor even when that is no window, as for a view
// not yet packed into one; the type check turns that case into null.
GtkWindow* toplevelOf(GtkWidget* widget) {
    GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
    return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

std::string errorText(const GError* error) {
    return error && error->message ? error->message : "未知错误";
}

}  // namespace

// Works in three passes, and the first two collect items before removing them because a removal
// would pull the list node out from under the loop. Back, separator, Copy, separator, Inspect
// without the inspector becomes separator, Copy, separator after the first pass; the second drops
// the leading separator and the third the trailing one, which leaves Copy.
void pruneContextMenu(WebKitContextMenu* menu, bool keepInspector) {
    std::vector<WebKitContextMenuItem*> removed;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        if (!isSeparator(item) &&
            removedAction(webkit_context_menu_item_get_stock_action(item), keepInspector))
            removed.push_back(item);
    }
    for (WebKitContextMenuItem* item : removed)
        webkit_context_menu_remove(menu, item);
    // Leading and doubled separators, then trailing ones.
    removed.clear();
    // Starting as if a separator had come before makes a leading one count as doubled.
    bool previousSeparator = true;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        const bool separator = isSeparator(item);
        if (separator && previousSeparator)
            removed.push_back(item);
        previousSeparator = separator;
    }
    for (WebKitContextMenuItem* item : removed)
        webkit_context_menu_remove(menu, item);
    // The pass above keeps the first separator of a run, so one can be left at the end. The list
    // is fetched anew on each turn, and an emptied menu ends the loop because g_list_last answers
    // null for an empty list.
    while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(last->data);
        if (!isSeparator(item))
            break;
        webkit_context_menu_remove(menu, item);
    }
}

// A null title counts as empty, and one made of white space alone also falls back to the product
// name.
std::string auxWindowTitle(const char* pageTitle) {
    const std::string_view trimmed = platform::trimWhiteSpace(pageTitle ? pageTitle : "");
    return trimmed.empty() ? std::string(Brand::productName) : std::string(trimmed);
}

// ---- Extra windows --------------------------------------------------------------

AuxWindowController::AuxWindowController(WebKitWebView* related,
                                         WebBridge& bridge,
                                         GtkWindow* reference)
    : bridge_(bridge) {
    webView_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(related));
    g_object_ref_sink(webView_);
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, Brand::productName);
    gtk_window_set_default_size(window_, kAuxWidth, kAuxHeight);
    GdkGeometry minimum{};
    minimum.min_width = 480;
    minimum.min_height = 360;
    gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(webView_));
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    findBar_ = std::make_unique<FindBar>(webView_, GTK_OVERLAY(overlay));
    gtk_widget_show_all(overlay);
    // The bar runs along the top; the page gives up that row while it shows,
    // so that the bar covers none of it.
    g_signal_connect(findBar_->widget(), "notify::visible",
                     G_CALLBACK(+[](GtkWidget*, GParamSpec*, gpointer self) {
                         auto* aux = static_cast<AuxWindowController*>(self);
                         const double row = aux->findBar_->barHeight();
                         gtk_widget_set_margin_top(GTK_WIDGET(aux->webView_),
                                                   static_cast<int>(std::lround(row)));
                     }),
                     this);

    g_signal_connect(webView_, "notify::title",
                     G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer window) {
                         gtk_window_set_title(
                             GTK_WINDOW(window),
                             auxWindowTitle(webkit_web_view_get_title(view)).c_str());
                     }),
                     window_);
    g_signal_connect(webView_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         auto* aux = static_cast<AuxWindowController*>(self);
                         if (event == WEBKIT_LOAD_COMMITTED)
                             aux->committed_ = true;
                         // A new page: the find bar searches it afresh.
                         if (event == WEBKIT_LOAD_FINISHED && aux->findBar_)
                             aux->findBar_->contentChanged();
                     }),
                     this);
    // window.close() from the page, and the close box.
    g_signal_connect_swapped(
        webView_, "close",
        G_CALLBACK(+[](AuxWindowController* self) { gtk_window_close(self->window_); }), this);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* aux = static_cast<AuxWindowController*>(self);
                         if (!aux->closing_ && aux->onClose) {
                             aux->closing_ = true;
                             webkit_web_view_stop_loading(aux->webView_);
                             // The owner releases the controller after this signal.
                             aux->closeIdle_ = g_idle_add(
                                 [](gpointer data) -> gboolean {
                                     auto* pending = static_cast<AuxWindowController*>(data);
                                     pending->closeIdle_ = 0;
                                     if (pending->onClose)
                                         pending->onClose(*pending);
                                     return G_SOURCE_REMOVE;
                                 },
                                 aux);
                         }
                         gtk_widget_hide(GTK_WIDGET(aux->window_));
                         return TRUE;
                     }),
                     this);
    bridge_.attachView(webView_);

    // Cascade from the reference window's top-left corner, else centre.
    if (reference && gtk_widget_get_visible(GTK_WIDGET(reference))) {
        int x = 0;
        int y = 0;
        gtk_window_get_position(reference, &x, &y);
        gtk_window_move(window_, x + kCascade, y + kCascade);
    } else {
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    }
}

AuxWindowController::~AuxWindowController() {
    if (closeIdle_ != 0)
        g_source_remove(closeIdle_);
    bridge_.detachView(webView_);
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(findBar_->widget(), this);
    findBar_.reset();
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(webView_);
}

void AuxWindowController::show() {
    gtk_window_present(window_);
}

// ---- The page windows ----------------------------------------------------------------

struct PageWindows::ViewHooks {
    // The user data of one view's signal handlers. Each view has its own heap object, so its
    // address stays the same while viewHooks_ grows or shrinks, and disconnecting by that address
    // removes the handlers of this view alone.
    PageWindows* owner = nullptr;
    WebKitWebView* view = nullptr;
    bool keepInspector = false;
};

PageWindows::PageWindows(PageWindowsSetup setup,
                         WebBridge& bridge,
                         WebKitWebView* mainView,
                         GtkWindow* mainWindow,
                         bool keepInspector)
    : setup_(std::move(setup)), bridge_(bridge), mainView_(mainView), mainWindow_(mainWindow) {
    attachView(mainView_, keepInspector);
    // Connected to the context and not to a view, so one connection serves the main view and the
    // extra windows. Connecting it again per window would handle each download several times.
    g_signal_connect(webkit_web_view_get_context(mainView_), "download-started",
                     G_CALLBACK(onDownloadStarted), this);
    // Both callbacks capture this, so the destructor has to clear them before the bridge can call
    // them again.
    bridge_.onOpenAuxWindow = [this](const std::string& uri) { openAuxWindow(uri); };
    bridge_.createAuxWebView = [this](WebKitWebView*) -> WebKitWebView* {
        // The window stays hidden here and no address is loaded, unlike in openAuxWindow: WebKit
        // loads the page into the returned view itself.
        AuxWindowController& aux = makeAuxWindow();
        // WebKit shows the view's window when the page is ready for it.
        g_signal_connect(aux.webView(), "ready-to-show",
                         G_CALLBACK(+[](WebKitWebView* view, gpointer) {
                             if (GtkWindow* window = toplevelOf(GTK_WIDGET(view)))
                                 gtk_window_present(window);
                         }),
                         nullptr);
        return aux.webView();
    };
}

// Cuts the calls that could still come in before anything is released: bridge callbacks, then
// context, view and download handlers. The extra windows are cleared last because the hooks point
// to their views, which must be alive while their handlers are disconnected. This path does not go
// through closeAux, so windowClosed is not called for windows still open.
PageWindows::~PageWindows() {
    bridge_.onOpenAuxWindow = nullptr;
    bridge_.createAuxWebView = nullptr;
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(mainView_), this);
    for (const auto& hooks : viewHooks_)
        g_signal_handlers_disconnect_by_data(hooks->view, hooks.get());
    for (WebKitDownload* download : failed_)
        g_signal_handlers_disconnect_by_data(download, this);
    for (const auto& [download, path] : downloadTargets_)
        g_signal_handlers_disconnect_by_data(download, this);
    auxWindows_.clear();
}

AuxWindowController& PageWindows::makeAuxWindow() {
    auto aux = std::make_unique<AuxWindowController>(mainView_, bridge_, mainWindow_);
    aux->onClose = [this](AuxWindowController& closing) { closeAux(closing); };
    attachView(aux->webView(), false);
    // Taken before the move; it stays valid because moving the unique_ptr does not move the
    // controller. The controller is stored before windowOpened runs, so the callback can already
    // find the window through auxFor.
    AuxWindowController& made = *aux;
    auxWindows_.push_back(std::move(aux));
    if (setup_.windowOpened)
        setup_.windowOpened(made.window());
    return made;
}

AuxWindowController& PageWindows::openAuxWindow(const std::string& uri) {
    AuxWindowController& aux = makeAuxWindow();
    aux.show();
    webkit_web_view_load_uri(aux.webView(), uri.c_str());
    return aux;
}

// Answers null for the main window and for any other window not held in auxWindows_. The pointer
// is borrowed and ends with closeAux.
AuxWindowController* PageWindows::auxFor(GtkWindow* window) const {
    for (const auto& aux : auxWindows_) {
        if (aux->window() == window)
            return aux.get();
    }
    return nullptr;
}

// Erasing the entry destroys aux, so it comes last. Before that, windowClosed still receives a
// living window, and the view's handlers are disconnected before the hooks they use as data are
// freed. A controller that is not in the list is ignored.
void PageWindows::closeAux(AuxWindowController& aux) {
    auto it = std::find_if(auxWindows_.begin(), auxWindows_.end(),
                           [&aux](const auto& owned) { return owned.get() == &aux; });
    if (it == auxWindows_.end())
        return;
    if (setup_.windowClosed)
        setup_.windowClosed(aux.window());
    auto hooks = std::find_if(viewHooks_.begin(), viewHooks_.end(),
                              [&aux](const auto& h) { return h->view == aux.webView(); });
    if (hooks != viewHooks_.end()) {
        g_signal_handlers_disconnect_by_data(aux.webView(), hooks->get());
        viewHooks_.erase(hooks);
    }
    auxWindows_.erase(it);
}

GtkWindow* PageWindows::windowOf(WebKitWebView* view) const {
    return toplevelOf(GTK_WIDGET(view));
}

void PageWindows::attachView(WebKitWebView* view, bool keepInspector) {
    auto hooks = std::make_unique<ViewHooks>();
    hooks->owner = this;
    hooks->view = view;
    hooks->keepInspector = keepInspector;
    // The return values differ on purpose: FALSE lets WebKit show the pruned menu, whereas TRUE
    // would suppress it. For script dialogs and file choosers TRUE says the request is handled
    // here, which keeps WebKit's own dialogs from appearing.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer data) -> gboolean {
                         pruneContextMenu(menu, static_cast<ViewHooks*>(data)->keepInspector);
                         return FALSE;
                     }),
                     hooks.get());
    g_signal_connect(
        view, "script-dialog",
        G_CALLBACK(+[](WebKitWebView* v, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
            static_cast<ViewHooks*>(data)->owner->scriptDialog(v, dialog);
            return TRUE;
        }),
        hooks.get());
    g_signal_connect(view, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitFileChooserRequest* request,
                                    gpointer data) -> gboolean {
                         static_cast<ViewHooks*>(data)->owner->fileChooser(v, request);
                         return TRUE;
                     }),
                     hooks.get());
    viewHooks_.push_back(std::move(hooks));
}

// ---- Downloads ---------------------------------------------------------------------

void PageWindows::onDownloadStarted(void*, WebKitDownload* download, void* data) {
    auto* self = static_cast<PageWindows*>(data);
    // An extra window opened only for this download (it never showed a
    // page) has nothing to show: it closes.
    if (WebKitWebView* view = webkit_download_get_web_view(download)) {
        // The controller is not erased during this loop, since its deletion waits for the idle
        // call, so iterating over auxWindows_ stays valid.
        for (const auto& aux : self->auxWindows_) {
            if (aux->webView() == view && !aux->committed()) {
                gtk_window_close(aux->window());
                break;
            }
        }
    }
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer owner) -> gboolean {
            auto* windows = static_cast<PageWindows*>(owner);
            const std::string path = windows->decideDestination(d, suggested ? suggested : "");
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            // The path was picked as a unique one, but a file may appear there before writing
            // starts. With overwriting off the download then fails and leaves that file as it is.
            webkit_download_set_allow_overwrite(d, FALSE);
            // g_filename_to_uri answers null for a path that is not absolute, and in that case no
            // destination is set here.
            if (uri)
                webkit_download_set_destination(d, uri);
            g_free(uri);
            return TRUE;
        }),
        self);
    g_signal_connect(download, "failed",
                     G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer owner) {
                         static_cast<PageWindows*>(owner)->downloadFailed(d, errorText(error));
                     }),
                     self);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer owner) {
                         static_cast<PageWindows*>(owner)->downloadFinished(d);
                     }),
                     self);
}

std::string PageWindows::decideDestination(WebKitDownload* download, const std::string& suggested) {
    const std::filesystem::path folder =
        setup_.downloadsFolder ? setup_.downloadsFolder() : std::filesystem::path();
    // A fresh account has no download folder yet: it is made as a file
    // manager makes it. When that fails, the download fails and says why.
    if (!folder.empty()) {
        // A failure is only logged at this point. The path is still chosen and returned, so the
        // error reaches the user through the download's own "failed" signal.
        if (auto made = platform::makeDirs(folder, 0755); !made && setup_.log)
            setup_.log("[desktop] 无法创建下载文件夹 " + folder.string() + "：" +
                       made.error().message);
    }
    const std::filesystem::path path = uniqueDownloadPath(folder, downloadFileName(suggested));
    // Remembered so that downloadFinished knows which file to reveal and downloadFailed can name
    // it; whichever of them runs first removes the entry.
    downloadTargets_[download] = path;
    return path.string();
}

void PageWindows::downloadFinished(WebKitDownload* download) {
    // Drops the three handlers connected in onDownloadStarted, including the one now running,
    // which GLib allows during an emission. Nothing more is expected from this download, and its
    // pointer must not stay behind as a key once WebKit frees it.
    g_signal_handlers_disconnect_by_data(download, this);
    // WebKit reports "finished" after "failed" too: that one reveals nothing.
    if (failed_.erase(download) != 0)
        return;
    auto it = downloadTargets_.find(download);
    // There is no entry when the download ended without a destination having been decided, so
    // there is no file to log or reveal.
    if (it == downloadTargets_.end())
        return;
    const std::filesystem::path path = it->second;
    downloadTargets_.erase(it);
    if (setup_.log)
        setup_.log("[desktop] 下载完成：" + path.filename().string());
    if (setup_.workspace)
        setup_.workspace->revealFile(path);
}

void PageWindows::downloadFailed(WebKitDownload* download, const std::string& reason) {
    failed_.insert(download);
    std::optional<std::filesystem::path> target;
    if (auto it = downloadTargets_.find(download); it != downloadTargets_.end()) {
        target = it->second;
        downloadTargets_.erase(it);
    }
    if (!setup_.alerts)
        return;
    const std::string text =
        target ? "「" + target->filename().string() + "」没有下载完成：" + reason : reason;
    core::AlertSpec content{
        core::AlertSpec::Style::warning, "下载失败", text, {"好"}, std::nullopt};
    if (mainWindow_ && gtk_widget_get_visible(GTK_WIDGET(mainWindow_)))
        setup_.alerts->showSheet(content, reinterpret_cast<core::NativeWindow*>(mainWindow_),
                                 [](int) {});
    else
        setup_.alerts->runModal(content, [](int) {});
}

// ---- Script dialogs and the file chooser -------------------------------------------------

namespace {

// The prompt: an alert with a text field, answered like the shared alerts
// (1000 for "好", 1001 for "取消").
void runPrompt(GtkWindow* parent,
               const ScriptDialogText& text,
               const std::string& defaultText,
               std::function<void(std::optional<std::string>)> answer) {
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", text.title.c_str());
    if (!text.informative.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 text.informative.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "好", core::kFirstButton);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", core::kSecondButton);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), core::kFirstButton);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), defaultText.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, 300, 24);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
    auto* held = new std::function<void(std::optional<std::string>)>(std::move(answer));
    g_object_set_data(G_OBJECT(dialog), "larkspire-entry", entry);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* callback =
                             static_cast<std::function<void(std::optional<std::string>)>*>(data);
                         auto* field = GTK_ENTRY(g_object_get_data(G_OBJECT(d), "larkspire-entry"));
                         std::optional<std::string> value;
                         if (response == core::kFirstButton)
                             value = gtk_entry_get_text(field);
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*callback)(value);
                         delete callback;
                     }),
                     held);
    gtk_widget_show(dialog);
}

}  // namespace

void PageWindows::scriptDialog(WebKitWebView* view, void* opaque) {
    auto* dialog = static_cast<WebKitScriptDialog*>(opaque);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return;
    }
    const ScriptDialogText text = scriptDialogText(webkit_script_dialog_get_message(dialog));
    GtkWindow* window = windowOf(view);
    const bool sheet = window && gtk_widget_get_visible(GTK_WIDGET(window));
    webkit_script_dialog_ref(dialog);
    auto finish = [dialog] {
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    };
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        runPrompt(sheet ? window : nullptr, text,
                  webkit_script_dialog_prompt_get_default_text(dialog)
                      ? webkit_script_dialog_prompt_get_default_text(dialog)
                      : "",
                  [dialog, finish](std::optional<std::string> value) {
                      // No text answers the page's prompt with null.
                      if (value)
                          webkit_script_dialog_prompt_set_text(dialog, value->c_str());
                      else
                          webkit_script_dialog_prompt_set_text(dialog, nullptr);
                      finish();
                  });
        return;
    }
    if (!setup_.alerts) {
        finish();
        return;
    }
    core::AlertSpec content{core::AlertSpec::Style::informational, text.title, text.informative,
                            type == WEBKIT_SCRIPT_DIALOG_CONFIRM
                                ? std::vector<std::string>{"好", "取消"}
                                : std::vector<std::string>{"好"},
                            type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? std::optional<std::size_t>(1)
                                                                 : std::optional<std::size_t>(0)};
    auto answer = [dialog, type, finish](int response) {
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, response == core::kFirstButton);
        finish();
    };
    if (sheet)
        setup_.alerts->showSheet(content, reinterpret_cast<core::NativeWindow*>(window),
                                 std::move(answer));
    else
        setup_.alerts->runModal(content, std::move(answer));
}

void PageWindows::fileChooser(WebKitWebView* view, void* opaque) {
    auto* request = static_cast<WebKitFileChooserRequest*>(opaque);
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    GtkWindow* window = windowOf(view);
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        multiple ? "选择要上传的文件（可多选）" : "选择要上传的文件",
        window && gtk_widget_get_visible(GTK_WIDGET(window)) ? window : nullptr,
        GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT,
        nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    // The answer comes after this handler has returned, so the request needs its own reference,
    // which the response handler releases.
    g_object_ref(request);
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* req = static_cast<WebKitFileChooserRequest*>(data);
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             std::vector<const gchar*> names;
                             for (GSList* it = files; it; it = it->next)
                                 names.push_back(static_cast<const gchar*>(it->data));
                             // WebKit expects a null-terminated array. The names only borrow the
                             // strings of the list, so the list is freed after the call.
                             names.push_back(nullptr);
                             webkit_file_chooser_request_select_files(req, names.data());
                             g_slist_free_full(files, g_free);
                         } else {
                             // Reached by "取消" and by closing the dialog alike. The request has to
                             // be answered in either case, or the page would keep waiting for its
                             // file input.
                             webkit_file_chooser_request_cancel(req);
                         }
                         g_object_unref(req);
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     request);
    gtk_widget_show(chooser);
}

}  // namespace larkspire::web
