// The parchex program run as a child process, as the backend runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parchex/pdf_fixtures.h"
#include "platform/child_process.h"
#include "platform/unicode.h"

namespace larkspire::parchex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compared byte for byte with the program's standard error, so an option added to or reworded in
// parchex's usage text has to be changed here too.
constexpr const char* kUsageLine =
    "usage: parchex [--pages 1,3-5] [--mode auto|ocr|text] [--max-pages N] [--scale S] "
    "[--min-chars N] [--langs zh-Hans,en-US] [--fast] <file.pdf>";

// What one run left behind. The default status of -1 matches no expected exit code, so a run that
// could not start or did not finish fails the status checks as well.
struct RunResult {
    int status = -1;
    bool signalled = false;
    std::string out;
    std::string err;

    // Checks what every successful run has in common, then hands back the parsed object. A
    // document that cannot be opened passes here too: it is reported inside the JSON with exit
    // status 0, and only command-line errors end with status 2. The checks are EXPECTs, so one
    // call can show several failures at once.
    json result() const {
        EXPECT_EQ(status, 0) << err;
        EXPECT_TRUE(err.empty()) << err;
        // Needed beside the line feed check below: for an empty string, size() - 1 wraps round to
        // the same value as npos, and that check would pass.
        EXPECT_FALSE(out.empty());
        // Exactly one line: one object and one line feed, valid UTF-8.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        EXPECT_EQ(platform::sanitizeUtf8(out), out);
        // With exceptions turned off, malformed output gives a discarded value instead of a throw.
        // That value is not an object, so the next check fails and prints the output.
        json parsed = json::parse(out, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << out;
        return parsed;
    }
};

// Reads bytes until end of file rather than asking for a size first, which also suits /proc files,
// whose reported size is zero. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every test shares one temporary directory, which holds the fixtures, the captured output and the
// files single tests make. A file name used by one test is therefore taken for all the others in
// the same run.
class Parchex : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. dir() dereferences this pointer, so it may be
    // called only between here and TearDownTestSuite, never from a static initialiser.
    static void SetUpTestSuite() { dir_ = new fixtures::TempDir(); }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static const fs::path& dir() { return dir_->path(); }

