// parchex beside the command-line tools of the same libraries, on documents
// made here from text known here:
//  - text layer: a 50-page PDF against pdftotext (wall clock);
//  - recognition speed: 10 scanned pages against the tesseract program on the
//    very grey pages parchex recognises, pre-rendered (a 300 dpi scan: its own
//    image; a 200 dpi scan: poppler's 300 dpi rendering of it). CPU seconds of
//    the child processes, runs interleaved, medians: wall clock lies on a
//    loaded machine;
//  - text quality: character error rates of Chinese and English pages, scanned
//    at 300 dpi, against tesseract on the very image the PDF holds;
//  - memory: the peak resident size of a run with a --pages list of 7,345
//    ranges, and of a page at the 40-megapixel cap.
// Everything runs on one thread (OMP_THREAD_LIMIT=1).
//
//   bench-parchex [--parchex PATH] [--parts text,speed,quality,memory] [google-benchmark options]
// --parchex measures another build of the program (an older one, say);
// --parts runs only those parts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "parchex/page_image.h"
#include "parchex/pdf_fixtures.h"
#include "parchex/render.h"
#include "platform/child_process.h"
#include "platform/unicode.h"

namespace {

namespace fs = std::filesystem;
using namespace larkspire;

constexpr int kTextPages = 50;
constexpr int kScanPages = 10;
constexpr int kSpeedRounds = 3;

parchex::fixtures::TempDir* workDir = nullptr;
std::string parchexBinary = PARCHEX_BINARY;
std::map<std::string, double> secondsPerPage;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

double childCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ToolRun {
    std::string out;
    double cpuSeconds = 0;
};

// Runs a tool with its standard output in a file; nothing when the tool is
// missing or fails. waitFor returns once the child is reaped, so its CPU time
// is in this process's children's account by then.
std::optional<ToolRun> runTool(const std::string& tool, std::vector<std::string> arguments) {
    if (!fs::exists(tool)) {
        return std::nullopt;
    }
    const fs::path outFile = workDir->path() / "stdout";
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::SpawnOptions options;
    options.executable = tool;
    options.arguments = std::move(arguments);
    options.environment = {"PATH=/usr/bin:/bin", "OMP_THREAD_LIMIT=1", "LANG=C.UTF-8"};
    options.workingDirectory = workDir->path().string();
    options.out = platform::Stdio::from(out);
    const double before = childCpuSeconds();
    auto child = platform::ChildProcess::spawn(std::move(options));
    ::close(out);
    if (!child.ok()) {
        return std::nullopt;
    }
    const auto status = child.value()->waitFor(std::chrono::minutes(10));
    if (!status || status->signalled || status->code != 0) {
        return std::nullopt;
    }
    return ToolRun{readFile(outFile), childCpuSeconds() - before};
}

// The peak resident size of one run of the tool, in MiB: measured by a fresh
// copy of this program (whose only child the tool is), so earlier children's
// peaks do not count.
std::optional<double> peakMiB(const std::string& tool, const std::vector<std::string>& arguments) {
    std::vector<std::string> measured = {"--peak-of", tool};
    measured.insert(measured.end(), arguments.begin(), arguments.end());
    // The kernel resolves /proc/self/exe in the new process: this very program,
    // even when its file was replaced meanwhile.
    const auto run = runTool("/proc/self/exe", measured);
    if (!run) {
        return std::nullopt;
    }
    return std::stod(run->out) / 1024.0;
}

// The --peak-of mode: run the tool once and print its ru_maxrss (KiB).
int printPeakOf(const std::string& tool, std::vector<std::string> arguments) {
    parchex::fixtures::TempDir dir;
    workDir = &dir;
    if (!runTool(tool, std::move(arguments))) {
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
    return 0;
}

std::string paragraph(int n) {
    return "Page " + std::to_string(n) +
           ". Revenue for the quarter rose as the company expanded its services, while costs\n"
           "stayed stable and the margin improved. Management expects steady demand next year.\n"
           "本季度营业收入继续增长，毛利率有所提高，管理层预计明年需求保持稳定。\n"
           "The board proposed a higher dividend and a new share buyback programme.\n"
           "公司现金流充足，资产负债结构稳健，研发投入同比增加百分之十五。";
}

// Writes each page of a PDF as parchex hands it to the engine (grey, 8 bits,
// 300 dpi or the scan's own pixels) into a PGM; the list of files for tesseract.
fs::path preRender(const fs::path& pdf, const std::string& name) {
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(pdf));
    parchex::PageImages images(pdf.string());
    fs::path listFile = workDir->path() / (name + ".txt");
    std::ofstream list(listFile);
    for (int i = 0; i < document->pages(); ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        const auto plan = parchex::planRender(*page, 300.0 / 72.0);
        const auto image = images.image(i, *plan);
        const fs::path file = workDir->path() / (name + "-" + std::to_string(i + 1) + ".pgm");
        std::ofstream pgm(file, std::ios::binary);
        pgm << "P5\n" << image->width << ' ' << image->height << "\n255\n";
        for (int y = 0; y < image->height; ++y) {
            pgm.write(reinterpret_cast<const char*>(image->data + image->bytesPerRow * y),
                      image->width);
        }
        list << file.string() << '\n';
    }
    return listFile;
}

void makeSpeedDocuments() {
    std::vector<parchex::fixtures::FixturePage> text;
    for (int n = 1; n <= kTextPages; ++n) {
        std::vector<parchex::fixtures::TextBlock> blocks;
        blocks.reserve(6);
        for (int b = 0; b < 6; ++b) {
            blocks.push_back(
                {paragraph(n), 54, 54 + b * 120.0, 10, "Noto Sans CJK SC", 0, false, 1.2});
        }
        text.emplace_back(612, 792, blocks);
    }
    parchex::fixtures::writeTextPdf(workDir->path() / "text.pdf", text);

    std::vector<parchex::fixtures::FixturePage> scans;
    for (int n = 1; n <= kScanPages; ++n) {
        scans.emplace_back(
            612, 792,
            std::vector<parchex::fixtures::TextBlock>{
                {paragraph(n), 54, 72, 14, "Noto Sans CJK SC", 0, false, 1.8},
                {paragraph(n + 100), 54, 400, 14, "Noto Sans CJK SC", 0, false, 1.8}});
    }
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    for (const int dpi : {300, 200}) {
        const std::string name = "scan" + std::to_string(dpi);
        parchex::fixtures::writeScannedPdf(workDir->path() / (name + ".pdf"), scans, dpi);
        preRender(workDir->path() / (name + ".pdf"), name);
    }
}

void runCase(benchmark::State& state,
             const std::string& name,
             const std::string& tool,
             const std::vector<std::string>& arguments,
             int pages) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!runTool(tool, arguments)) {
            state.SkipWithError((tool + " is missing or failed").c_str());
            return;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    secondsPerPage[name] = seconds / static_cast<double>(state.iterations()) / pages;
    state.counters["s_per_page"] = secondsPerPage[name];
}

