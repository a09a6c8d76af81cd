/*
 * Supplies the grey pixels of a page in one of two ways, trying the cheaper first.
 * PageImages::image runs the page through PageScanProbe, which watches the drawing calls and
 * decodes a single page-filling image as it passes; if anything else marks the page, the probe
 * stops and renderGrey draws the page with Splash at the size in the plan. Both return a GreyImage
 * whose owner holds the pixel memory, so the result does not depend on the probe or the output
 * device that made it.
 */
#include "parchex/page_image.h"

#include <GfxState.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <cmath>
#include <utility>

namespace larkspire::parchex {
namespace {

// Goes through a page's drawing without drawing anything, to find a page that
// is nothing but one upright image over the whole page (a scan). That image is
// decoded to grey as it comes by; anything else that marks the page (text
// that is not invisible, paths, masks, a second image) makes it no scan.
class PageScanProbe : public OutputDev {
  public:
    PageScanProbe(double pageWidth, double pageHeight, double dpi)
        : pageWidth_(pageWidth), pageHeight_(pageHeight), dpi_(dpi) {}

    // Makes y grow downwards in device space. isUpright and the corners computed in drawImage rely
    // on this.
    bool upsideDown() override { return true; }
    // Text then arrives one character at a time in drawChar, where the render mode is looked at;
    // with interpretType3Chars off, Type 3 text comes the same way.
    bool useDrawChar() override { return true; }
    bool interpretType3Chars() override { return false; }

    void stroke(GfxState* /*state*/) override { marked_ = true; }
    void fill(GfxState* /*state*/) override { marked_ = true; }
    void eoFill(GfxState* /*state*/) override { marked_ = true; }
    void drawChar(GfxState* state,
                  double /*x*/,
                  double /*y*/,
                  double /*dx*/,
                  double /*dy*/,
                  double /*originX*/,
                  double /*originY*/,
                  CharCode /*code*/,
                  int /*nBytes*/,
                  const Unicode* /*u*/,
                  int /*uLen*/) override {
        // Render modes 3 and 7 draw nothing: the text layer of a scan.
        if ((state->getRender() & 3) != 3) {
            marked_ = true;
        }
    }

    // The base class skips the data of inline images, which the parser needs.
    void drawImageMask(GfxState* state,
                       Object* ref,
                       Stream* str,
                       int width,
                       int height,
                       bool invert,
                       bool interpolate,
                       bool inlineImg) override {
        marked_ = true;
        OutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inlineImg);
    }
    void drawMaskedImage(GfxState* state,
                         Object* ref,
                         Stream* str,
                         int width,
                         int height,
                         GfxImageColorMap* colorMap,
                         bool interpolate,
                         Stream* maskStr,
                         int maskWidth,
                         int maskHeight,
                         bool maskInvert,
                         bool maskInterpolate) override {
        marked_ = true;
        OutputDev::drawMaskedImage(state, ref, str, width, height, colorMap, interpolate, maskStr,
                                   maskWidth, maskHeight, maskInvert, maskInterpolate);
    }
    void drawSoftMaskedImage(GfxState* state,
                             Object* ref,
                             Stream* str,
                             int width,
                             int height,
                             GfxImageColorMap* colorMap,
                             bool interpolate,
                             Stream* maskStr,
                             int maskWidth,
                             int maskHeight,
                             GfxImageColorMap* maskColorMap,
                             bool maskInterpolate) override {
        marked_ = true;
        OutputDev::drawSoftMaskedImage(state, ref, str, width, height, colorMap, interpolate,
                                       maskStr, maskWidth, maskHeight, maskColorMap,
                                       maskInterpolate);
    }