    // Runs parchex to its end and collects its status and both streams. The streams go to files,
    // not pipes, so the child cannot block on a full pipe while the parent only waits. The child
    // gets a small fixed environment, and its working directory is the shared one, so a relative
    // path names a fixture.
    static RunResult run(std::vector<std::string> arguments,
                         const std::map<std::string, std::string>& extraEnvironment = {}) {
        // Lives across tests, so each call gets a fresh pair of files. Only the name of the output
        // file advances it; the error file reuses the number, giving out-1 with err-1, then out-2
        // with err-2.
        static int serial = 0;
        const fs::path outFile = dir() / ("out-" + std::to_string(++serial));
        const fs::path errFile = dir() / ("err-" + std::to_string(serial));
        const int outFd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::Environment environment = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", dir().string()},
            {"XDG_STATE_HOME", (dir() / "state").string()},
            {"LANG", "C.UTF-8"},
        };
        // Assigning through operator[] lets a caller replace one of the defaults above as well as
        // add a new variable.
        for (const auto& [name, value] : extraEnvironment) {
            environment[name] = value;
        }
        platform::SpawnOptions options;
        options.executable = PARCHEX_BINARY;
        options.arguments = std::move(arguments);
        options.environment = platform::environmentEntries(environment);
        options.workingDirectory = dir().string();
        options.out = platform::Stdio::from(outFd);
        options.err = platform::Stdio::from(errFd);
        RunResult run;
        // Both descriptors are closed straight after this call, before its outcome is looked at,
        // so the failure path closes them too. The output is read back later by path.
        auto child = platform::ChildProcess::spawn(std::move(options));
        ::close(outFd);
        ::close(errFd);
        // ADD_FAILURE with a return stands in for ASSERT here, because the ASSERT macros work only
        // in functions that return void.
        if (!child.ok()) {
            ADD_FAILURE() << "spawn: " << child.error().message;
            return run;
        }
        const auto status = child.value()->waitFor(std::chrono::minutes(4));
        // No status within four minutes counts as a hang. The child is killed so that it does not
        // outlive the test, and the caller gets the default result with status -1.
        if (!status) {
            child.value()->signal(SIGKILL);
            ADD_FAILURE() << "parchex did not finish";
            return run;
        }
        run.status = status->code;
        // Has to be kept next to the code, since for a child ended by a signal the code is the
        // signal's number. Without it, death by SIGINT, which is 2, would look like the exit
        // status of a command-line error.
        run.signalled = status->signalled;
        // Read only after the child has ended, so both files hold all that it wrote.
        run.out = readFile(outFile);
        run.err = readFile(errFile);
        return run;
    }

    // Runs a helper program that builds a fixture. A failed ASSERT leaves only this function:
    // make() and fixture() carry on, and the test then works with a file that may be missing.
    static void runTool(const std::string& tool, std::vector<std::string> arguments) {
        platform::SpawnOptions options;
        options.executable = tool;
        options.arguments = std::move(arguments);
        options.environment = {"PATH=/usr/bin:/bin"};
        auto child = platform::ChildProcess::spawn(std::move(options));
        ASSERT_TRUE(child.ok()) << child.error().message;
        const auto status = child.value()->waitFor(std::chrono::minutes(1));
        ASSERT_TRUE(status);
        ASSERT_EQ(status->code, 0) << tool;
    }

    // Fixtures, each made on first use.
    static std::string fixture(const std::string& name) {
        // Whether the file exists is the whole cache test, so the content behind a name must stay
        // the same for the whole suite. The directory made for folder.pdf counts as existing too.
        const fs::path file = dir() / name;
        if (!fs::exists(file)) {
            make(name, file);
        }
        return file.string();
    }

    // Each page carries its own number in its text, so a test can tell whether the text came from
    // the right page. The word after the number matters: "Page 1 of" does not match the text of
    // page 10.
    static std::vector<fixtures::FixturePage> numberedPages(int count) {
        std::vector<fixtures::FixturePage> pages;
        for (int n = 1; n <= count; ++n) {
            pages.push_back({612,
                             792,
                             {{"Page " + std::to_string(n) + " of the annual report\n第 " +
                                   std::to_string(n) + " 页 年度报告正文",
                               72, 72, 14}}});
        }
        return pages;
    }

    // Builds the fixture that the name stands for. Fixtures derived from another one ask fixture()
    // for their source, which makes it first if need be, so tests can ask for them in any order.
    static void make(const std::string& name, const fs::path& file) {
        if (name == "text.pdf") {
            fixtures::writeTextPdf(
                file,
                {{612,
                  792,
                  {{"Annual report 2025\n营业收入同比增长百分之十二，净利润稳定。", 72, 72, 16}}}});
        } else if (name == "scan.pdf") {
            fixtures::writeScannedPdf(
                file,
                {{612, 792, {{"Quarterly revenue grew strongly\n季度收入强劲增长", 72, 72, 24}}}});
        } else if (name == "garbage.pdf") {
            // A visible scan with an invisible text layer of mojibake.
            fixtures::writeScannedPdf(file, {{612,
                                              792,
                                              {{"Quarterly revenue grew strongly", 72, 72, 24},
                                               {"Ã¤Ã¶Ã¼ÃŸÃ©Ã¨Ã Ã¢Ã®Ã´Ã»Ã§ Ã¤Ã¶Ã¼ÃŸÃ©Ã¨Ã Ã¢", 72,
                                                700, 10, "Noto Sans", 0, true}}}});
        } else if (name == "user-password.pdf") {
            // qpdf takes the user password, the owner password and the key length, then "--" to
            // end the encryption options, then the input and output files. The user password is
            // the one needed to open the file, and no test passes it to parchex.
            runTool("/usr/bin/qpdf", {"--encrypt", "secret", "owner", "256", "--",
                                      fixture("text.pdf"), file.string()});
        } else if (name == "owner-password.pdf") {
            runTool("/usr/bin/qpdf",
                    {"--encrypt", "", "owner", "256", "--", fixture("text.pdf"), file.string()});
        } else if (name == "truncated.pdf") {
            // The first half keeps the PDF header but loses the end of the file, where the
            // cross-reference data and trailer normally stand.
            const std::string whole = readFile(fixture("text.pdf"));
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before anyone reads it.
            std::ofstream(file, std::ios::binary) << whole.substr(0, whole.size() / 2);
        } else if (name == "not-a-pdf.pdf") {
            std::ofstream(file) << "This is a plain text file, not a PDF.\n";
        } else if (name == "folder.pdf") {
            fs::create_directory(file);
        } else if (name == "empty.pdf") {
            std::ofstream(file).flush();
        } else if (name == "zero-pages.pdf") {
            // An empty page list makes a document that opens but has no pages, unlike empty.pdf,
            // which has no bytes at all.
            fixtures::writeRawPdf(file, {});
        } else if (name == "5-pages.pdf") {
            fixtures::writeTextPdf(file, numberedPages(5));
        } else if (name == "8-pages.pdf") {
            fixtures::writeTextPdf(file, numberedPages(8));
        } else if (name == "40-pages.pdf") {
            fixtures::writeTextPdf(file, numberedPages(40));
        } else if (name == "looping-tree.pdf") {
            // Three pages claimed; the second kid leads back to the root.
            fixtures::writePdfObjects(
                file, {"<< /Type /Catalog /Pages 2 0 R >>",
                       "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << >> >>",
                       "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 2 >>"});
        } else if (name == "short-layers.pdf") {
            // Scans whose text layers hold text nobody sees.
            fixtures::writeScannedPdf(
                file, {{612, 792, {{"东莞市", 72, 72, 12, "Noto Sans CJK SC", 0, true}}},
                       {612, 792, {{"Ã¤Ã¶Ã¼ÃŸ", 72, 72, 12, "Noto Sans", 0, true}}},
                       {612,
                        792,
                        {{"东莞市", 72, 72, 12, "Noto Sans CJK SC", 0, true},
                         {"Quarterly revenue grew strongly", 72, 300, 24}}}});
        } else if (name == "sizes.pdf") {
            // Width and height in points, then the page's rotation in degrees. RenderedSizes picks
            // these pages by their position, so a new size belongs at the end.
            fixtures::writeRawPdf(
                file,
                {{612, 792, 90}, {612, 792, -270}, {3000, 4000, 0}, {2, 2, 0}, {595, 842, 0}});
        } else if (name == "sideways.pdf") {
            // The text itself is drawn turned by 90 degrees on an upright page. rotated.pdf is
            // made from this file by adding a page rotation that brings the text level.
            fixtures::writeScannedPdf(
                file, {{612, 792, {{"Rotated page text", 100, 700, 28, "Noto Sans", 90}}}});
        } else if (name == "rotated.pdf") {
            // The plus sign adds 90 degrees clockwise to the rotation the page already has, and
            // ":1" limits the change to page 1.
            runTool("/usr/bin/qpdf", {"--rotate=+90:1", fixture("sideways.pdf"), file.string()});
        } else {
            // Reached for a misspelt name. It fails the test but returns only from make(), so
            // fixture() still hands back the path of a file that does not exist.
            FAIL() << "no fixture " << name;
        }
    }

    static fixtures::TempDir* dir_;
};

