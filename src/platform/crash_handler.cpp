#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/private_file.h"

namespace larkspire::platform {

namespace {

// Everything the handler needs is prepared at installation: once a fatal signal
// arrives, only async-signal-safe calls are made (open, write, close,
// clock_gettime, sigaction, raise) plus backtrace(), whose library is loaded
// beforehand so that it does not allocate.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kMaxFrames = 128;

char gDirectory[PATH_MAX];
char gProgram[64];
char gExecutable[PATH_MAX];
long gUtcOffsetSeconds = 0;  // local time's offset when the handler was installed
std::atomic<bool> gHandling{false};

// A fixed buffer that formats without allocating.
class Line {
  public:
    Line& text(const char* s) {
        while (*s && length_ < sizeof buffer_ - 1)
            buffer_[length_++] = *s++;
        return *this;
    }
    Line& number(std::uint64_t value, int minDigits = 1, int base = 10) {
        char digits[32];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % static_cast<unsigned>(base)];
            value /= static_cast<unsigned>(base);
        } while (value != 0 && count < 32);
        while (count < minDigits && count < 32)
            digits[count++] = '0';
        while (count > 0 && length_ < sizeof buffer_ - 1)
            buffer_[length_++] = digits[--count];
        return *this;
    }
    Line& signedNumber(long value) {
        if (value < 0) {
            text("-");
            return number(static_cast<std::uint64_t>(-value));
        }
        return number(static_cast<std::uint64_t>(value));
    }
    const char* c_str() {
        buffer_[length_] = '\0';
        return buffer_;
    }
    size_t size() const { return length_; }
    void writeTo(int fd) const {
        size_t done = 0;
        while (done < length_) {
            ssize_t n = ::write(fd, buffer_ + done, length_ - done);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

  private:
    char buffer_[PATH_MAX + 256];
    size_t length_ = 0;
};

struct CivilTime {
    long year;
    unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days); localtime_r is not async-signal-safe.
CivilTime civilTime(long long secondsSinceEpoch) {
    long long days = secondsSinceEpoch / 86400;
    long long rest = secondsSinceEpoch % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    long year = static_cast<long>(yearOfEra) + static_cast<long>(era) * 400;
    unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    if (month <= 2)
        ++year;
    return CivilTime{year,
                     month,
                     day,
                     static_cast<unsigned>(rest / 3600),
                     static_cast<unsigned>(rest / 60 % 60),
                     static_cast<unsigned>(rest % 60)};
}

const char* signalName(int signo) {
    switch (signo) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "signal";
    }
}

int openReport(const CivilTime& t, Line& path) {
    for (unsigned attempt = 0; attempt < 20; ++attempt) {
        path = Line();
        path.text(gDirectory).text("/").text(gProgram).text("-");
        path.signedNumber(t.year).text("-").number(t.month, 2).text("-").number(t.day, 2);
        path.text("-").number(t.hour, 2).number(t.minute, 2).number(t.second, 2);
        // Two crashes within one second (parallel parchex runs) keep both reports.
        if (attempt > 0)
            path.text("-").number(attempt);
        path.text(".crash");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void writeReport(int signo, const siginfo_t* info) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    CivilTime local = civilTime(static_cast<long long>(now.tv_sec) + gUtcOffsetSeconds);

    Line path;
    int fd = openReport(local, path);
    if (fd < 0)
        return;

    Line head;
    head.text("Process:    ").text(gProgram).text(" [").number(static_cast<unsigned>(::getpid()));
    head.text("]\nPath:       ").text(gExecutable).text("\nDate/Time:  ");
    head.signedNumber(local.year).text("-").number(local.month, 2).text("-").number(local.day, 2);
    head.text(" ").number(local.hour, 2).text(":").number(local.minute, 2).text(":");
    head.number(local.second, 2).text(" ");
    long offset = gUtcOffsetSeconds;
    head.text(offset < 0 ? "-" : "+");
    if (offset < 0)
        offset = -offset;
    head.number(static_cast<std::uint64_t>(offset / 3600), 2);
    head.number(static_cast<std::uint64_t>(offset / 60 % 60), 2);
    head.text("\nSignal:     ")
        .text(signalName(signo))
        .text(" (")
        .number(static_cast<unsigned>(signo));
    head.text("), code ").signedNumber(info ? info->si_code : 0);
    if (info && (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE)) {
        head.text(", address 0x").number(reinterpret_cast<std::uintptr_t>(info->si_addr), 1, 16);
    }
    head.text("\n\nBacktrace:\n");
    head.writeTo(fd);

    void* frames[kMaxFrames];
    int count = ::backtrace(frames, static_cast<int>(kMaxFrames));
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);

    Line notice;
    notice.text(gProgram).text(": fatal ").text(signalName(signo)).text(", report written to ");
    notice.text(path.c_str()).text("\n");
    notice.writeTo(STDERR_FILENO);
}

void onFatalSignal(int signo, siginfo_t* info, void*) {
    int savedErrno = errno;
    // A second fault while writing (or in another thread) goes straight on to
    // the default action.
    if (!gHandling.exchange(true))
        writeReport(signo, info);

    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signo, &defaultAction, nullptr);
    errno = savedErrno;
    // A signal that was sent (raise, kill, abort) does not come back by itself:
    // send it again; it is delivered with the default action once this handler
    // returns. A fault re-executes the instruction and ends the same way.
    ::raise(signo);
}

void copyInto(char* buffer, size_t size, const std::string& text) {
    size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

}  // namespace

std::filesystem::path crashReportsDirectory() {
    return xdgStateHome() / "Larkspire" / "DiagnosticReports";
}

void installCrashHandler(const std::string& program) {
    std::filesystem::path directory = crashReportsDirectory();
    // Made now: the handler cannot create folders safely.
    (void)makePrivateDir(directory);
    copyInto(gDirectory, sizeof gDirectory, directory.string());
    copyInto(gProgram, sizeof gProgram, program);
    copyInto(gExecutable, sizeof gExecutable, currentExecutable().string());

    time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local))
        gUtcOffsetSeconds = local.tm_gmtoff;

    // Loads libgcc's unwinder now rather than inside the handler.
    void* frames[4];
    ::backtrace(frames, 4);

    // An alternate stack, so that a stack overflow can still be reported. It is
    // the installing thread's; other threads report on their own stacks.
    static char* alternateStack = nullptr;
    if (!alternateStack) {
        size_t size = size_t{64} * 1024 + static_cast<size_t>(SIGSTKSZ);
        alternateStack = static_cast<char*>(std::malloc(size));
        if (alternateStack) {
            stack_t stack{};
            stack.ss_sp = alternateStack;
            stack.ss_size = size;
            ::sigaltstack(&stack, nullptr);
        }
    }

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : kFatalSignals)
        ::sigaction(signo, &action, nullptr);
}

}  // namespace larkspire::platform
