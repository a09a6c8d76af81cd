/*
 * Connects the signals of each attached web view to handlers that gather WebKit's facts, ask the
 * policy functions for a decision and carry it out. Page posts enter through receiveUserMessage
 * and leave through onCommand or onRegions. Navigations pass decideAction and then decideResponse;
 * requests for a new window pass decideNewWindow and handleCreate. Addresses meant for the system
 * end in open(), behind one gate. outsidePending_ links the steps: decideAction records an outside
 * address, and the main-frame response, a failed main load or the end of the main view's load
 * removes it.
 */
#include "web/web_bridge.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "web/web_extension/desktop_message_protocol.h"
#include "web/web_extension_folder.h"

namespace larkspire::web {

namespace protocol = DesktopMessageProtocol;

namespace {

// Keeps a missing value (null) apart from an empty one, and copies the text so that it does not
// depend on the lifetime of WebKit's string.
std::optional<std::string> text(const char* value) {
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Log lines built with this carry the scheme and not the whole address; an address that does not
// parse gives an empty text.
std::string schemeOf(const std::string& uri) {
    auto parts = parseURL(uri);
    return parts ? lowercased(parts->scheme) : std::string();
}

}  // namespace

WebBridge::WebBridge(Hooks hooks) : hooks_(std::move(hooks)) {}

WebBridge::~WebBridge() {
    // Loops over a copy because detachView erases from views_, which would invalidate the iterator
    // of a loop over the set itself. The set holds plain pointers without a reference, so a view
    // has to be detached before it is destroyed.
    for (WebKitWebView* view : std::set<WebKitWebView*>(views_))
        detachView(view);
}

// Asked anew for each decision, so a changed backend port counts from the next one on.
int WebBridge::port() const {
    return hooks_.backendPort ? hooks_.backendPort() : 0;
}

void WebBridge::log(const std::string& line) const {
    if (hooks_.log)
        hooks_.log(line);
}

void WebBridge::open(const std::string& uri, bool userGesture) {
    const auto now = SystemOpenGate::Clock::now();
    // One gate serves all attached views, so a hand-over from one view also counts against the
    // interval of the others.
    if (!systemOpens_.allow(userGesture, now)) {
        ++refusedOpens_;
        // This second gate limits the log line alone. It is passed true so that only the time
        // matters: three refusals within half a second raise refusedOpens_ by 3 but write one
        // line.
        if (refusalLines_.allow(true, now)) {
            log("[desktop] 没有用系统打开链接（" + schemeOf(uri) +
                "）：不是用户的操作，或一秒内已经打开过");
        }
        return;
    }
    if (hooks_.openWithSystem) {
        hooks_.openWithSystem(uri);
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        log("[desktop] 无法用系统打开链接（" + schemeOf(uri) + "）：" +
            (error ? error->message : ""));
        if (error)
            g_error_free(error);
    }
}

bool WebBridge::prepareContext(WebKitWebContext* context, const std::filesystem::path& folder) {
    if (auto problem = webExtensionFolderProblem(folder, protocol::moduleFile)) {
        log("[desktop] 页面桥接模块不可用，页面命令不会生效：" + *problem);
        return false;
    }
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    // The module compares this number with its own version and merely warns when they differ; the
    // refusal itself happens in receiveUserMessage. The type has to stay "(u)", since the module
    // reads any other type as version 0.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(u)", protocol::version));
    return true;
}

void WebBridge::attachMainView(WebKitWebView* view) {
    // Set before attachView, which returns early for a known view: a view attached earlier as an
    // ordinary one can thus still become the main view.
    mainView_ = view;
    attachView(view);
}

void WebBridge::attachView(WebKitWebView* view) {
    // A second attachment must not connect the handlers again, or one crash would be counted twice
    // by the limiter.
    if (!views_.insert(view).second)
        return;
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view, "user-message-received", G_CALLBACK(onUserMessage), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onProcessTerminated), this);
}

void WebBridge::detachView(WebKitWebView* view) {
    if (views_.erase(view) == 0)
        return;
    // Matches on the data pointer, so it removes every handler connected with this bridge,
    // including ones added to attachView later.
    g_signal_handlers_disconnect_by_data(view, this);
    // Without this, a new view allocated at the same address would inherit the old view's crash
    // count.
    crashes_.erase(view);
    if (view == mainView_)
        mainView_ = nullptr;
}

