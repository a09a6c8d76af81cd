#include "update/transfer_curl.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/version_strings.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "update/file_move.h"
#include "update/private_write.h"

namespace larkspire::update {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by all engines, so libcurl's global state is set up once even when several are created at
// the same time.
std::once_flag curlInitOnce;

// What the user reads for a failed transfer.
std::string textForCode(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return "请求超时";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "找不到服务器";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "找不到代理服务器";
        case CURLE_COULDNT_CONNECT:
            return "无法连接服务器";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "地址不是 https，已拒绝";
        case CURLE_URL_MALFORMAT:
            return "地址格式不对";
        case CURLE_TOO_MANY_REDIRECTS:
            return "重定向次数过多";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "服务器的证书无效";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
            return "无法建立安全连接";
        case CURLE_GOT_NOTHING:
            return "服务器没有返回任何内容";
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "网络连接中断";
        case CURLE_WRITE_ERROR:
            return "无法写入下载的文件";
        case CURLE_OUT_OF_MEMORY:
            return "内存不足";
        default:
            return "网络错误（curl " + std::to_string(static_cast<int>(code)) + "）";
    }
}

}  // namespace

std::string updateUserAgent(const std::string& fullVersion) {
    return "Larkspire/" + fullVersion + " (Linux)";
}

std::string updateUserAgent() {
    return updateUserAgent(core::Brand::fullVersion());
}

CurlTransport::Options CurlTransport::standardOptions() {
    Options options;
    options.userAgent = updateUserAgent();
    return options;
}

bool hasNetworkInterface() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return true;  // cannot tell: do not claim offline
    bool connected = false;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Entries without an address must be skipped before sa_family is read through the pointer;
        // loopback says nothing about a network.
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_RUNNING))
            continue;
        const int family = entry->ifa_addr->sa_family;
        // The list also holds link-layer entries, so an interface that is up but has no IP address
        // does not count.
        if (family == AF_INET || family == AF_INET6) {
            connected = true;
            break;
        }
    }
    ::freeifaddrs(list);
    return connected;
}

// Owns the thread, the multi handle and every transfer. A transfer moves from pending to active
// and is destroyed there after its completion; one that cannot begin completes and is destroyed
// without reaching active.
struct CurlTransport::Engine {
    // The state of one request. Curl keeps raw pointers to it, so it lives on the heap and is
    // moved only by its owning pointer; its address stays the same until finish has released the
    // easy handle.
    struct Transfer {
        Engine* engine = nullptr;
        Kind kind = Kind::fetch;
        TransferRequest request;
        Handlers handlers;
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        std::filesystem::path temporary;
        platform::UniqueFd file;
        std::int64_t written = 0;
        // -1 means the length is unknown, either because no final response head has come or
        // because the server announced none.
        std::int64_t expected = -1;
        bool headSent = false;
        bool inResponseHead = false;  // between a status line and its blank line
        bool locationSeen = false;    // in the header block being read
        bool redirected = false;      // a redirect hop was followed
        bool cancelled = false;
        // Set by onProgress so that finish can report a time-out; curl itself only knows that a
        // callback aborted.
        bool idleExpired = false;
        // The text of a failed write, kept here because curl would report only a general write
        // error.
        std::optional<std::string> localError;
        std::chrono::milliseconds idle{0};
        Clock::time_point lastActivity;
        curl_off_t lastReceived = 0;
    };

    explicit Engine(Options o) : options(std::move(o)) {
        std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (!options.isConnected)
            options.isConnected = hasNetworkInterface;
        multi = curl_multi_init();
        // Started last, since run uses the multi handle and the options at once.
        thread = std::thread([this] { run(); });
    }