void TextLayer_parchex(benchmark::State& state) {
    runCase(state, "text/parchex", parchexBinary,
            {"--max-pages", "300", (workDir->path() / "text.pdf").string()}, kTextPages);
}
void TextLayer_pdftotext(benchmark::State& state) {
    runCase(state, "text/pdftotext", "/usr/bin/pdftotext",
            {"-enc", "UTF-8", (workDir->path() / "text.pdf").string(), "-"}, kTextPages);
}

BENCHMARK(TextLayer_parchex)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TextLayer_pdftotext)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// Text without any white space, full-width forms folded to ASCII ("，" is ","),
// as Unicode scalars.
std::u32string normalized(const std::string& text) {
    std::u32string out;
    std::size_t offset = 0;
    while (offset < text.size()) {
        char32_t s = platform::nextScalar(text, offset);
        if (s == U' ' || s == U'\n' || s == U'\t' || s == U'\r' || s == U'\f' || s == 0x3000) {
            continue;
        }
        if (s >= 0xFF01 && s <= 0xFF5E) {
            s -= 0xFEE0;
        }
        out += s;
    }
    return out;
}

std::string pagesText(const std::string& parchexOutput) {
    std::string text;
    const auto result = nlohmann::json::parse(parchexOutput, nullptr, false);
    if (result.is_object()) {
        for (const auto& page : result["pages"]) {
            text += page.value("text", "") + "\n";
        }
    }
    return text;
}

