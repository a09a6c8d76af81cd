#include "import/import_coordinator.h"

#include <system_error>

#include "core/backend.h"
#include "core/bundle_paths.h"
#include "core/import_paths.h"
#include "import/import_io.h"
#include "import/import_json.h"
#include "import/import_text.h"
#include "platform/remove_tree.h"

namespace larkspire::import {

namespace {

// Marks the coordinator's own log lines; those of the import program carry "[import] " instead.
constexpr const char* kTag = "[desktop] 导入终端版数据：";
constexpr const char* kNotFinished = "导入没有完成";
// For an inspection that succeeds but whose output does not decode.
constexpr const char* kUnreadableReport = "无法读取导入程序的结果，原来的数据没有改动。";
constexpr const char* kFinishedFallback =
    "终端版的数据已经导入。自动任务和自动抓取已暂停，确认终端版已经停用后，到「自动任务」页点「解除"
    "紧急停止」。";
constexpr const char* kRestoredText =
    "导入的数据没能正常启动，已经恢复到导入前的数据，终端版原来的数据也没有改动。";
// Added to the message after a rollback, whether the rollback worked or not.
constexpr const char* kReportAdvice =
    "\n\n如果反复出现，请从「帮助 → 导出诊断信息…」导出后发给发行方。";

// Merges the call operators of several lambdas into one type, so std::visit picks the lambda by
// the type of the step. A step type that no lambda accepts does not compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Lets Overload{...} work out the lambda types by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

ImportCoordinator::ImportCoordinator(bool firstRun,
                                     std::filesystem::path dataDir,
                                     Hooks hooks,
                                     Setup setup)
    : flow_(firstRun),
      hooks_(std::move(hooks)),
      dataDir_(std::move(dataDir)),
      envTemplate_(std::move(setup.envTemplate)),
      ui_(std::move(setup.ui)) {
    // Without a private work folder the runner refuses to start the import
    // program, and every command fails with "launch".
    auto made = setup.makeWorkDir ? setup.makeWorkDir() : makeImportWorkDir();
    // On failure scratch_ stays empty, which end() reads as nothing to remove.
    if (made)
        scratch_ = *made;
    runner_ = makeRunner(scratch_, setup.python, std::move(setup.pythonEnvironment));
    // Holds a copy of the log hook and not this object, so a log line needs no living coordinator.
    runner_->onLog = [log = hooks_.log](const std::string& line) {
        if (log)
            log("[import] " + line);
    };
}

// An import that never reached its end (the application quit with a question
// up) takes its work folder with it.
ImportCoordinator::~ImportCoordinator() {
    if (!ended_)
        removeScratch();
}

void ImportCoordinator::removeScratch() {
    if (!scratch_.empty())
        (void)platform::removeTree(scratch_);
}

std::unique_ptr<ImportRunner> ImportCoordinator::makeRunner(const std::filesystem::path& workDir) {
    return makeRunner(workDir, core::BundlePaths::python(), core::Backend::pythonEnvironment());
}

// The environment comes by value, so the entry set here replaces any LARKSPIRE_DATA_DIR in this
// copy and leaves the caller's map alone. A work folder "/tmp/w" gives "/tmp/w/config-scratch".
std::unique_ptr<ImportRunner> ImportCoordinator::makeRunner(const std::filesystem::path& workDir,
                                                            const std::filesystem::path& python,
                                                            platform::Environment environment) {
    // The import program takes the data directory only from "--target"; its
    // own LARKSPIRE_DATA_DIR points at a place that is never created.
    environment["LARKSPIRE_DATA_DIR"] = (workDir / "config-scratch").string();
    return std::make_unique<ImportRunner>(python, std::move(environment), workDir);
}

void ImportCoordinator::log(const std::string& line) const {
    if (hooks_.log)
        hooks_.log(line);
}

// Nothing when the hook is absent or reports no port; inspect() then leaves "--own-port" out.
std::optional<int> ImportCoordinator::backendPort() const {
    return hooks_.backendPort ? hooks_.backendPort() : std::nullopt;
}

// For the commands that need only the data directory: "commit" becomes commit --target followed by
// dataDir_. inspect() and prepare() need more and build their lists elsewhere.
std::vector<std::string> ImportCoordinator::targetArguments(const char* command) const {
    return {command, "--target", dataDir_.string()};
}

// Runs the step the flow is already in, with no event before it. onDone is kept until end(), which
// calls it at most once.
void ImportCoordinator::start(std::function<void(Outcome)> onDone) {
    onDone_ = std::move(onDone);
    log(std::string(kTag) + "开始（" + (flow_.firstRun() ? "首次启动" : "菜单") + "）");
    advance(flow_.step());
}

void ImportCoordinator::cancelForQuit() {
    quitting_ = true;
    cancelled_ = true;
    runner_->cancel();
    // With no program at work (a question is up, and stays unanswered while the
    // application ends), nothing will use the work folder again; a program still
    // running has its end remove it.
    if (!runner_->isRunning())
        removeScratch();
}

// One event in, one step out: the flow changes its state and the new step is acted on at once. A
// handler should therefore finish its own work, such as closing the panel, before it calls this.
void ImportCoordinator::send(const ImportFlow::Event& event) {
    advance(flow_.handle(event));
}

// Every alert of the import passes through here. Its answer is dropped if the coordinator is gone
// or the import has ended while the dialog was open, so the handlers need no ended_ check of their
// own.
void ImportCoordinator::alert(ImportAlert alert, ImportUI::AlertAnswer answer) {
    // A last button "取消" or "全新开始" also answers Escape.
    if (!alert.buttons.empty() &&
        (alert.buttons.back() == "取消" || alert.buttons.back() == "全新开始")) {
        // For {"导入", "取消"} this is 1. Alerts with {"好"} or {"取消", "替换"} get no escape button, so
        // they wait for a click on one of their buttons.
        alert.escapeButton = alert.buttons.size() - 1;
    }
    ui_->runAlert(
        alert, platform::bindWeak(weakFactory_.weakPtr(), [answer = std::move(answer)](
                                                              ImportCoordinator& self, int response,
                                                              std::optional<std::size_t> choice) {
            if (!self.ended_)
                answer(response, choice);
        }));
}

// For alerts without a drop-down: the row is left out, and the answer sees only the button.
void ImportCoordinator::alert(const std::string& title,
                              const std::string& text,
                              std::vector<std::string> buttons,
                              ImportAlert::Style style,
                              std::function<void(int)> answer) {
    alert(ImportAlert{style, title, text, std::move(buttons), std::nullopt, {}},
          [answer = std::move(answer)](int response, std::optional<std::size_t>) {
              answer(response);
          });
}

// Acts on one step of the flow. Dialog steps send the next event from their answer, command steps
// from their result, so this returns long before the import moves on. Finished needs no action:
// finishImport() shows the closing dialog and ends the import itself.
void ImportCoordinator::advance(const ImportFlow::Step& step) {
    using Style = ImportAlert::Style;
    using F = ImportFlow;
    // Answers arrive after this function has returned, so the lambdas given to them capture this
    // weak pointer and copies, not the step or the locals by reference.
    auto weak = weakFactory_.weakPtr();
    // Sends the event chosen for a response, if the coordinator still exists.
    auto answerWith = [weak](std::function<F::Event(int)> eventFor) {
        return [weak, eventFor = std::move(eventFor)](int response) {
            if (ImportCoordinator* self = weak.get())
                self->send(eventFor(response));
        };
    };
    std::visit(
        Overload{
            [&](const F::Welcome&) {
                const ImportText::Dialog d = ImportText::welcome();
                alert(d.title, d.body, {"导入终端版数据…", "全新开始"}, Style::informational,
                      answerWith([](int r) -> F::Event {
                          // Anything but the first button means a fresh start, Escape included,
                          // because "全新开始" is the last button.
                          return r == kFirstButton ? F::Event(F::ImportChosen{})
                                                   : F::Event(F::StartFresh{});
                      }));
            },
            [&](const F::Detecting&) { detect(); },
            [&](const F::Choose& choose) {
                ImportAlert a{Style::informational,
                              "导入终端版数据",
                              ImportText::choose(choose.candidates),
                              {"继续", "选择其他文件夹…", "取消"},
                              std::nullopt,
                              {}};
                for (const ImportCandidate& c : choose.candidates)
                    a.choices.push_back(ImportText::candidate(c));
                // The candidates are copied because the rows of the drop-down follow their order,
                // and the answer needs that list to turn a row back into a path.
                alert(std::move(a), [weak, candidates = choose.candidates](
                                        int r, std::optional<std::size_t> choice) {
                    ImportCoordinator* self = weak.get();
                    if (!self)
                        return;
                    if (r == kFirstButton) {
                        // A missing or out-of-range row falls back to the first candidate, so this
                        // step has to carry at least one.
                        std::size_t index = choice.value_or(0);
                        if (index >= candidates.size())
                            index = 0;
                        self->send(F::Candidate{candidates[index].path});
                    } else if (r == kSecondButton) {
                        self->send(F::PickOther{});
                    } else {
                        self->send(F::Cancel{});
                    }
                });
            },
            [&](const F::PickFolder&) { pickFolder(); },
            [&](const F::Inspecting& inspecting) { inspect(inspecting.path); },
            [&](const F::Failed& failed) {
                if (failed.canPickAgain) {
                    alert("无法导入", failed.message, {"选择其他文件夹…", "取消"}, Style::warning,
                          answerWith([](int r) -> F::Event {
                              return r == kFirstButton ? F::Event(F::PickOther{})
                                                       : F::Event(F::Cancel{});
                          }));
                } else {
                    // With no other folder to try, there is one button, and it ends the import
                    // directly without another event to the flow.
                    alert("无法导入", failed.message, {"好"}, Style::warning, [weak](int) {
                        if (ImportCoordinator* self = weak.get())
                            self->end(Outcome::failed);
                    });
                }
            },
            [&](const F::Blocked& blocked) {
                const ImportText::Dialog d = ImportText::blocked(blocked.report);
                alert(d.title, d.body, {"重新检查", "取消"}, Style::warning,
                      answerWith([](int r) -> F::Event {
                          return r == kFirstButton ? F::Event(F::Recheck{}) : F::Event(F::Cancel{});
                      }));
            },
            [&](const F::Review& review) {
                const ImportText::Dialog d = ImportText::review(review.report);
                alert(d.title, d.body, {"导入", "取消"}, Style::informational,
                      answerWith([](int r) -> F::Event {
                          return r == kFirstButton ? F::Event(F::Confirm{}) : F::Event(F::Cancel{});
                      }));
            },
            [&](const F::ConfirmReplace& confirm) {
                const ImportText::Dialog d = ImportText::replace(confirm.report);
                // "取消" comes first here, which makes keeping the present data the default. Only a
                // click on the second button sends Replace{true}.
                alert(d.title, d.body, {"取消", "替换"}, Style::warning,
                      answerWith([](int r) -> F::Event { return F::Replace{r == kSecondButton}; }));
            },
            [&](const F::AskSecrets& ask) {
                const ImportText::Dialog d = ImportText::secrets(ask.report);
                // The default leaves the keys out; only the second button sends Secrets{true}.
                // Neither button cancels the import, so Escape has nothing to stand for.
                alert(d.title, d.body, {"不导入", "一并导入"}, Style::informational,
                      answerWith([](int r) -> F::Event { return F::Secrets{r == kSecondButton}; }));
            },
            [&](const F::Running& running) { prepare(running.request); },
            [&](const F::Finished&) {},
            [&](const F::Cancelled&) { end(Outcome::cancelled); },
        },
        step);
}

void ImportCoordinator::pickFolder() {
    ui_->pickFolder(ImportText::pickMessage(), "选择",
                    platform::bindWeak(weakFactory_.weakPtr(), [](ImportCoordinator& self,
                                                                  std::optional<std::string> path) {
                        // The chooser does not go through alert(), so the check for an ended
                        // import is repeated here.
                        if (self.ended_)
                            return;
                        if (path) {
                            self.send(ImportFlow::Picked{*path});
                        } else {
                            self.send(ImportFlow::Cancel{});
                        }
                    }));
}

// Runs without a panel, so this stage offers no cancel button. Its result leads either to the list
// of candidates or to an empty list.
void ImportCoordinator::detect() {
    runner_->run(targetArguments("detect"), nullptr,
                 platform::bindWeak(weakFactory_.weakPtr(),
                                    [](ImportCoordinator& self, const ImportResult& result) {
                                        // Checked before the result: a stopped command would
                                        // otherwise pass for one that found nothing, and the user
                                        // would be asked for a folder while the import is being
                                        // cancelled.
                                        if (self.cancelled_) {
                                            self.send(ImportFlow::Cancel{});
                                            return;
                                        }
                                        // A failed or unreadable detection is no candidate at all:
                                        // the user picks the folder.
                                        std::vector<ImportCandidate> candidates;
                                        if (result.ok())
                                            candidates = ImportJSON::candidates(result.data());
                                        self.send(ImportFlow::Detected{std::move(candidates)});
                                    }));
}

// Reads the chosen source behind a panel that can be cancelled. Any result becomes exactly one
// event: Cancel, InspectFailed or Inspected.
void ImportCoordinator::inspect(const std::string& source) {
    showPanel("正在读取终端版的数据…", true);
    std::vector<std::string> arguments{"inspect", "--source", source, "--target",
                                       dataDir_.string()};
    // Both arguments are added or neither: a port of 8000 gives "--own-port" followed by "8000".
    if (std::optional<int> port = backendPort()) {
        arguments.emplace_back("--own-port");
        arguments.push_back(std::to_string(*port));
    }
    runner_->run(std::move(arguments), nullptr,
                 platform::bindWeak(weakFactory_.weakPtr(), [](ImportCoordinator& self,
                                                               const ImportResult& result) {
                     // Closed before an event is sent, since the next step may open a dialog that
                     // would otherwise share the screen with the panel.
                     self.closePanel();
                     // A cancel wins even over a good report, which may have been on its way when
                     // the button was pressed.
                     if (self.cancelled_) {
                         self.send(ImportFlow::Cancel{});
                         return;
                     }
                     if (!result.ok()) {
                         self.send(ImportFlow::InspectFailed{result.failure()});
                         return;
                     }
                     if (std::optional<ImportReport> report =
                             ImportJSON::decode<ImportReport>(result.data())) {
                         self.send(ImportFlow::Inspected{std::move(*report)});
                     } else {
                         self.send(ImportFlow::InspectFailed{{"internal", kUnreadableReport}});
                     }
                 }));
}

// Has the program make the copy to import. The backend is left running meanwhile; switchData()
// stops it once the copy is ready. This is the one command that also takes an event handler, which
// feeds the panel.
void ImportCoordinator::prepare(const ImportRequest& request) {
    log(std::string(kTag) + "准备（" + (request.withSecrets ? "含" : "不含") + "密钥" +
        (request.replacing ? "，替换现有数据" : "") + "）");
    showPanel("正在准备…", true);
    auto weak = weakFactory_.weakPtr();
    runner_->run(
        ImportFlow::prepareArguments(request, dataDir_, envTemplate_, backendPort()),
        platform::bindWeak(
            weak,
            [](ImportCoordinator& self, const ImportEvent& event) {
                // A late event would replace "正在取消…" and enable the cancel button again.
                if (self.cancelled_)
                    return;
                std::optional<double> fraction;
                // A phase carries only text, so the bar pulses. Progress of 30 out of 120 gives
                // 0.25, while a total below 1 gives no fraction and avoids a division by zero. An
                // event that is not a phase is taken to be progress.
                if (const ImportEvent::Phase* phase = event.asPhase()) {
                    // Kept for the progress events that follow, whose text is built together with
                    // the phase they belong to.
                    self.phaseText_ = phase->text;
                } else if (const ImportEvent::Progress* p = event.asProgress(); p->total >= 1) {
                    fraction = static_cast<double>(p->done) / static_cast<double>(p->total);
                }
                if (self.panel_) {
                    self.panel_->update(ImportText::progress(event, self.phaseText_), fraction,
                                        true);
                }
            }),
        platform::bindWeak(weak, [](ImportCoordinator& self, const ImportResult& result) {
            if (!result.ok()) {
                self.closePanel();
                // The runner's code "cancelled" and the flag are both tested, since a program that
                // is being stopped may fail with some other code. Only a failure nobody asked for
                // gets an alert.
                if (result.failure().code != "cancelled" && !self.cancelled_) {
                    self.alert(kNotFinished, result.failure().message, {"好"},
                               ImportAlert::Style::warning,
                               platform::bindWeak(
                                   self.weakFactory_.weakPtr(),
                                   [](ImportCoordinator& s, int) { s.end(Outcome::failed); }));
                } else {
                    self.end(Outcome::cancelled);
                }
                return;
            }
            // Success does not rule out a cancel that came as the program was finishing. leave
            // ends at once, discard first removes the finished copy, and proceed goes on to the
            // switch.
            switch (ImportFlow::afterPrepare(self.cancelled_, self.quitting_)) {
                case ImportFlow::Next::leave:
                    self.end(Outcome::cancelled);
                    break;
                case ImportFlow::Next::discard:
                    self.discardCopy();
                    break;
                case ImportFlow::Next::proceed:
                    self.switchData();
                    break;
            }
        }));
}

// From here the panel's cancel button is disabled, because updatePanel() passes false. Quitting
// remains possible at each later stage.
void ImportCoordinator::switchData() {
    updatePanel("正在切换到导入的数据…");
    // The flags are read a second time, after the backend has stopped, because the application may
    // have begun to quit during the wait.
    auto afterStop = platform::bindWeak(weakFactory_.weakPtr(), [](ImportCoordinator& self) {
        switch (ImportFlow::afterPrepare(self.cancelled_, self.quitting_)) {
            case ImportFlow::Next::leave:
                self.end(Outcome::cancelled);
                break;  // the backend stays stopped
            case ImportFlow::Next::discard:
                self.discardCopy();
                break;
            case ImportFlow::Next::proceed:
                self.commit();
                break;
        }
    });
    // The data must not be switched under a running backend, so the next stage waits for the stop
    // to report back. If the backend is not running, or a needed hook is missing, it follows
    // immediately.
    if (hooks_.backendRunning && hooks_.backendRunning() && hooks_.stopBackend) {
        hooks_.stopBackend(afterStop);
    } else {
        afterStop();
    }
}

// Switches the data and starts the backend, whichever way the switch went. After a good commit,
// whether the backend comes up decides between finishImport() and rollBack(). The startBackend
// hook has to be set, as it is called without a check.
void ImportCoordinator::commit() {
    runner_->run(
        targetArguments("commit"), nullptr,
        platform::bindWeak(
            weakFactory_.weakPtr(), [](ImportCoordinator& self, const ImportResult& result) {
                // While quitting, neither a start of the backend nor a dialog follows, even if the
                // commit worked.
                if (self.quitting_) {
                    self.end(Outcome::cancelled);
                    return;
                }
                auto weak = self.weakFactory_.weakPtr();
                if (!result.ok()) {
                    // The backend starts again on the data the commit left in place.
                    self.hooks_.startBackend([weak, failure = result.failure()](bool) {
                        ImportCoordinator* s = weak.get();
                        if (!s)
                            return;
                        s->closePanel();
                        s->alert(kNotFinished, failure.message, {"好"}, ImportAlert::Style::warning,
                                 [weak](int) {
                                     if (ImportCoordinator* c = weak.get())
                                         c->end(Outcome::failed);
                                 });
                    });
                    return;
                }
                self.updatePanel("正在启动…");
                self.hooks_.startBackend([weak](bool started) {
                    ImportCoordinator* s = weak.get();
                    if (!s)
                        return;
                    // Tested before started: a backend that does not come up while the application
                    // is closing says nothing about the imported data, so it must not set off a
                    // rollback.
                    if (s->quitting_) {
                        s->end(Outcome::cancelled);
                    } else if (started) {
                        s->finishImport();
                    } else {
                        s->updatePanel("导入的数据没能启动，正在恢复…");
                        s->log(std::string(kTag) + "后台在导入的数据上没有启动，恢复导入前的数据");
                        // The data is already switched at this point, so an alert alone would not
                        // be enough; the earlier data has to be brought back first.
                        s->rollBack();
                    }
                });
            }));
}

void ImportCoordinator::finishImport() {
    runner_->run(
        targetArguments("finish"), nullptr,
        platform::bindWeak(
            weakFactory_.weakPtr(), [](ImportCoordinator& self, const ImportResult& result) {
                self.closePanel();
                ImportText::Dialog dialog{"导入完成", kFinishedFallback};
                if (!result.ok()) {
                    // The data has been switched; only the journal would
                    // make the next launch undo it.
                    self.log(std::string(kTag) + "完成记录失败（" + result.failure().code +
                             "），移除导入日志");
                    std::error_code ignored;
                    std::filesystem::remove(core::ImportPaths::journal(self.dataDir_), ignored);
                } else if (auto record = ImportJSON::decode<ImportRecord>(result.data())) {
                    dialog = ImportText::finished(*record);
                }
                auto done = [](ImportCoordinator& s) {
                    s.flow_.handle(ImportFlow::Done{});
                    s.end(Outcome::imported);
                };
                if (self.quitting_) {
                    done(self);
                    return;
                }
                self.alert(dialog.title, dialog.body, {"好", "前往自动任务"},
                           ImportAlert::Style::informational,
                           platform::bindWeak(self.weakFactory_.weakPtr(),
                                              [done](ImportCoordinator& s, int r) {
                                                  if (r == kSecondButton && s.hooks_.showRoute)
                                                      s.hooks_.showRoute("#/tasks");
                                                  done(s);
                                              }));
            }));
}

// Undoes a commit whose data the backend did not start on: stop, rollback command, start, then the
// alert. The stop comes first even though the start failed, since a failed start does not prove
// that no process is left. stopBackend is called unchecked, so the hook has to be set.
void ImportCoordinator::rollBack() {
    auto weak = weakFactory_.weakPtr();
    hooks_.stopBackend([weak] {
        ImportCoordinator* self = weak.get();
        if (!self)
            return;
        // Quitting ends this as failed, not cancelled, because the switch has taken place. finish
        // has not run, so the journal can still make the next launch undo it.
        if (self->quitting_) {
            self->end(Outcome::failed);
            return;
        }
        self->runner_->run(
            self->targetArguments("rollback"), nullptr, [weak](const ImportResult& result) {
                ImportCoordinator* s = weak.get();
                if (!s)
                    return;
                if (s->quitting_) {
                    s->end(Outcome::failed);
                    return;
                }
                // If the rollback fails, its own message takes the place of kRestoredText, which
                // would claim that the earlier data is back.
                const std::string text =
                    (result.ok() ? std::string(kRestoredText) : result.failure().message) +
                    kReportAdvice;
                // The text is captured as a copy and shown however the start turns out. The alert
                // waits for that start, so the panel covers the whole recovery.
                s->hooks_.startBackend([weak, text](bool) {
                    ImportCoordinator* c = weak.get();
                    if (!c)
                        return;
                    c->closePanel();
                    c->alert(kNotFinished, text, {"好"}, ImportAlert::Style::warning, [weak](int) {
                        if (ImportCoordinator* x = weak.get())
                            x->end(Outcome::failed);
                    });
                });
            });
    });
}

// Sends the same rollback command as rollBack(), but with no commit before it, so only the
// prepared copy is at stake. The import therefore ends as cancelled even when the command fails.
void ImportCoordinator::discardCopy() {
    updatePanel("正在取消…");
    log(std::string(kTag) + "准备好后取消，删除导入的副本");
    runner_->run(targetArguments("rollback"), nullptr,
                 platform::bindWeak(weakFactory_.weakPtr(),
                                    [](ImportCoordinator& self, const ImportResult& result) {
                                        // The staging copy stays behind; the next launch's recovery
                                        // removes it. Say so in the log instead of losing the
                                        // failure.
                                        if (!result.ok()) {
                                            self.log(std::string(kTag) + "删除导入的副本失败（" +
                                                     result.failure().code + "）");
                                        }
                                        self.end(Outcome::cancelled);
                                    }));
}

void ImportCoordinator::end(Outcome outcome) {
    if (ended_)
        return;
    ended_ = true;
    closePanel();
    removeScratch();
    const char* word = outcome == Outcome::imported    ? "完成"
                       : outcome == Outcome::cancelled ? "取消"
                                                       : "未完成";
    log(std::string(kTag) + word);
    std::function<void(Outcome)> onDone = std::move(onDone_);
    onDone_ = nullptr;
    if (onDone)
        onDone(outcome);
}

// Creates the panel on first use and reuses it until closePanel(), so the move from one stage to
// the next does not open a second window. The bar pulses until an update brings a fraction.
void ImportCoordinator::showPanel(const std::string& text, bool cancellable) {
    if (!panel_) {
        panel_ = ui_->makePanel(hooks_.window ? hooks_.window() : nullptr);
        panel_->onCancel = platform::bindWeak(weakFactory_.weakPtr(),
                                              [](ImportCoordinator& self) { self.panelCancel(); });
    }
    panel_->update(text, std::nullopt, cancellable);
    panel_->show();
}

// Changes the text and disables cancel in the same call. With no panel on screen it does nothing,
// so callers need not check.
void ImportCoordinator::updatePanel(const std::string& text) {
    if (panel_)
        panel_->update(text, std::nullopt, false);
}

void ImportCoordinator::closePanel() {
    if (!panel_)
        return;
    // panel_ is empty before the window closes, so a nested call returns at once. Clearing
    // onCancel keeps a late click from cancelling the next command.
    std::unique_ptr<ImportProgressView> panel = std::move(panel_);
    panel->onCancel = nullptr;
    panel->close();
}

// Only asks for the stop; the import ends when the runner's result arrives and its handler finds
// cancelled_ set. The flag therefore goes first, and the new text also disables the button against
// a second click.
void ImportCoordinator::panelCancel() {
    cancelled_ = true;
    updatePanel("正在取消…");
    runner_->cancel();
}

}  // namespace larkspire::import