fixtures::TempDir* Parchex::dir_ = nullptr;

// Command-line errors: the message and a line feed on standard error, status 2,
// nothing on standard output.
TEST_F(Parchex, CommandLineErrors) {
    // The files named here are not made, and a missing file would give JSON with status 0, so
    // status 2 shows that the arguments are judged first. An option takes the next argument as its
    // value even if it starts with dashes, hence the --mode message for "--fast". The form with an
    // equals sign is not accepted. A scale of exactly 0.2 is refused, while RenderedSizes uses
    // 0.21 and 6. An invalid byte comes back as U+FFFD.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, kUsageLine},
        {{"a.pdf", "b.pdf"}, kUsageLine},
        {{"--fast"}, kUsageLine},
        {{"--fast", "--pages"}, "--pages needs a value"},
        {{"--mode", "--fast", "x.pdf"}, "--mode must be auto, ocr or text"},
        {{"--max-pages", "0", "x.pdf"}, "--max-pages needs a positive integer"},
        {{"--scale", "0.2", "x.pdf"}, "--scale needs 0.2..6"},
        {{"--min-chars", "-1", "x.pdf"}, "--min-chars needs an integer"},
        {{"x.pdf", "--langs"}, "--langs needs a value"},
        {{"--pages", "5-3", "x.pdf"}, "--pages: invalid item '5-3'"},
        {{"--pages", "\xFF", "x.pdf"}, "--pages: invalid item '\xEF\xBF\xBD'"},
        {{"--pages=1-3", "a.pdf"}, kUsageLine},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        const RunResult r = run(arguments);
        EXPECT_EQ(r.status, 2);
        // Tells an exit with status 2 from an end by signal number 2.
        EXPECT_FALSE(r.signalled);
        EXPECT_EQ(r.err, message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Parchex, DocumentErrors) {
    // Damaged, absent and wrong kinds of file all share one message; only a file that needs a
    // password gets its own.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not-a-pdf.pdf", "无法打开 PDF（文件损坏或不是 PDF）"},
        {"empty.pdf", "无法打开 PDF（文件损坏或不是 PDF）"},
        {"truncated.pdf", "无法打开 PDF（文件损坏或不是 PDF）"},
        {"missing.pdf", "无法打开 PDF（文件损坏或不是 PDF）"},
        {"folder.pdf", "无法打开 PDF（文件损坏或不是 PDF）"},
        {"user-password.pdf", "PDF 已加密（需要密码）"},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        // The missing file's path is built by hand, because fixture() would try to make it and
        // fail on the unknown name.
        const std::string path = name == "missing.pdf" ? (dir() / name).string() : fixture(name);
        // Both options differ from the defaults, so the checks below show that the language list
        // and level of this run are reported even when no document was opened.
        const json result = run({"--fast", "--langs", "en-US", path}).result();
        EXPECT_EQ(result["error"], message);
        EXPECT_EQ(result["page_count"], 0);
        EXPECT_EQ(result["pages"], json::array());
        EXPECT_EQ(result["skipped"], json::array());
        EXPECT_EQ(result["engine"], "tesseract");
        EXPECT_EQ(result["languages"], json::array({"en-US"}));
        EXPECT_EQ(result["level"], "fast");
    }
}