// Edit distance over scalars, divided by the reference's length.
double characterErrorRate(const std::string& reference, const std::string& read) {
    const std::u32string a = normalized(reference);
    const std::u32string b = normalized(read);
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                                   previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
        std::swap(previous, current);
    }
    return a.empty() ? 0 : static_cast<double>(previous[b.size()]) / static_cast<double>(a.size());
}

void recognitionSpeed() {
    std::printf("\nrecognition, CPU seconds per page (median of %d interleaved runs)\n",
                kSpeedRounds);
    for (const int dpi : {300, 200}) {
        const std::string name = "scan" + std::to_string(dpi);
        std::vector<double> ours;
        std::vector<double> theirs;
        std::string ourText;
        std::string theirText;
        for (int round = 0; round < kSpeedRounds; ++round) {
            const auto p = runTool(parchexBinary, {"--mode", "ocr", "--max-pages", "300",
                                                   (workDir->path() / (name + ".pdf")).string()});
            const auto t = runTool("/usr/bin/tesseract",
                                   {(workDir->path() / (name + ".txt")).string(), "stdout", "-l",
                                    "chi_sim+eng", "--oem", "1", "--psm", "3", "--dpi", "300"});
            if (!p || !t) {
                std::printf("  %s: parchex or tesseract failed\n", name.c_str());
                return;
            }
            ours.push_back(p->cpuSeconds / kScanPages);
            theirs.push_back(t->cpuSeconds / kScanPages);
            ourText = pagesText(p->out);
            theirText = t->out;
        }
        const double ratio = median(ours) / median(theirs);
        std::printf(
            "  %d dpi scan: parchex %.3f s, tesseract on the pre-rendered page %.3f s: "
            "%.3fx (goal at most 1.05x): %s\n",
            dpi, median(ours), median(theirs), ratio, ratio <= 1.05 ? "met" : "MISSED");
        std::printf("    recognised text the same as tesseract's (white space aside): %s\n",
                    normalized(ourText) == normalized(theirText) ? "yes" : "NO");
    }
}

struct QualityPage {
    std::string name;
    std::string language;
    parchex::fixtures::FixturePage page;
    std::string reference;
};

