#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/unique_fd.h"
#include "test_support.h"
#include "update/crypto.h"
#include "update/download_check.h"
#include "update/file_hash.h"
#include "update/file_move.h"
#include "update/update_transfer.h"

namespace larkspire::update {
namespace {

namespace fs = std::filesystem;

// Records each started transfer; the test plays the network's part by calling
// its handlers, as the transport's thread would.
class FakeTransport final : public TransferTransport {
  public:
    struct Started {
        Kind kind;
        TransferRequest request;
        Handlers handlers;
    };
    // Returns without calling a handler, so a transfer stays open until the test completes it.
    void start(Kind kind, TransferRequest request, Handlers handlers) override {
        started.push_back({kind, std::move(request), std::move(handlers)});
    }
    std::vector<Started> started;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UpdateTransferTest : public ::testing::Test {
  protected:
    // Declared before transfer because members are initialised in this order and transfer is built
    // from it.
    std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
    UpdateTransfer transfer{fake};
    std::vector<TransferResult> results;
    // Appends each result in order of completion, so results[1] belongs to the second transfer
    // completed in a test. It captures the fixture, which outlives the transfers.
    UpdateTransfer::Done collect() {
        return [this](TransferResult r) { results.push_back(std::move(r)); };
    }
    // Gives the handlers of the newest transfer. The reference points into a vector, so it should
    // not be kept across another fetch or download, which may move the elements.
    TransferTransport::Handlers& last() { return fake->started.back().handlers; }
    // An end without error text stands for a transport that finished normally, whatever the HTTP
    // status.
    TransferTransport::End ended(long status = 200,
                                 const std::string& url = "https://u.example.com/f") {
        TransferTransport::End end;
        end.status = status;
        end.url = url;
        return end;
    }
    TransferTransport::End failedEnd(std::string text, bool notConnected = false) {
        TransferTransport::End end;
        end.error = std::move(text);
        end.notConnected = notConnected;
        return end;
    }
    // A temporary file as the transport leaves it for onFinished.
    fs::path temporaryFile(std::string_view bytes) {
        // The counter keeps names apart within a test. The file lies in the same folder tree as
        // the destinations, so moving it does not cross file systems.
        fs::path file = dir.path() / ("tmp-" + std::to_string(counter++));
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    testing::TempDir dir;
    int counter = 0;
};

TEST_F(UpdateTransferTest, FetchAnnouncedLengthOverTheLimitStopsBeforeTheBody) {
    transfer.fetch({"https://u.example.com/feed"}, 100, collect());
    // Returning false tells the transport to stop: 101 is announced against a limit of 100. The
    // transport then reports its own error, and that text must give way to the recorded verdict.
    EXPECT_FALSE(last().onResponse({200, 101}));
    last().onComplete(failedEnd("cancelled"));  // the cancellation is reported as too large
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error(), TransferFailure::tooLarge(101));

    transfer.fetch({"https://u.example.com/feed"}, 100, collect());
    EXPECT_TRUE(last().onResponse({200, 100}));
    EXPECT_TRUE(last().onData(std::string(100, 'x')));
    last().onComplete(ended());
    ASSERT_TRUE(results[1].ok());
    EXPECT_EQ(results[1]->data, std::string(100, 'x'));

    transfer.fetch({"https://u.example.com/feed"}, 100, collect());
    EXPECT_TRUE(last().onResponse({200, -1}));  // unannounced never exceeds
}

TEST_F(UpdateTransferTest, FetchBodyAtTheLimitPassesAndOneMoreByteIsTooLarge) {
    transfer.fetch({"https://u.example.com/feed"}, 10, collect());
    EXPECT_TRUE(last().onResponse({200, -1}));
    EXPECT_TRUE(last().onData("12345"));
    EXPECT_TRUE(last().onData("67890"));
    // The end names another address than the request did, and the response must carry this final
    // one.
    last().onComplete(ended(200, "https://final.example.com/feed"));
    ASSERT_TRUE(results[0].ok());
    EXPECT_EQ(*results[0], (TransferResponse{"1234567890", std::nullopt,
                                             "https://final.example.com/feed", 200}));

    transfer.fetch({"https://u.example.com/feed"}, 10, collect());
    EXPECT_TRUE(last().onData("12345"));
    // 5 bytes plus 6 make 11, one over the limit of 10. The later "more" is refused as well and
    // leaves the reported size at 11 instead of 15.
    EXPECT_FALSE(last().onData("678901"));
    EXPECT_FALSE(last().onData("more"));  // nothing after the stop counts
    last().onComplete(failedEnd("aborted"));
    EXPECT_EQ(results[1].error(), TransferFailure::tooLarge(11));
}

TEST_F(UpdateTransferTest, StatusIsReportedNotJudged) {
    transfer.fetch({"https://u.example.com/feed"}, 100, collect());
    last().onResponse({404, 9});
    last().onData("not found");
    last().onComplete(ended(404));
    ASSERT_TRUE(results[0].ok());
    EXPECT_EQ(results[0]->status, 404);
    EXPECT_EQ(results[0]->data, "not found");
}

TEST_F(UpdateTransferTest, TransportFailures) {
    transfer.fetch({"https://u.example.com/feed"}, 100, collect());
    // The notConnected flag outweighs the text: the first failure gets the general message about
    // the connection, while the second keeps the transport's own words.
    last().onComplete(failedEnd("找不到服务器", /*notConnected=*/true));
    transfer.fetch({"https://u.example.com/feed"}, 100, collect());
    last().onComplete(failedEnd("服务器的证书无效"));
    EXPECT_EQ(results[0].error(), TransferFailure::failed("没有连接到互联网"));
    EXPECT_EQ(results[1].error(), TransferFailure::failed("服务器的证书无效"));
}

TEST_F(UpdateTransferTest, DoneRunsExactlyOnce) {
    transfer.fetch({"https://u.example.com/feed"}, 100, collect());
    last().onComplete(ended());
    // A repeated completion has to be ignored, since the caller's callback may not be prepared to
    // run again.
    last().onComplete(ended());
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(UpdateTransferTest, DownloadAnnouncedTotalOverTheLimit) {
    transfer.download({"https://u.example.com/a.iso"}, dir.path() / "a.iso", 1000, collect());
    EXPECT_EQ(fake->started.back().kind, TransferTransport::Kind::download);
    // The false answer comes from the announced length alone, before any progress is reported.
    EXPECT_FALSE(last().onResponse({200, 5000}));
    last().onComplete(failedEnd("cancelled"));
    EXPECT_EQ(results[0].error(), TransferFailure::tooLarge(5000));
    EXPECT_FALSE(fs::exists(dir.path() / "a.iso"));
}

TEST_F(UpdateTransferTest, DownloadWithoutTotalRunsUntilTheWrittenTotalPasses) {
    transfer.download({"https://u.example.com/a.iso"}, dir.path() / "a.iso", 1000, collect());
    EXPECT_TRUE(last().onResponse({200, -1}));
    // The first argument is the total written so far, not an increment. If the values were added
    // up, 600 and 1000 would already break the limit of 1000; as totals, only 1400 does.
    EXPECT_TRUE(last().onProgress(600, -1));
    EXPECT_TRUE(last().onProgress(1000, -1));
    EXPECT_FALSE(last().onProgress(1400, -1));
    last().onComplete(failedEnd("cancelled"));
    EXPECT_EQ(results[0].error(), TransferFailure::tooLarge(1400));
}

TEST_F(UpdateTransferTest, DownloadMovesTheFileOverAnExistingOne) {
    const fs::path destination = dir.path() / "a.iso";
    std::ofstream(destination) << "old image";
    transfer.download({"https://u.example.com/a.iso"}, destination, 1000, collect());
    last().onResponse({200, 9});
    last().onProgress(9, 9);
    const fs::path temporary = temporaryFile("new image");
    // Hands over the temporary file before completion is reported. The move takes the file away,
    // so afterwards the temporary path no longer exists and the destination holds the new bytes.
    last().onFinished(temporary);
    last().onComplete(ended());
    ASSERT_TRUE(results[0].ok());
    EXPECT_EQ(results[0]->file, destination);
    EXPECT_EQ(results[0]->data, "");
    EXPECT_EQ(contents(destination), "new image");
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(UpdateTransferTest, DownloadOf404IsAResponseWithItsFile) {
    const fs::path destination = dir.path() / "a.iso";
    transfer.download({"https://u.example.com/a.iso"}, destination, 1000, collect());
    last().onResponse({404, 3});
    // The body of an error page is moved into place like any other file, so a caller must check
    // status before using what lies at the destination.
    last().onFinished(temporaryFile("404"));
    last().onComplete(ended(404));
    ASSERT_TRUE(results[0].ok());
    EXPECT_EQ(results[0]->status, 404);
    EXPECT_EQ(contents(destination), "404");
}

TEST_F(UpdateTransferTest, FinishedFileOverTheLimitIsNotMoved) {
    const fs::path destination = dir.path() / "a.iso";
    transfer.download({"https://u.example.com/a.iso"}, destination, 4, collect());
    // No length is announced and no progress follows, so the 5 bytes of the finished file itself
    // are the last chance to notice the limit of 4.
    last().onResponse({200, -1});
    last().onFinished(temporaryFile("12345"));
    last().onComplete(ended());
    EXPECT_EQ(results[0].error(), TransferFailure::tooLarge(5));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(UpdateTransferTest, DownloadIntoAMissingFolderFailsWithTheMoveError) {
    // The parent folder is not created on demand; the move fails and its message becomes the
    // transfer's error.
    transfer.download({"https://u.example.com/a.iso"}, dir.path() / "missing" / "a.iso", 1000,
                      collect());
    last().onResponse({200, 2});
    last().onFinished(temporaryFile("ok"));
    last().onComplete(ended());
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ(results[0].error().kind, TransferFailure::Kind::failed);
    EXPECT_NE(results[0].error().text.find("无法移动下载的文件"), std::string::npos)
        << results[0].error().text;
}

TEST_F(UpdateTransferTest, DownloadWhoseFileNeverArrived) {
    transfer.download({"https://u.example.com/a.iso"}, dir.path() / "a.iso", 1000, collect());
    // Completion without an earlier onFinished: a normal end is not enough for a download to
    // succeed.
    last().onComplete(ended());
    EXPECT_EQ(results[0].error(), TransferFailure::failed("下载的文件不见了"));
}

TEST_F(UpdateTransferTest, MovedFileIsDeletedWhenTheJobWentOver) {
    // Defensive: an over-limit verdict after the move still removes the file.
    const fs::path destination = dir.path() / "a.iso";
    transfer.download({"https://u.example.com/a.iso"}, destination, 10, collect());
    last().onResponse({200, -1});
    last().onFinished(temporaryFile("0123456789"));
    // The move happens inside onFinished and does not wait for onComplete. Ten bytes are exactly
    // at the limit, so it goes ahead.
    EXPECT_TRUE(fs::exists(destination));
    // A late total of 11 turns the verdict round after the move, and by the time completion has
    // been handled the moved file is gone again.
    EXPECT_FALSE(last().onProgress(11, -1));
    last().onComplete(ended());
    EXPECT_EQ(results[0].error(), TransferFailure::tooLarge(11));
    EXPECT_FALSE(fs::exists(destination));
}

TEST(FileMoveTest, AcrossFileSystemsCopiesAndReplaces) {
    // /dev/shm is a tmpfs on Linux; skip where it shares the temporary folder's device.
    struct stat shm {
    }, tmp{};
    testing::TempDir target;
    // A rename cannot cross file systems, which is what forces the copy this test is after. On a
    // single device a plain rename would succeed and prove nothing about it.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(target.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    std::string pattern = "/dev/shm/larkspire-move-XXXXXX";
    // mkstemp replaces the X characters in the string itself, so from here on pattern is the path
    // of the real file.
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    // 196613 bytes: three full blocks of 64 KiB and a tail of 5, so a copy that handled only whole
    // blocks would be found out.
    const std::string bytes(3 * 65536 + 5, 'm');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const fs::path destination = target.path() / "a.iso";
    std::ofstream(destination) << "old";
    EXPECT_EQ(moveFileIntoPlace(pattern, destination), std::nullopt);
    EXPECT_EQ(contents(destination), bytes);
    EXPECT_FALSE(fs::exists(pattern));
    // Listing the folder shows that no partial or temporary copy was left beside the destination.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(target.path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"a.iso"});
}

class DownloadCheckTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path file = dir.path() / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

TEST_F(DownloadCheckTest, Digests) {
    // The digests of the empty input and of "abc" are well-known SHA-256 test values, so they
    // check the result independently of the project's own one-shot function used below.
    EXPECT_EQ(DownloadCheck::sha256(write("empty", "")).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(DownloadCheck::sha256(write("abc", "abc")).value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Exactly one chunk, and one chunk plus a byte: the same as hashing in one go.
    for (std::size_t size : {DownloadCheck::kChunkSize, DownloadCheck::kChunkSize + 1,
                             3 * DownloadCheck::kChunkSize - 7}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 31 + 7);
        const Sha256Digest direct = update::sha256(bytes);
        EXPECT_EQ(DownloadCheck::sha256(write("big", bytes)).value(),
                  hexString(std::string_view(reinterpret_cast<const char*>(direct.data()),
                                             direct.size())));
    }
    const auto missing = DownloadCheck::sha256(dir.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    // On Linux a folder can be opened for reading, but reading it fails with EISDIR, so this
    // covers a failure different from the missing file.
    const auto folder = DownloadCheck::sha256(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().code, EISDIR);
}

// Makes reproducible bytes whose pattern shifts along the file. The product alone would repeat
// every 256 bytes; the shifted index changes every 2048, so byte 0 is 0 but byte 2048 is 1, and
// neighbouring blocks of that size differ.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 11));
    return bytes;
}

std::string hexOf(const Sha256Digest& digest) {
    return hexString(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The read-ahead ring hands chunks over in order: sizes that end inside the
// first chunk, at the ring's edge, and after it wrapped round more than once.
// One hasher takes them all, small files read inline among them, so a chunk
// still holding a longer file's bytes must not leak into the next file.
TEST_F(DownloadCheckTest, ReadAheadKeepsTheOrderOfTheChunks) {
    const std::size_t ring = kReadAheadChunks * kHashChunkSize;
    FileHasher hasher;
    for (std::size_t size :
         {2 * kHashChunkSize, ring - 1, std::size_t{0}, ring, ring + 1, kHashChunkSize + 7,
          2 * ring + 3, std::size_t{100}, 3 * ring - kHashChunkSize / 2, 2 * kHashChunkSize + 1}) {
        SCOPED_TRACE(size);
        const std::string bytes = patterned(size);
        const fs::path file = write("ring", bytes);
        platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        const auto hash = hasher.hash(fd.get());
        ASSERT_TRUE(hash.ok());
        EXPECT_EQ(hash->size, size);
        EXPECT_EQ(hexOf(hash->sha256), hexOf(update::sha256(bytes)));
    }
}

// A pipe delivers short reads and has no size to plan by.
TEST_F(DownloadCheckTest, ReadAheadOfAPipe) {
    const std::string bytes = patterned(5 * kHashChunkSize + 12345);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Writing needs its own thread: the data is larger than a pipe's usual capacity, so a single
    // thread would block in write before it reached the hashing. The thread closes its end when
    // done, because the reader sees the end of the input only then.
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(ends[1], bytes.data() + at,
                                      std::min<std::size_t>(70000, bytes.size() - at));
            if (n <= 0)
                break;
            // Advances by what was really written, since write may accept less than the 70000
            // bytes offered.
            at += static_cast<std::size_t>(n);
        }
        ::close(ends[1]);
    });
    const auto hash = hashDescriptor(ends[0]);
    // Joined before the first ASSERT that follows, because a failing ASSERT returns from the test
    // and destroying a thread that is still joinable ends the whole program.
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(hash->size, bytes.size());
    EXPECT_EQ(hexOf(hash->sha256), hexOf(update::sha256(bytes)));
}

TEST_F(DownloadCheckTest, ReadErrorIsReported) {
    // Opening the folder succeeds, so the error can only arise while reading, and it has to come
    // back to the caller instead of passing for an empty input.
    platform::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto hash = hashDescriptor(folder.get());
    ASSERT_FALSE(hash.ok());
    EXPECT_EQ(hash.error(), EISDIR);
}

TEST_F(DownloadCheckTest, Verify) {
    const fs::path file = write("a.iso", "abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_EQ(DownloadCheck::verify(file, 3, digest), std::nullopt);
    EXPECT_EQ(DownloadCheck::verify(file, 3, upper), std::nullopt);
    // The arguments are the expected size and then the one found. The digest would match here, so
    // a wrong size is enough to fail. A missing file is reported in the same way, with -1 as the
    // size found.
    EXPECT_EQ(DownloadCheck::verify(file, 4, digest),
              DownloadCheck::Problem(UpdateError::sizeMismatch(4, 3)));
    EXPECT_EQ(DownloadCheck::verify(dir.path() / "missing", 3, digest),
              DownloadCheck::Problem(UpdateError::sizeMismatch(3, -1)));
    // With the size right, the digest decides.
    EXPECT_EQ(DownloadCheck::verify(file, 3, std::string(64, '0')),
              DownloadCheck::Problem(UpdateError::hashMismatch()));
    EXPECT_TRUE(fs::exists(file));  // verify never deletes
}

}  // namespace
}  // namespace larkspire::update