// Only a regular file is read: anything else gets the document error at once,
// where opening a FIFO without a writer, or reading a device, would never end.
TEST_F(Parchex, PathThatIsNotARegularFile) {
    const fs::path fifo = dir() / "fifo.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const fs::path socketPath = dir() / "socket.pdf";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array. Being strictly shorter leaves room for the terminating zero that
    // strcpy adds; a very long temporary directory path stops the test here.
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket file at that path.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 1), 0);
    // /dev/zero never reaches end of file and /dev/null reaches it at once, yet both must give the
    // same error. A program that hung on one of these would be stopped by the time limit in run().
    for (const std::string& path : {fifo.string(), socketPath.string(), std::string("/dev/zero"),
                                    std::string("/dev/null"), dir().string()}) {
        SCOPED_TRACE(path);
        const json result = run({path}).result();
        EXPECT_EQ(result["error"], "无法打开 PDF（文件损坏或不是 PDF）");
        EXPECT_EQ(result["page_count"], 0);
        EXPECT_EQ(result["pages"], json::array());
    }
    ::close(listener);
    // A symbolic link to a regular file is that file.
    const fs::path link = dir() / "link.pdf";
    fs::create_symlink(fixture("text.pdf"), link);
    EXPECT_EQ(run({link.string()}).result()["page_count"], 1);
}

TEST_F(Parchex, PageThatCannotBeReadIsAnErrorInThatPageOnly) {
    // Text mode keeps recognition out of it: page 1 is blank, and in auto mode its empty layer
    // would be sent there.
    const json result = run({"--mode", "text", fixture("looping-tree.pdf")}).result();
    // Absence is asked with contains(), since indexing a const json object with a key it lacks is
    // undefined behaviour.
    EXPECT_FALSE(result.contains("error"));
    // The count is the one claimed by the root of the page tree, although only the first page can
    // be reached.
    EXPECT_EQ(result["page_count"], 3);
    ASSERT_EQ(result["pages"].size(), 3u);
    EXPECT_EQ(result["pages"][0]["source"], "text");
    for (int n : {2, 3}) {
        const json& page = result["pages"][n - 1];
        // Comparing the whole object also shows that such a page has no source, width or height.
        EXPECT_EQ(page, (json{{"page", n},
                              {"error", "无法读取第 " + std::to_string(n) + " 页"},
                              {"text", ""},
                              {"lines", json::array()}}));
    }
}

TEST_F(Parchex, OwnerPasswordOnlyOpensWithTheEmptyPassword) {
    const json result = run({fixture("owner-password.pdf")}).result();
    EXPECT_FALSE(result.contains("error"));
    EXPECT_EQ(result["page_count"], 1);
    ASSERT_EQ(result["pages"].size(), 1u);
    EXPECT_EQ(result["pages"][0]["source"], "text");
    EXPECT_NE(result["pages"][0]["text"].get<std::string>().find("营业收入"), std::string::npos);
}

TEST_F(Parchex, ZeroPageDocument) {
    const json result = run({fixture("zero-pages.pdf")}).result();
    // The page count and list look the same as for a file that cannot be opened. Only the missing
    // error key tells the two apart.
    EXPECT_FALSE(result.contains("error"));
    EXPECT_EQ(result["page_count"], 0);
    EXPECT_EQ(result["pages"], json::array());
    EXPECT_EQ(result["skipped"], json::array());
}

TEST_F(Parchex, TextLayerIsTakenAsItIs) {
    const json result = run({fixture("text.pdf")}).result();
    EXPECT_EQ(result["engine"], "tesseract");
    // No --langs was given, so these are the defaults, in their default order.
    EXPECT_EQ(result["languages"], json::array({"zh-Hans", "en-US"}));
    EXPECT_EQ(result["level"], "accurate");
    EXPECT_EQ(result["page_count"], 1);
    ASSERT_EQ(result["pages"].size(), 1u);
    const json& page = result["pages"][0];
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["source"], "text");
    EXPECT_EQ(page["lines"], json::array());
    // The size is that of the rendered bitmap, and a page answered from its text layer does not
    // report one.
    EXPECT_FALSE(page.contains("width"));
    const std::string text = page["text"];
    EXPECT_NE(text.find("Annual report 2025"), std::string::npos) << text;
    EXPECT_NE(text.find("营业收入同比增长百分之十二"), std::string::npos) << text;
    EXPECT_EQ(text.find('\f'), std::string::npos);
}

