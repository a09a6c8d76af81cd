// A page as the 8-bit grey image recognition reads: the page's own scan when
// the page is nothing but one image at about the resolution asked for, else
// the page rendered straight into 8-bit grey.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "parchex/render.h"

class PDFDoc;

namespace larkspire::parchex {

struct GreyImage {
    int width = 0;
    int height = 0;
    std::ptrdiff_t bytesPerRow = 0;
    const unsigned char* data = nullptr;  // top row first
    double dpi = 0;                       // pixels per inch of the page's crop box, across
    bool pageScan = false;                // the page's own image, not a rendering
    std::shared_ptr<const void> owner;    // keeps data alive
};

// How a page that is one image fills the page: the image's size in pixels and
// whether it stands upright, unmirrored, over the whole crop box.
struct PageScanShape {
    int imageWidth = 0;
    int imageHeight = 0;
    // The image's corners in points of the upright page, origin top left.
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// Whether a page scan of that shape is taken as it is for a page of pageWidth
// × pageHeight points (rotation applied) that is to be recognised at dpi: it
// must cover the page to within a point, and its resolution must lie between
// the asked one (a little less allowed, for rounding) and one and a half times it.
bool scanFitsThePage(const PageScanShape& shape, double pageWidth, double pageHeight, double dpi);

class PageImages {
  public:
    // Opens the document a second time (the same file) for drawing, when the
    // first page is asked for; the caller keeps a poppler::document open
    // meanwhile (it holds poppler's globals).
    explicit PageImages(std::string path);
    ~PageImages();
    PageImages(const PageImages&) = delete;
    PageImages& operator=(const PageImages&) = delete;

    // Page index from 0. Nothing when poppler cannot draw the page.
    std::optional<GreyImage> image(int index, const RenderPlan& plan);

  private:
    std::string path_;
    std::unique_ptr<PDFDoc> doc_;
};

}  // namespace larkspire::parchex
