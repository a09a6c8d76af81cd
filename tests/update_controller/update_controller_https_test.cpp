// One whole check and download over the network client, against the local
// HTTPS server: the feed from the configured address, its image downloaded
// into the download folder, verified and handed to the preparation.
#include <csignal>

#include "update/https_fixture.h"
#include "update/transfer_curl.h"
#include "update_controller_fixture.h"

namespace larkspire::update_controller::testing {
namespace {

TEST_F(ControllerTest, CheckAndDownloadOverHttps) {
    update::testing::HttpsServer server;
    ASSERT_TRUE(server.ok());
    update::CurlTransport::Options options;
    options.userAgent = update::updateUserAgent(kRunning);
    options.caFile = server.caFile();
    options.temporaryFolder = tmp;
    transferOverride = std::make_shared<update::UpdateTransfer>(
        std::make_shared<update::CurlTransport>(std::move(options)));

    auto p = payload();
    p["channel"] = "beta";
    p["release"]["url"] = server.url("/files/Larkspire-1.3.0.iso");
    writeFile(server.root() / "feed.json", feed(p));
    writeFile(server.root() / "Larkspire-1.3.0.iso", image);
    writeFile(dataDir / "larkspire.env",
              "LARKSPIRE_UPDATE_CHANNEL=beta\nLARKSPIRE_UPDATE_BETA_URL=" +
                  server.url("/files/feed.json") + "\n");

    make();
    controller->check(false);
    ASSERT_TRUE(waitFor([&] { return controller->prepared().has_value(); }))
        << ::testing::PrintToString(log());
    EXPECT_TRUE(logged("检查更新（测试版渠道）"));
    EXPECT_EQ(controller->state().seq.at("beta"), 12);
    EXPECT_EQ(fileContents(imagePath()), image);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.last().message, "有新版本 Larkspire 1.3.0");
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/files/feed.json", "/files/Larkspire-1.3.0.iso"}));
    EXPECT_EQ(update::updateUserAgent(kRunning), "Larkspire/1.2.0 (Linux)");
}

}  // namespace
}  // namespace larkspire::update_controller::testing