std::vector<QualityPage> qualityPages() {
    using parchex::fixtures::FixturePage;
    using parchex::fixtures::Shape;
    using parchex::fixtures::TextBlock;
    std::vector<QualityPage> pages;
    const std::string zh =
        "本公司二零二四年度实现营业收入八十六亿元，较上年增长百分之十二。\n"
        "主要原因是新产品销售增加，海外市场订单明显回升，同时成本控制\n"
        "取得成效，毛利率由上年的百分之二十八提高到百分之三十一。\n"
        "报告期内，公司继续加大研发投入，全年研发费用达到五亿三千万元，\n"
        "新增发明专利四十二项。公司经营活动产生的现金流量净额为十四亿元，\n"
        "资产负债率保持在合理水平。董事会建议向全体股东每十股派发现金红利\n"
        "三元（含税），并将于年度股东大会审议后实施。";
    for (const double size : {8.5, 10.5}) {
        pages.push_back({"zh-prose-" + std::to_string(static_cast<int>(size * 10)), "zh",
                         FixturePage(612, 792,
                                     {{zh, 60, 72, size, "Noto Sans CJK SC", 0, false, 1.6},
                                      {zh, 60, 400, size, "Noto Serif CJK SC", 0, false, 1.6}}),
                         zh + zh});
    }
    // A table: shaded header and rows, ruled cells.
    const std::vector<std::vector<std::string>> rows = {
        {"项目", "本期金额", "上期金额", "变动比例"},
        {"营业收入", "8,612.35", "7,689.20", "12.01%"},
        {"营业成本", "5,942.10", "5,536.22", "7.33%"},
        {"销售费用", "418.77", "395.40", "5.91%"},
        {"管理费用", "306.52", "288.13", "6.38%"},
        {"研发费用", "530.08", "451.96", "17.28%"},
        {"财务费用", "-12.45", "8.61", "不适用"},
        {"净利润", "1,104.83", "902.57", "22.41%"},
        {"经营活动现金流", "1,402.66", "1,215.09", "15.44%"},
    };
    FixturePage table(612, 792);
    std::string tableText;
    const std::vector<double> columns = {150, 110, 110, 100};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double y = 90 + static_cast<double>(r) * 20.0;
        if (r % 2 == 0) {
            table.shapes.push_back({60, y, 470, 20, {0.85, 0.9, 0.96}, 0});
        }
        double x = 60;
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            table.shapes.push_back({x, y, columns[c], 20, {0.3, 0.3, 0.3}, 0.6});
            table.blocks.push_back({rows[r][c], x + 5, y + 4, 8, "Noto Sans CJK SC", 0, false, 1});
            tableText += rows[r][c];
            x += columns[c];
        }
    }
    pages.push_back({"zh-table", "zh", table, tableText});
    const std::string en =
        "Revenue for the year rose by twelve percent to 8.6 billion, as new\n"
        "products sold well and orders from overseas markets recovered. Cost\n"
        "control also worked: the gross margin improved from 28 to 31 percent.\n"
        "During the period the company kept raising its research spending,\n"
        "which reached 530 million, and it was granted 42 new patents. Net\n"
        "cash from operating activities was 1.4 billion, and the debt ratio\n"
        "stayed at a sound level. The board proposes a cash dividend of three\n"
        "per ten shares, to be paid after the annual general meeting.";
    for (const double size : {7.5, 9.5}) {
        pages.push_back({"en-prose-" + std::to_string(static_cast<int>(size * 10)), "en",
                         FixturePage(612, 792,
                                     {{en, 60, 72, size, "Noto Serif", 0, false, 1.5},
                                      {en, 60, 400, size, "Noto Sans", 0, false, 1.5}}),
                         en + en});
    }
    // One block a page, in one face and size each.
    const std::vector<std::pair<double, const char*>> faces = {
        {8, "Sans"}, {9, "Serif"}, {10.5, "Sans"}, {12, "Serif"}};
    for (const auto& [size, face] : faces) {
        const std::string suffix =
            std::string("-") + face + "-" + std::to_string(static_cast<int>(size * 10));
        pages.push_back({"zh" + suffix, "zh",
                         FixturePage(612, 792,
                                     {{zh, 60, 72, size, std::string("Noto ") + face + " CJK SC", 0,
                                       false, 1.6}}),
                         zh});
        pages.push_back(
            {"en" + suffix, "en",
             FixturePage(612, 792,
                         {{en, 60, 72, size, std::string("Noto ") + face, 0, false, 1.5}}),
             en});
    }
    return pages;
}

void textQuality() {
    std::printf("\ncharacter error rate, 300 dpi scans (white space dropped, widths folded)\n");
    std::map<std::string, std::vector<double>> ours;
    std::map<std::string, std::vector<double>> theirs;
    for (const QualityPage& page : qualityPages()) {
        const fs::path folder = workDir->path() / page.name;
        fs::create_directories(folder);
        const fs::path pdf = workDir->path() / (page.name + ".pdf");
        parchex::fixtures::writeScannedPdf(pdf, {page.page}, 300, folder);
        const auto p = runTool(parchexBinary, {"--mode", "ocr", pdf.string()});
        const auto t = runTool("/usr/bin/tesseract", {(folder / "page-1.ppm").string(), "stdout",
                                                      "-l", "chi_sim+eng", "--dpi", "300"});
        if (!p || !t) {
            std::printf("  %s: parchex or tesseract failed\n", page.name.c_str());
            continue;
        }
        const double our = characterErrorRate(page.reference, pagesText(p->out));
        const double their = characterErrorRate(page.reference, t->out);
        ours[page.language].push_back(our);
        theirs[page.language].push_back(their);
        std::printf("  %-12s parchex %.4f  tesseract %.4f\n", page.name.c_str(), our, their);
    }
    for (const auto& [language, rates] : ours) {
        const double our = median(rates);
        const double their = median(theirs[language]);
        std::printf("  median %s: parchex %.4f, tesseract %.4f (goal at most tesseract's): %s\n",
                    language.c_str(), our, their, our <= their ? "met" : "MISSED");
    }
}

