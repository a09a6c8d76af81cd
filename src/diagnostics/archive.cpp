// Writing the diagnostics archive: the private staging folder, the zip and the
// move into the destination folder; and the export that drives it.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "diagnostics/text_util.h"
#include "platform/expected.h"
#include "platform/main_queue.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/random.h"
#include "platform/remove_tree.h"
#include "platform/serial_queue.h"
#include "platform/unique_fd.h"

namespace larkspire::diagnostics {

namespace {

namespace fs = std::filesystem;
using Failure = Diagnostics::Failure;
using Result = Diagnostics::Result;

// Collects the diagnostics in a private staging folder, zips it and places the zip in the
// destination under a name not yet taken. exportArchive runs on the main thread: it joins a
// running export through the shared list of waiting completions, or starts one by fixing the
// redactor and posting a job to the serial worker. That job asks the backend with fetchBackend,
// hands the answers to write, and posts the result back to the main thread, where the waiting
// completions are called. write stages the texts before zipFolder reads them, and
// moveIntoDestination runs last, so a failure before it leaves the destination untouched.
Failure failureOf(const platform::Error& error) {
    return Failure{error.message};
}

std::string systemText(int error) {
    return platform::Error::fromErrno(error).message;
}

// Removes a folder tree when it goes out of scope; failures are ignored.
class RemoveOnExit {
  public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit() {
        if (!path_.empty())
            (void)platform::removeTree(path_);
    }

  private:
    fs::path path_;
};

platform::Expected<void> writeText(const fs::path& file, const std::string& text) {
    return platform::writePrivateAtomically(file, text);
}

// The staging folder's entries, folders before their contents, names sorted.
void collectEntries(const fs::path& root,
                    const fs::path& relative,
                    std::vector<std::pair<fs::path, bool>>& entries) {
    std::vector<fs::path> children;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / relative, error))
        children.push_back(entry.path().filename());
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) {
        std::error_code statusError;
        // symlink_status looks at the link itself, so a link to a folder counts as a non-folder
        // and the recursion cannot leave the tree or run in a circle.
        const bool isDir =
            fs::is_directory(fs::symlink_status(root / relative / child, statusError));
        // The folder goes in before its contents, and paths stay relative to root, so with
        // relative = top a log is listed as top/logs/backend.log.
        entries.emplace_back(relative / child, isDir);
        if (isDir)
            collectEntries(root, relative / child, entries);
    }
}

