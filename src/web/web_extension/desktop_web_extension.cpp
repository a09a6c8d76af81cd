// The web-process module that carries the page's "desktop" posts to the shell
// with the facts the shell needs to judge them: whether the posting frame is
// its page's main frame and the frame's address. It defines
// window.webkit.messageHandlers.desktop.postMessage in every frame of every
// page; each call goes, as a user message, to the web view of that page only,
// so the shell also knows which view the post came from.
#include <webkit2/webkit-web-extension.h>

#include "web/web_extension/desktop_message_protocol.h"

namespace protocol = larkspire::web::DesktopMessageProtocol;

namespace {

// The frame and page a postMessage function was made for; held weakly, so a
// function that outlives its frame posts nothing.
struct PostTarget {
    GWeakRef frame;
    GWeakRef page;
};

PostTarget* newTarget(WebKitFrame* frame, WebKitWebPage* page) {
    auto* target = g_new0(PostTarget, 1);
    g_weak_ref_init(&target->frame, frame);
    g_weak_ref_init(&target->page, page);
    return target;
}

void freeTarget(gpointer data) {
    auto* target = static_cast<PostTarget*>(data);
    g_weak_ref_clear(&target->frame);
    g_weak_ref_clear(&target->page);
    g_free(target);
}

void postMessage(JSCValue* body, gpointer data) {
    auto* target = static_cast<PostTarget*>(data);
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&target->frame));
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&target->page));
    if (frame && page) {
        // Bodies that are not JSON values (undefined, functions, cycles) go as
        // an empty text, which the shell drops.
        char* json = body ? jsc_value_to_json(body, 0) : nullptr;
        if (body) {
            if (JSCContext* context = jsc_value_get_context(body))
                jsc_context_clear_exception(context);
        }
        const char* uri = webkit_frame_get_uri(frame);
        GVariant* parameters = g_variant_new(protocol::postSignature, protocol::version,
                                             webkit_frame_is_main_frame(frame) ? TRUE : FALSE,
                                             uri ? uri : "", json ? json : "");
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new(protocol::post, parameters), nullptr, nullptr, nullptr);
        g_free(json);
    }
    if (frame)
        g_object_unref(frame);
    if (page)
        g_object_unref(page);
}

void windowObjectCleared(WebKitScriptWorld* world,
                         WebKitWebPage* page,
                         WebKitFrame* frame,
                         gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context)
        return;
    JSCValue* global = jsc_context_get_global_object(context);
    JSCValue* function =
        jsc_value_new_function(context, "postMessage", G_CALLBACK(postMessage),
                               newTarget(frame, page), freeTarget, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* handler = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(handler, "postMessage", function);
    JSCValue* handlers = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(handlers, "desktop", handler);
    JSCValue* namespaceObject = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(namespaceObject, "messageHandlers", handlers);
    jsc_value_object_set_property(global, "webkit", namespaceObject);
    g_object_unref(namespaceObject);
    g_object_unref(handlers);
    g_object_unref(handler);
    g_object_unref(function);
    g_object_unref(global);
    g_object_unref(context);
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(protocol::hello,
                                g_variant_new(protocol::helloSignature, protocol::version)),
        nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension,
    const GVariant* userData) {
    guint32 expected = 0;
    if (userData && g_variant_is_of_type(const_cast<GVariant*>(userData), G_VARIANT_TYPE("(u)")))
        g_variant_get(const_cast<GVariant*>(userData), "(u)", &expected);
    if (expected != protocol::version) {
        // The shell learns it from the version in every message and logs it.
        g_warning("larkspire: web-process module of protocol %u, the shell expects %u",
                  protocol::version, expected);
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(windowObjectCleared), nullptr);
}
