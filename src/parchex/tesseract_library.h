// The tesseract engine, loaded when the first page needs recognition. Loading
// it (and its OpenMP runtime, network and archive libraries) costs more than
// reading a whole text-layer page, and text-layer runs never need it. Loading
// late also lets the OpenMP runtime read a thread limit of one as it starts.
#pragma once

#include <tesseract/capi.h>

#include <string>

namespace larkspire::parchex {

struct TesseractLibrary {
    decltype(&TessVersion) version;
    decltype(&TessDeleteText) deleteText;
    decltype(&TessBaseAPICreate) create;
    decltype(&TessBaseAPIDelete) destroy;
    decltype(&TessBaseAPIInit4) init;
    decltype(&TessBaseAPIEnd) end;
    decltype(&TessBaseAPISetPageSegMode) setPageSegMode;
    decltype(&TessBaseAPISetImage) setImage;
    decltype(&TessBaseAPISetSourceResolution) setSourceResolution;
    decltype(&TessBaseAPIRecognize) recognize;
    decltype(&TessBaseAPIClear) clear;
    decltype(&TessBaseAPIGetIterator) iterator;
    decltype(&TessResultIteratorDelete) deleteIterator;
    decltype(&TessResultIteratorNext) next;
    decltype(&TessResultIteratorGetUTF8Text) text;
    decltype(&TessResultIteratorConfidence) confidence;
    decltype(&TessResultIteratorGetPageIteratorConst) pageIterator;
    decltype(&TessPageIteratorBoundingBox) boundingBox;
};

// The engine's functions, loaded once for the life of the process with
// OMP_THREAD_LIMIT=1 in the environment; nullptr with the reason in error.
const TesseractLibrary* loadTesseract(std::string& error);

}  // namespace larkspire::parchex