// The layer exactly as poppler gives it: its line breaks, the one after the
// last line too, are the document's; only poppler's own page-end form feed goes.
TEST_F(Parchex, TextLayerIsNotTrimmed) {
    const json result = run({fixture("text.pdf")}).result();
    EXPECT_EQ(result["pages"][0]["text"],
              "Annual report 2025\n营业收入同比增长百分之十二，净利润稳定。\n\n");
}

// In auto mode a layer too short for --min-chars goes to recognition; when that
// finds nothing, the layer's own text is the answer, unless it is junk.
TEST_F(Parchex, ShortTextLayerIsKeptWhenRecognitionFindsNothing) {
    const json result = run({fixture("short-layers.pdf")}).result();
    ASSERT_EQ(result["pages"].size(), 3u);
    // The whole object is compared, so the page must look like any other text page: neither an
    // error nor a bitmap size remains from the attempt at recognition.
    EXPECT_EQ(
        result["pages"][0],
        (json{{"page", 1}, {"source", "text"}, {"text", "东莞市\n\n"}, {"lines", json::array()}}));
    // The layer here is mojibake, so it is not used as a fallback, and a page on which nothing was
    // recognised is still no error.
    const json& junk = result["pages"][1];
    EXPECT_EQ(junk["source"], "ocr");
    EXPECT_EQ(junk["text"], "");
    EXPECT_EQ(junk["lines"], json::array());
    EXPECT_FALSE(junk.contains("error"));
    // This page has the same hidden layer as the first, but also visible text. Recognition finds
    // that text, so the layer is dropped rather than merged in.
    const json& seen = result["pages"][2];
    EXPECT_EQ(seen["source"], "ocr");
    EXPECT_NE(seen["text"].get<std::string>().find("Quarterly revenue"), std::string::npos)
        << seen.dump();
    EXPECT_EQ(seen["text"].get<std::string>().find("东莞"), std::string::npos);

    // Mode "ocr" never reads the layer; a threshold the layer meets takes it.
    EXPECT_EQ(run({"--mode", "ocr", "--pages", "1", fixture("short-layers.pdf")})
                  .result()["pages"][0]["text"],
              "");
    // The layer has exactly three characters, so a threshold of 3 shows that the limit is
    // inclusive: 3 is enough.
    EXPECT_EQ(run({"--min-chars", "3", "--pages", "1", fixture("short-layers.pdf")})
                  .result()["pages"][0]["source"],
              "text");
}

TEST_F(Parchex, ChineseTextLayerPassesTheQualityTest) {
    // The page's Latin letters and digits are 16, its ideographs 18: with a
    // threshold of 18 the layer is kept only because ideographs are meaningful
    // (were it recognised instead, the unknown language would fail the page).
    const json result = run({"--min-chars", "18", "--langs", "tlh", fixture("text.pdf")}).result();
    EXPECT_EQ(result["pages"][0]["source"], "text");
}

TEST_F(Parchex, ScannedPageIsRecognized) {
    const json result = run({fixture("scan.pdf")}).result();
    ASSERT_EQ(result["pages"].size(), 1u);
    const json& page = result["pages"][0];
    EXPECT_FALSE(page.contains("error")) << page.dump();
    EXPECT_EQ(page["source"], "ocr");
    // The default scale is 2.5 pixels per point: 612 x 2.5 = 1530 and 792 x 2.5 = 1980.
    EXPECT_EQ(page["width"], 1530);
    EXPECT_EQ(page["height"], 1980);
    const std::string text = page["text"];
    EXPECT_NE(text.find("Quarterly revenue"), std::string::npos) << text;
    EXPECT_NE(text.find("收入"), std::string::npos) << text;
    // Rebuilds the page text from its lines, with one line feed between neighbours and none at the
    // end. The two forms of the result must agree exactly.
    std::string joined;
    for (const json& line : page["lines"]) {
        joined += (joined.empty() ? "" : "\n") + line["text"].get<std::string>();
        const double confidence = line["confidence"];
        EXPECT_GE(confidence, 0);
        EXPECT_LE(confidence, 1);
        // The box is left, top, width and height in bitmap pixels, so left plus width may not pass
        // the page width. Half a pixel is allowed for fractions.
        const json& box = line["bbox"];
        EXPECT_GE(box[0].get<double>(), 0);
        EXPECT_GE(box[1].get<double>(), 0);
        EXPECT_LE(box[0].get<double>() + box[2].get<double>(), 1530.5);
        EXPECT_LE(box[1].get<double>() + box[3].get<double>(), 1980.5);
    }
    EXPECT_EQ(joined, text);
}