    ~Engine() {
        if (std::this_thread::get_id() == thread.get_id()) {
            // Joining itself would never return; a completion must not drop the
            // transport's last owner.
            std::fprintf(stderr, "larkspire: update transport destroyed on its own thread\n");
            std::abort();
        }
        {
            // Set under the mutex, so a concurrent enqueue either gets its transfer in before the
            // last swap or sees the flag and refuses. The multi handle may go only after the join,
            // because the thread uses it to the end.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        curl_multi_cleanup(multi);
    }

    void enqueue(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!stopping) {
                pending.push_back(std::move(transfer));
                transfer = nullptr;
            }
        }
        // Still set only when the transfer was refused. The handler is called outside the lock,
        // since a handler that calls start would otherwise lock the same mutex twice.
        if (transfer) {
            End end;
            end.error = "下载已取消";
            transfer->handlers.onComplete(end);
            return;
        }
        curl_multi_wakeup(multi);
    }

    void run() {
        pthread_setname_np(pthread_self(), "update-transfer");
        while (true) {
            std::deque<std::unique_ptr<Transfer>> arrived;
            bool stop = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Takes the whole queue at once, so that begin can open files and call handlers
                // without holding the mutex.
                arrived.swap(pending);
                stop = stopping;
            }
            // Also done when stopping: a transfer that arrived late is begun and then ended by the
            // loop below, so it still gets its completion.
            for (auto& transfer : arrived)
                begin(std::move(transfer));
            if (stop)
                break;
            int running = 0;
            curl_multi_perform(multi, &running);
            collectFinished();
            // Sleeps until a socket is ready, a wake-up comes or 200 ms pass. A wake-up sent just
            // before this call is not lost; it makes the call return at once.
            curl_multi_poll(multi, nullptr, 0, 200, nullptr);
        }
        // Whatever is still in flight ends now, each with its one completion.
        while (!active.empty()) {
            Transfer* transfer = active.front().get();
            // Must leave the multi handle first, because finish frees the easy handle.
            curl_multi_remove_handle(multi, transfer->easy);
            finish(*transfer, CURLE_ABORTED_BY_CALLBACK, "下载已取消");
            active.pop_front();
        }
    }

    // Takes ownership. On an early return the transfer has had its completion and is destroyed
    // here, before curl knows of it.
    void begin(std::unique_ptr<Transfer> owned) {
        Transfer& t = *owned;
        t.engine = this;
        t.idle = t.request.idleTimeout.value_or(options.idleTimeout);
        t.lastActivity = Clock::now();

        if (t.kind == Kind::download) {
            const auto folder =
                options.temporaryFolder ? options.temporaryFolder : privateTemporaryFolder();
            if (!folder) {
                End end;
                end.error = "无法使用临时文件夹";
                t.handlers.onComplete(end);
                return;
            }
            t.temporary = *folder / (".download-" + platform::randomHex(8) + ".part");
            // O_EXCL refuses a name that already exists, links included, so the download writes
            // only to a file it has just created; mode 0600 keeps other users out.
            t.file.reset(::open(t.temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!t.file) {
                End end;
                end.error = systemFailure("无法建立下载用的临时文件", errno);
                t.handlers.onComplete(end);
                return;
            }
        }

        t.easy = curl_easy_init();
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        // Curl must not use signals for its time-outs in a process with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Set for the first address and for redirects alike. Both violations end in
        // CURLE_UNSUPPORTED_PROTOCOL; finish tells them apart by the redirected flag.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 demands that the certificate names the host, beyond having a valid chain.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options.caFile)
            curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile->c_str());
        // Connecting gets the idle limit as its own limit; the total time-out below covers the
        // transfer as a whole.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.idle.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
        if (!options.userAgent.empty())
            curl_easy_setopt(e, CURLOPT_USERAGENT, options.userAgent.c_str());
        for (const auto& [name, value] : t.request.headers) {
            std::string line = name;
            line += ": ";
            line += value;
            // Curl copies the line into the list but does not copy the list itself, so it must
            // live until finish frees it.
            t.headers = curl_slist_append(t.headers, line.c_str());
        }
        if (t.headers)
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // Without this curl would not call onProgress, and the idle time-out would not work.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

        curl_multi_add_handle(multi, e);
        // Moves only the owning pointer; the addresses given to curl above stay valid.
        active.push_back(std::move(owned));
    }

    // Header lines of every response, redirect hops included; the final
    // response is judged once its header block ends.
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const size_t length = size * count;
        t.lastActivity = Clock::now();
        const std::string_view line(data, length);
        // A status line opens a new block, so a Location header from an earlier hop must not count
        // for this response.
        if (line.substr(0, 5) == "HTTP/") {
            t.inResponseHead = true;
            t.locationSeen = false;
            return length;
        }
        // Trailers of a chunked body come without a status line: not a response.
        if (!t.inResponseHead)
            return length;
        if (line != "\r\n" && line != "\n") {
            if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0)
                t.locationSeen = true;
            return length;
        }
        t.inResponseHead = false;
        long status = 0;
        // Here the block is complete. A 302 with Location is a hop and is not reported; a 304, or
        // a 302 without Location, goes to onResponse as the final answer.
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200)
            return length;  // 1xx interim answers
        // A redirect that curl follows is a hop: its own length does not count.
        if (status >= 300 && status < 400 && status != 304 && t.locationSeen) {
            t.redirected = true;
            return length;
        }
        curl_off_t announced = -1;
        curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        t.expected = announced;
        t.headSent = true;
        // False from the handler ends the transfer: returning 0 for a non-empty line makes curl
        // abort.
        if (!t.handlers.onResponse(Head{status, static_cast<std::int64_t>(announced)})) {
            t.cancelled = true;
            return 0;
        }
        return length;
    }

    // A fetch passes each chunk to onData; a download writes it to the temporary file and then
    // reports the running total. Taking fewer bytes than given makes curl abort, so 0 is the way
    // to stop.
    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const size_t length = size * count;
        t.lastActivity = Clock::now();
        if (t.cancelled)
            return 0;
        if (t.kind == Kind::fetch) {
            if (!t.handlers.onData(std::string_view(data, length))) {
                t.cancelled = true;
                return 0;
            }
            return length;
        }
        const char* p = data;
        size_t left = length;
        // write may accept only part of the chunk, so the loop goes on with the rest; a signal is
        // no error and the same bytes are tried again.
        while (left > 0) {
            const ssize_t n = ::write(t.file.get(), p, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                t.localError = systemFailure("无法写入下载的文件", errno);
                return 0;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        // Reached only when the whole chunk has been written, so the total matches the file's
        // length.
        t.written += static_cast<std::int64_t>(length);
        if (!t.handlers.onProgress(t.written, t.expected)) {
            t.cancelled = true;
            return 0;
        }
        return length;
    }

    // Runs on every turn of the transfer, also while nothing arrives: the idle
    // timer fires when no byte came for the idle time-out.
    static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        auto& t = *static_cast<Transfer*>(user);
        const auto now = Clock::now();
        // Curl calls this even when nothing moved, so only a changed counter counts as activity.
        if (received != t.lastReceived) {
            t.lastReceived = received;
            t.lastActivity = now;
        }
        // With an idle limit of 30 s and the last byte at second 100, the first call after second
        // 130 ends the transfer. The non-zero return makes curl abort.
        if (now - t.lastActivity > t.idle) {
            t.idleExpired = true;
            return 1;
        }
        return 0;
    }

    void collectFinished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            // Copied out first, because the message is no longer valid once its handle is removed.
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, easy);
            for (auto it = active.begin(); it != active.end(); ++it) {
                if ((*it)->easy == easy) {
                    // A handler that starts another transfer from here adds only to pending, so
                    // the iterator stays valid.
                    finish(**it, code, std::nullopt);
                    active.erase(it);
                    break;
                }
            }
        }
    }

    // Builds the End and releases what the transfer holds. Everything asked of the easy handle
    // comes first, since the cleanup further down frees it; the completion comes last, when the
    // file and the curl objects are gone.
    void finish(Transfer& t, CURLcode code, const std::optional<std::string>& forced) {
        End end;
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        end.status = status;
        // The address after redirects is given only when a final response was reported.
        if (t.headSent) {
            char* url = nullptr;
            curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
            if (url)
                end.url = url;
        }
        // The order matters: a shutdown, a failed write and an idle stop also reach curl as
        // general errors, so the more exact reason has to be looked at before the code.
        if (forced) {
            end.error = forced;
        } else if (t.localError) {
            end.error = t.localError;
        } else if (t.idleExpired) {
            end.error = textForCode(CURLE_OPERATION_TIMEDOUT);
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL && t.redirected) {
            // The first address was https; a hop tried to leave it.
            end.error = std::string(kInsecureRedirectText);
            end.insecureRedirect = true;
        } else if (code != CURLE_OK) {
            end.error = textForCode(code);
            // Only failures to reach a server ask whether the computer is offline: an unresolved
            // host with no active interface sets notConnected, a broken connection later on does
            // not.
            if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
                code == CURLE_COULDNT_RESOLVE_PROXY) {
                end.notConnected = !engineOptionsConnected();
            }
        }
        if (t.kind == Kind::download && t.file) {
            // Flushed and closed before onFinished sees the path, so the handler gets a complete
            // file. It has to take the file during that call, because the path is unlinked right
            // after; once the file has been moved away, the unlink finds nothing.
            const bool flushed = ::fsync(t.file.get()) == 0;
            t.file.reset();
            if (!end.error && !flushed)
                end.error = systemFailure("无法写入下载的文件", errno);
            if (!end.error)
                t.handlers.onFinished(t.temporary);
            ::unlink(t.temporary.c_str());
        }
        curl_slist_free_all(t.headers);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        t.handlers.onComplete(end);
    }

    bool engineOptionsConnected() const { return options.isConnected(); }

    Options options;
    CURLM* multi = nullptr;
    // Guards pending and stopping, the two fields that callers and the transfer thread both change
    // or read while it runs.
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> pending;
    bool stopping = false;
    std::list<std::unique_ptr<Transfer>> active;  // touched only on the transfer thread
    std::thread thread;
};

CurlTransport::CurlTransport(Options options)
    : engine_(std::make_unique<Engine>(std::move(options))) {}

// Defined here because deleting the engine through unique_ptr needs its complete type.
CurlTransport::~CurlTransport() = default;

// Only queues the request and does not wait for the network; the outcome arrives through the
// handlers.
void CurlTransport::start(Kind kind, TransferRequest request, Handlers handlers) {
    auto transfer = std::make_unique<Engine::Transfer>();
    transfer->kind = kind;
    transfer->request = std::move(request);
    transfer->handlers = std::move(handlers);
    engine_->enqueue(std::move(transfer));
}

}  // namespace larkspire::update
