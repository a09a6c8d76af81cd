/*
 * Opens the Tesseract library at run time and fills a table of function pointers from it.
 * loadTesseract() does this on its first call and keeps the outcome, success or failure, in a
 * static. Callers get either a complete table or nullptr with a reason.
 */
#include "parchex/tesseract_library.h"

#include <dlfcn.h>
#include <stdlib.h>

#ifndef LARKSPIRE_TESSERACT_LIBRARY
#define LARKSPIRE_TESSERACT_LIBRARY "libtesseract.so.5"
#endif

namespace larkspire::parchex {
namespace {

// functions points into the object it was set in, which may not be the final one if Loaded is
// moved. It therefore serves only as a mark of success, and loadTesseract() returns the address of
// library instead.
struct Loaded {
    TesseractLibrary library{};
    const TesseractLibrary* functions = nullptr;
    std::string error;
};

template <class Function>
bool bind(void* handle, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!function) {
        error = std::string("文字识别引擎缺少 ") + name;
    }
    return function != nullptr;
}

Loaded load() {
    Loaded loaded;
    // One page at a time on one thread: the OpenMP runtime reads its limit
    // once, when it is loaded with the engine just below.
    setenv("OMP_THREAD_LIMIT", "1", 1);
    // RTLD_NOW resolves the library's function references here, so an unresolvable one fails at
    // loading and not in the middle of a page. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later.
    void* handle = dlopen(LARKSPIRE_TESSERACT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Reading dlerror() clears it, so it is called once and the result kept.
        const char* reason = dlerror();
        loaded.error = std::string("无法加载文字识别引擎（") + (reason ? reason : "") + "）";
        return loaded;
    }
    TesseractLibrary& l = loaded.library;
    std::string& e = loaded.error;
    // The chain stops at the first missing function, and the error names that one.
    const bool ok = bind(handle, "TessVersion", l.version, e) &&
                    bind(handle, "TessDeleteText", l.deleteText, e) &&
                    bind(handle, "TessBaseAPICreate", l.create, e) &&
                    bind(handle, "TessBaseAPIDelete", l.destroy, e) &&
                    bind(handle, "TessBaseAPIInit4", l.init, e) &&
                    bind(handle, "TessBaseAPIEnd", l.end, e) &&
                    bind(handle, "TessBaseAPISetPageSegMode", l.setPageSegMode, e) &&
                    bind(handle, "TessBaseAPISetImage", l.setImage, e) &&
                    bind(handle, "TessBaseAPISetSourceResolution", l.setSourceResolution, e) &&
                    bind(handle, "TessBaseAPIRecognize", l.recognize, e) &&
                    bind(handle, "TessBaseAPIClear", l.clear, e) &&
                    bind(handle, "TessBaseAPIGetIterator", l.iterator, e) &&
                    bind(handle, "TessResultIteratorDelete", l.deleteIterator, e) &&
                    bind(handle, "TessResultIteratorNext", l.next, e) &&
                    bind(handle, "TessResultIteratorGetUTF8Text", l.text, e) &&
                    bind(handle, "TessResultIteratorConfidence", l.confidence, e) &&
                    bind(handle, "TessResultIteratorGetPageIteratorConst", l.pageIterator, e) &&
                    bind(handle, "TessPageIteratorBoundingBox", l.boundingBox, e);
    if (ok) {
        loaded.functions = &loaded.library;
    }
    // The library stays loaded: its objects live until the process ends.
    return loaded;
}

}  // namespace

const TesseractLibrary* loadTesseract(std::string& error) {
    // Runs once even with several threads calling; a failed load is not tried again.
    static const Loaded loaded = load();
    if (!loaded.functions) {
        error = loaded.error;
        return nullptr;
    }
    // The copy in the static lives as long as the process.
    return &loaded.library;
}

}  // namespace larkspire::parchex