// Zips the folder `parent / top` in process, as one top-level folder `top`,
// with UTF-8 names. The zip is created with mode 0600. Gives the archive
// library's error text on failure.
std::optional<std::string> zipFolder(const fs::path& parent,
                                     const std::string& top,
                                     const fs::path& zipPath) {
    platform::UniqueFd fd(
        ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return systemText(errno);

    struct archive* zip = archive_write_new();
    if (!zip)
        return std::string("out of memory");
    // The error text belongs to the archive object, so it is copied into message before
    // archive_write_free releases it. This helper serves errors reported by libarchive; the
    // branches for failed system calls free the archive themselves.
    auto failed = [&]() -> std::optional<std::string> {
        const char* text = archive_error_string(zip);
        std::string message = text ? text : "unknown archive error";
        archive_write_free(zip);
        return message;
    };
    // libarchive takes the format first, then the options of that format, then the output; entry
    // headers can only follow the open.
    if (archive_write_set_format_zip(zip) != ARCHIVE_OK)
        return failed();
    if (archive_write_set_format_option(zip, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK)
        return failed();
    // The archive borrows the descriptor and does not close it: fd stays open after
    // archive_write_free, which the fsync and close below depend on.
    if (archive_write_open_fd(zip, fd.get()) != ARCHIVE_OK)
        return failed();

    std::vector<std::pair<fs::path, bool>> entries{{fs::path(top), true}};
    collectEntries(parent, top, entries);
    std::vector<char> buffer(1 << 16);
    for (const auto& [relative, isDir] : entries) {
        const fs::path file = parent / relative;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) {
            archive_write_free(zip);
            return systemText(errno);
        }
        struct archive_entry* entry = archive_entry_new();
        const std::string name = relative.generic_string() + (isDir ? "/" : "");
        archive_entry_set_pathname_utf8(entry, name.c_str());
        archive_entry_set_filetype(entry, isDir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, info.st_mode & 0777);
        archive_entry_set_mtime(entry, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        archive_entry_set_size(entry, isDir ? 0 : info.st_size);
        const int header = archive_write_header(zip, entry);
        archive_entry_free(entry);
        if (header != ARCHIVE_OK)
            return failed();
        if (isDir)
            continue;
        platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!in) {
            const int error = errno;
            archive_write_free(zip);
            return systemText(error);
        }
        for (;;) {
            const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                const int error = errno;
                archive_write_free(zip);
                return systemText(error);
            }
            if (got == 0)
                break;
            if (archive_write_data(zip, buffer.data(), static_cast<std::size_t>(got)) != got)
                return failed();
        }
    }
    // Closing writes the zip's central directory, without which the file is incomplete, so its
    // result is checked before the archive is freed.
    if (archive_write_close(zip) != ARCHIVE_OK)
        return failed();
    archive_write_free(zip);
    // The contents are pushed to disk before the caller gives the file its final name, so that
    // name does not appear for data still held only in memory.
    if (::fsync(fd.get()) != 0)
        return systemText(errno);
    if (::close(fd.release()) != 0)
        return systemText(errno);
    return std::nullopt;
}

// Puts source at target without ever replacing an existing file: renameat2
// with RENAME_NOREPLACE, or link and unlink where the file system refuses the
// flag. Gives 0 or the error number.
int placeExclusively(const fs::path& source, const fs::path& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int error = errno;
    // Only these two errors mean that the flag or the call is unavailable. Others, above all
    // EEXIST and EXDEV, go to moveIntoDestination, which acts on them.
    if (error != EINVAL && error != ENOSYS)
        return error;
    // link also refuses an existing target with EEXIST, so the fallback keeps the same promise;
    // the source name is removed only once the target exists.
    if (::link(source.c_str(), target.c_str()) != 0)
        return errno;
    ::unlink(source.c_str());
    return 0;
}

// A private copy of file in folder, for a move across file systems.
platform::Expected<void> copyFile(const fs::path& from, const fs::path& to) {
    platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in)
        return platform::Error::fromErrno(errno);
    platform::UniqueFd out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out)
        return platform::Error::fromErrno(errno);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return platform::Error::fromErrno(errno);
        if (got == 0)
            break;
        // write may take fewer bytes than offered: with got at 65536 and a first put of 40000,
        // done becomes 40000 and the next round offers the remaining 25536.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return platform::Error::fromErrno(errno);
            done += put;
        }
    }
    if (::fsync(out.get()) != 0)
        return platform::Error::fromErrno(errno);
    if (::close(out.release()) != 0)
        return platform::Error::fromErrno(errno);
    return {};
}