// ---- Page posts -----------------------------------------------------------------

int WebBridge::onUserMessage(WebKitWebView* view, void* message, void* self) {
    auto* userMessage = WEBKIT_USER_MESSAGE(message);
    return static_cast<WebBridge*>(self)->receiveUserMessage(
               view, webkit_user_message_get_name(userMessage),
               webkit_user_message_get_parameters(userMessage))
               ? TRUE
               : FALSE;
}

// Returns true for both of the module's message names even when the message is dropped, which
// tells WebKit that it was handled; other names are left to other handlers.
bool WebBridge::receiveUserMessage(WebKitWebView* view, const char* name, void* parameters) {
    auto* values = static_cast<GVariant*>(parameters);
    const std::string messageName = name ? name : "";
    if (messageName != protocol::post && messageName != protocol::hello)
        return false;
    // The version is read on its own before the full signature is checked, so a module with a
    // different message layout is still recognised. Parameters without a leading uint32 count as
    // version 0 and fail the comparison with version 1.
    guint32 version = 0;
    if (values && g_variant_is_container(values) && g_variant_n_children(values) > 0) {
        GVariant* first = g_variant_get_child_value(values, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32))
            version = g_variant_get_uint32(first);
        g_variant_unref(first);
    }
    if (version != protocol::version) {
        // exchange returns the old flag, so only the first mismatch is logged, whichever view it
        // came from.
        if (!std::exchange(staleModuleLogged_, true)) {
            log("[desktop] 页面桥接模块的版本不符（模块 " + std::to_string(version) + "，应用 " +
                std::to_string(protocol::version) + "），页面命令不会生效");
        }
        return true;
    }
    // A hello has done its work by now: its version was checked above, so a stale module shows up
    // when a page is created, before that page posts anything.
    if (messageName == protocol::hello)
        return true;
    // g_variant_get below needs a value of exactly this type, so the check has to come first.
    if (!values || !g_variant_is_of_type(values, G_VARIANT_TYPE(protocol::postSignature)))
        return true;
    gboolean mainFrame = FALSE;
    const char* frameURI = nullptr;
    const char* body = nullptr;
    // The "s" fields come back as newly allocated copies owned here; they are freed only after
    // acceptPageMessage has used the body.
    g_variant_get(values, protocol::postSignature, &version, &mainFrame, &frameURI, &body);
    MessageSender sender;
    sender.mainFrame = mainFrame != FALSE;
    // After the main view is detached mainView_ is null; the null test keeps a message without a
    // view from matching it.
    sender.fromMainWebView = view != nullptr && view == mainView_;
    sender.frameURL = frameURI ? frameURI : "";
    const PageMessage accepted = acceptPageMessage(sender, body ? body : "", port());
    g_free(const_cast<char*>(frameURI));
    g_free(const_cast<char*>(body));
    switch (accepted.kind) {
        case PageMessage::Kind::command:
            if (onCommand)
                onCommand(accepted.command);
            break;
        case PageMessage::Kind::regions:
            if (onRegions)
                onRegions(accepted.regions);
            break;
        default:
            break;
    }
    return true;
}

// ---- Navigation -------------------------------------------------------------------

int WebBridge::onDecidePolicy(WebKitWebView* view, void* decision, int type, void* self) {
    auto* bridge = static_cast<WebBridge*>(self);
    // Each helper settles the decision itself and returns true. A type not listed here gets FALSE,
    // which leaves the choice to WebKit's default.
    switch (static_cast<WebKitPolicyDecisionType>(type)) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            return bridge->decideAction(view, decision) ? TRUE : FALSE;
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            return bridge->decideNewWindow(decision) ? TRUE : FALSE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            return bridge->decideResponse(view, decision) ? TRUE : FALSE;
    }
    return FALSE;
}