TEST_F(Parchex, GarbageTextLayerGoesToRecognition) {
    // Shows first that the layer is there and can be read, so that the switch to recognition below
    // is due to its content and not to a missing layer.
    const json asText = run({"--mode", "text", fixture("garbage.pdf")}).result();
    EXPECT_EQ(asText["pages"][0]["source"], "text");
    EXPECT_NE(asText["pages"][0]["text"].get<std::string>().find("Ã¤Ã¶"), std::string::npos);

    const json automatic = run({fixture("garbage.pdf")}).result();
    const json& page = automatic["pages"][0];
    EXPECT_EQ(page["source"], "ocr");
    EXPECT_NE(page["text"].get<std::string>().find("Quarterly revenue"), std::string::npos)
        << page.dump();
}

TEST_F(Parchex, ModesDecideWhatIsRead) {
    // Text mode does not fall back to recognition: a scan without a layer is still answered as a
    // text page.
    const json textOfScan = run({"--mode", "text", fixture("scan.pdf")}).result();
    EXPECT_EQ(textOfScan["pages"][0]["source"], "text");
    EXPECT_EQ(textOfScan["pages"][0]["text"], "");
    EXPECT_EQ(textOfScan["pages"][0]["lines"], json::array());

    // The opposite case: the layer is good enough for auto mode, yet this mode recognises the
    // rendered page, which is why there are lines.
    const json ocrOfText = run({"--mode", "ocr", "--fast", fixture("text.pdf")}).result();
    EXPECT_EQ(ocrOfText["level"], "fast");
    const json& page = ocrOfText["pages"][0];
    EXPECT_EQ(page["source"], "ocr");
    EXPECT_NE(page["text"].get<std::string>().find("Annual report"), std::string::npos)
        << page.dump();
    EXPECT_FALSE(page["lines"].empty());
}

TEST_F(Parchex, PageSelection) {
    struct Case {
        std::string file;
        std::vector<std::string> options;
        std::vector<int> pages;
        std::vector<int> skipped;
        // Pages in the whole document, whatever was selected.
        int count;
    };
    // Without --pages or --max-pages the first 30 pages are read, and the other 10 of a 40-page
    // file are listed as skipped.
    std::vector<int> first30;
    std::vector<int> last10;
    for (int n = 1; n <= 40; ++n) {
        (n <= 30 ? first30 : last10).push_back(n);
    }
    // The order asked for is kept. A page past the end, such as 9 of 8, is dropped and not listed
    // as skipped. The limit applies in that same order: of 4,2,6 with a limit of 2, pages 4 and 2
    // are read and 6 is skipped. A list of nothing but commas selects no page rather than all, and
    // a second --pages replaces the first.
    const std::vector<Case> cases = {
        {"5-pages.pdf", {}, {1, 2, 3, 4, 5}, {}, 5},
        {"40-pages.pdf", {}, first30, last10, 40},
        {"8-pages.pdf", {"--pages", "7,2,9"}, {7, 2}, {}, 8},
        {"8-pages.pdf", {"--pages", "4,2,6", "--max-pages", "2"}, {4, 2}, {6}, 8},
        {"8-pages.pdf", {"--pages", ",,"}, {}, {}, 8},
        {"8-pages.pdf", {"--pages", "9-20"}, {}, {}, 8},
        {"8-pages.pdf", {"--pages", "1-9", "--pages", "3"}, {3}, {}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + ::testing::PrintToString(c.options));
        std::vector<std::string> arguments = c.options;
        arguments.push_back(fixture(c.file));
        const json result = run(arguments).result();
        EXPECT_EQ(result["page_count"], c.count);
        std::vector<int> pages;
        for (const json& page : result["pages"]) {
            pages.push_back(page["page"]);
            EXPECT_EQ(page["source"], "text");
            // Each page's text is its own page's text.
            EXPECT_NE(page["text"].get<std::string>().find(
                          "Page " + std::to_string(page["page"].get<int>()) + " of"),
                      std::string::npos);
        }
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(result["skipped"].get<std::vector<int>>(), c.skipped);
    }
}

