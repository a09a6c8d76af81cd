/*
 * Runs each transfer through a Job that its handlers share. The handlers track sizes, store the
 * body or move the file, and cancel by returning false once the limit is broken. They do not
 * report to the caller; they only record what happened, and complete turns that record into the
 * single result when the transport ends.
 */
#include "update/update_transfer.h"

#include "update/file_move.h"

namespace larkspire::update {

namespace {

// One transfer in flight. Touched only on the transport's thread.
struct Job {
    // Inclusive: a size equal to the limit passes.
    std::int64_t limit = 0;
    std::optional<std::filesystem::path> destination;  // downloads only
    UpdateTransfer::Done done;
    std::string data;
    // Bytes so far; once over is set, the size that broke the limit.
    std::int64_t received = 0;
    bool over = false;
    std::optional<std::filesystem::path> moved;
    std::optional<std::string> moveError;
};

// Frees the partial body at once, since the Job lives on until the transport drops its handlers.
// Clearing alone would keep the capacity.
void markOver(Job& job, std::int64_t size) {
    job.over = true;
    job.received = size;
    job.data.clear();
    job.data.shrink_to_fit();
}

void complete(Job& job, const TransferTransport::End& end) {
    if (!job.done)
        return;  // completion already delivered
    // A moved-from std::function has an unspecified state, so the explicit null is what makes the
    // guard above reliable.
    const UpdateTransfer::Done done = std::move(job.done);
    job.done = nullptr;
    // Tested first because a cancelled transfer may also end with an error, which would hide the
    // real cause. The redirect is tested before the general error for the same reason.
    if (job.over) {
        if (job.moved)
            (void)removeFileIfPresent(*job.moved);
        done(TransferFailure::tooLarge(job.received));
        return;
    }
    if (end.insecureRedirect) {
        done(TransferFailure::insecureRedirect());
        return;
    }
    if (end.error) {
        done(TransferFailure::failed(end.notConnected ? std::string(kNotConnectedText)
                                                      : *end.error));
        return;
    }
    if (!job.destination || job.moved) {
        done(TransferResponse{std::move(job.data), job.moved, end.url, end.status});
        return;
    }
    // Only a download gets here: it ended without an error, but no file reached the destination.
    // The fallback text covers the case where no move error was recorded.
    done(TransferFailure::failed(job.moveError.value_or("下载的文件不见了")));
}

}  // namespace

UpdateTransfer::UpdateTransfer(std::shared_ptr<TransferTransport> transport)
    : transport_(std::move(transport)) {}

void UpdateTransfer::fetch(TransferRequest request, std::int64_t limit, Done done) {
    // The handlers own the Job jointly and do not capture this, so it outlives the call and does
    // not depend on the UpdateTransfer object.
    auto job = std::make_shared<Job>();
    job->limit = limit;
    job->done = std::move(done);

    TransferTransport::Handlers handlers;
    handlers.onResponse = [job](const TransferTransport::Head& head) {
        // A length that is not announced (-1) never exceeds a limit.
        if (job->limit < head.expectedLength) {
            markOver(*job, head.expectedLength);
            return false;
        }
        return true;
    };
    handlers.onData = [job](std::string_view chunk) {
        if (job->over)
            return false;
        // Counted before appending, so data never exceeds the limit: with limit 100 and 90
        // received, a chunk of 20 is refused and 110 is reported.
        job->received += static_cast<std::int64_t>(chunk.size());
        if (job->limit < job->received) {
            markOver(*job, job->received);
            return false;
        }
        job->data.append(chunk);
        return true;
    };
    // Unused by a fetch but still set, since calling an empty std::function throws.
    handlers.onProgress = [](std::int64_t, std::int64_t) { return true; };
    handlers.onFinished = [](const std::filesystem::path&) {};
    handlers.onComplete = [job](const TransferTransport::End& end) { complete(*job, end); };
    transport_->start(TransferTransport::Kind::fetch, std::move(request), std::move(handlers));
}

void UpdateTransfer::download(TransferRequest request,
                              std::filesystem::path destination,
                              std::int64_t limit,
                              Done done) {
    auto job = std::make_shared<Job>();
    job->limit = limit;
    job->destination = std::move(destination);
    job->done = std::move(done);

    TransferTransport::Handlers handlers;
    const auto progress = [job](std::int64_t written, std::int64_t expected) {
        if (job->over)
            return false;
        job->received = written;
        // An unannounced total of -1 passes. With limit 100, 40 written and 300 expected, the
        // transfer stops early and reports 300.
        if (job->limit >= written && job->limit >= expected)
            return true;
        markOver(*job, std::max(written, expected));
        return false;
    };
    handlers.onResponse = [progress](const TransferTransport::Head& head) {
        // The first progress report: an announced total over the limit stops the
        // download before any body is written.
        return progress(0, head.expectedLength);
    };
    handlers.onData = [](std::string_view) { return true; };
    handlers.onProgress = progress;
    handlers.onFinished = [job](const std::filesystem::path& temporary) {
        if (job->over || !job->destination)
            return;
        const std::int64_t size = fileSize(temporary).value_or(0);
        if (job->limit < size) {
            markOver(*job, size);
            return;
        }
        // Comes after the size check, so an oversized download leaves an existing file at the
        // destination untouched.
        if (auto error = removeFileIfPresent(*job->destination)) {
            job->moveError = std::move(error);
            return;
        }
        // Must happen within this call, because the transport removes the temporary file
        // afterwards.
        if (auto error = moveFileIntoPlace(temporary, *job->destination)) {
            job->moveError = std::move(error);
            return;
        }
        // Set only after the move succeeded; complete takes it as proof that the file is in place.
        job->moved = job->destination;
    };
    handlers.onComplete = [job](const TransferTransport::End& end) { complete(*job, end); };
    transport_->start(TransferTransport::Kind::download, std::move(request), std::move(handlers));
}

}  // namespace larkspire::update
