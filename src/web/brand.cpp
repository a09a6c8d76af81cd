#include "web/brand.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <mutex>

#include "core/bundle_paths.h"

namespace larkspire::web {

namespace {

void setSource(cairo_t* cr, Rgb c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, alpha);
}

// The caller owns the returned layout and releases it with g_object_unref. The font description
// can be freed at once because the layout keeps its own copy.
PangoLayout* lineLayout(PangoContext* context, const char* text, double fontSize) {
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = displayFont(fontSize);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text, -1);
    return layout;
}

// The font map belongs to Pango and is not released here; the new context belongs to the caller.
// It lets text be measured before any widget or cairo surface exists.
PangoContext* measuringContext() {
    static PangoFontMap* map = pango_cairo_font_map_get_default();
    return pango_font_map_create_context(map);
}

// Radial glow: centre and the point that sets its two radii, in unit
// coordinates with y growing upwards (as the original drawing has it).
void drawGlow(cairo_t* cr,
              double width,
              double height,
              Rgb color,
              double alpha,
              double cx,
              double cy,
              double ex,
              double ey) {
    // With the cyan glow of drawBackdrop in a 400 × 200 area, the centre (0.12, 1.1) becomes x =
    // 48, y = -20, just above the top edge. The point (0.95, 0.25) gives radii of 0.83 · 400 = 332
    // and 0.85 · 200 = 170.
    const double x = cx * width;
    const double y = (1.0 - cy) * height;
    // The floor of one pixel keeps the scale below from being zero, since a matrix with a zero
    // scale has no inverse.
    const double rx = std::max(1.0, std::fabs(ex - cx) * width);
    const double ry = std::max(1.0, std::fabs(ey - cy) * height);
    cairo_pattern_t* pattern = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(pattern, 0, color.red, color.green, color.blue, alpha);
    cairo_pattern_add_color_stop_rgba(pattern, 1, color.red, color.green, color.blue, 0);
    // Pattern space is the unit circle; user space gets it as an ellipse of radii rx, ry.
    cairo_matrix_t matrix;
    // Built as unit circle to user space, scaling first and then moving to the centre. Cairo wants
    // a pattern's matrix the other way round, from user space to pattern space, hence the
    // inversion.
    cairo_matrix_init_translate(&matrix, x, y);
    cairo_matrix_scale(&matrix, rx, ry);
    cairo_matrix_invert(&matrix);
    cairo_pattern_set_matrix(pattern, &matrix);
    cairo_set_source(cr, pattern);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    // The context holds its own reference to its source, so only ours is dropped here.
    cairo_pattern_destroy(pattern);
}

}  // namespace

bool displayFontIsArialBlack() {
    // The family list is searched once per run, ignoring ASCII case; a font installed later goes
    // unnoticed until the next start.
    static const bool found = [] {
        PangoFontMap* map = pango_cairo_font_map_get_default();
        PangoFontFamily** families = nullptr;
        int count = 0;
        pango_font_map_list_families(map, &families, &count);
        bool has = false;
        for (int i = 0; i < count && !has; ++i) {
            has = g_ascii_strcasecmp(pango_font_family_get_name(families[i]), "Arial Black") == 0;
        }
        // Only the array is ours to free; the families in it belong to the font map.
        g_free(families);
        return has;
    }();
    return found;
}

PangoFontDescription* displayFont(double size) {
    PangoFontDescription* font = pango_font_description_new();
    if (displayFontIsArialBlack()) {
        pango_font_description_set_family(font, "Arial Black");
    } else {
        pango_font_description_set_family(font, "sans-serif");
        pango_font_description_set_weight(font, PANGO_WEIGHT_HEAVY);
    }
    // An absolute size is in device units instead of points, so the screen's DPI setting does not
    // change it. Pango counts in 1/1024 units: 20 becomes 20480.
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    return font;
}