// Tries base.zip, base-2.zip and so on up to base-99.zip until placeExclusively succeeds, then
// gives up. source is the staged zip at first and becomes the partial copy once the destination
// proves to be on another volume.
Result moveIntoDestination(const fs::path& zip,
                           const fs::path& destination,
                           const std::string& base,
                           const fs::path& home) {
    const std::string shown = tildePath(destination, home);
    fs::path source = zip;
    fs::path partial;
    // Holds a reference, so it sees the path that is assigned to partial later. While that path is
    // set, leaving the function by any return unlinks the file; an empty path means there is
    // nothing to remove.
    struct RemovePartial {
        fs::path& path;
        ~RemovePartial() {
            if (!path.empty())
                ::unlink(path.c_str());
        }
    } removePartial{partial};

    auto cannotSave = [&](const std::string& why) {
        return Failure{"无法保存到 " + shown + "：" + why};
    };
    // n grows only when a name is taken, so the switch to a copy tries the same name again instead
    // of skipping a number.
    for (int n = 1; n <= 99;) {
        const fs::path candidate =
            destination / (n == 1 ? base + ".zip" : base + "-" + std::to_string(n) + ".zip");
        const int error = placeExclusively(source, candidate);
        if (error == 0) {
            partial.clear();  // placed under the candidate's name
            return candidate;
        }
        if (error == EEXIST) {
            ++n;
            continue;
        }
        // The test source == zip lets the copy be made once: a second EXDEV, now from the partial
        // file, falls through to cannotSave instead of looping.
        if (error == EXDEV && source == zip) {
            // Another volume: a copy beside the destination is placed instead,
            // starting with the same name.
            partial = destination / ("." + base + "-" + platform::randomUuid() + ".partial");
            if (auto copied = copyFile(zip, partial); !copied) {
                // The failed copy may have left a part of the file.
                return cannotSave(copied.error().message);
            }
            source = partial;
            continue;
        }
        return cannotSave(systemText(error));
    }
    return Failure{"「" + shown + "」里同名的诊断信息太多了"};
}

// The worker of the exports; never destroyed, so that an export still running
// when the process exits does not run into a destroyed queue.
platform::SerialQueue& exportQueue() {
    static platform::SerialQueue* queue = new platform::SerialQueue("larkspire.diagnostics");
    return *queue;
}

// Completions waiting for the running export (main thread only).
std::vector<Diagnostics::Completion>*& waitingCompletions() {
    // The pointer itself is the state: null means no export is running, otherwise it owns the list
    // in order of request. It needs no lock because only the main thread touches it.
    static std::vector<Diagnostics::Completion>* waiting = nullptr;
    return waiting;
}

}  // namespace