TEST_F(Parchex, RenderedSizes) {
    struct Case {
        std::string page;
        std::vector<std::string> options;
        // Empty when the page is expected to fail to render.
        std::optional<std::pair<int, int>> size;
    };
    // A quarter turn swaps the sides: 792 x 2.5 = 1980 wide and 612 x 2.5 = 1530 high, and -270
    // degrees is the same turn as 90. Page 3 would be 7500 x 10000 at 2.5, but comes out at about
    // 1.826, just under 40 million pixels. Page 5 at 6 is 595 x 6 = 3570 by 842 x 6 = 5052, about
    // 18 million, and stays whole. Sides round to the nearest pixel: 0.42 gives 0, which cannot be
    // rendered, and 0.6 gives 1.
    const std::vector<Case> cases = {
        {"1", {}, std::pair{1980, 1530}},          // 612 x 792, rotated 90
        {"2", {}, std::pair{1980, 1530}},          // rotated -270
        {"3", {"--fast"}, std::pair{5477, 7303}},  // 3000 x 4000: capped
        {"4", {"--scale", "0.21"}, std::nullopt},  // 2 x 2 points: 0.42 pixels
        {"4", {"--scale", "0.3"}, std::pair{1, 1}},
        {"5", {"--scale", "6"}, std::pair{3570, 5052}},  // A4 at 6, uncapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page + " " + ::testing::PrintToString(c.options));
        // Mode ocr makes sure that the page is rendered, so its size is reported even though there
        // is nothing on it to recognise.
        std::vector<std::string> arguments = {"--mode", "ocr", "--pages", c.page};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(fixture("sizes.pdf"));
        const json result = run(arguments).result();
        ASSERT_EQ(result["pages"].size(), 1u);
        const json& page = result["pages"][0];
        EXPECT_EQ(page["source"], "ocr");
        if (c.size) {
            EXPECT_FALSE(page.contains("error")) << page.dump();
            EXPECT_EQ(page["width"], c.size->first);
            EXPECT_EQ(page["height"], c.size->second);
        } else {
            EXPECT_EQ(page["error"], "无法渲染第 " + c.page + " 页");
            EXPECT_EQ(page["text"], "");
            EXPECT_EQ(page["lines"], json::array());
            EXPECT_FALSE(page.contains("width"));
        }
    }
}

TEST_F(Parchex, RotatedPageIsRecognizedUpright) {
    // The text runs upwards on the page; the page's own rotation of 90° turns
    // it upright. Turning it once more would put it upside down or sideways.
    const json result = run({"--scale", "1", fixture("rotated.pdf")}).result();
    const json& page = result["pages"][0];
    EXPECT_EQ(page["source"], "ocr");
    // At scale 1 a pixel is a point, so the 612 x 792 page turned by 90 degrees is 792 wide and
    // 612 high.
    EXPECT_EQ(page["width"], 792);
    EXPECT_EQ(page["height"], 612);
    EXPECT_NE(page["text"].get<std::string>().find("Rotated page text"), std::string::npos)
        << page.dump();
    ASSERT_FALSE(page["lines"].empty());
    const json& box = page["lines"][0]["bbox"];
    // Wider than high, inside the landscape bitmap.
    EXPECT_GT(box[2].get<double>(), box[3].get<double>());
    EXPECT_LE(box[0].get<double>() + box[2].get<double>(), 792.5);
    EXPECT_LE(box[1].get<double>() + box[3].get<double>(), 612.5);
}

TEST_F(Parchex, RecognitionFailureIsReportedInThePage) {
    const json result = run({"--mode", "ocr", "--langs", "xx-YY", fixture("scan.pdf")}).result();
    const json& page = result["pages"][0];
    EXPECT_EQ(result["languages"], json::array({"xx-YY"}));
    // An unknown language is not a command-line error: it shows up only when a page is recognised,
    // as the engine's message behind a fixed prefix.
    EXPECT_EQ(page["error"], "识别失败：不支持的识别语言：xx-YY");
    EXPECT_EQ(page["source"], "ocr");
    // The page was rendered before recognition failed, so its size is still reported.
    EXPECT_EQ(page["width"], 1530);
    EXPECT_EQ(page["height"], 1980);
    EXPECT_EQ(page["text"], "");
    EXPECT_EQ(page["lines"], json::array());
}

TEST_F(Parchex, EmptyLanguageListRecognizesWithTheDefaults) {
    const json result = run({"--langs", ",", fixture("scan.pdf")}).result();
    // The list is echoed as it was parsed, with no entries. That the defaults were used shows only
    // in the text below, which has both English and Chinese.
    EXPECT_EQ(result["languages"], json::array());
    const std::string text = result["pages"][0]["text"];
    EXPECT_NE(text.find("Quarterly"), std::string::npos) << text;
    EXPECT_NE(text.find("收入"), std::string::npos) << text;
}