GdkPixbuf* brandMark() {
    static GdkPixbuf* mark = [] {
        const auto file = core::BundlePaths::resources() / "LarkspireMark.svg";
        GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        if (!image) {
            GtkIconTheme* theme = gtk_icon_theme_get_default();
            if (theme)
                image = gtk_icon_theme_load_icon(theme, "larkspire", 128,
                                                 GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
        }
        return image;
    }();
    return mark;
}

int WordmarkMetrics::intrinsicWidth() const {
    // Rounding up after adding 2 leaves at least a pixel on either side of the centred text:
    // widths of 61.3 and 70.2 give 133.5, so 134.
    return static_cast<int>(std::ceil(widthLark + widthSpire + 2));
}

int WordmarkMetrics::intrinsicHeight() const {
    return static_cast<int>(std::ceil(ascent + descent + 2));
}

WordmarkMetrics measureWordmark(double fontSize) {
    PangoContext* context = measuringContext();
    PangoLayout* lark = lineLayout(context, "Lark", fontSize);
    PangoLayout* spire = lineLayout(context, "spire", fontSize);
    PangoRectangle logical;
    WordmarkMetrics m;
    // The logical rectangle is the advance width, not the inked outline, which is what lets the
    // second half start exactly where the first ends. The halves are measured apart because they
    // are drawn apart.
    pango_layout_get_extents(lark, nullptr, &logical);
    m.widthLark = static_cast<double>(logical.width) / PANGO_SCALE;
    pango_layout_get_extents(spire, nullptr, &logical);
    m.widthSpire = static_cast<double>(logical.width) / PANGO_SCALE;
    PangoFontDescription* font = displayFont(fontSize);
    // Ascent and descent come from the font, not from the letters, so the height does not depend
    // on which glyphs the text has.
    PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
    m.ascent = static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    m.descent = static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    pango_font_description_free(font);
    g_object_unref(lark);
    g_object_unref(spire);
    g_object_unref(context);
    return m;
}

void drawWordmark(cairo_t* cr, double width, double height, double fontSize) {
    if (!cr)
        return;
    const WordmarkMetrics m = measureWordmark(fontSize);
    // Centres both halves as one block: in a width of 200, text 130 wide starts at 35. An area
    // narrower than the text gives a negative x, and the overflow is shared by both sides.
    const double x = (width - (m.widthLark + m.widthSpire)) * 0.5;
    const double top = (height - (m.ascent + m.descent)) * 0.5;  // layouts are placed by their top
    PangoLayout* lark = pango_cairo_create_layout(cr);
    PangoLayout* spire = pango_cairo_create_layout(cr);
    PangoFontDescription* font = displayFont(fontSize);
    pango_layout_set_font_description(lark, font);
    pango_layout_set_font_description(spire, font);
    pango_font_description_free(font);
    pango_layout_set_text(lark, "Lark", -1);
    pango_layout_set_text(spire, "spire", -1);
    const double baselineOffset =
        static_cast<double>(pango_layout_get_baseline(lark)) / PANGO_SCALE;
    // Puts the baseline at top + ascent even if the layout's own baseline differs from the font
    // metrics: with top 10, ascent 22 and a layout baseline of 23, y is 9 and the baseline lands
    // on 32.
    const double y = top + m.ascent - baselineOffset;

    // "Lark": its glyphs clip a diagonal gradient from the top of the line to its foot.
    cairo_save(cr);
    cairo_move_to(cr, x, y);
    pango_cairo_layout_path(cr, lark);
    // A clip can only shrink until the state is restored, so without the surrounding save and
    // restore "spire" would be cut to the outlines of "Lark".
    cairo_clip(cr);
    cairo_pattern_t* gradient =
        cairo_pattern_create_linear(x, top, x + m.widthLark, top + m.ascent + m.descent);
    cairo_pattern_add_color_stop_rgb(gradient, 0, Brand::cyan.red, Brand::cyan.green,
                                     Brand::cyan.blue);
    cairo_pattern_add_color_stop_rgb(gradient, 0.52, Brand::blue.red, Brand::blue.green,
                                     Brand::blue.blue);
    cairo_pattern_add_color_stop_rgb(gradient, 1, Brand::violet.red, Brand::violet.green,
                                     Brand::violet.blue);
    cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, gradient);
    cairo_paint(cr);
    cairo_pattern_destroy(gradient);
    cairo_restore(cr);

    // "spire": solid navy, set edge to edge with "Lark".
    cairo_save(cr);
    setSource(cr, Brand::navy);
    cairo_move_to(cr, x + m.widthLark, y);
    pango_cairo_show_layout(cr, spire);
    cairo_restore(cr);
    g_object_unref(lark);
    g_object_unref(spire);
}