Diagnostics::Answers Diagnostics::fetchBackend(const BackendState& state) {
    Answers answers;
    // An empty map tells the writers that nothing was asked: summary leaves out the request lines
    // and backendAnswersText writes its note.
    if (!state.running || state.port <= 0)
        return answers;
    auto ask = [&state](const std::string& path) {
        platform::HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(state.port) + "/" + path;
        request.headers.emplace_back("Authorization", "Bearer " + state.token);
        request.timeout = httpTimeout;
        const auto started = std::chrono::steady_clock::now();
        const platform::HttpResponse response = platform::httpGet(request);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        return answerFrom(response, ms);
    };
    const auto& list = requests();
    // Sized before the threads start: each thread writes its own element and the vector never
    // moves, so no lock is needed.
    std::vector<Answer> results(list.size());
    {
        std::vector<std::thread> threads;
        // Starts at 1 because the calling thread takes request 0 itself. If both requests hit the
        // five-second limit, the wait is about five seconds, not ten. i is captured by value since
        // the loop goes on changing it.
        for (std::size_t i = 1; i < list.size(); ++i)
            threads.emplace_back([&, i] { results[i] = ask(list[i].first); });
        results[0] = ask(list[0].first);
        for (std::thread& thread : threads)
            thread.join();
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        answers[list[i].first] = std::move(results[i]);
    return answers;
}

Result Diagnostics::write(const fs::path& destination,
                          const Context& context,
                          const Answers& answers,
                          const Redactor& redactor) {
    auto temporary = platform::privateTemporaryDirectory();
    if (!temporary) {
        // A folder refused by the check itself is told in the user's words.
        if (temporary.error().code == 0)
            return Failure{"临时文件夹 " + platform::temporaryDirectory().string() +
                           " 不是只有你能访问的文件夹"};
        return failureOf(temporary.error());
    }
    const fs::path stagingRoot = *temporary / ("larkspire-diagnostics-" + platform::randomUuid());
    const RemoveOnExit removeStaging(stagingRoot);

    const std::string base = baseName(context.now, context.system->timeZoneIdentifier());
    const fs::path staging = stagingRoot / base;
    // Has to create staging along with logs, as the texts written straight into staging next have
    // no other step that makes it.
    if (auto made = platform::makePrivateDir(staging / "logs"); !made)
        return failureOf(made.error());

    using Profile = Redactor::Profile;
    if (auto written = writeText(staging / "summary.txt",
                                 redactor.apply(summary(context, answers), Profile::log) + "\n");
        !written)
        return failureOf(written.error());
    if (auto written = writeText(staging / "backend.json", backendAnswersText(answers, redactor));
        !written)
        return failureOf(written.error());
    if (auto written = writeText(staging / "config-keys.txt", configKeys(context.dataDir));
        !written)
        return failureOf(written.error());

    std::vector<std::string> logs;
    for (const char* name : {"backend.log", "backend.log.1", "update.log"}) {
        std::optional<std::string> text = tail(context.logDir / name, logTailBytes);
        if (!text)
            continue;
        if (auto written = writeText(staging / "logs" / name, redactor.apply(*text, Profile::log));
            !written)
            return failureOf(written.error());
        logs.emplace_back(name);
    }

    const std::vector<fs::path> reports = crashReports(context.crashDir, context.now);
    if (!reports.empty()) {
        if (auto made = platform::makePrivateDir(staging / "crash"); !made)
            return failureOf(made.error());
        for (const fs::path& report : reports) {
            std::optional<std::string> bytes = readWholeFile(report);
            if (!bytes)
                continue;
            const std::string text = redactor.apply(decodeUtf8Lossy(*bytes), Profile::crash);
            if (auto written = writeText(staging / "crash" / report.filename(), text); !written)
                return failureOf(written.error());
        }
    }

    if (auto written = writeText(staging / "README.txt", readme(logs, reports.size())); !written)
        return failureOf(written.error());

    // The zip lies beside the base folder and not in it, so it cannot include itself, and
    // removeStaging covers it too.
    const fs::path zipPath = stagingRoot / (base + ".zip");
    if (std::optional<std::string> error = zipFolder(stagingRoot, base, zipPath))
        return Failure{"压缩失败（" + *error + "）"};
    if (::chmod(zipPath.c_str(), 0600) != 0)
        return failureOf(platform::Error::fromErrno(errno));

    return moveIntoDestination(zipPath, destination, base, context.system->homeDirectory());
}

void Diagnostics::exportArchive(const fs::path& destination,
                                Context context,
                                Completion completion) {
    platform::MainQueue::assertMainThread();
    auto*& waiting = waitingCompletions();
    if (waiting) {
        waiting->push_back(std::move(completion));
        return;
    }
    waiting = new std::vector<Completion>{std::move(completion)};

    // Built here, from the state the caller saw; used on the worker.
    auto redactor = std::make_shared<const Redactor>(redactorFor(context.backend, *context.system));
    // The context is moved only after the redactor was built from it. destination is captured as a
    // copy, because the caller's reference may be gone when the job runs.
    exportQueue().post([destination, context = std::move(context), redactor] {
        const Answers answers = fetchBackend(context.backend);
        Result result = write(destination, context, answers, *redactor);
        platform::MainQueue::post([result = std::move(result)] {
            auto*& waiting = waitingCompletions();
            std::unique_ptr<std::vector<Completion>> callbacks(waiting);
            // Cleared before the callbacks run: a callback that asks for another export then
            // starts a new one, instead of adding to the list being walked here, where it would
            // disturb the loop and be lost.
            waiting = nullptr;
            // Requests are answered in the order they came; an empty completion is skipped, since
            // calling an empty std::function throws.
            for (const Completion& callback : *callbacks)
                if (callback)
                    callback(result);
        });
    });
}

}  // namespace larkspire::diagnostics
