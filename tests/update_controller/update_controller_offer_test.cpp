#include "update_controller_fixture.h"

namespace larkspire::update_controller::testing {
namespace {

using Style = core::AlertSpec::Style;
using Kind = update::TransferTransport::Kind;

TEST_F(ControllerTest, AutomaticCheckShowsNothingUntilTheReleaseIsStaged) {
    make();
    controller->check(false);
    answerFetch(0, feed(payload()));
    EXPECT_TRUE(alerts.shown.empty());
    ASSERT_TRUE(waitFor([&] { return transport->count(Kind::download) == 1; }));
    const auto download = transport->take(1);
    EXPECT_EQ(download.request.url, "https://updates.example.com/Larkspire-1.3.0.iso");
    EXPECT_TRUE(logged("下载 1.3.0：https://updates.example.com/Larkspire-1.3.0.iso（" +
                       std::to_string(image.size()) + " 字节）"));
    EXPECT_EQ(fs::status(imagePath().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    // Another check while the download runs neither fetches nor shows anything.
    controller->check(false);
    EXPECT_EQ(transport->size(), 2u);
    controller->check(true);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "正在下载新版本 1.3.0");
    EXPECT_EQ(alerts.last().informative, "下载并核对完成后会提示你安装。");

    answerDownload(1, image);
    ASSERT_TRUE(waitFor([&] { return alerts.shown.size() == 2; }));
    EXPECT_EQ(alerts.last().message, "有新版本 Larkspire 1.3.0");
    EXPECT_EQ(fileContents(imagePath()), image);
    ASSERT_EQ(prepareCount(), 1u);
    const update_controller::PrepareRequest& request = prepareRequests[0];
    EXPECT_EQ(request.dmg, imagePath());
    EXPECT_EQ(request.app, bundle);
    EXPECT_EQ(request.bundleID, "com.quendal.larkspire");
    EXPECT_EQ(request.mountRoot, tmp / "Larkspire-update" / "mnt");
    EXPECT_EQ(request.current, update::SemVer::parse("1.2.0"));
    EXPECT_EQ(request.running.teamID, "TEAM1");
    EXPECT_EQ(request.os, (update::OSVersion{12, 8, 0}));
    EXPECT_TRUE(logged("新版本 1.3.0 已下载并核对（" + signing.summary() +
                       "）；已放到 .Larkspire-1.3.0-update.app"));
    EXPECT_EQ(controller->menuTitle(), "检查更新…");
    EXPECT_NE(controller->summary().find(" · 已下载 1.3.0"), std::string::npos);
    EXPECT_EQ(controller->summary().find("（退出时更新）"), std::string::npos);
}

TEST_F(ControllerTest, ManualCheckAnnouncesTheDownloadWithItsSizeInWholeMiB) {
    struct Case {
        std::int64_t size;
        const char* mib;
    };
    for (const Case& c : {Case{1048575, "0"}, Case{3 * 1048576 + 5, "3"}}) {
        SCOPED_TRACE(c.size);
        alerts.shown.clear();
        make();
        auto p = payload();
        p["release"]["size"] = c.size;
        const std::size_t first = transport->size();
        controller->check(true);
        answerFetch(first, feed(p));
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.last().message, "发现新版本 1.3.0");
        EXPECT_EQ(alerts.last().informative, std::string("正在后台下载（约 ") + c.mib +
                                                 " MB），下载并核对完成后会提示你安装。");
        controller.reset();
    }
}

TEST_F(ControllerTest, DownloadEndingAfterTheControllerIsGoneDeliversNothing) {
    make();
    controller->check(true);
    answerFetch(0, feed(payload()));
    ASSERT_TRUE(waitFor([&] { return transport->count(Kind::download) == 1; }));
    const std::size_t alertsBefore = alerts.shown.size();
    controller.reset();
    answerDownload(1, image);
    settle();
    EXPECT_EQ(prepareCount(), 0u);
    EXPECT_EQ(alerts.shown.size(), alertsBefore);
    EXPECT_FALSE(loggedContaining("已下载并核对"));
}

TEST_F(ControllerTest, CompleteImageFromAnEarlierAttemptIsNotFetchedAgain) {
    writeFile(imagePath(), image);
    make();
    controller->check(false);
    answerFetch(0, feed(payload()));
    ASSERT_TRUE(waitFor([&] { return controller->prepared().has_value(); }));
    EXPECT_TRUE(logged("1.3.0 已经下载过，直接核对"));
    EXPECT_EQ(transport->count(Kind::download), 0u);
}

TEST_F(ControllerTest, ImageOfTheRightSizeButWrongHashIsDownloadedAgain) {
    std::string wrong = image;
    wrong[0] = 'x';
    writeFile(imagePath(), wrong);
    make();
    controller->check(false);
    answerFetch(0, feed(payload()));
    answerDownload(1, image);
    ASSERT_TRUE(waitFor([&] { return controller->prepared().has_value(); }));
    EXPECT_EQ(fileContents(imagePath()), image);
    EXPECT_FALSE(loggedContaining("已经下载过"));
}

TEST_F(ControllerTest, FailedDownloadsDeleteTheFileAndRecordWhy) {
    struct Case {
        const char* name;
        std::string bytes;
        long status;
        std::optional<std::string> finalUrl;
        std::string text;  // the error text; empty: the transfer's own
        bool fileGone;
    };
    const std::string longer = image + "more";
    std::string wrongHash = image;
    wrongHash[1] = 'y';
    const Case cases[] = {
        {"redirect to http", image, 200, "http://updates.example.com/a.iso",
         update::UpdateError::download("服务器返回 200").message(), true},
        {"status 404", image, 404, std::nullopt,
         update::UpdateError::download("服务器返回 404").message(), true},
        {"more bytes than the release", longer, 200, std::nullopt,
         update::UpdateError::sizeMismatch(static_cast<std::int64_t>(image.size()),
                                           static_cast<std::int64_t>(longer.size()))
             .message(),
         true},
        {"wrong hash", wrongHash, 200, std::nullopt, update::UpdateError::hashMismatch().message(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.shown.clear();
        lines.clear();
        make();
        const std::size_t first = transport->size();
        controller->check(true);  // manual: the failure is shown
        answerFetch(first, feed(payload()));
        answerDownload(first + 1, c.bytes, c.status, c.finalUrl);
        ASSERT_TRUE(waitFor([&] { return alerts.shown.size() == 2; }));
        EXPECT_EQ(alerts.last().message, "无法更新到 1.3.0");
        EXPECT_EQ(alerts.last().informative, c.text);
        EXPECT_EQ(controller->state().lastResult, "1.3.0 没有装成：" + c.text);
        EXPECT_TRUE(logged("新版本 1.3.0 没有通过核对：" + c.text));
        EXPECT_EQ(fs::exists(imagePath()), !c.fileGone);
        EXPECT_FALSE(controller->prepared().has_value());
        EXPECT_EQ(prepareCount(), 0u);
        // Nothing is being downloaded any more: a new check fetches again.
        controller->check(false);
        EXPECT_EQ(transport->size(), first + 3);
        controller.reset();
    }
}

TEST_F(ControllerTest, AutomaticDownloadFailureIsNotShownButARequiredOneIs) {
    prepareError = update::UpdateError::badBundle("缺少 Contents/Info.plist");
    make();
    controller->check(false);
    answerFetch(0, feed(payload()));
    answerDownload(1, image);
    ASSERT_TRUE(waitFor([&] { return !controller->state().lastResult->starts_with("有新版本"); }));
    settle();
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(
        controller->state().lastResult,
        "1.3.0 没有装成：" + update::UpdateError::badBundle("缺少 Contents/Info.plist").message());

    std::vector<std::string> required;
    controller->onRequired = [&](const std::string& text) { required.push_back(text); };
    auto p = payload();
    p["min_supported"] = "1.2.5";
    controller->check(false);
    answerFetch(2, feed(p));
    ASSERT_EQ(required.size(), 1u);
    EXPECT_EQ(required[0], "需要更新到 1.3.0 才能继续使用（当前版本 1.2.0 已停止支持）");
    EXPECT_TRUE(logged("当前版本 1.2.0 低于最低支持版本 1.2.5：暂停后台服务，要求更新到 1.3.0"));
    ASSERT_TRUE(waitFor([&] { return prepareCount() == 2 && !alerts.shown.empty(); }));
    EXPECT_EQ(alerts.last().message, "无法更新到 1.3.0");
}

TEST_F(ControllerTest, PromptButtonsFollowTheCase) {
    struct Case {
        const char* name;
        std::optional<std::string> minSupported;
        bool critical;
        update::UpdatePlacement placement;
        bool adhoc;
        Style style;
        std::vector<std::string> buttons;
        std::string opening;
        std::string ending;
    };
    const std::string staged =
        "\n\n新版本已下载，签名、SHA-256 和代码签名都已核对。更新时 Larkspire 会退出再打开，"
        "你的数据保留在本机；新版本如果没能正常启动，会自动换回 1.2.0。";
    const std::string notStaged =
        "所以没法直接替换。新版安装包已下载并核对，可以存到「下载」：打开后把 Larkspire "
        "拖进「应用程序」替换旧版（需要的话请电脑的管理员来装）。";
    const Case cases[] = {
        {"normal",
         std::nullopt,
         false,
         update::UpdatePlacement::ok(),
         false,
         Style::informational,
         {"立即重新启动并更新", "退出时更新", "跳过这个版本"},
         "你现在用的是 1.2.0。",
         staged},
        {"critical",
         std::nullopt,
         true,
         update::UpdatePlacement::ok(),
         false,
         Style::warning,
         {"立即重新启动并更新", "退出时更新"},
         "你现在用的是 1.2.0。这是一次重要更新，请尽快安装。",
         staged},
        {"required",
         "1.2.5",
         true,
         update::UpdatePlacement::ok(),
         false,
         Style::warning,
         {"立即重新启动并更新", "退出"},
         "你现在用的是 1.2.0。这个版本已停止支持，后台服务已暂停：更新后即可继续使用。",
         staged},
        {"ad-hoc",
         std::nullopt,
         false,
         update::UpdatePlacement::ok(),
         true,
         Style::informational,
         {"立即重新启动并更新", "退出时更新", "跳过这个版本"},
         "你现在用的是 1.2.0。",
         staged + "\n\n内测版还没有发行方证书签名（只有 ad-hoc 签名）：更新后系统可能会再次询问"
                  "文件夹访问权限，点「好」即可。"},
        {"not writable",
         std::nullopt,
         false,
         update::UpdatePlacement::notWritable("权限不够"),
         false,
         Style::informational,
         {"存到「下载」并打开", "以后再说"},
         "你现在用的是 1.2.0。",
         "\n\nLarkspire 所在的位置当前账户不能修改（权限不够）。" + notStaged},
        {"translocated and required",
         "1.2.5",
         false,
         update::UpdatePlacement::translocated(),
         false,
         Style::warning,
         {"存到「下载」并打开", "退出"},
         "你现在用的是 1.2.0。这个版本已停止支持，后台服务已暂停：更新后即可继续使用。",
         "\n\nLarkspire 是从「下载」文件夹或安装窗口里直接打开的，系统让它在临时的只读位置运行。" +
             notStaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.shown.clear();
        placement = c.placement;
        signing.adhoc = c.adhoc;
        make();
        auto p = payload();
        p["release"]["critical"] = c.critical;
        if (c.minSupported)
            p["min_supported"] = *c.minSupported;
        reachPrompt(false, p);
        const core::AlertSpec& prompt = alerts.last();
        EXPECT_EQ(prompt.message, "有新版本 Larkspire 1.3.0");
        EXPECT_EQ(prompt.style, c.style);
        EXPECT_EQ(prompt.buttons, c.buttons);
        EXPECT_EQ(prompt.informative, c.opening + c.ending);
        EXPECT_EQ(prompt.releaseNotes, "发布于 2026-12-18\n\n修复若干问题");
        controller.reset();
        fs::remove_all(bundle.parent_path() / ".Larkspire-1.3.0-update.app");
    }
}

TEST_F(ControllerTest, ReleaseNotesViewText) {
    update::UpdateRelease release{
        update::SemVer(1, 3, 0), "", "", 0, "", "", "", "", false, std::nullopt};
    release.notes = " \n\t \r\n";
    release.published = "2026-12-18";
    EXPECT_EQ(update_controller::UpdateController::notesText(release), std::nullopt);
    release.notes = "\n  修复若干问题\n- 更快  \n\n";
    EXPECT_EQ(update_controller::UpdateController::notesText(release),
              "发布于 2026-12-18\n\n修复若干问题\n- 更快");
    release.published = "";
    EXPECT_EQ(update_controller::UpdateController::notesText(release), "修复若干问题\n- 更快");

    // Unicode blanks and line breaks count too: ideographic and no-break
    // spaces, the line and paragraph separators, NEL.
    release.notes = "\u3000\u00a0\n\u2028\u2029\u0085 ";
    EXPECT_EQ(update_controller::UpdateController::notesText(release), std::nullopt);
    release.notes = "\u3000\u3000修复若干问题\u3000\n\u2028";
    EXPECT_EQ(update_controller::UpdateController::notesText(release), "修复若干问题");
}

TEST_F(ControllerTest, SecondOfferOfThePreparedReleasePromptsOnlyWhenAskedOrRequired) {
    make();
    reachPrompt();
    ASSERT_EQ(alerts.shown.size(), 1u);
    controller->check(false);
    answerFetch(2, feed(payload()));
    EXPECT_EQ(alerts.shown.size(), 1u);  // automatic: nothing
    EXPECT_EQ(transport->size(), 3u);

    controller->check(true);  // manual with a prepared update: the prompt, no fetch
    EXPECT_EQ(transport->size(), 3u);
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.last().message, "有新版本 Larkspire 1.3.0");

    // The running version loses support: the flags follow and the prompt comes
    // even for an automatic check, without a new download.
    auto p = payload();
    p["min_supported"] = "1.2.5";
    p["seq"] = 13;
    controller->check(false);
    answerFetch(3, feed(p));
    ASSERT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(alerts.last().buttons, (std::vector<std::string>{"立即重新启动并更新", "退出"}));
    EXPECT_EQ(alerts.last().style, Style::warning);
    EXPECT_EQ(transport->count(Kind::download), 1u);
    EXPECT_EQ(prepareCount(), 1u);
}

TEST_F(ControllerTest, InstallOnQuitChangesTheMenuAndThePrompt) {
    make();
    reachPrompt();
    alerts.answer(0, 1);  // "退出时更新"
    EXPECT_TRUE(controller->installOnQuit());
    EXPECT_TRUE(logged("用户选择退出时更新到 1.3.0"));
    EXPECT_EQ(controller->menuTitle(), "退出时更新到 1.3.0…");
    EXPECT_NE(controller->summary().find(" · 已下载 1.3.0（退出时更新）"), std::string::npos);
    EXPECT_EQ(holds.back(), true);
    EXPECT_EQ(terminated, 0);

    controller->checkForUpdatesMenu();  // shows the prompt again, no check
    EXPECT_EQ(transport->size(), 2u);
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.last().buttons,
              (std::vector<std::string>{"立即重新启动并更新", "仍在退出时更新", "跳过这个版本"}));

    alerts.answer(1, 0);  // "立即重新启动并更新"
    EXPECT_TRUE(logged("用户选择立即重新启动并更新到 1.3.0"));
    EXPECT_EQ(terminated, 1);
}

TEST_F(ControllerTest, AnotherCopyOfTheBundleBlocksTheInstall) {
    make();
    reachPrompt();
    otherCopies = {501, 502};
    alerts.answer(0, 1);  // "退出时更新"
    EXPECT_FALSE(controller->installOnQuit());
    EXPECT_TRUE(logged("另一个 Larkspire（PID 501、502）正在用这个 App 运行：先不更新"));
    settle();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.last().message, "另一个 Larkspire 正在用这个 App 运行");
    EXPECT_EQ(alerts.last().informative,
              "它用的是另一个数据目录（用 --data-dir 打开的）。更新要替换这个 App，请先退出那一个 "
              "Larkspire，再更新。");
    EXPECT_EQ(alerts.last().style, Style::warning);
    alerts.answer(1, 0);
    settle();
    EXPECT_EQ(alerts.shown.size(), 2u);  // not required: nothing more

    alerts.answer(0, 0);  // "立即重新启动并更新"
    EXPECT_EQ(terminated, 0);
    EXPECT_FALSE(controller->installOnQuit());
}

TEST_F(ControllerTest, AnotherCopyBlockingARequiredUpdateAsksAgain) {
    make();
    auto p = payload();
    p["min_supported"] = "1.2.5";
    reachPrompt(false, p);
    otherCopies = {777};
    const std::size_t prompt = alerts.shown.size() - 1;
    alerts.answer(prompt, 0);
    settle();
    ASSERT_EQ(alerts.last().message, "另一个 Larkspire 正在用这个 App 运行");
    alerts.answer(alerts.shown.size() - 1, 0);
    settle();
    EXPECT_EQ(alerts.last().message, "有新版本 Larkspire 1.3.0");

    alerts.answer(alerts.shown.size() - 1, 1);  // "退出"
    EXPECT_EQ(terminated, 1);
    EXPECT_FALSE(controller->installOnQuit());
}

// A prompt left open while another one was answered acts as its buttons read,
// and only on the update it was shown for.
TEST_F(ControllerTest, AnOlderPromptStillOpenActsAsShown) {
    make();
    reachPrompt();  // prompt 0: "立即重新启动并更新", "退出时更新", "跳过这个版本"

    // The running version loses support meanwhile: prompt 1 offers "退出" second.
    auto p = payload();
    p["min_supported"] = "1.2.5";
    p["seq"] = 13;
    controller->check(false);
    answerFetch(2, feed(p));
    ASSERT_EQ(alerts.shown.size(), 2u);
    ASSERT_EQ(alerts.last().buttons, (std::vector<std::string>{"立即重新启动并更新", "退出"}));

    alerts.answer(0, 1);  // "退出时更新" on the older prompt
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(controller->installOnQuit());
    EXPECT_TRUE(logged("用户选择退出时更新到 1.3.0"));
}

TEST_F(ControllerTest, APromptForAnUpdateNoLongerPreparedChangesNothing) {
    make();
    reachPrompt();
    controller->checkForUpdatesMenu();  // a second prompt for the same update
    ASSERT_EQ(alerts.shown.size(), 2u);
    alerts.answer(1, 2);  // "跳过这个版本"
    ASSERT_FALSE(controller->prepared().has_value());

    alerts.answer(0, 1);  // "退出时更新" on the first prompt
    alerts.answer(0, 0);  // "立即重新启动并更新"
    EXPECT_FALSE(controller->installOnQuit());
    EXPECT_FALSE(logged("用户选择退出时更新到 1.3.0"));
    EXPECT_EQ(terminated, 0);
    EXPECT_TRUE(holds.empty() || !holds.back());

    // A newer release prepared later is not installed at quit unasked.
    controller->check(false);
    answerFetch(2, feed(payload("1.3.1", 13)));
    answerDownload(3, image);
    ASSERT_TRUE(waitFor([&] { return controller->prepared().has_value(); }));
    EXPECT_FALSE(controller->installOnQuit());
    EXPECT_EQ(alerts.last().buttons,
              (std::vector<std::string>{"立即重新启动并更新", "退出时更新", "跳过这个版本"}));
    alerts.answer(0, 2);  // "跳过这个版本" on the first prompt: 1.3.1 stays
    EXPECT_TRUE(controller->prepared().has_value());
    EXPECT_EQ(controller->state().skipped, "1.3.0");
}

TEST_F(ControllerTest, SkipRemembersTheVersionAndDeletesOnlyTheStagedCopy) {
    make();
    reachPrompt();
    const fs::path staged = *controller->prepared()->staged;
    ASSERT_TRUE(fs::exists(staged));
    controller->checkForUpdatesMenu();  // the prompt again
    alerts.answer(1, 1);                // "退出时更新": a shutdown is held back for it
    ASSERT_EQ(holds.back(), true);
    alerts.answer(0, 2);  // "跳过这个版本"
    EXPECT_EQ(holds.back(), false);
    EXPECT_FALSE(controller->installOnQuit());
    EXPECT_EQ(controller->state().skipped, "1.3.0");
    EXPECT_EQ(update::UpdateState::load(dataDir / "desktop-update").skipped, "1.3.0");
    EXPECT_FALSE(controller->prepared().has_value());
    EXPECT_EQ(controller->menuTitle(), "检查更新…");
    EXPECT_TRUE(logged("用户跳过 1.3.0"));
    ASSERT_TRUE(waitFor([&] { return !fs::exists(staged); }));
    EXPECT_TRUE(fs::exists(imagePath()));
}

TEST_F(ControllerTest, SkipDeletesAStagedCopyWithReadOnlyFolders) {
    if (writesIntoReadOnlyFolders(dir.path()))
        GTEST_SKIP() << "this process writes into read-only folders";
    make();
    reachPrompt();
    const fs::path staged = *controller->prepared()->staged;
    writeReadOnlyBundle(staged);
    alerts.answer(0, 2);  // "跳过这个版本"
    controller.reset();   // runs what the update queue holds
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(imagePath()));
}

TEST_F(ControllerTest, SaveToDownloadsPicksAFreeNameThenRevealsAndOpensIt) {
    placement = update::UpdatePlacement::notWritable("只读");
    writeFile(downloads / "Larkspire-desktop-1.3.0.iso", "old");
    writeFile(downloads / "Larkspire-desktop-1.3.0 (1).iso", "old");
    make();
    reachPrompt();
    alerts.answer(0, 0);  // "存到「下载」并打开"
    const fs::path target = downloads / "Larkspire-desktop-1.3.0 (2).iso";
    ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
    EXPECT_EQ(fileContents(target), image);
    EXPECT_EQ(fileContents(downloads / "Larkspire-desktop-1.3.0.iso"), "old");
    EXPECT_EQ(revealed, std::vector<fs::path>{target});
    EXPECT_EQ(opened, std::vector<fs::path>{target});
    EXPECT_TRUE(logged("新版安装包已存到「下载」：Larkspire-desktop-1.3.0 (2).iso"));
    EXPECT_TRUE(controller->prepared().has_value());

    alerts.answer(0, 1);  // "以后再说"
    EXPECT_EQ(terminated, 0);
}

TEST_F(ControllerTest, SaveToDownloadsFailureAdvisesOnTheFolder) {
    placement = update::UpdatePlacement::notWritable("只读");
    make();
    reachPrompt();
    downloads = dir.path() / "missing" / "Downloads";  // cannot be written into
    alerts.answer(0, 0);
    ASSERT_TRUE(waitFor([&] { return alerts.shown.size() == 2; }));
    EXPECT_EQ(alerts.last().message, "无法存到「下载」");
    const std::string& text = alerts.last().informative;
    const std::string advice = "\n\n请检查「下载」文件夹的权限，允许 Larkspire 写入，再试一次。";
    ASSERT_GT(text.size(), advice.size());
    EXPECT_EQ(text.substr(text.size() - advice.size()), advice);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(controller->prepared().has_value());
}

TEST_F(ControllerTest, RetryQuestionForAVersionThatFailedHere) {
    update::UpdateState state;
    state.failed = {"1.3.0", "1.1.0", "1.3.0"};
    fs::create_directories(dataDir / "desktop-update");
    state.save(dataDir / "desktop-update");
    make();
    controller->check(false);  // an automatic check stays quiet about it
    answerFetch(0, feed(payload()));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(loggedContaining("有新版本 1.3.0，但这台电脑上安装失败过：不提示"));

    controller->check(true);
    answerFetch(1, feed(payload()));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "Larkspire 1.3.0 在这台电脑上安装失败过");
    EXPECT_EQ(
        alerts.last().informative,
        "上次更新到 1.3.0 后，新版本没能正常启动，已自动换回 1.2.0，所以不会再自动提示这个版本。"
        "\n\n请在「帮助 → 导出诊断信息…」导出后发给发行方。也可以再试一次。");
    EXPECT_EQ(alerts.last().buttons, (std::vector<std::string>{"再试一次", "取消"}));
    EXPECT_EQ(alerts.last().style, Style::warning);

    alerts.answer(0, 1);  // "取消"
    EXPECT_EQ(controller->state().failed.size(), 3u);
    EXPECT_EQ(transport->size(), 2u);

    alerts.answer(0, 0);  // "再试一次": a manual offer
    EXPECT_EQ(controller->state().failed, std::vector<std::string>{"1.1.0"});
    EXPECT_EQ(update::UpdateState::load(dataDir / "desktop-update").failed,
              std::vector<std::string>{"1.1.0"});
    EXPECT_TRUE(logged("用户选择再试一次 1.3.0"));
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.last().message, "发现新版本 1.3.0");
    EXPECT_TRUE(waitFor([&] { return transport->count(Kind::download) == 1; }));
}

}  // namespace
}  // namespace larkspire::update_controller::testing