bool WebBridge::decideAction(WebKitWebView*, void* decision) {
    auto* policy = WEBKIT_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    NavigationActionFacts facts;
    facts.url = text(request ? webkit_uri_request_get_uri(request) : nullptr);
    const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
    facts.linkClicked = type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    facts.formSubmission = type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                           type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    // Without a request or a method, facts.method keeps its default.
    if (const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr)
        facts.method = method;
    facts.userGesture = webkit_navigation_action_is_user_gesture(action) != FALSE;

    // The cases that use *facts.url rely on navigationActionDecision returning them only for an
    // action that has an address.
    switch (navigationActionDecision(facts, port())) {
        case ActionDecision::allow:
            webkit_policy_decision_use(policy);
            break;
        // A repeated request for the same address overwrites its entry, so the latest gesture flag
        // is the one that counts.
        case ActionDecision::allowUntilResponse:
            // WebKitGTK's navigation actions do not say which frame they
            // target, so an outside address cannot be sent to the browser
            // here as it should be for the main frame: it goes on to its
            // response, where the main-frame case is known and refused (and a
            // load that fails before any response sends it to the browser).
            outsidePending_[*facts.url] = facts.userGesture;
            webkit_policy_decision_use(policy);
            break;
        case ActionDecision::cancel:
            webkit_policy_decision_ignore(policy);
            break;
        case ActionDecision::cancelAndOpenWithSystem:
            webkit_policy_decision_ignore(policy);
            open(*facts.url, facts.userGesture);
            break;
        case ActionDecision::cancelUnsupportedScheme:
            webkit_policy_decision_ignore(policy);
            log("[desktop] 没有打开链接：不支持的协议 " + schemeOf(*facts.url));
            break;
    }
    return true;
}

bool WebBridge::decideNewWindow(void* decision) {
    auto* policy = WEBKIT_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const auto url = text(request ? webkit_uri_request_get_uri(request) : nullptr);
    const NewWindowDecision outcome = newWindowDecision(url, port());
    // Ignoring the policy for a route or an outside address keeps "create" from following, where
    // handleCreate would carry out the same action a second time.
    switch (outcome.kind) {
        case NewWindowDecision::Kind::showRoute:
            webkit_policy_decision_ignore(policy);
            if (onShowRoute)
                onShowRoute(outcome.route);
            break;
        case NewWindowDecision::Kind::openWithSystem:
            webkit_policy_decision_ignore(policy);
            open(*url, webkit_navigation_action_is_user_gesture(action) != FALSE);
            break;
        case NewWindowDecision::Kind::auxWindow:
            // "create" follows and makes the window, when windows can be made.
            if (createAuxWebView)
                webkit_policy_decision_use(policy);
            else
                webkit_policy_decision_ignore(policy);
            break;
    }
    return true;
}

void* WebBridge::onCreate(WebKitWebView* view, void* action, void* self) {
    return static_cast<WebBridge*>(self)->handleCreate(view, action);
}

void* WebBridge::handleCreate(WebKitWebView* view, void* action) {
    auto* navigation = static_cast<WebKitNavigationAction*>(action);
    WebKitURIRequest* request = webkit_navigation_action_get_request(navigation);
    const auto url = text(request ? webkit_uri_request_get_uri(request) : nullptr);
    // Classifies the address afresh instead of relying on an earlier decideNewWindow, so the
    // outcome is the same whether or not that ran. Returning nullptr makes no window.
    const NewWindowDecision outcome = newWindowDecision(url, port());
    switch (outcome.kind) {
        case NewWindowDecision::Kind::showRoute:
            if (onShowRoute)
                onShowRoute(outcome.route);
            return nullptr;
        case NewWindowDecision::Kind::openWithSystem:
            open(*url, webkit_navigation_action_is_user_gesture(navigation) != FALSE);
            return nullptr;
        case NewWindowDecision::Kind::auxWindow:
            // The new view is not attached here; createAuxWebView has to call attachView if this
            // navigation policy is to cover it.
            return createAuxWebView ? createAuxWebView(view) : nullptr;
    }
    return nullptr;
}