void drawBackdrop(cairo_t* cr, double width, double height) {
    if (!cr)
        return;
    cairo_save(cr);
    setSource(cr, Brand::background);
    // The opaque ground must come first, as the glows are translucent and blend with it. Paint
    // covers the whole current clip, while each glow fills just the width × height rectangle.
    cairo_paint(cr);
    drawGlow(cr, width, height, Brand::cyan, 0.2, 0.12, 1.1, 0.95, 0.25);
    drawGlow(cr, width, height, Brand::violet, 0.16, 1.05, -0.1, 0.3, 0.55);
    cairo_restore(cr);
}

namespace {

// Reads the font size stored on the widget without a null check, so it may only be connected to a
// widget that carries it. Returning FALSE lets further draw handlers run.
gboolean drawWordmarkCallback(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double size =
        *static_cast<double*>(g_object_get_data(G_OBJECT(widget), "larkspire-font-size"));
    drawWordmark(cr, gtk_widget_get_allocated_width(widget),
                 gtk_widget_get_allocated_height(widget), size);
    return FALSE;
}

gboolean drawBackdropCallback(GtkWidget* widget, cairo_t* cr, gpointer) {
    drawBackdrop(cr, gtk_widget_get_allocated_width(widget),
                 gtk_widget_get_allocated_height(widget));
    return FALSE;
}

}  // namespace

GtkWidget* makeWordmarkView(double fontSize) {
    GtkWidget* area = gtk_drawing_area_new();
    // The widget owns this copy of the size and deletes it when it is finalized or the key is
    // replaced.
    g_object_set_data_full(G_OBJECT(area), "larkspire-font-size", new double(fontSize),
                           [](gpointer p) { delete static_cast<double*>(p); });
    const WordmarkMetrics m = measureWordmark(fontSize);
    // A minimum only; in a larger allocation the wordmark stays centred.
    gtk_widget_set_size_request(area, m.intrinsicWidth(), m.intrinsicHeight());
    g_signal_connect(area, "draw", G_CALLBACK(drawWordmarkCallback), nullptr);
    // The text is painted, not held by the widget, so a screen reader gets the name from here.
    AtkObject* accessible = gtk_widget_get_accessible(area);
    if (accessible) {
        atk_object_set_role(accessible, ATK_ROLE_LABEL);
        atk_object_set_name(accessible, Brand::productName);
    }
    return area;
}

// Requests no size of its own, so the container decides how large the backdrop is.
GtkWidget* makeBackdropView() {
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(drawBackdropCallback), nullptr);
    return area;
}

GtkWidget* makeLabel(const std::string& text,
                     double size,
                     LabelWeight weight,
                     Rgb color,
                     float xalign) {
    GtkWidget* label = gtk_label_new(text.c_str());
    PangoAttrList* attributes = pango_attr_list_new();
    // The list takes ownership of each inserted attribute. None is given a range, so they cover
    // the whole text, whatever its length.
    pango_attr_list_insert(attributes,
                           pango_attr_size_new_absolute(static_cast<int>(size * PANGO_SCALE)));
    PangoWeight pangoWeight = PANGO_WEIGHT_NORMAL;
    if (weight == LabelWeight::medium)
        pangoWeight = PANGO_WEIGHT_MEDIUM;
    if (weight == LabelWeight::semibold)
        pangoWeight = PANGO_WEIGHT_SEMIBOLD;
    if (weight == LabelWeight::bold)
        pangoWeight = PANGO_WEIGHT_BOLD;
    pango_attr_list_insert(attributes, pango_attr_weight_new(pangoWeight));
    // Maps 0..1 to 16 bits, so 1.0 becomes 65535. There is no clamping: components must stay
    // within 0..1 to fit.
    pango_attr_list_insert(attributes,
                           pango_attr_foreground_new(static_cast<guint16>(color.red * 65535),
                                                     static_cast<guint16>(color.green * 65535),
                                                     static_cast<guint16>(color.blue * 65535)));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    // Lets the label shrink below its text's natural width, ending in an ellipsis.
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(GTK_LABEL(label), xalign);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    return label;
}

}  // namespace larkspire::web
