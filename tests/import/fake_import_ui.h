// A recording fake of the import's UI for headless tests: every alert, folder
// chooser and panel step lands in one ordered trace, and answers come later on
// the main queue as a real dialog's would.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import/import_ui.h"
#include "platform/main_queue.h"

namespace larkspire::import {

using Strings = std::vector<std::string>;

// Everything the fakes saw, in one ordered trace.
struct Trace {
    Strings steps;
    std::vector<ImportAlert> alerts;
    struct PanelUpdate {
        std::string text;
        std::optional<double> fraction;
        bool cancellable;
    };
    std::vector<PanelUpdate> panelUpdates;
};

class FakePanel : public ImportProgressView {
  public:
    FakePanel(Trace& trace, std::function<void(FakePanel&, const std::string&)> onUpdate)
        : trace_(trace), onUpdate_(std::move(onUpdate)) {}
    void update(const std::string& text,
                std::optional<double> fraction,
                bool cancellable) override {
        trace_.panelUpdates.push_back({text, fraction, cancellable});
        if (onUpdate_)
            onUpdate_(*this, text);
    }
    void show() override { trace_.steps.push_back("panel:show"); }
    void close() override { trace_.steps.push_back("panel:close"); }
    // What the cancel button (or Escape) does, as the real panel does it.
    void pressCancel() {
        platform::MainQueue::post([cb = onCancel] {
            if (cb)
                cb();
        });
    }

  private:
    Trace& trace_;
    std::function<void(FakePanel&, const std::string&)> onUpdate_;
};

class FakeUI : public ImportUI {
  public:
    explicit FakeUI(Trace& trace) : trace_(trace) {}
    // Picks the response for an alert (by its title); the first button when unset.
    // kNoAnswer leaves the alert up, unanswered.
    static constexpr int kNoAnswer = -1;
    std::function<int(const ImportAlert&)> respond;
    std::optional<std::size_t> choice;
    std::optional<std::string> folder;
    std::function<void(FakePanel&, const std::string&)> onPanelUpdate;

    void runAlert(const ImportAlert& alert, AlertAnswer answer) override {
        trace_.alerts.push_back(alert);
        trace_.steps.push_back("alert:" + alert.title);
        const int response = respond ? respond(alert) : kFirstButton;
        if (response == kNoAnswer)
            return;
        platform::MainQueue::post(
            [answer, response, c = alert.choices.empty() ? std::nullopt : choice] {
                answer(response, c);
            });
    }
    void pickFolder(const std::string& message,
                    const std::string& prompt,
                    std::function<void(std::optional<std::string>)> answer) override {
        trace_.steps.push_back("folder:" + prompt + ":" + message);
        platform::MainQueue::post([answer, f = folder] { answer(f); });
    }
    std::unique_ptr<ImportProgressView> makePanel(core::NativeWindow*) override {
        trace_.steps.push_back("panel:new");
        return std::make_unique<FakePanel>(trace_, onPanelUpdate);
    }

  private:
    Trace& trace_;
};

}  // namespace larkspire::import