void memoryPeaks() {
    std::printf("\npeak resident memory of one run\n");
    // 7,345 ranges of 5,001 pages each: 36.7 million page numbers, kept in
    // one argument (the kernel allows 128 KiB).
    std::string list;
    for (std::int64_t i = 0; i < 7345; ++i) {
        list += std::to_string(1 + i * 5001) + "-" + std::to_string(5001 + i * 5001) + ",";
    }
    list.pop_back();
    const auto ranges = peakMiB(parchexBinary, {"--mode", "text", "--pages", list,
                                                (workDir->path() / "text.pdf").string()});
    if (ranges) {
        std::printf("  --pages of 7,345 ranges (36.7 million pages), 50-page document: %.1f MiB\n",
                    *ranges);
    } else {
        std::printf("  --pages of 7,345 ranges: the run failed (%zu bytes of list)\n", list.size());
    }
    // A 3000 x 4000 point page at the default scale: drawn at the cap.
    const fs::path large = workDir->path() / "large.pdf";
    std::vector<parchex::fixtures::TextBlock> blocks;
    blocks.reserve(8);
    for (int b = 0; b < 8; ++b) {
        blocks.push_back(
            {paragraph(b), 200, 200 + b * 450.0, 40, "Noto Sans CJK SC", 0, false, 1.4});
    }
    parchex::fixtures::writeTextPdf(large, {parchex::fixtures::FixturePage(3000, 4000, blocks)});
    const auto capped = peakMiB(parchexBinary, {"--mode", "ocr", large.string()});
    if (capped) {
        std::printf("  a page at the 40-megapixel cap: %.1f MiB (goal at most 200): %s\n", *capped,
                    *capped <= 200 ? "met" : "MISSED");
    } else {
        std::printf("  a page at the 40-megapixel cap: the run failed\n");
    }
    // The engine's own share: the tesseract program on the same grey page.
    const fs::path pages = preRender(large, "large");
    const std::string page = readFile(pages).substr(0, readFile(pages).find('\n'));
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(large));
    std::unique_ptr<poppler::page> first(document->create_page(0));
    const auto plan = parchex::planRender(*first, 300.0 / 72.0);
    const auto engineAlone =
        peakMiB("/usr/bin/tesseract", {page, "stdout", "-l", "chi_sim+eng", "--dpi",
                                       std::to_string(std::lround(72.0 * plan->scale))});
    if (engineAlone) {
        std::printf("    the tesseract program alone on that page (%dx%d pixels): %.1f MiB\n",
                    plan->width, plan->height, *engineAlone);
    }
}

void printSummary() {
    const auto rate = [](const char* name) {
        const auto it = secondsPerPage.find(name);
        return it == secondsPerPage.end() ? -1.0 : it->second;
    };
    std::printf("\ntext layer, seconds per page (wall clock)\n");
    for (const auto& [name, seconds] : secondsPerPage) {
        std::printf("  %-16s %.4f\n", name.c_str(), seconds);
    }
    if (rate("text/parchex") > 0 && rate("text/pdftotext") > 0) {
        const double speed = rate("text/pdftotext") / rate("text/parchex");
        std::printf("text layer: parchex at %.2fx the speed of pdftotext (target 0.8x): %s\n",
                    speed, speed >= 0.8 ? "met" : "MISSED");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--peak-of") == 0) {
        return printPeakOf(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs
    std::vector<char*> arguments = {argv[0]};
    std::string parts;  // empty: all
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--parchex") == 0 && i + 1 < argc) {
            parchexBinary = fs::absolute(argv[++i]).string();
        } else if (std::strcmp(argv[i], "--parts") == 0 && i + 1 < argc) {
            parts = argv[++i];
        } else {
            arguments.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(arguments.size());
    std::printf("parchex: %s\n", parchexBinary.c_str());
    parchex::fixtures::TempDir dir;
    workDir = &dir;
    makeSpeedDocuments();
    const auto wanted = [&parts](const char* part) {
        return parts.empty() || parts.find(part) != std::string::npos;
    };
    if (wanted("text")) {
        benchmark::Initialize(&count, arguments.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        printSummary();
    }
    if (wanted("speed")) {
        recognitionSpeed();
    }
    if (wanted("quality")) {
        textQuality();
    }
    if (wanted("memory")) {
        memoryPeaks();
    }
    return 0;
}
