// Runs a script in a web view and waits (turning the main queue) for its value.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "platform/main_queue.h"

namespace larkspire::testing {

// The JSON of the script's value ("" when it failed or gave no answer in time).
inline std::string evaluateScript(WebKitWebView* view,
                                  const std::string& script,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    struct Answer {
        bool done = false;
        std::string json;
    } answer;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* a = static_cast<Answer*>(data);
            a->done = true;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, nullptr);
            if (!value)
                return;
            if (char* json = jsc_value_to_json(value, 0)) {
                a->json = json;
                g_free(json);
            }
            g_object_unref(value);
        },
        &answer);
    platform::MainQueue::runUntil([&] { return answer.done; }, timeout);
    return answer.json;
}

}  // namespace larkspire::testing
