/*
 * Writes, ages and reads back files for tests, and unpacks a zip into memory with libarchive.
 * writeFile and setAge throw on failure, while readZip reports trouble through ZipContents::error,
 * so check that before the maps. The first readZip call also sets LC_CTYPE for the whole process.
 */
#include "diagnostics/diagnostics_test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace larkspire::diagnostics::testing {

namespace fs = std::filesystem;

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open ends here too, because writing to an unopened stream leaves it in a failed
    // state.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened gives an empty string, not an exception.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void setAge(const fs::path& file,
            std::chrono::system_clock::time_point now,
            std::chrono::seconds age) {
    // file_clock may count from another epoch than system_clock, so the time is converted before
    // it is cast to the filesystem's duration.
    const auto when = std::chrono::file_clock::from_sys(now - age);
    fs::last_write_time(file, std::chrono::time_point_cast<fs::file_time_type::duration>(when));
}

ZipContents readZip(const fs::path& zip) {
    // libarchive hands out names through the locale's encoding.
    static const bool utf8Locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    (void)utf8Locale;
    ZipContents contents;
    struct archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    if (archive_read_open_filename(reader, zip.c_str(), 1 << 16) != ARCHIVE_OK) {
        // The message belongs to the reader, so it is copied into contents before the reader is
        // freed.
        contents.error = archive_error_string(reader) ? archive_error_string(reader) : "open";
        archive_read_free(reader);
        return contents;
    }
    struct archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    // A warning only says that a name does not fit the test's locale; the
    // UTF-8 name is still there.
    while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK ||
           status == ARCHIVE_WARN) {
        const char* utf8 = archive_entry_pathname_utf8(entry);
        const std::string name = utf8 ? utf8 : "";
        std::string data;
        // A 20000-byte entry arrives as 8192, 8192 and 3616 bytes, then 0 ends the loop.
        char buffer[8192];
        la_ssize_t got = 0;
        while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0)
            data.append(buffer, static_cast<std::size_t>(got));
        if (got < 0)
            contents.error = archive_error_string(reader);
        contents.files[name] = data;
        contents.modes[name] = archive_entry_perm(entry);
    }
    // Only ARCHIVE_EOF is a normal end; after another status the entries read so far stay in the
    // maps beside the error.
    if (status != ARCHIVE_EOF)
        contents.error = archive_error_string(reader) ? archive_error_string(reader) : "read";
    archive_read_free(reader);
    return contents;
}

}  // namespace larkspire::diagnostics::testing
