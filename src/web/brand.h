// The product's identity: palette, name, tagline, maker line, mark and display
// font, and the brand drawing (two-tone wordmark, soft backdrop) in cairo and
// pango. The version strings are in web/version_strings.h.
#pragma once

#include <optional>
#include <string>

// NOLINTBEGIN(bugprone-reserved-identifier): the C libraries' own struct tags
typedef struct _cairo cairo_t;
typedef struct _GtkWidget GtkWidget;
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _GdkPixbuf GdkPixbuf;
// NOLINTEND(bugprone-reserved-identifier)

namespace larkspire::web {

struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;
    static constexpr Rgb bytes(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
    bool operator==(const Rgb&) const = default;
};

namespace Brand {
inline constexpr Rgb navy = Rgb::bytes(8, 40, 95);
inline constexpr Rgb blue = Rgb::bytes(13, 88, 232);
inline constexpr Rgb cyan = Rgb::bytes(22, 216, 238);
inline constexpr Rgb violet = Rgb::bytes(156, 92, 255);
inline constexpr Rgb background = Rgb::bytes(243, 246, 252);
inline constexpr Rgb text = Rgb::bytes(11, 31, 68);
inline constexpr Rgb text2 = Rgb::bytes(74, 93, 130);
inline constexpr Rgb text3 = Rgb::bytes(134, 150, 180);
inline constexpr Rgb warn = Rgb::bytes(229, 138, 0);
}  // namespace Brand

namespace Brand {
inline constexpr const char* productName = "Larkspire";
inline constexpr const char* tagline = "AI 投研智能体";
inline constexpr const char* maker = "Quen-Dal 出品";
inline constexpr const char* copyright = "© Quen-Dal. 保留所有权利。";
}  // namespace Brand

// "Arial Black" at the size when the system has it, else the sans font with
// the heaviest weight. The caller frees it with pango_font_description_free.
PangoFontDescription* displayFont(double size);
// Whether the display font is the named face (false: the fallback).
bool displayFontIsArialBlack();

// The product mark: "LarkspireMark.svg" of the bundle's resources, else the
// application icon, else nothing. Made once; owned by this module.
GdkPixbuf* brandMark();

struct WordmarkMetrics {
    double widthLark = 0;   // "Lark"
    double widthSpire = 0;  // "spire"
    double ascent = 0;
    double descent = 0;  // positive, below the baseline
    int intrinsicWidth() const;
    int intrinsicHeight() const;
};
WordmarkMetrics measureWordmark(double fontSize);
// Draws the wordmark centred in a width × height area: "Lark" filled with the
// cyan-blue-violet gradient, "spire" in navy.
void drawWordmark(cairo_t* cr, double width, double height, double fontSize);
// The light backdrop with its two soft glows.
void drawBackdrop(cairo_t* cr, double width, double height);

// Widgets: a drawing area sized to the wordmark, a backdrop that fills its
// space, and a static label.
GtkWidget* makeWordmarkView(double fontSize);
GtkWidget* makeBackdropView();
enum class LabelWeight { regular, medium, semibold, bold };
GtkWidget* makeLabel(const std::string& text,
                     double size,
                     LabelWeight weight = LabelWeight::regular,
                     Rgb color = Brand::text2,
                     float xalign = 0.5f);

}  // namespace larkspire::web