TEST_F(Parchex, ArgumentsAreEchoedAsValidUtf8AndPathsUsedUnchanged) {
    // A file name that is not UTF-8 still names the file.
    const fs::path latin1 = dir() / "caf\xE9.pdf";
    fs::copy_file(fixture("text.pdf"), latin1, fs::copy_options::overwrite_existing);
    // The hex escape ends at the first z, which is not a hex digit; a digit or a letter from a to
    // f there would be read as part of it.
    const json result = run({"--langs", "en-US,\xFFzz", latin1.string()}).result();
    // The invalid byte becomes one U+FFFD, while the rest of the name stays. The path gets no such
    // change, or the file would not have been found.
    EXPECT_EQ(result["languages"], json::array({"en-US", "\xEF\xBF\xBDzz"}));
    EXPECT_EQ(result["pages"][0]["source"], "text");
    // A relative path is taken from the working directory.
    fixture("5-pages.pdf");
    // The fixture was asked for just to have the file made. The bare name works because run()
    // starts the program in the shared directory.
    const json relative = run({"--pages", "2", "5-pages.pdf"}).result();
    EXPECT_EQ(relative["page_count"], 5);
}

// The engine's OpenMP runtime would start a thread per core, or as many as an
// inherited OMP_THREAD_LIMIT allows; parchex works on one.
TEST_F(Parchex, RecognitionRunsOnOneThread) {
    platform::SpawnOptions options;
    options.executable = PARCHEX_BINARY;
    options.arguments = {"--mode", "ocr", "--scale", "6", fixture("scan.pdf")};
    options.environment = {"PATH=/usr/bin:/bin", "OMP_THREAD_LIMIT=16",
                           "XDG_STATE_HOME=" + (dir() / "state").string()};
    auto child = platform::ChildProcess::spawn(std::move(options));
    ASSERT_TRUE(child.ok()) << child.error().message;
    const std::string status = "/proc/" + std::to_string(child.value()->pid()) + "/status";
    int mostThreads = 0;
    while (child.value()->isRunning()) {
        // The file of a process that is ending may fail to read (ESRCH); that
        // sample is skipped.
        std::string sample;
        try {
            sample = readFile(status);
        } catch (const std::ios_base::failure&) {
            continue;
        }
        std::istringstream lines(sample);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Threads:", 0) == 0) {
                mostThreads = std::max(mostThreads, std::stoi(line.substr(8)));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto exit = child.value()->waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(mostThreads, 1);
}

TEST_F(Parchex, CrashLeavesAReportForTheDiagnostics) {
    // A state directory of its own, so that the single report expected below can come only from
    // this run.
    const fs::path state = dir() / "crash-state";
    platform::SpawnOptions options;
    options.executable = PARCHEX_BINARY;
    options.arguments = {"--mode", "ocr", "--scale", "6", fixture("scan.pdf")};
    options.environment = {"PATH=/usr/bin:/bin", "XDG_STATE_HOME=" + state.string()};
    auto child = platform::ChildProcess::spawn(std::move(options));
    ASSERT_TRUE(child.ok()) << child.error().message;
    // Long enough for the program to start, while the large scale keeps it busy well past this
    // point. If it had already finished, there would be no crash to report.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(child.value()->signal(SIGABRT));
    const auto exit = child.value()->waitFor(std::chrono::seconds(30));
    ASSERT_TRUE(exit);
    // Writing the report must not hide the crash: the parent still sees a process ended by
    // SIGABRT.
    EXPECT_TRUE(exit->signalled);
    EXPECT_EQ(exit->code, SIGABRT);
    std::vector<std::string> reports;
    std::error_code error;
    // With an error code passed in, a missing directory gives an empty range instead of a throw,
    // and the count check below prints the reason.
    for (const auto& entry :
         fs::directory_iterator(state / "Larkspire" / "DiagnosticReports", error)) {
        reports.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(reports.size(), 1u) << error.message();
    EXPECT_EQ(reports[0].rfind("parchex-", 0), 0u) << reports[0];
    EXPECT_EQ(reports[0].substr(reports[0].size() - 6), ".crash");
}

TEST_F(Parchex, RunsWithAThreadLimitSetOrNot) {
    for (const char* limit : {"", "1", "8"}) {
        std::map<std::string, std::string> environment;
        // With no characters in the limit, the variable is left out altogether instead of being
        // passed with nothing in it.
        if (*limit) {
            environment["OMP_THREAD_LIMIT"] = limit;
        }
        const json result = run({"--pages", "1", fixture("scan.pdf")}, environment).result();
        EXPECT_NE(result["pages"][0]["text"].get<std::string>().find("Quarterly"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace larkspire::parchex
