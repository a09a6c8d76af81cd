// Shared pieces of the backend tests: a private temporary folder, a backend on
// the build's Larkspire.app with the stand-in service, and the stand-in's
// control and record files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/bundle_paths.h"
#include "core/version_strings.h"
#include "listener.h"
#include "platform/json.h"
#include "platform/main_queue.h"
#include "platform/plist.h"

namespace larkspire::core::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path makeTempDir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    return made ? fs::path(made) : fs::path();
}

inline std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

inline std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

// The version strings every backend test sees in the banner and the child's
// environment.
inline void useTestVersion() {
    core::Brand::setInfoPlistSource([] {
        return platform::PropertyList::parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>9.8.7</string>
<key>CFBundleVersion</key><string>42</string>
</dict></plist>)");
    });
}

// Assembled by the build like Larkspire.app, with the stand-in payload.
inline fs::path builtBundle() {
    return fs::path(LARKSPIRE_TEST_BUNDLE);
}

// A data and a log folder of the test's own, and helpers to drive a backend.
class BackendFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::MainQueue::bindToCurrentThread();
        useTestVersion();
        root_ = makeTempDir("larkspire-backend-test");
        options_.dataDir = root_ / "data";
        options_.logDir = root_ / "logs";
        BundlePaths::overrideBundle(builtBundle());
        ASSERT_TRUE(fs::exists(BundlePaths::python())) << "assemble the bundle first";
        ASSERT_TRUE(fs::exists(BundlePaths::boot())) << "the stand-in backend is missing";
    }

    void TearDown() override {
        for (auto& backend : backends_)
            backend->stopSync(500ms);
        backends_.clear();
        platform::MainQueue::runFor(50ms);  // let posted clean-ups run
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    Backend& makeBackend(BackendTiming timing = shortTiming()) {
        backends_.push_back(std::make_unique<Backend>(options_, timing));
        return *backends_.back();
    }

    static BackendTiming shortTiming() {
        BackendTiming timing;
        timing.startTimeout = 30s;  // generous: parallel and sanitizer runs are slow
        timing.healthTimeout = 1s;
        timing.pollInterval = 50ms;
        timing.replaceTimeout = 5s;
        return timing;
    }

    // Starts and turns the main loop until the answer (or the time limit).
    std::optional<Backend::StartResult> startAndWait(Backend& backend,
                                                     std::chrono::milliseconds limit = 40s) {
        auto answer = std::make_shared<std::optional<Backend::StartResult>>();
        backend.start([answer](const Backend::StartResult& result) { *answer = result; });
        platform::MainQueue::runUntil([&] { return answer->has_value(); }, limit);
        return *answer;
    }

    void waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        EXPECT_TRUE(platform::MainQueue::runUntil(done, limit));
    }

    void writeControl(const std::string& json) {
        fs::create_directories(options_.dataDir);
        writeText(options_.dataDir / "larkspire-standin.json", json);
    }

    platform::Json record() {
        auto json =
            platform::parseJson(readText(options_.dataDir / "larkspire-standin-record.json"));
        EXPECT_TRUE(json.has_value()) << "no record of the stand-in";
        return json.value_or(platform::Json::object());
    }

    std::string logText() { return readText(options_.logDir / "backend.log"); }

    fs::path root_;
    LaunchOptions options_;
    std::vector<std::unique_ptr<Backend>> backends_;
};

}  // namespace larkspire::core::testing_support