bool WebBridge::decideResponse(WebKitWebView* view, void* decision) {
    auto* policy = WEBKIT_POLICY_DECISION(decision);
    auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
    ResponseFacts facts;
    facts.url = text(response ? webkit_uri_response_get_uri(response) : nullptr);
    facts.mainFrameMainResource =
        webkit_response_policy_decision_is_main_frame_main_resource(responseDecision) != FALSE;
    facts.mainWebView = view == mainView_;
    // Responses that did not come over HTTP may have no headers; contentDisposition then keeps its
    // default.
    if (SoupMessageHeaders* headers =
            response ? webkit_uri_response_get_http_headers(response) : nullptr) {
        facts.contentDisposition =
            text(soup_message_headers_get_one(headers, "Content-Disposition"));
    }
    facts.canShowMimeType =
        webkit_response_policy_decision_is_mime_type_supported(responseDecision) != FALSE;

    bool userGesture = false;
    // An outside link the user clicked was stored with true by decideAction; here that flag is
    // taken back and passed to open() if the response is refused. Responses in subframes leave the
    // entry alone. Erasing it also means that a later load-failed for this address finds nothing
    // and cannot hand it over twice.
    if (facts.mainFrameMainResource && facts.url) {
        if (auto pending = outsidePending_.find(*facts.url); pending != outsidePending_.end()) {
            userGesture = pending->second;
            outsidePending_.erase(pending);
        }
    }
    switch (navigationResponseDecision(facts, port())) {
        case ResponseDecision::allow:
            webkit_policy_decision_use(policy);
            break;
        case ResponseDecision::download:
            webkit_policy_decision_download(policy);
            break;
        case ResponseDecision::ignoreAndOpenWithSystem:
            webkit_policy_decision_ignore(policy);
            open(*facts.url, userGesture);
            break;
        case ResponseDecision::ignoreAndOpenAuxWindow:
            webkit_policy_decision_ignore(policy);
            if (onOpenAuxWindow)
                onOpenAuxWindow(*facts.url);
            break;
    }
    return true;
}

int WebBridge::onLoadFailed(WebKitWebView* view, int, const char* uri, void*, void* self) {
    auto* bridge = static_cast<WebBridge*>(self);
    // Failures in other views, and those of addresses that were not recorded, return FALSE and
    // keep WebKit's usual error handling.
    if (view != bridge->mainView_ || !uri)
        return FALSE;
    auto pending = bridge->outsidePending_.find(uri);
    if (pending == bridge->outsidePending_.end())
        return FALSE;
    // An outside address that failed before its response: the system's
    // browser gets it, and the main window neither retries nor shows an error.
    const auto address = bridge->outsidePending_.extract(pending);
    // The entry has already left the map; the extracted node keeps the address and its gesture
    // flag alive for this call.
    bridge->open(address.key(), address.mapped());
    g_signal_stop_emission_by_name(view, "load-failed");
    return TRUE;
}

void WebBridge::onLoadChanged(WebKitWebView* view, int event, void* self) {
    auto* bridge = static_cast<WebBridge*>(self);
    // Creates the view's limiter on its first load.
    if (event == WEBKIT_LOAD_STARTED)
        bridge->crashes_[view].onLoadStarted();
    // Drops what no main-frame response or failure took out, such as outside addresses loaded in
    // subframes. WebKit reports a load as finished after load-failed, so a failed address still
    // finds its entry first.
    if (event == WEBKIT_LOAD_FINISHED && view == bridge->mainView_)
        bridge->outsidePending_.clear();
}

void WebBridge::onProcessTerminated(WebKitWebView* view, int, void* self) {
    auto* bridge = static_cast<WebBridge*>(self);
    // Each view has its own limiter, so crashes in an extra window do not use up the main view's
    // reloads. By the log text below, a fourth crash within 60 seconds ends the automatic reloads.
    switch (bridge->crashes_[view].onCrash(CrashReloadLimiter::Clock::now())) {
        case CrashReloadLimiter::Action::reload:
            bridge->log("[desktop] 页面进程意外结束，重新载入");
            // The main page is loaded afresh with its token: the network
            // session may have lost its session cookies with the process.
            if (view == bridge->mainView_ && bridge->onMainPageCrashed)
                bridge->onMainPageCrashed();
            else
                webkit_web_view_reload(view);
            break;
        case CrashReloadLimiter::Action::stopAndLog:
            bridge->log("[desktop] 页面进程在 60 秒内第 4 次意外结束，不再自动重新载入");
            if (view == bridge->mainView_ && bridge->onMainPageGaveUp)
                bridge->onMainPageGaveUp();
            break;
        // Crashes after the limiter has given up cause neither a reload nor another log line.
        case CrashReloadLimiter::Action::stop:
            break;
    }
}

}  // namespace larkspire::web