    // Takes the page's first image if it can stand for the whole page. Everything that fails a
    // condition falls through to the end, which marks the page and lets the base class deal with
    // the data. A colour-key mask rules an image out because it leaves parts of it unpainted.
    void drawImage(GfxState* state,
                   Object* ref,
                   Stream* str,
                   int width,
                   int height,
                   GfxImageColorMap* colorMap,
                   bool interpolate,
                   const int* maskColors,
                   bool inlineImg) override {
        // Images of more than 8 bits a component are left to the renderer.
        if (!marked_ && !seenImage_ && !maskColors && !inlineImg && colorMap && colorMap->isOk() &&
            colorMap->getBits() <= 8) {
            // Set before the image is examined, so a second image marks the page even when the
            // first was accepted.
            seenImage_ = true;
            if (const double* m = state->getCTM(); isUpright(m)) {
                // Top-down device space in points: the image's first row is at
                // the top, where y is smallest.
                const PageScanShape shape{width, height, m[4], m[5] + m[3], m[4] + m[0], m[5]};
                if (scanFitsThePage(shape, pageWidth_, pageHeight_, dpi_) &&
                    decode(str, width, height, colorMap)) {
                    return;
                }
            }
        }
        marked_ = true;
        OutputDev::drawImage(state, ref, str, width, height, colorMap, interpolate, maskColors,
                             inlineImg);
    }

    // poppler's abort callback: the void pointer must be the PageScanProbe itself. Once the page
    // is marked it cannot be a scan, so going through the rest would be wasted.
    static bool stopWhenMarked(void* probe) { return static_cast<PageScanProbe*>(probe)->marked_; }

    // The scan, once the page is done: nothing when the page is not one.
    std::optional<GreyImage> scan() {
        if (marked_ || pixels_.empty()) {
            return std::nullopt;
        }
        auto owner = std::make_shared<std::vector<unsigned char>>(std::move(pixels_));
        // Braced initialisers are evaluated left to right, so data() is read before owner is moved
        // from. The rows are unpadded, hence width_ as bytes per row. The resolution follows from
        // the page width: 2550 pixels over 612 points are 300 dpi.
        return GreyImage{width_, height_,         width_, owner->data(), width_ * 72.0 / pageWidth_,
                         true,   std::move(owner)};
    }

  private:
    // A positive m[0] rules out mirroring and a negative m[3] an upside-down image; rotation or
    // skew would show in m[1] and m[2], which may differ from zero by rounding relative to the
    // image's size.
    static bool isUpright(const double* m) {
        const double size = std::abs(m[0]) + std::abs(m[3]);
        return m[0] > 0 && m[3] < 0 && std::abs(m[1]) <= 1e-6 * size &&
               std::abs(m[2]) <= 1e-6 * size;
    }

    // Called after scanFitsThePage, which has bounded width × height, so the buffer stays within
    // kPixelCap bytes.
    bool decode(Stream* str, int width, int height, GfxImageColorMap* colorMap) {
        // Whole lines at a time where the colour space converts lines itself;
        // pixel by pixel through the map (indexed, ICC, separations, …) else.
        const GfxColorSpaceMode mode = colorMap->getColorSpace()->getMode();
        const bool lineWise = mode == csDeviceGray || mode == csDeviceRGB;
        const int components = colorMap->getNumPixelComps();
        ImageStream rows(str, width, components, colorMap->getBits());
        rows.reset();
        pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y) {
            unsigned char* line = rows.getLine();
            if (!line) {
                // Half an image must not pass for a scan: scan() takes non-empty pixels as a
                // complete page.
                pixels_.clear();
                rows.close();
                return false;
            }
            unsigned char* out = pixels_.data() + static_cast<std::size_t>(y) * width;
            if (lineWise) {
                colorMap->getGrayLine(line, out, width);
                continue;
            }
            for (int x = 0; x < width; ++x) {
                GfxGray grey;
                // A line holds the components of a pixel side by side, so pixel x starts at x *
                // components.
                colorMap->getGray(line + static_cast<std::ptrdiff_t>(x) * components, &grey);
                out[x] = colToByte(grey);
            }
        }
        rows.close();
        width_ = width;
        height_ = height;
        return true;
    }

    double pageWidth_;
    double pageHeight_;
    // The resolution recognition asked for; the probe itself runs at 72 dpi.
    double dpi_;
    bool marked_ = false;
    bool seenImage_ = false;
    std::vector<unsigned char> pixels_;
    int width_ = 0;
    int height_ = 0;
};

