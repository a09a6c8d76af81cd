/*
 * Builds PDF files for tests by two routes. Text and scanned documents go through cairo: one
 * shared page loop opens the PDF surface, sets the size of each page and hands it to a callback,
 * which draws the text directly or first paints a bitmap and places that. Raw documents bypass
 * cairo: page dictionaries are put together as strings, and a small writer numbers them and
 * derives the cross-reference table from byte offsets. Surface errors and failed file writes come
 * out as std::runtime_error.
 */
#include "parchex/pdf_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace larkspire::parchex::fixtures {
namespace {

// Cairo keeps the first error of an object as a sticky status instead of returning it from the
// drawing calls, so one check after a series of them still catches an early failure.
void check(cairo_status_t status, const char* what) {
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(status));
    }
}

// One deleter with an overload per handle type serves both aliases. Destroying drops one
// reference: a context holds its own reference to its surface.
struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Context = std::unique_ptr<cairo_t, CairoDeleter>;
using Surface = std::unique_ptr<cairo_surface_t, CairoDeleter>;

// Draws the blocks with the current transform (points, origin top left).
void drawBlocks(cairo_t* cr, const std::vector<TextBlock>& blocks, bool hiddenOnes) {
    for (const TextBlock& block : blocks) {
        if (block.hidden != hiddenOnes) {
            continue;
        }
        // Brackets the move and the turn below, so the next block starts from the page origin
        // again; otherwise the offsets would add up.
        cairo_save(cr);
        cairo_translate(cr, block.x, block.y);
        // With y pointing down, cairo turns clockwise for positive angles, hence the minus: 90
        // becomes -pi/2 and the text runs up the page.
        cairo_rotate(cr, -block.angle * std::numbers::pi / 180.0);
        if (block.hidden) {
            cairo_set_source_rgb(cr, 1, 1, 1);
        } else {
            cairo_set_source_rgb(cr, 0, 0, 0);
        }
        // Created after the transform is set, because the layout takes over the transformation of
        // the context at this moment.
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string(block.font.c_str());
        // An absolute size is not multiplied by the font map's resolution, so on a page in points
        // a fontSize of 16 is 16 points. PANGO_SCALE converts to Pango's integer units.
        pango_font_description_set_absolute_size(font, block.fontSize * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_line_spacing(layout, static_cast<float>(block.lineSpacing));
        pango_layout_set_text(layout, block.text.c_str(), -1);
        pango_cairo_show_layout(cr, layout);
        pango_font_description_free(font);
        g_object_unref(layout);
        cairo_restore(cr);
    }
}

void drawShapes(cairo_t* cr, const std::vector<Shape>& shapes) {
    for (const Shape& shape : shapes) {
        cairo_save(cr);
        cairo_set_source_rgb(cr, shape.rgb[0], shape.rgb[1], shape.rgb[2]);
        cairo_rectangle(cr, shape.x, shape.y, shape.width, shape.height);
        // A stroke is centred on the rectangle's outline, so a lineWidth of 2 reaches 1 unit
        // beyond the box on each side, while a fill stays within it.
        if (shape.lineWidth > 0) {
            cairo_set_line_width(cr, shape.lineWidth);
            cairo_stroke(cr);
        } else {
            cairo_fill(cr);
        }
        cairo_restore(cr);
    }
}

// Binary PPM of an RGB24 surface.
void writePpm(cairo_surface_t* surface, const std::filesystem::path& file) {
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Direct pixel access: the caller must have flushed the surface first, or drawing still
    // pending could be absent here.
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "P6\n" << w << ' ' << h << "\n255\n";
    // PPM rows are packed, three bytes a pixel with no padding, so the surface's stride cannot be
    // used for the output: 1700 pixels take 5100 bytes.
    std::vector<char> row(static_cast<std::size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
        // The stride counts bytes, so it is added to the byte pointer before the cast to 32-bit
        // pixels.
        const auto* pixels =
            reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t{y} * stride);
        for (int x = 0; x < w; ++x) {
            // An RGB24 pixel is a native 32-bit number with red in bits 16 to 23 and an unused top
            // byte. Shifting instead of copying bytes works on either byte order: 0x00FF8000 is
            // written as FF 80 00.
            row[x * 3] = static_cast<char>((pixels[x] >> 16) & 0xFF);
            row[x * 3 + 1] = static_cast<char>((pixels[x] >> 8) & 0xFF);
            row[x * 3 + 2] = static_cast<char>(pixels[x] & 0xFF);
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    // A failed open or write leaves the stream in a failed state that lasts until here, so this
    // one test covers the steps above too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace

namespace {

// A PDF document of the pages, each one drawn by drawPage on the document.
void writePdf(const std::filesystem::path& file,
              const std::vector<FixturePage>& pages,
              const std::function<void(cairo_t*, const FixturePage&)>& drawPage) {
    // The surface needs a size before the first page is known; an empty list falls back to the
    // FixturePage default of 612 x 792.
    const FixturePage first = pages.empty() ? FixturePage{} : pages.front();
    Surface surface(cairo_pdf_surface_create(file.c_str(), first.width, first.height));
    check(cairo_surface_status(surface.get()), "pdf surface");
    Context cr(cairo_create(surface.get()));
    for (const FixturePage& page : pages) {
        // Has to come before any drawing on the page, since cairo fixes a page's size once it has
        // content.
        cairo_pdf_surface_set_size(surface.get(), page.width, page.height);
        drawPage(cr.get(), page);
        // Ends the page but not the context's state: a transform left behind by drawPage would
        // carry over to the next page, so callbacks must restore what they change.
        cairo_show_page(cr.get());
    }
    // The context goes first, then finish writes the rest of the file. Only the check after it can
    // see errors from that last write.
    cr.reset();
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()), "pdf finish");
}

}  // namespace

void writeTextPdf(const std::filesystem::path& file, const std::vector<FixturePage>& pages) {
    writePdf(file, pages, [](cairo_t* cr, const FixturePage& page) {
        drawShapes(cr, page.shapes);
        // Two passes put hidden blocks after the visible ones in the page content, whatever their
        // order in the list.
        drawBlocks(cr, page.blocks, false);
        drawBlocks(cr, page.blocks, true);
    });
}

void writeScannedPdf(const std::filesystem::path& file,
                     const std::vector<FixturePage>& pages,
                     double dpi,
                     const std::optional<std::filesystem::path>& imageFolder) {
    // A point is 1/72 inch, so at 200 dpi the factor is about 2.78 and a 612 x 792 page becomes
    // 1700 x 2200 pixels.
    const double pixelsPerPoint = dpi / 72.0;
    int pageNumber = 0;
    writePdf(file, pages, [&](cairo_t* cr, const FixturePage& page) {
        const int w = static_cast<int>(std::lround(page.width * pixelsPerPoint));
        const int h = static_cast<int>(std::lround(page.height * pixelsPerPoint));
        Surface scan(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
        check(cairo_surface_status(scan.get()), "scan surface");
        {
            Context scr(cairo_create(scan.get()));
            // A new image surface is zeroed, which is black in RGB24, so the paper has to be
            // painted first.
            cairo_set_source_rgb(scr.get(), 1, 1, 1);
            cairo_paint(scr.get());
            // Lets the drawing helpers keep working in points on the pixel bitmap.
            cairo_scale(scr.get(), pixelsPerPoint, pixelsPerPoint);
            drawShapes(scr.get(), page.shapes);
            drawBlocks(scr.get(), page.blocks, false);
        }
        cairo_surface_flush(scan.get());
        // Captured by reference and raised once per page, as writePdf calls back in list order;
        // this gives the names page-1.ppm, page-2.ppm and so on.
        ++pageNumber;
        if (imageFolder) {
            writePpm(scan.get(), *imageFolder / ("page-" + std::to_string(pageNumber) + ".ppm"));
        }
        cairo_save(cr);
        // Undoes the bitmap's scale, so 1700 pixels cover 612 points again. Where the pixel size
        // was rounded, the image can miss the page edge by up to half a pixel.
        cairo_scale(cr, 1 / pixelsPerPoint, 1 / pixelsPerPoint);
        cairo_set_source_surface(cr, scan.get(), 0, 0);
        // As scanners write them: no /Interpolate on the image.
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_FAST);
        cairo_paint(cr);
        cairo_restore(cr);
        drawBlocks(cr, page.blocks, true);
    });
}

void writeRawPdf(const std::filesystem::path& file, const std::vector<RawPage>& pages) {
    // References are written as fixed numbers, so the order of this vector matters: catalog 1,
    // page tree 2, pages from 3 on. Two pages give the kids "3 0 R 4 0 R ".
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        kids += std::to_string(3 + i) + " 0 R ";
    }
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(pages.size()) + " >>");
    for (const RawPage& page : pages) {
        std::ostringstream body;
        body << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " << page.width << ' ' << page.height
             << "]";
        // The four numbers are two opposite corners, not a corner and a size: 100 100 300 200 is a
        // box of 200 x 100 points.
        if (page.cropBox) {
            const auto& c = *page.cropBox;
            body << " /CropBox [" << c[0] << ' ' << c[1] << ' ' << c[2] << ' ' << c[3] << ']';
        }
        // Written without normalising, so a value such as -270 reaches the reader as it is.
        if (page.rotate != 0) {
            body << " /Rotate " << page.rotate;
        }
        body << " /Resources << >> >>";
        objects.push_back(body.str());
    }
    writePdfObjects(file, objects);
}

void writePdfObjects(const std::filesystem::path& file, const std::vector<std::string>& objects) {
    std::ostringstream pdf;
    std::vector<std::size_t> offsets;
    pdf << "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    for (const std::string& body : objects) {
        // Taken before the object is written, because the table must point at the start of "N 0
        // obj". After the push, the vector's size is that object's number.
        offsets.push_back(static_cast<std::size_t>(pdf.tellp()));
        pdf << offsets.size() << " 0 obj\n" << body << "\nendobj\n";
    }
    const auto xref = static_cast<std::size_t>(pdf.tellp());
    // One entry more than there are objects, since entry 0 is the head of the free list.
    pdf << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        // A table entry must be exactly 20 bytes, which is why a space stands before the newline:
        // offset 15 becomes "0000000015 00000 n " plus the line end.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf << line;
    }
    pdf << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n"
        << xref << "\n%%EOF\n";
    // Binary mode keeps each newline at one byte; a translated line end would shift the recorded
    // offsets.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << pdf.str();
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace larkspire::parchex::fixtures
