// parchex beside the command-line tools of the same libraries, on generated
// documents: a 50-page text-layer PDF against pdftotext, and a 10-page scanned
// PDF against the tesseract program on the same pages rendered at 300 dpi. All
// run single-threaded (OMP_THREAD_LIMIT=1). Prints seconds per page and whether
// the recognised text is the same.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "parchex/pdf_fixtures.h"
#include "parchex/render.h"
#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace larkspire;

constexpr int kTextPages = 50;
constexpr int kScanPages = 10;

parchex::fixtures::TempDir* workDir = nullptr;
std::map<std::string, double> secondsPerPage;
std::map<std::string, std::string> lastOutput;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a tool with its standard output in a file; the output, or nothing when
// the tool is missing or fails.
std::optional<std::string> runTool(const std::string& tool, std::vector<std::string> arguments) {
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
    auto child = platform::ChildProcess::spawn(std::move(options));
    ::close(out);
    if (!child.ok()) {
        return std::nullopt;
    }
    const auto status = child.value()->waitFor(std::chrono::minutes(10));
    if (!status || status->signalled || status->code != 0) {
        return std::nullopt;
    }
    return readFile(outFile);
}

std::string paragraph(int n) {
    return "Page " + std::to_string(n) +
           ". Revenue for the quarter rose as the company expanded its services, while costs\n"
           "stayed stable and the margin improved. Management expects steady demand next year.\n"
           "本季度营业收入继续增长，毛利率有所提高，管理层预计明年需求保持稳定。\n"
           "The board proposed a higher dividend and a new share buyback programme.\n"
           "公司现金流充足，资产负债结构稳健，研发投入同比增加百分之十五。";
}

void makeDocuments() {
    std::vector<parchex::fixtures::FixturePage> text;
    for (int n = 1; n <= kTextPages; ++n) {
        std::vector<parchex::fixtures::TextBlock> blocks;
        for (int b = 0; b < 6; ++b) {
            blocks.push_back(
                {paragraph(n), 54, 54 + b * 120.0, 10, "Noto Sans CJK SC", 0, false, 1.2});
        }
        text.push_back({612, 792, blocks});
    }
    parchex::fixtures::writeTextPdf(workDir->path() / "text.pdf", text);

    std::vector<parchex::fixtures::FixturePage> scans;
    for (int n = 1; n <= kScanPages; ++n) {
        scans.push_back({612,
                         792,
                         {{paragraph(n), 54, 72, 14, "Noto Sans CJK SC", 0, false, 1.8},
                          {paragraph(n + 100), 54, 400, 14, "Noto Sans CJK SC", 0, false, 1.8}}});
    }
    parchex::fixtures::writeScannedPdf(workDir->path() / "scan.pdf", scans, 200);

    // The same pages as the tesseract program gets them: grey, 300 dpi, PGM.
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_file(workDir->path() / "scan.pdf"));
    std::ofstream list(workDir->path() / "pages.txt");
    for (int i = 0; i < document->pages(); ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        const auto plan = parchex::planRender(*page, 300.0 / 72.0);
        const poppler::image image =
            parchex::renderPage(*page, *plan, poppler::image::format_gray8);
        const fs::path file = workDir->path() / ("page-" + std::to_string(i + 1) + ".pgm");
        std::ofstream pgm(file, std::ios::binary);
        pgm << "P5\n" << image.width() << ' ' << image.height() << "\n255\n";
        for (int y = 0; y < image.height(); ++y) {
            pgm.write(image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row(),
                      image.width());
        }
        list << file.string() << '\n';
    }
}

void runCase(benchmark::State& state,
             const std::string& name,
             const std::string& tool,
             const std::vector<std::string>& arguments,
             int pages) {
    std::optional<std::string> output;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        output = runTool(tool, arguments);
        if (!output) {
            state.SkipWithError((tool + " is missing or failed").c_str());
            return;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    secondsPerPage[name] = seconds / static_cast<double>(state.iterations()) / pages;
    lastOutput[name] = *output;
    state.counters["s_per_page"] = secondsPerPage[name];
}

void TextLayer_parchex(benchmark::State& state) {
    runCase(state, "text/parchex", PARCHEX_BINARY,
            {"--max-pages", "300", (workDir->path() / "text.pdf").string()}, kTextPages);
}
void TextLayer_pdftotext(benchmark::State& state) {
    runCase(state, "text/pdftotext", "/usr/bin/pdftotext",
            {"-enc", "UTF-8", (workDir->path() / "text.pdf").string(), "-"}, kTextPages);
}
void Recognition_parchex(benchmark::State& state) {
    runCase(state, "ocr/parchex", PARCHEX_BINARY,
            {"--mode", "ocr", (workDir->path() / "scan.pdf").string()}, kScanPages);
}
void Recognition_tesseract(benchmark::State& state) {
    // One process for all pages (a list file), so the models load once, as in parchex.
    runCase(state, "ocr/tesseract", "/usr/bin/tesseract",
            {(workDir->path() / "pages.txt").string(), "stdout", "-l", "chi_sim+eng", "--oem", "1",
             "--psm", "3"},
            kScanPages);
}

BENCHMARK(TextLayer_parchex)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TextLayer_pdftotext)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Recognition_parchex)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Recognition_tesseract)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Text without any white space, to compare what two programs read.
std::string squeezed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\f' && c != '\r') {
            out += c;
        }
    }
    return out;
}

void printSummary() {
    const auto rate = [](const char* name) {
        const auto it = secondsPerPage.find(name);
        return it == secondsPerPage.end() ? -1.0 : it->second;
    };
    std::printf("\nseconds per page (single-threaded)\n");
    for (const auto& [name, seconds] : secondsPerPage) {
        std::printf("  %-16s %.4f\n", name.c_str(), seconds);
    }
    if (rate("text/parchex") > 0 && rate("text/pdftotext") > 0) {
        const double speed = rate("text/pdftotext") / rate("text/parchex");
        std::printf("text layer: parchex at %.2fx the speed of pdftotext (target 0.8x): %s\n",
                    speed, speed >= 0.8 ? "met" : "MISSED");
    }
    if (rate("ocr/parchex") > 0 && rate("ocr/tesseract") > 0) {
        const double speed = rate("ocr/tesseract") / rate("ocr/parchex");
        std::printf("recognition: parchex at %.2fx the speed of tesseract (target 1.0x): %s\n",
                    speed, speed >= 1.0 ? "met" : "MISSED");
        std::string parchexText;
        const auto result = nlohmann::json::parse(lastOutput["ocr/parchex"], nullptr, false);
        if (result.is_object()) {
            for (const auto& page : result["pages"]) {
                parchexText += page.value("text", "");
            }
        }
        const bool same = squeezed(parchexText) == squeezed(lastOutput["ocr/tesseract"]);
        std::printf("recognised text the same as tesseract's (white space aside): %s\n",
                    same ? "yes" : "NO");
    }
}

}  // namespace

int main(int argc, char** argv) {
    parchex::fixtures::TempDir dir;
    workDir = &dir;
    makeDocuments();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