std::optional<GreyImage> renderGrey(PDFDoc& doc, int index, const RenderPlan& plan) {
    SplashColor paper;
    paper[0] = 0xFF;
    // Pads rows to a multiple of 4 bytes, so a row of 1001 pixels takes 1004. Readers have to step
    // by bytesPerRow, not by width.
    SplashOutputDev out(splashModeMono8, 4, false, paper);
    out.setFontAntialias(true);
    out.setVectorAntialias(true);
    out.setFreeTypeHinting(false, false);
    out.startDoc(&doc);
    const double dpi = 72.0 * plan.scale;
    // poppler counts pages from 1. The slice starts at the crop box's top left corner and has the
    // plan's size in pixels.
    doc.displayPageSlice(&out, index + 1, dpi, dpi, 0, false, true, false, 0, 0, plan.width,
                         plan.height, nullptr, nullptr, nullptr, nullptr, true);
    std::shared_ptr<SplashBitmap> bitmap(out.takeBitmap());
    // Callers read plan.height rows of plan.width pixels, so a bitmap of another size or mode is
    // refused.
    if (!bitmap || bitmap->getWidth() != plan.width || bitmap->getHeight() != plan.height ||
        bitmap->getMode() != splashModeMono8 || !bitmap->getDataPtr()) {
        return std::nullopt;
    }
    const unsigned char* data = bitmap->getDataPtr();
    return GreyImage{plan.width, plan.height, bitmap->getRowSize(), data,
                     dpi,        false,       std::move(bitmap)};
}

}  // namespace

bool scanFitsThePage(const PageScanShape& shape, double pageWidth, double pageHeight, double dpi) {
    constexpr double kPoint = 1.0;
    // Written as a negated conjunction so that a NaN coordinate counts as not fitting.
    if (!(std::abs(shape.left) <= kPoint && std::abs(shape.top) <= kPoint &&
          std::abs(shape.right - pageWidth) <= kPoint &&
          std::abs(shape.bottom - pageHeight) <= kPoint)) {
        return false;
    }
    if (shape.imageWidth < 1 || shape.imageHeight < 1 ||
        static_cast<double>(shape.imageWidth) * shape.imageHeight > kPixelCap) {
        return false;
    }
    const double dpiX = shape.imageWidth * 72.0 / pageWidth;
    const double dpiY = shape.imageHeight * 72.0 / pageHeight;
    // At a scale of 2.5 dpi is 180, which admits 174.6 to 270: a 200 dpi scan is used as it is, a
    // 300 dpi one is rendered. Both directions must pass, so an image stretched far one way is
    // left to the renderer.
    const auto near = [dpi](double d) { return d >= dpi * 0.97 && d <= dpi * 1.5; };
    return near(dpiX) && near(dpiY);
}

PageImages::PageImages(std::string path) : path_(std::move(path)) {}

// Defined here because unique_ptr needs the complete PDFDoc to delete it, and the header has just
// a forward declaration.
PageImages::~PageImages() = default;

std::optional<GreyImage> PageImages::image(int index, const RenderPlan& plan) {
    // A document that failed to open is kept as well, so later calls return nothing without trying
    // the file again.
    if (!doc_) {
        doc_ = std::make_unique<PDFDoc>(std::make_unique<GooString>(path_));
    }
    if (!doc_->isOk() || index < 0 || index >= doc_->getNumPages()) {
        return std::nullopt;
    }
    Page* page = doc_->getPage(index + 1);
    if (!page) {
        return std::nullopt;
    }
    double width = page->getCropWidth();
    double height = page->getCropHeight();
    // The crop box is measured before rotation, while the probe compares with the page as shown:
    // 612 × 792 turned by 90 degrees becomes 792 × 612.
    if (normalizedRotation(page->getRotate()) % 180 == 90) {
        std::swap(width, height);
    }
    PageScanProbe probe(width, height, 72.0 * plan.scale);
    // At 72 dpi one device unit is one point, so the image's matrix can be compared directly with
    // the page size.
    doc_->displayPage(&probe, index + 1, 72, 72, 0, false, true, false,
                      &PageScanProbe::stopWhenMarked, &probe);
    if (std::optional<GreyImage> scan = probe.scan()) {
        return scan;
    }
    return renderGrey(*doc_, index, plan);
}

}  // namespace larkspire::parchex
