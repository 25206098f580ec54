#include "platform/window/gtk/GtkWindowSystem.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/window/Gdi.h"
#include "platform/window/gtk/LogindInhibitor.h"
#include "platform/window/gtk/RememberedFolder.h"

namespace afx {

namespace {

constexpr const char* kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Every template font maps to the desktop's sans face; Windows' dialog font is
// a sans face too, and the layout follows whatever it measures.
constexpr const char* kFontFamily = "Sans";
// The resolution the tool's pixel amounts were made for. Text is drawn at the
// screen's resolution instead, so the desktop's text size (Xft.dpi, the text
// scaling factor, GDK_DPI_SCALE) reaches the dialog font, and through its
// base units the whole layout.
constexpr double kDesignDpi = 96.0;
constexpr UINT kMinTimerMs = 10;  // Windows raises shorter periods to this
constexpr const char* kHandleKey = "afx-hwnd";

// Sizes go to zero so each widget takes exactly its template rectangle; the
// colours come after, from the palette (Palette, ColourCss).
constexpr const char* kShapeCss = R"css(
window.afx-dialog { background-image: none; }
.afx-dialog label {
  background-color: transparent; text-shadow: none;
  padding: 0; margin: 0; min-width: 0; min-height: 0;
}
.afx-dialog label.afx-border { border-width: 1px; border-style: solid; padding: 0 1px; }
.afx-dialog button {
  min-width: 0; min-height: 0; padding: 0 4px; margin: 0;
  border-width: 1px; border-style: solid; border-radius: 0;
  background-image: none;
  box-shadow: none; text-shadow: none; -gtk-icon-shadow: none;
  outline-style: dotted; outline-width: 1px; outline-offset: -4px;
  transition: none;
}
.afx-dialog entry {
  min-width: 0; min-height: 0; padding: 0 2px; margin: 0;
  border-width: 1px; border-style: solid; border-radius: 0;
  background-image: none;
  box-shadow: none; text-shadow: none; transition: none;
}
.afx-dialog progressbar { min-width: 0; min-height: 0; padding: 0; margin: 0; }
.afx-dialog progressbar trough {
  min-width: 0; min-height: 0; padding: 0; margin: 0;
  border-width: 1px; border-style: solid; border-radius: 0;
  background-image: none; box-shadow: none;
}
.afx-dialog progressbar progress {
  min-width: 0; min-height: 0; margin: 0;
  border: none; border-radius: 0;
  background-image: none; background-color: #06B025; box-shadow: none;
}
)css";

// The colours a dialog is drawn in. On a light desktop theme they are those
// of a plain Windows dialog, as the tool has always looked; on a dark one
// they come from the theme, so the window matches its own message boxes and
// file chooser. The green bar and the colours a dialog sets itself (the red
// link) are the tool's own and stay either way.
struct Palette {
  COLORREF face = RGB(0xF0, 0xF0, 0xF0);  // the dialog background
  COLORREF text = RGB(0, 0, 0);           // a static's default text colour
  COLORREF disabledText = RGB(0x6D, 0x6D, 0x6D);
  COLORREF staticBorder = RGB(0x64, 0x64, 0x64);
  COLORREF buttonFace = RGB(0xE1, 0xE1, 0xE1), buttonBorder = RGB(0xAD, 0xAD, 0xAD);
  COLORREF buttonText = RGB(0, 0, 0);
  COLORREF accent = RGB(0x00, 0x78, 0xD7);  // focus and hover borders
  COLORREF hoverFace = RGB(0xE5, 0xF1, 0xFB);
  COLORREF pressedFace = RGB(0xCC, 0xE4, 0xF7), pressedBorder = RGB(0x00, 0x54, 0x99);
  COLORREF disabledButtonFace = RGB(0xCC, 0xCC, 0xCC), disabledButtonBorder = RGB(0xBF, 0xBF, 0xBF);
  COLORREF disabledButtonText = RGB(0x83, 0x83, 0x83);
  COLORREF entryFace = RGB(0xFF, 0xFF, 0xFF), entryText = RGB(0, 0, 0), entryBorder = RGB(0x7A, 0x7A, 0x7A);
  COLORREF disabledEntryFace = RGB(0xF0, 0xF0, 0xF0), disabledEntryBorder = RGB(0xCC, 0xCC, 0xCC);
  COLORREF troughFace = RGB(0xE6, 0xE6, 0xE6), troughBorder = RGB(0xBC, 0xBC, 0xBC);
  COLORREF focusOutline = RGB(0, 0, 0);  // drawn at 60 % opacity
};

std::uint32_t Rgb(COLORREF c) {
  return (std::uint32_t{GetRValue(c)} << 16) | (std::uint32_t{GetGValue(c)} << 8) | GetBValue(c);
}

COLORREF FromRgba(const GdkRGBA& rgba) {
  auto byte = [](double v) { return static_cast<BYTE>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return RGB(byte(rgba.red), byte(rgba.green), byte(rgba.blue));
}

// `a` moved the fraction `t` of the way to `b`.
COLORREF Mix(COLORREF a, COLORREF b, double t) {
  auto channel = [t](int x, int y) { return static_cast<BYTE>(std::lround(x + (y - x) * t)); };
  return RGB(channel(GetRValue(a), GetRValue(b)), channel(GetGValue(a), GetGValue(b)),
             channel(GetBValue(a), GetBValue(b)));
}

double Luminance(COLORREF c) {
  return (0.2126 * GetRValue(c) + 0.7152 * GetGValue(c) + 0.0722 * GetBValue(c)) / 255.0;
}

// The desktop theme's palette when it is a dark one; nothing for a light
// theme, which keeps the classic colours. Read from the colours the theme
// names (every GTK 3 theme names the theme_* ones; the others fall back to
// mixtures of those).
std::optional<Palette> ThemePalette() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkStyleContext* context = gtk_widget_get_style_context(probe);
  auto named = [context](const char* name) -> std::optional<COLORREF> {
    GdkRGBA rgba{};
    if (!gtk_style_context_lookup_color(context, name, &rgba)) return std::nullopt;
    return FromRgba(rgba);
  };
  GdkRGBA fgRgba{};
  gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &fgRgba);
  const std::optional<COLORREF> bg = named("theme_bg_color");
  const COLORREF fg = named("theme_fg_color").value_or(FromRgba(fgRgba));
  std::optional<Palette> palette;
  if (bg && Luminance(*bg) < 0.5 && Luminance(fg) > Luminance(*bg)) {
    Palette p;
    p.face = *bg;
    p.text = fg;
    p.disabledText = named("insensitive_fg_color").value_or(Mix(fg, *bg, 0.5));
    const COLORREF borders = named("borders").value_or(Mix(*bg, fg, 0.3));
    p.staticBorder = borders;
    p.buttonFace = Mix(*bg, fg, 0.08);
    p.buttonBorder = borders;
    p.buttonText = fg;
    p.accent = named("theme_selected_bg_color").value_or(RGB(0x00, 0x78, 0xD7));
    p.hoverFace = Mix(p.buttonFace, p.accent, 0.2);
    p.pressedFace = Mix(p.buttonFace, p.accent, 0.4);
    p.pressedBorder = p.accent;
    p.disabledButtonFace = named("insensitive_bg_color").value_or(*bg);
    p.disabledButtonBorder = named("unfocused_borders").value_or(Mix(borders, *bg, 0.5));
    p.disabledButtonText = p.disabledText;
    p.entryFace = named("theme_base_color").value_or(Mix(*bg, RGB(0, 0, 0), 0.15));
    p.entryText = named("theme_text_color").value_or(fg);
    p.entryBorder = borders;
    p.disabledEntryFace = named("insensitive_base_color").value_or(*bg);
    p.disabledEntryBorder = p.disabledButtonBorder;
    p.troughFace = p.entryFace;
    p.troughBorder = borders;
    p.focusOutline = fg;
    palette = p;
  }
  gtk_widget_destroy(probe);
  return palette;
}

std::string Hex(COLORREF c) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "#%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
  return buffer;
}

std::string ColourCss(const Palette& p) {
  const std::string outline = "rgba(" + std::to_string(GetRValue(p.focusOutline)) + ", " +
                              std::to_string(GetGValue(p.focusOutline)) + ", " +
                              std::to_string(GetBValue(p.focusOutline)) + ", 0.6)";
  return "window.afx-dialog { background-color: " + Hex(p.face) + "; }\n"
         ".afx-dialog label { color: " + Hex(p.text) + "; }\n"
         ".afx-dialog label:disabled { color: " + Hex(p.disabledText) + "; }\n"
         ".afx-dialog label.afx-border { border-color: " + Hex(p.staticBorder) + "; }\n"
         ".afx-dialog button { border-color: " + Hex(p.buttonBorder) + "; background-color: " + Hex(p.buttonFace) +
         "; outline-color: " + outline + "; }\n"
         ".afx-dialog button label { color: " + Hex(p.buttonText) + "; }\n"
         ".afx-dialog button:focus { border-color: " + Hex(p.accent) + "; }\n"
         ".afx-dialog button:hover { background-color: " + Hex(p.hoverFace) + "; border-color: " + Hex(p.accent) + "; }\n"
         ".afx-dialog button:active { background-color: " + Hex(p.pressedFace) + "; border-color: " +
         Hex(p.pressedBorder) + "; }\n"
         ".afx-dialog button:disabled { background-color: " + Hex(p.disabledButtonFace) + "; border-color: " +
         Hex(p.disabledButtonBorder) + "; }\n"
         ".afx-dialog button:disabled label { color: " + Hex(p.disabledButtonText) + "; }\n"
         ".afx-dialog entry { border-color: " + Hex(p.entryBorder) + "; background-color: " + Hex(p.entryFace) +
         "; color: " + Hex(p.entryText) + "; }\n"
         ".afx-dialog entry:focus { border-color: " + Hex(p.accent) + "; }\n"
         ".afx-dialog entry:disabled { background-color: " + Hex(p.disabledEntryFace) + "; border-color: " +
         Hex(p.disabledEntryBorder) + "; color: " + Hex(p.disabledText) + "; }\n"
         ".afx-dialog progressbar trough { border-color: " + Hex(p.troughBorder) + "; background-color: " +
         Hex(p.troughFace) + "; }\n";
}

constexpr const char* kLineSeparator = "\u2028";

// Text as a widget shows it: bytes that are not UTF-8 are replaced rather
// than rejected by the toolkit. A static breaks its lines at CR LF, CR or LF
// as Windows draws them; they become line separators, not paragraph breaks,
// so the label's line limit (its rectangle) counts every line.
std::string Displayed(const std::string& text, bool lineBreaks = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += lineBreaks ? kLineSeparator : "\n";
      continue;
    }
    out.push_back(ch);
  }
  if (!g_utf8_validate(out.c_str(), static_cast<gssize>(out.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(out.c_str(), static_cast<gssize>(out.size()));
    out = valid;
    g_free(valid);
  }
  return out;
}

// What a label holds, with its line separators read back as line ends.
// GCC 12 at -O3 takes the copy inside std::string::replace for one that may
// overlap itself (a false -Wrestrict); it cannot, so it is quiet here only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string LabelText(GtkWidget* label) {
  std::string text = gtk_label_get_text(GTK_LABEL(label));
  const std::string separator = kLineSeparator;
  for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, at + 1))
    text.replace(at, separator.size(), "\n");
  return text;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Windows patterns match without regard to case and "*.*" matches every name.
std::string CaseFreeGlob(const std::string& pattern) {
  if (pattern == "*.*") return "*";
  std::string out;
  for (char ch : pattern) {
    if (g_ascii_isalpha(ch)) {
      out += '[';
      out += g_ascii_tolower(ch);
      out += g_ascii_toupper(ch);
      out += ']';
    } else {
      out += ch;
    }
  }
  return out;
}

GdkPixbuf* NewPixbuf(const Image& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < image.height; ++y) {
    guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t rgb = image.At(x, y);
      row[x * 4 + 0] = static_cast<guchar>(rgb >> 16);
      row[x * 4 + 1] = static_cast<guchar>(rgb >> 8);
      row[x * 4 + 2] = static_cast<guchar>(rgb);
      row[x * 4 + 3] = image.Opaque(x, y) ? 255 : 0;
    }
  }
  return pixbuf;
}

GdkDevice* Pointer() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// Only X11 lets a program move the pointer. (Asked by type name: the X11
// header would bring Xlib's macros into this file.)
bool CanWarp(GdkWindow* window) {
  return std::string(G_OBJECT_TYPE_NAME(gdk_window_get_display(window))) == "GdkX11Display";
}

// Our style sheets are fixed text: a parse error is a bug to hear about.
void LoadCss(GtkCssProvider* provider, const std::string& css) {
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error)) {
    g_warning("GtkWindowSystem: bad style sheet: %s", error ? error->message : "?");
    g_clear_error(&error);
  }
}

bool Contains(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

}  // namespace

// ---- State ------------------------------------------------------------------

struct GtkWindowSystem::State {
  struct Win {
    HWND handle = nullptr;
    HWND parent = nullptr;  // the dialog, for a control
    int id = 0;
    int templateId = 0;
    std::string className;
    DWORD style = 0, exStyle = 0;
    // Read from any thread, written on the user-interface thread; both under tableMutex.
    std::string text;
    bool enabled = true;
    bool iconic = false;
    RECT rect{};  // a dialog: its client area on the screen; a control: in its dialog's client area
    int pos = 0, rangeLow = 0, rangeHigh = 100;

    // Dialogs.
    WindowSink* sink = nullptr;
    HWND owner = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* fixed = nullptr;
    DialogBaseUnits units{6, 13};
    int lineHeight = 13;
    double dpi = kDesignDpi;  // the resolution its font was drawn and measured at
    std::vector<HWND> children;  // template order, which is also the Z order from the top
    std::map<UINT_PTR, guint> timers;
    bool ended = false;
    int result = 0;
    GMainLoop* loop = nullptr;
    guint showSource = 0;
    HICON bigIcon = nullptr, smallIcon = nullptr;
    Image surface;
    DeviceContext paintDc;
    bool painted = false;

    // Controls.
    GtkWidget* outer = nullptr;  // what sits in the GtkFixed
    GtkWidget* inner = nullptr;  // what shows the control
    GtkWidget* label = nullptr;  // what shows its text, for statics and buttons
    GtkCssProvider* css = nullptr;
    std::optional<COLORREF> textColor;
    bool settingText = false;

    bool IsDialog() const { return parent == nullptr; }
  };

  // Signal and source data: the handle is looked up afresh on every call, so
  // nothing reaches a window that has gone.
  struct Binding {
    State* s;
    HWND h;
  };
  struct TimerTag {
    State* s;
    HWND h;
    UINT_PTR id;
  };

  // Every timer ticks on multiples of its period counted from this moment, so
  // that a window's 20, 50 and 100 ms timers wake the process together where
  // their ticks meet: 60 wake-ups a second instead of 80 that drift apart.
  const gint64 timerEpoch = g_get_monotonic_time();

  GtkWindowSystem* self = nullptr;
  std::thread::id uiThread;
  // Message boxes and file dialogs inside gtk_dialog_run, innermost last.
  std::vector<GtkWidget*> runningBoxes;
  mutable std::mutex tableMutex;
  std::map<HWND, std::unique_ptr<Win>> windows;
  std::vector<HWND> dialogs;  // creation order
  std::uintptr_t nextHandle = 0x1000;

  std::mutex postMutex;
  std::deque<std::function<void()>> posted;
  bool wakePending = false;

  bool cursorRequested = false;
  HCURSOR requestedCursor = nullptr;
  HWND pointerDialog = nullptr;
  int setCursorDepth = 0;
  std::map<const Image*, GdkCursor*> cursors;
  std::map<const Image*, GdkPixbuf*> pixbufs;

  GtkCssProvider* baseCss = nullptr;
  Palette palette;
  std::map<std::string, GtkCssProvider*> fontCss;
  std::function<void(HWND, const std::string&)> textObserver;
  std::function<void(const std::string&)> shellHook;
  std::string settingsFolder;  // empty: the default, found when first needed
  std::function<std::optional<std::string>(const ModalRequest&)> modalHandler;
  unsigned pointerEvents = 0;  // pointer moves handled, and where the last one was
  POINT lastPointer{-1, -1};

  Win* Find(HWND h) const {
    auto it = windows.find(h);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Win* Dialog(HWND h) const {
    Win* w = Find(h);
    return w && w->IsDialog() ? w : nullptr;
  }
  Win* Control(HWND dialog, int id) const {
    Win* d = Dialog(dialog);
    if (!d) return nullptr;
    for (HWND child : d->children)
      if (Win* c = Find(child); c && c->id == id) return c;
    return nullptr;
  }
  HWND NewHandle() { return reinterpret_cast<HWND>(nextHandle += 0x10); }

  LRESULT Send(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    Win* w = Find(h);
    if (!w || !w->sink) return 0;
    return w->sink->WindowProc(message, wParam, lParam);
  }

  template <class F>
  void Connect(gpointer instance, const char* signal, F callback, HWND h) {
    g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(callback), new Binding{this, h},
                          [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
  }

  // ---- Fonts and geometry ----
  // The screen's font resolution as GTK works it out: Xft.dpi or the
  // desktop's gtk-xft-dpi, times GDK_DPI_SCALE. The size in gtk-font-name is
  // left alone: the template says its own size, as on Windows, and desktops
  // put their text scaling in the resolution.
  static double ScreenDpi() {
    const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
    return dpi > 0 ? dpi : kDesignDpi;
  }

  static double FontPixels(int points, double dpi) { return points * dpi / 72.0; }

  std::string FontClass(const DialogTemplate& tmpl, double dpi) {
    const int points = tmpl.pointSize > 0 ? tmpl.pointSize : 8;
    const int weight = tmpl.fontWeight > 0 ? tmpl.fontWeight : 400;
    const double pixels = FontPixels(points, dpi);
    std::string name = "afx-font-" + std::to_string(points) + "-" + std::to_string(weight) + "-" +
                       std::to_string(std::lround(dpi * 100));
    if (!fontCss.count(name)) {
      // Formatted in the C locale: CSS wants a full stop whatever LC_NUMERIC says.
      char size[G_ASCII_DTOSTR_BUF_SIZE];
      g_ascii_formatd(size, sizeof size, "%.4f", pixels);
      const std::string css = "." + name + ", ." + name + " * { font-family: " + kFontFamily +
                              "; font-size: " + size + "px; font-weight: " + std::to_string(weight) +
                              "; font-style: normal; }";
      GtkCssProvider* provider = gtk_css_provider_new();
      LoadCss(provider, css);
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      fontCss[name] = provider;
    }
    return name;
  }

  // Base units the way Windows takes them from the dialog font: the width of
  // the 52 letters and the font's height, here measured by Pango with the same
  // font the CSS gives the widgets. Returns the units and the line height.
  static std::pair<DialogBaseUnits, int> MeasureFont(GtkWidget* widget, const DialogTemplate& tmpl, double dpi) {
    const int points = tmpl.pointSize > 0 ? tmpl.pointSize : 8;
    const int weight = tmpl.fontWeight > 0 ? tmpl.fontWeight : 400;
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, kLetters);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kFontFamily);
    pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
    pango_font_description_set_absolute_size(font, std::round(FontPixels(points, dpi) * PANGO_SCALE));
    pango_layout_set_font_description(layout, font);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    pango_font_description_free(font);
    g_object_unref(layout);
    return {BaseUnitsFromFontMetrics(width, height), std::max(1, height)};
  }

  void ApplyControlCss(Win& c) {
    std::string css;
    if (c.textColor) {
      css += "label { color: " + Hex(*c.textColor) + "; } label:disabled { color: " + Hex(palette.disabledText) + "; }\n";
    }
    if (c.className == "msctls_progress32") {
      // The trough fills the rectangle, as the Windows bar does; its border takes 2 pixels.
      const int inside = std::max(0, (c.rect.bottom - c.rect.top) - 2);
      css += "progressbar trough { min-height: " + std::to_string(inside) + "px; } progressbar progress { min-height: " +
             std::to_string(inside) + "px; }\n";
    }
    if (css.empty() && !c.css) return;
    if (!c.css) {
      c.css = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(c.inner), GTK_STYLE_PROVIDER(c.css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    }
    LoadCss(c.css, css);
  }

  void ApplyGeometry(Win& c) {
    Win* d = Find(c.parent);
    if (!d) return;
    const int width = std::max(0, c.rect.right - c.rect.left);
    const int height = std::max(0, c.rect.bottom - c.rect.top);
    gtk_widget_set_size_request(c.outer, width, height);
    if (c.className == "Static" && c.label) {
      // Windows clips a static's text at its rectangle; GTK would grow the
      // label instead, so it may show only the lines that fit.
      const int frame = (c.style & WS_BORDER) ? 2 : 0;
      gtk_label_set_lines(GTK_LABEL(c.label), std::max(1, (height - frame) / d->lineHeight));
    }
    if (c.className == "msctls_progress32") ApplyControlCss(c);
    if (gtk_widget_get_parent(c.outer) == d->fixed) gtk_fixed_move(GTK_FIXED(d->fixed), c.outer, c.rect.left, c.rect.top);
  }

  // ---- Text ----
  std::string ShownText(const Win& w) const {
    if (w.IsDialog()) {
      const char* title = w.window ? gtk_window_get_title(GTK_WINDOW(w.window)) : nullptr;
      return title ? title : "";
    }
    if (w.label) return LabelText(w.label);
    if (GTK_IS_ENTRY(w.inner)) return gtk_entry_get_text(GTK_ENTRY(w.inner));
    return {};
  }

  void ShowText(Win& w) {
    const std::string shown = Displayed(w.text, w.className == "Static");
    if (w.IsDialog()) {
      gtk_window_set_title(GTK_WINDOW(w.window), shown.c_str());
    } else if (w.label) {
      gtk_label_set_text(GTK_LABEL(w.label), shown.c_str());
    } else if (GTK_IS_ENTRY(w.inner)) {
      w.settingText = true;
      gtk_entry_set_text(GTK_ENTRY(w.inner), shown.c_str());
      w.settingText = false;
    }
  }

  // ---- Colours ----
  // Asks the dialog for a static's colours as Windows does before drawing it.
  void QueryColor(Win& c) {
    if (c.className != "Static" || !c.label) return;
    DeviceContext dc;
    dc.textColor = palette.text;
    dc.bkColor = palette.face;
    const HWND h = c.handle;
    Send(c.parent, WM_CTLCOLOR, reinterpret_cast<WPARAM>(&dc), reinterpret_cast<LPARAM>(h));
    Win* again = Find(h);
    if (!again) return;
    if (again->textColor == dc.textColor) return;
    const bool styleSheetSaysSo = !again->textColor && dc.textColor == palette.text;
    again->textColor = dc.textColor;
    if (!styleSheetSaysSo) ApplyControlCss(*again);
  }

  // ---- Cursors and icons ----
  GdkPixbuf* PixbufFor(HICON icon) {
    const Image* image = ImageFromIcon(icon);
    if (!image || image->width <= 0 || image->height <= 0) return nullptr;
    auto it = pixbufs.find(image);
    if (it != pixbufs.end()) return it->second;
    GdkPixbuf* pixbuf = NewPixbuf(*image);
    pixbufs[image] = pixbuf;
    return pixbuf;
  }

  GdkCursor* CursorFor(HCURSOR cursor) {
    const Image* image = ImageFromIcon(cursor);
    if (!image) return nullptr;
    auto it = cursors.find(image);
    if (it != cursors.end()) return it->second;
    GdkPixbuf* pixbuf = PixbufFor(cursor);
    if (!pixbuf) return nullptr;
    GdkCursor* made = gdk_cursor_new_from_pixbuf(gdk_display_get_default(), pixbuf, image->hotX, image->hotY);
    cursors[image] = made;
    return made;
  }

  HCURSOR CursorHandle(GdkCursor* shown) const {
    if (!shown) return nullptr;
    for (const auto& [image, cursor] : cursors)
      if (cursor == shown) return IconFromImage(image);
    return nullptr;
  }

  void ShowCursor(Win& d, HCURSOR cursor) {
    GdkWindow* gdkWindow = gtk_widget_get_window(d.window);
    if (!gdkWindow) return;
    GdkCursor* wanted = cursor ? CursorFor(cursor) : nullptr;
    if (gdk_window_get_cursor(gdkWindow) != wanted) gdk_window_set_cursor(gdkWindow, wanted);
  }

  // ---- Pointer ----
  // The window the mouse is over, as Windows' hit test finds it: the topmost
  // control there, except that a static without SS_NOTIFY is transparent to it.
  HWND HitTest(const Win& d, int x, int y) const {
    for (HWND child : d.children) {
      const Win* c = Find(child);
      if (!c || !gtk_widget_get_visible(c->outer)) continue;
      if (c->className == "Static" && !(c->style & SS_NOTIFY)) continue;
      if (Contains(c->rect, x, y)) return child;
    }
    return d.handle;
  }

  void OnPointer(Win& d, int x, int y) {
    const HWND dialog = d.handle;
    ++pointerEvents;
    lastPointer = POINT{x, y};
    const HWND target = HitTest(d, x, y);
    pointerDialog = dialog;
    cursorRequested = false;
    requestedCursor = nullptr;
    ++setCursorDepth;
    const LRESULT handled = Send(dialog, WM_SETCURSOR, reinterpret_cast<WPARAM>(target),
                                 MAKELPARAM(static_cast<WORD>(HTCLIENT), static_cast<WORD>(WM_MOUSEMOVE)));
    --setCursorDepth;
    if (Win* again = Dialog(dialog)) ShowCursor(*again, handled && cursorRequested ? requestedCursor : nullptr);
  }

  // Where the fixed (the client area) lies in the toplevel's GdkWindow.
  static void FixedOffset(const Win& d, int& x, int& y) {
    x = 0;
    y = 0;
    gtk_widget_translate_coordinates(d.fixed, d.window, 0, 0, &x, &y);
  }

  bool ClientPoint(const Win& d, GdkEvent* event, int& x, int& y) const {
    GdkWindow* top = gtk_widget_get_window(d.window);
    GdkWindow* w = gdk_event_get_window(event);
    double ex = 0, ey = 0;
    if (!top || !w || !gdk_event_get_coords(event, &ex, &ey)) return false;
    while (w && w != top) {
      double px = ex, py = ey;
      gdk_window_coords_to_parent(w, ex, ey, &px, &py);
      ex = px;
      ey = py;
      w = gdk_window_get_parent(w);
    }
    if (w != top) return false;
    int fx = 0, fy = 0;
    FixedOffset(d, fx, fy);
    x = static_cast<int>(std::floor(ex)) - fx;
    y = static_cast<int>(std::floor(ey)) - fy;
    return true;
  }

  void UpdateOrigin(Win& d) {
    GdkWindow* gdkWindow = gtk_widget_get_window(d.window);
    if (!gdkWindow || !gtk_widget_get_mapped(d.window)) return;
    int ox = 0, oy = 0, fx = 0, fy = 0;
    gdk_window_get_origin(gdkWindow, &ox, &oy);
    FixedOffset(d, fx, fy);
    std::lock_guard<std::mutex> lock(tableMutex);
    const int width = d.rect.right - d.rect.left, height = d.rect.bottom - d.rect.top;
    d.rect = RECT{ox + fx, oy + fy, ox + fx + width, oy + fy + height};
  }

  // ---- Showing and modality ----
  void Show(Win& d) {
    if (d.showSource) {
      g_source_remove(d.showSource);
      d.showSource = 0;
    }
    if (d.ended) return;
    // The colours are known before the first frame, so no static flashes black.
    const std::vector<HWND> children = d.children;
    for (HWND child : children)
      if (Win* c = Find(child)) QueryColor(*c);
    if (Win* again = Dialog(d.handle)) gtk_widget_show(again->window);
  }

  // The window a dialog without an owner is modal to: the last shown one,
  // as the framework picks the main window.
  HWND TopShownDialog(HWND except) const {
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
      const Win* d = Find(*it);
      if (d && *it != except && !d->ended && gtk_widget_get_visible(d->window)) return *it;
    }
    return nullptr;
  }

  GtkWindow* ParentWindow(HWND owner) const {
    const Win* d = Dialog(owner);
    if (!d) d = Dialog(TopShownDialog(nullptr));
    return d ? GTK_WINDOW(d->window) : nullptr;
  }

  // ---- Answering modal dialogs for a handler ----
  // Runs `answer` once `dialog` is on the screen; the dialog's own loop is
  // running by then.
  static void WhenMapped(GtkWidget* dialog, std::function<void()> answer) {
    struct Pending {
      GtkWidget* dialog;
      std::function<void()> answer;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 10,
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          if (!gtk_widget_get_mapped(pending->dialog)) return G_SOURCE_CONTINUE;
          pending->answer();
          return G_SOURCE_REMOVE;
        },
        new Pending{dialog, std::move(answer)}, [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  static HWND HandleOf(GtkWindow* window) {
    return window ? static_cast<HWND>(g_object_get_data(G_OBJECT(window), kHandleKey)) : nullptr;
  }

  // ---- Posted tasks ----
  static gboolean Drain(gpointer data) {
    State* s = static_cast<State*>(data);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(s->postMutex);
        if (s->posted.empty()) {
          s->wakePending = false;
          return G_SOURCE_REMOVE;
        }
        task = std::move(s->posted.front());
        s->posted.pop_front();
        // A task may run a nested loop (a message box); what is posted
        // meanwhile then needs a wake-up of its own. All drains take from the
        // one queue, so the order holds either way.
        s->wakePending = false;
      }
      task();
    }
  }

  // ---- Signal handlers ----
  static Binding* B(gpointer data) { return static_cast<Binding*>(data); }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // The dialog decides; it ends through EndDialog, never by GTK destroying it.
    B(data)->s->Send(B(data)->h, WM_CLOSE, 0, 0);
    return TRUE;
  }

  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    State* s = B(data)->s;
    Win* d = s->Dialog(B(data)->h);
    if (!d) return FALSE;
    switch (event->keyval) {
      case GDK_KEY_Escape:
        s->Send(d->handle, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(IDCANCEL), 0), 0);
        return TRUE;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter: {
        // A focused button takes Enter itself; elsewhere it is the OK command.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(d->window));
        if (focus && GTK_IS_BUTTON(focus) && gtk_widget_is_sensitive(focus)) return FALSE;
        s->Send(d->handle, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(IDOK), 0), 0);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  // Every event of the process passes here before GTK sees it. The pointer is
  // taken at this level because GTK drops events over insensitive widgets,
  // while Windows still asks the dialog for a cursor there.
  static void OnGdkEvent(GdkEvent* event, gpointer data) {
    State* s = static_cast<State*>(data);
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_MOTION_NOTIFY || type == GDK_ENTER_NOTIFY) s->OnPointerEvent(event);
    gtk_main_do_event(event);
  }

  void OnPointerEvent(GdkEvent* event) {
    GdkWindow* window = gdk_event_get_window(event);
    if (!window) return;
    gpointer widget = nullptr;
    gdk_window_get_user_data(gdk_window_get_toplevel(window), &widget);
    if (!widget || !GTK_IS_WINDOW(widget)) return;
    Win* d = Dialog(static_cast<HWND>(g_object_get_data(G_OBJECT(widget), kHandleKey)));
    int x = 0, y = 0;
    if (d && d->window == widget && ClientPoint(*d, event, x, y)) OnPointer(*d, x, y);
  }

  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    State* s = B(data)->s;
    if (Win* d = s->Dialog(B(data)->h)) {
      std::lock_guard<std::mutex> lock(s->tableMutex);
      d->iconic = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    return FALSE;
  }

  static gboolean OnConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    if (Win* d = B(data)->s->Dialog(B(data)->h)) B(data)->s->UpdateOrigin(*d);
    return FALSE;
  }

  static gboolean OnFixedDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    State* s = B(data)->s;
    const HWND h = B(data)->h;
    Win* d = s->Dialog(h);
    if (!d) return FALSE;
    d->painted = false;
    s->Send(h, WM_PAINT, 0, 0);
    d = s->Dialog(h);
    if (!d) return FALSE;
    if (d->painted && d->surface.width > 0 && d->surface.height > 0) {
      // What the dialog painted is the background under its controls.
      const Image& picture = d->surface;
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, picture.width, picture.height);
      cairo_surface_flush(surface);
      unsigned char* bytes = cairo_image_surface_get_data(surface);
      const int stride = cairo_image_surface_get_stride(surface);
      for (int y = 0; y < picture.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(bytes + static_cast<std::ptrdiff_t>(y) * stride);
        std::copy_n(picture.rgb.begin() + static_cast<std::ptrdiff_t>(y) * picture.width, picture.width, row);
      }
      cairo_surface_mark_dirty(surface);
      cairo_set_source_surface(cr, surface, 0, 0);
      cairo_paint(cr);
      cairo_surface_destroy(surface);
    } else {
      const COLORREF face = s->palette.face;
      cairo_set_source_rgb(cr, GetRValue(face) / 255.0, GetGValue(face) / 255.0, GetBValue(face) / 255.0);
      cairo_paint(cr);
    }
    return FALSE;
  }

  static gboolean OnLabelDraw(GtkWidget*, cairo_t*, gpointer data) {
    if (Win* c = B(data)->s->Find(B(data)->h)) B(data)->s->QueryColor(*c);
    return FALSE;
  }

  static void OnClicked(GtkButton*, gpointer data) {
    State* s = B(data)->s;
    Win* c = s->Find(B(data)->h);
    if (!c) return;
    s->Send(c->parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(c->id), static_cast<WORD>(BN_CLICKED)),
            reinterpret_cast<LPARAM>(c->handle));
  }

  static gboolean OnStaticPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
    State* s = B(data)->s;
    Win* c = s->Find(B(data)->h);
    if (!c) return FALSE;
    s->Send(c->parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(c->id), static_cast<WORD>(STN_CLICKED)),
            reinterpret_cast<LPARAM>(c->handle));
    return TRUE;
  }

  static void OnEntryChanged(GtkEditable* editable, gpointer data) {
    State* s = B(data)->s;
    Win* c = s->Find(B(data)->h);
    if (!c || c->settingText) return;
    std::lock_guard<std::mutex> lock(s->tableMutex);
    c->text = gtk_entry_get_text(GTK_ENTRY(editable));
  }

  static gboolean OnShowIdle(gpointer data) {
    if (Win* d = B(data)->s->Dialog(B(data)->h)) {
      d->showSource = 0;
      B(data)->s->Show(*d);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean OnTimer(gpointer data) {
    const TimerTag tag = *static_cast<TimerTag*>(data);
    if (!tag.s->Find(tag.h)) return G_SOURCE_REMOVE;
    tag.s->Send(tag.h, WM_TIMER, tag.id, 0);
    return G_SOURCE_CONTINUE;
  }

  struct GridTimer {
    GSource source;  // first: GLib hands the source back as this record
    TimerTag tag;
    gint64 periodUs;
    gint64 dueUs;
  };
  static gboolean OnGridTimer(GSource* source, GSourceFunc, gpointer) {
    auto* t = reinterpret_cast<GridTimer*>(source);
    // A late tick runs once, as Windows folds WM_TIMERs together, and the
    // next one is back on the grid.
    const gint64 now = g_source_get_time(source);
    while (t->dueUs <= now) t->dueUs += t->periodUs;
    g_source_set_ready_time(source, t->dueUs);
    return OnTimer(&t->tag);
  }
  guint AddTimer(HWND h, UINT_PTR id, UINT periodMs) {
    static GSourceFuncs funcs = {nullptr, nullptr, &OnGridTimer, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(GridTimer));
    auto* t = reinterpret_cast<GridTimer*>(source);
    t->tag = TimerTag{this, h, id};
    t->periodUs = static_cast<gint64>(periodMs) * 1000;
    // The first tick comes a whole period after SetTimer at the earliest, as on Windows.
    const gint64 earliest = g_get_monotonic_time() + t->periodUs - timerEpoch;
    t->dueUs = timerEpoch + (earliest + t->periodUs - 1) / t->periodUs * t->periodUs;
    g_source_set_ready_time(source, t->dueUs);
    const guint attached = g_source_attach(source, nullptr);
    g_source_unref(source);
    return attached;
  }

  // ---- Controls ----
  void CreateControl(Win& d, const DialogItemTemplate& item) {
    auto owned = std::make_unique<Win>();
    Win& c = *owned;
    c.handle = NewHandle();
    c.parent = d.handle;
    c.id = item.id;
    c.className = item.className ? item.className : "";
    c.style = item.style;
    c.exStyle = item.exStyle;
    c.text = item.text ? item.text : "";
    c.enabled = (item.style & WS_DISABLED) == 0;
    c.rect = MapDialogRect(d.units, item.x, item.y, item.cx, item.cy);

    if (c.className == "Button") {
      c.inner = c.outer = gtk_button_new();
      c.label = gtk_label_new(nullptr);
      // Too long a caption is cut rather than widening the button.
      gtk_label_set_ellipsize(GTK_LABEL(c.label), PANGO_ELLIPSIZE_END);
      gtk_container_add(GTK_CONTAINER(c.outer), c.label);
      Connect(c.outer, "clicked", &OnClicked, c.handle);
    } else if (c.className == "Edit") {
      c.inner = c.outer = gtk_entry_new();
      gtk_entry_set_width_chars(GTK_ENTRY(c.inner), 1);
      Connect(c.inner, "changed", &OnEntryChanged, c.handle);
    } else if (c.className == "msctls_progress32") {
      c.inner = c.outer = gtk_progress_bar_new();
    } else {
      // "Static", and the fallback for classes the tool does not use.
      c.inner = c.label = gtk_label_new(nullptr);
      gtk_label_set_xalign(GTK_LABEL(c.label), 0.0f);
      gtk_label_set_yalign(GTK_LABEL(c.label), 0.0f);
      gtk_label_set_line_wrap(GTK_LABEL(c.label), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(c.label), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_ellipsize(GTK_LABEL(c.label), PANGO_ELLIPSIZE_END);
      if (c.style & WS_BORDER) gtk_style_context_add_class(gtk_widget_get_style_context(c.label), "afx-border");
      Connect(c.label, "draw", &OnLabelDraw, c.handle);
      if (c.className == "Static" && (c.style & SS_NOTIFY)) {
        // Labels have no window of their own; the event box catches the clicks.
        c.outer = gtk_event_box_new();
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(c.outer), FALSE);
        gtk_widget_add_events(c.outer, GDK_BUTTON_PRESS_MASK);
        gtk_container_add(GTK_CONTAINER(c.outer), c.label);
        Connect(c.outer, "button-press-event", &OnStaticPress, c.handle);
      } else {
        c.outer = c.label;
      }
    }
    g_object_set_data(G_OBJECT(c.outer), kHandleKey, c.handle);
    g_object_set_data(G_OBJECT(c.inner), kHandleKey, c.handle);
    gtk_widget_set_sensitive(c.outer, c.enabled);
    gtk_fixed_put(GTK_FIXED(d.fixed), c.outer, c.rect.left, c.rect.top);
    {
      std::lock_guard<std::mutex> lock(tableMutex);
      d.children.push_back(c.handle);
      windows[c.handle] = std::move(owned);
    }
    ApplyGeometry(c);
    ShowText(c);
    if (c.style & WS_VISIBLE) gtk_widget_show_all(c.outer);
  }

  // Tab moves through the tab stops in template order, as in a Windows dialog.
  void SetTabOrder(Win& d) {
    GList* chain = nullptr;
    for (HWND child : d.children) {
      Win* c = Find(child);
      if (c && (c->style & WS_TABSTOP)) chain = g_list_append(chain, c->outer);
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_container_set_focus_chain(GTK_CONTAINER(d.fixed), chain);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_list_free(chain);
  }

  void Release(Win& w) {
    if (w.css) {
      g_object_unref(w.css);
      w.css = nullptr;
    }
  }
};

// ---- Construction -------------------------------------------------------------

bool GtkWindowSystem::OpenDisplay() {
  static std::once_flag once;
  static bool opened = false;
  std::call_once(once, [] { opened = gtk_init_check(nullptr, nullptr) != FALSE; });
  return opened;
}

GtkWindowSystem::GtkWindowSystem() : m(std::make_unique<State>()) {
  m->self = this;
  m->uiThread = std::this_thread::get_id();
  if (!OpenDisplay()) throw std::runtime_error("GtkWindowSystem: no display could be opened");
  m->palette = ThemePalette().value_or(Palette{});
  m->baseCss = gtk_css_provider_new();
  LoadCss(m->baseCss, std::string(kShapeCss) + ColourCss(m->palette));
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m->baseCss),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gdk_event_handler_set(&State::OnGdkEvent, m.get(), nullptr);
}

GtkWindowSystem::~GtkWindowSystem() {
  // Back to GTK's own dispatch, which is what gtk_init installed.
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  while (!m->dialogs.empty()) DestroyWindow(m->dialogs.back());
  while (g_source_remove_by_user_data(m.get())) {
  }
  for (auto& [image, cursor] : m->cursors) g_object_unref(cursor);
  for (auto& [image, pixbuf] : m->pixbufs) g_object_unref(pixbuf);
  GdkScreen* screen = gdk_screen_get_default();
  for (auto& [name, provider] : m->fontCss) {
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider));
    g_object_unref(provider);
  }
  gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(m->baseCss));
  g_object_unref(m->baseCss);
}

// ---- The session's end -----------------------------------------------------------

void GtkWindowSystem::EndSessionOnSignals() {
  const auto end = [](gpointer data) -> gboolean {
    static_cast<State*>(data)->self->EndSession();
    return G_SOURCE_CONTINUE;
  };
  // Taken from the main loop, not in a handler: the windows act as they would
  // on any message, and a second signal finds them already closed.
  g_unix_signal_add(SIGTERM, end, m.get());
  g_unix_signal_add(SIGINT, end, m.get());
  g_unix_signal_add(SIGHUP, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, m.get());
}

void GtkWindowSystem::EndSession() {
  for (GtkWidget* box : std::vector<GtkWidget*>(m->runningBoxes)) {
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT);
  }
  const std::vector<HWND> dialogs = m->dialogs;
  for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
    if (IsWindow(*it)) SendMessage(*it, WM_ENDSESSION, TRUE, 0);
  }
  for (HWND dialog : dialogs) {
    if (State::Win* d = m->Dialog(dialog); d && !d->ended) EndDialog(dialog, IDCANCEL);
  }
}

std::unique_ptr<SessionEndHold> GtkWindowSystem::HoldOffSessionEnd(HWND window, const std::string& why) {
  return InhibitShutdownAndSleep(GetWindowText(window), why);
}

// ---- Threads ---------------------------------------------------------------------

bool GtkWindowSystem::IsUiThread() const { return std::this_thread::get_id() == m->uiThread; }

void GtkWindowSystem::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(m->postMutex);
  m->posted.push_back(std::move(task));
  if (!m->wakePending) {
    m->wakePending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &State::Drain, m.get(), nullptr);
  }
}

// ---- Dialogs -----------------------------------------------------------------------

HWND GtkWindowSystem::CreateDialogFromTemplate(const DialogTemplate& tmpl, WindowSink& sink, HWND owner) {
  if (!IsUiThread()) {
    g_critical("GtkWindowSystem: dialogs are created on the user-interface thread");
    return nullptr;
  }
  auto owned = std::make_unique<State::Win>();
  State::Win& d = *owned;
  d.handle = m->NewHandle();
  d.templateId = tmpl.id;
  d.className = "#32770";
  d.style = tmpl.style;
  d.exStyle = tmpl.exStyle;
  d.text = tmpl.caption ? tmpl.caption : "";
  d.sink = &sink;
  d.owner = owner;

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(d.window);
  gtk_window_set_resizable(window, FALSE);
  if (!(tmpl.style & WS_MINIMIZEBOX)) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GtkStyleContext* style = gtk_widget_get_style_context(d.window);
  gtk_style_context_add_class(style, "afx-dialog");
  d.dpi = State::ScreenDpi();
  gtk_style_context_add_class(style, m->FontClass(tmpl, d.dpi).c_str());
  std::tie(d.units, d.lineHeight) = State::MeasureFont(d.window, tmpl, d.dpi);
  g_object_set_data(G_OBJECT(d.window), kHandleKey, d.handle);

  const RECT client = MapDialogRect(d.units, tmpl.x, tmpl.y, tmpl.cx, tmpl.cy);
  d.rect = client;
  d.fixed = gtk_fixed_new();
  gtk_widget_set_size_request(d.fixed, client.right - client.left, client.bottom - client.top);
  gtk_container_add(GTK_CONTAINER(d.window), d.fixed);
  gtk_widget_show(d.fixed);
  gtk_widget_add_events(d.window, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_STRUCTURE_MASK);

  const HWND h = d.handle;
  m->Connect(d.window, "delete-event", &State::OnDelete, h);
  m->Connect(d.window, "key-press-event", &State::OnKeyPress, h);
  m->Connect(d.window, "window-state-event", &State::OnWindowState, h);
  m->Connect(d.window, "configure-event", &State::OnConfigure, h);
  m->Connect(d.window, "map-event", &State::OnConfigure, h);
  m->Connect(d.fixed, "draw", &State::OnFixedDraw, h);
  {
    std::lock_guard<std::mutex> lock(m->tableMutex);
    m->windows[h] = std::move(owned);
  }
  m->dialogs.push_back(h);
  m->ShowText(d);

  for (std::size_t i = 0; i < tmpl.itemCount; ++i) m->CreateControl(d, tmpl.items[i]);
  m->SetTabOrder(d);

  // A visible dialog shows once the caller has initialised it, when the loop next runs.
  if (tmpl.style & WS_VISIBLE) {
    d.showSource = g_idle_add_full(G_PRIORITY_DEFAULT, &State::OnShowIdle, new State::Binding{m.get(), h},
                                   [](gpointer p) { delete static_cast<State::Binding*>(p); });
  }
  return h;
}

int GtkWindowSystem::RunModalLoop(HWND dialog) {
  State::Win* d = m->Dialog(dialog);
  if (!d) return -1;
  if (d->ended) return d->result;
  // Modal to its owner, or to the window the user was looking at, whose
  // timers go on running in this loop as they do on Windows.
  const HWND parent = d->owner ? d->owner : m->TopShownDialog(dialog);
  if (State::Win* p = m->Dialog(parent); p && p != d) {
    gtk_window_set_transient_for(GTK_WINDOW(d->window), GTK_WINDOW(p->window));
    gtk_window_set_modal(GTK_WINDOW(d->window), TRUE);
    gtk_window_set_position(GTK_WINDOW(d->window), GTK_WIN_POS_CENTER_ON_PARENT);
  }
  m->Show(*d);
  d = m->Dialog(dialog);
  if (!d) return IDCANCEL;
  if (d->ended) return d->result;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  d->loop = loop;
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  d = m->Dialog(dialog);
  if (!d) return IDCANCEL;
  d->loop = nullptr;
  return d->result;
}

void GtkWindowSystem::EndDialog(HWND dialog, int result) {
  if (!IsUiThread()) {
    Post([this, dialog, result] { EndDialog(dialog, result); });
    return;
  }
  State::Win* d = m->Dialog(dialog);
  if (!d) return;
  d->ended = true;
  d->result = result;
  if (d->showSource) {
    g_source_remove(d->showSource);
    d->showSource = 0;
  }
  gtk_widget_hide(d->window);
  if (d->loop) g_main_loop_quit(d->loop);
}

void GtkWindowSystem::DestroyWindow(HWND window) {
  if (!IsUiThread()) {
    Post([this, window] { DestroyWindow(window); });
    return;
  }
  State::Win* w = m->Find(window);
  if (!w) return;
  if (!w->IsDialog()) {
    GtkWidget* outer = w->outer;
    m->Release(*w);
    {
      std::lock_guard<std::mutex> lock(m->tableMutex);
      if (State::Win* d = m->Find(w->parent)) std::erase(d->children, window);
      m->windows.erase(window);
    }
    gtk_widget_destroy(outer);
    return;
  }
  for (auto& [id, source] : w->timers) g_source_remove(source);
  w->timers.clear();
  if (w->showSource) g_source_remove(w->showSource);
  w->showSource = 0;
  if (w->loop) g_main_loop_quit(w->loop);
  if (m->pointerDialog == window) m->pointerDialog = nullptr;
  GtkWidget* toplevel = w->window;
  for (HWND child : w->children)
    if (State::Win* c = m->Find(child)) m->Release(*c);
  // Gone from the table first: anything GTK emits while tearing down finds nothing.
  {
    std::lock_guard<std::mutex> lock(m->tableMutex);
    for (HWND child : w->children) m->windows.erase(child);
    m->windows.erase(window);
  }
  std::erase(m->dialogs, window);
  gtk_widget_destroy(toplevel);
}

bool GtkWindowSystem::IsWindow(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  return m->Find(window) != nullptr;
}

// ---- Windows and controls ------------------------------------------------------------

HWND GtkWindowSystem::GetDlgItem(HWND dialog, int id) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* c = m->Control(dialog, id);
  return c ? c->handle : nullptr;
}

int GtkWindowSystem::GetDlgCtrlID(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(window);
  return w ? w->id : 0;
}

std::string GtkWindowSystem::GetClassName(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(window);
  return w ? w->className : std::string();
}

void GtkWindowSystem::SetWindowText(HWND window, const std::string& text) {
  if (!IsUiThread()) {
    Post([this, window, text] { SetWindowText(window, text); });
    return;
  }
  State::Win* w = m->Find(window);
  if (!w) return;
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(m->tableMutex);
    same = w->text == text;
    w->text = text;
  }
  // The connection poll sets the device line every 100 ms; a label given its
  // own text again would still be measured and laid out anew.
  if (!same) m->ShowText(*w);
  if (m->textObserver) m->textObserver(window, m->ShownText(*w));
}

std::string GtkWindowSystem::GetWindowText(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(window);
  return w ? w->text : std::string();
}

void GtkWindowSystem::EnableWindow(HWND window, bool enable) {
  if (!IsUiThread()) {
    Post([this, window, enable] { EnableWindow(window, enable); });
    return;
  }
  State::Win* w = m->Find(window);
  if (!w) return;
  {
    std::lock_guard<std::mutex> lock(m->tableMutex);
    w->enabled = enable;
  }
  if (!w->IsDialog()) gtk_widget_set_sensitive(w->outer, enable);
}

bool GtkWindowSystem::IsWindowEnabled(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(window);
  return w && w->enabled;
}

void GtkWindowSystem::SetFocus(HWND window) {
  if (!IsUiThread()) {
    Post([this, window] { SetFocus(window); });
    return;
  }
  State::Win* w = m->Find(window);
  if (!w) return;
  if (w->IsDialog()) {
    gtk_window_set_focus(GTK_WINDOW(w->window), nullptr);
  } else if (gtk_widget_get_can_focus(w->inner)) {
    gtk_widget_grab_focus(w->inner);
  }
}

HWND GtkWindowSystem::GetFocus() const {
  HWND dialog = m->TopShownDialog(nullptr);
  if (!dialog) {
    for (auto it = m->dialogs.rbegin(); it != m->dialogs.rend() && !dialog; ++it) {
      const State::Win* d = m->Find(*it);
      if (d && !d->ended) dialog = *it;
    }
  }
  const State::Win* d = m->Dialog(dialog);
  if (!d) return nullptr;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(d->window));
  return focus ? static_cast<HWND>(g_object_get_data(G_OBJECT(focus), kHandleKey)) : nullptr;
}

RECT GtkWindowSystem::GetWindowRect(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(window);
  if (!w) return {};
  if (w->IsDialog()) return w->rect;
  const State::Win* d = m->Find(w->parent);
  const int ox = d ? d->rect.left : 0, oy = d ? d->rect.top : 0;
  return {ox + w->rect.left, oy + w->rect.top, ox + w->rect.right, oy + w->rect.bottom};
}

RECT GtkWindowSystem::GetClientRect(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(window);
  if (!w) return {};
  return {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
}

POINT GtkWindowSystem::ClientToScreenOrigin(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(window);
  if (!w) return {};
  if (w->IsDialog()) return {w->rect.left, w->rect.top};
  const State::Win* d = m->Find(w->parent);
  return {(d ? d->rect.left : 0) + w->rect.left, (d ? d->rect.top : 0) + w->rect.top};
}

// A dialog's rectangle is its client area: the frame belongs to the window
// manager and is not known before the window is mapped, so growing the
// rectangle grows the client area by the same amount.
void GtkWindowSystem::MoveWindow(HWND window, const RECT& rect, bool repaint) {
  if (!IsUiThread()) {
    Post([this, window, rect, repaint] { MoveWindow(window, rect, repaint); });
    return;
  }
  State::Win* w = m->Find(window);
  if (!w) return;
  const RECT normal{rect.left, rect.top, std::max(rect.left, rect.right), std::max(rect.top, rect.bottom)};
  if (!w->IsDialog()) {
    {
      std::lock_guard<std::mutex> lock(m->tableMutex);
      w->rect = normal;
    }
    m->ApplyGeometry(*w);
    if (repaint) gtk_widget_queue_draw(w->outer);
    return;
  }
  bool moved = false;
  {
    std::lock_guard<std::mutex> lock(m->tableMutex);
    moved = normal.left != w->rect.left || normal.top != w->rect.top;
    w->rect = normal;
  }
  gtk_widget_set_size_request(w->fixed, normal.right - normal.left, normal.bottom - normal.top);
  if (moved) {
    // Static gravity places the window itself, not its frame, at the point.
    gtk_window_set_gravity(GTK_WINDOW(w->window), GDK_GRAVITY_STATIC);
    gtk_window_move(GTK_WINDOW(w->window), normal.left, normal.top);
  }
  if (repaint) gtk_widget_queue_draw(w->window);
}

bool GtkWindowSystem::IsIconic(HWND window) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(window);
  return w && w->iconic;
}

void GtkWindowSystem::SetIcon(HWND window, HICON icon, bool big) {
  if (!IsUiThread()) {
    Post([this, window, icon, big] { SetIcon(window, icon, big); });
    return;
  }
  State::Win* d = m->Dialog(window);
  if (!d) return;
  (big ? d->bigIcon : d->smallIcon) = icon;
  GList* list = nullptr;
  for (HICON each : {d->bigIcon, d->smallIcon}) {
    GdkPixbuf* pixbuf = each ? m->PixbufFor(each) : nullptr;
    if (pixbuf && !g_list_find(list, pixbuf)) list = g_list_append(list, pixbuf);
  }
  gtk_window_set_icon_list(GTK_WINDOW(d->window), list);
  g_list_free(list);
}

void GtkWindowSystem::Invalidate(HWND window) {
  if (!IsUiThread()) {
    Post([this, window] { Invalidate(window); });
    return;
  }
  State::Win* w = m->Find(window);
  if (w) gtk_widget_queue_draw(w->IsDialog() ? w->window : w->outer);
}

LRESULT GtkWindowSystem::SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsUiThread()) {
    g_critical("GtkWindowSystem: SendMessage off the user-interface thread");
    return 0;
  }
  if (State::Win* w = m->Find(window); w && w->inner && GTK_IS_ENTRY(w->inner)) {
    // An edit control's own messages, on the entry; the caret at the end of
    // the selection is what scrolls a long text into view.
    GtkEditable* entry = GTK_EDITABLE(w->inner);
    switch (message) {
      case EM_SETSEL: {
        const int start = static_cast<int>(wParam), end = static_cast<int>(lParam);
        if (start == -1) {
          gtk_editable_select_region(entry, gtk_editable_get_position(entry), gtk_editable_get_position(entry));
        } else {
          gtk_editable_select_region(entry, start, end);
        }
        return 0;
      }
      case EM_GETSEL: {
        gint start = 0, end = 0;
        if (!gtk_editable_get_selection_bounds(entry, &start, &end)) start = end = gtk_editable_get_position(entry);
        return MAKELPARAM(static_cast<WORD>(start), static_cast<WORD>(end));
      }
      case EM_SCROLLCARET:
        return 1;  // the entry keeps its caret in view by itself
      default:
        break;
    }
  }
  return m->Send(window, message, wParam, lParam);
}

DeviceContext* GtkWindowSystem::BeginPaint(HWND window) {
  State::Win* d = m->Dialog(window);
  if (!d) return nullptr;
  // The default erasing: the dialog's face colour over the whole client area.
  d->surface = Image(d->rect.right - d->rect.left, d->rect.bottom - d->rect.top, Rgb(m->palette.face));
  d->paintDc = DeviceContext{};
  d->paintDc.target = &d->surface;
  d->painted = true;
  return &d->paintDc;
}

void GtkWindowSystem::EndPaint(HWND, DeviceContext*) {}

// ---- Progress bars and timers ------------------------------------------------------

void GtkWindowSystem::SetProgressPos(HWND bar, int pos) {
  if (!IsUiThread()) {
    Post([this, bar, pos] { SetProgressPos(bar, pos); });
    return;
  }
  State::Win* w = m->Find(bar);
  if (!w || !GTK_IS_PROGRESS_BAR(w->inner)) return;
  double fraction = 0.0;
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(m->tableMutex);
    const int clamped = std::clamp(pos, w->rangeLow, w->rangeHigh);
    same = clamped == w->pos;
    w->pos = clamped;
    if (w->rangeHigh > w->rangeLow) fraction = double(w->pos - w->rangeLow) / double(w->rangeHigh - w->rangeLow);
  }
  if (!same) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->inner), fraction);
}

int GtkWindowSystem::GetProgressPos(HWND bar) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(bar);
  return w ? w->pos : 0;
}

std::pair<int, int> GtkWindowSystem::GetProgressRange(HWND bar) const {
  std::lock_guard<std::mutex> lock(m->tableMutex);
  const State::Win* w = m->Find(bar);
  return w ? std::pair{w->rangeLow, w->rangeHigh} : std::pair{0, 100};
}

void GtkWindowSystem::SetTimer(HWND window, UINT_PTR id, UINT elapseMs) {
  if (!IsUiThread()) {
    Post([this, window, id, elapseMs] { SetTimer(window, id, elapseMs); });
    return;
  }
  State::Win* w = m->Find(window);
  if (!w) return;
  if (auto it = w->timers.find(id); it != w->timers.end()) g_source_remove(it->second);
  w->timers[id] = m->AddTimer(window, id, std::max(elapseMs, kMinTimerMs));
}

void GtkWindowSystem::KillTimer(HWND window, UINT_PTR id) {
  if (!IsUiThread()) {
    Post([this, window, id] { KillTimer(window, id); });
    return;
  }
  State::Win* w = m->Find(window);
  if (!w) return;
  if (auto it = w->timers.find(id); it != w->timers.end()) {
    g_source_remove(it->second);
    w->timers.erase(it);
  }
}

// ---- Shell, cursor and common dialogs ---------------------------------------------------

void GtkWindowSystem::SetCursor(HCURSOR cursor) {
  if (!IsUiThread()) return;
  m->cursorRequested = true;
  m->requestedCursor = cursor;
  // Outside WM_SETCURSOR the change shows at once, as on Windows.
  if (m->setCursorDepth == 0)
    if (State::Win* d = m->Dialog(m->pointerDialog)) m->ShowCursor(*d, cursor);
}

int GtkWindowSystem::MessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  if (!IsUiThread()) {
    g_critical("GtkWindowSystem: MessageBox off the user-interface thread");
    return 0;
  }
  GtkMessageType kind = GTK_MESSAGE_OTHER;
  switch (type & 0xF0) {
    case 0x10: kind = GTK_MESSAGE_ERROR; break;
    case 0x20: kind = GTK_MESSAGE_QUESTION; break;
    case 0x30: kind = GTK_MESSAGE_WARNING; break;
    case 0x40: kind = GTK_MESSAGE_INFO; break;
    default: break;
  }
  const std::string shown = Displayed(text);
  const bool yesNo = (type & MB_TYPEMASK) == MB_YESNO;
  const int defaultResponse = !yesNo ? GTK_RESPONSE_OK
                              : (type & MB_DEFMASK) == MB_DEFBUTTON2 ? GTK_RESPONSE_NO
                                                                      : GTK_RESPONSE_YES;
  GtkWidget* box = gtk_message_dialog_new(m->ParentWindow(owner), GTK_DIALOG_MODAL, kind,
                                          yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", shown.c_str());
  gtk_window_set_title(GTK_WINDOW(box), Displayed(caption).c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(box), defaultResponse);
  if (m->modalHandler) {
    State::WhenMapped(box, [this, box, yesNo, defaultResponse] {
      ModalRequest request;
      request.kind = "message";
      request.buttons = yesNo ? "yesno" : "ok";
      const char* title = gtk_window_get_title(GTK_WINDOW(box));
      request.title = title ? title : "";
      gchar* text = nullptr;
      GtkMessageType type = GTK_MESSAGE_OTHER;
      g_object_get(box, "text", &text, "message-type", &type, nullptr);
      request.text = text ? text : "";
      g_free(text);
      switch (type) {
        case GTK_MESSAGE_WARNING: request.icon = "warning"; break;
        case GTK_MESSAGE_ERROR: request.icon = "error"; break;
        case GTK_MESSAGE_QUESTION: request.icon = "question"; break;
        case GTK_MESSAGE_INFO: request.icon = "info"; break;
        default: break;
      }
      request.transientFor = State::HandleOf(gtk_window_get_transient_for(GTK_WINDOW(box)));
      const std::optional<std::string> answer = m->modalHandler(request);
      int response = defaultResponse;
      if (yesNo && answer == "yes") response = GTK_RESPONSE_YES;
      if (yesNo && answer == "no") response = GTK_RESPONSE_NO;
      gtk_dialog_response(GTK_DIALOG(box), response);
    });
  }
  m->runningBoxes.push_back(box);
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  std::erase(m->runningBoxes, box);
  gtk_widget_destroy(box);
  if (!yesNo) return IDOK;
  // Closed without an answer: the safe choice, No.
  return response == GTK_RESPONSE_YES ? IDYES : IDNO;
}

std::optional<std::string> GtkWindowSystem::GetOpenFileName(HWND owner, const FileDialogRequest& request) {
  if (!IsUiThread()) {
    g_critical("GtkWindowSystem: GetOpenFileName off the user-interface thread");
    return std::nullopt;
  }
  GtkWidget* chooser = gtk_file_chooser_dialog_new(Displayed(request.title).c_str(), m->ParentWindow(owner),
                                                   GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                   "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  if (m->settingsFolder.empty()) m->settingsFolder = RememberedFolder::DefaultSettingsFolder();
  const RememberedFolder remembered(m->settingsFolder);
  // The chooser takes the folder in the background; it shows it soon after.
  const std::string startFolder = remembered.StartFolder();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), startFolder.c_str());
  for (std::size_t i = 0; i < request.filters.size(); ++i) {
    const auto& [name, patterns] = request.filters[i];
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, Displayed(name).c_str());
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = patterns.find(';', start);
      const std::string one = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!one.empty()) gtk_file_filter_add_pattern(filter, CaseFreeGlob(one).c_str());
      if (end == std::string::npos) break;
      start = end + 1;
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating reference
    if (static_cast<int>(i) + 1 == request.selectedFilter) gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  constexpr gint kAnswered = 1;  // positive response ids are the application's
  std::optional<std::string> path;
  std::optional<std::string> answered;
  if (m->modalHandler) {
    State::WhenMapped(chooser, [this, chooser, &answered, &startFolder] {
      ModalRequest request;
      request.kind = "open";
      const char* title = gtk_window_get_title(GTK_WINDOW(chooser));
      request.title = title ? title : "";
      GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
      for (GSList* each = filters; each; each = each->next) {
        GtkFileFilter* filter = GTK_FILE_FILTER(each->data);
        // (sa(us)): the name, then (kind, pattern) pairs.
        GVariant* described = g_variant_ref_sink(gtk_file_filter_to_gvariant(filter));
        const gchar* name = nullptr;
        GVariantIter* rules = nullptr;
        g_variant_get(described, "(&sa(us))", &name, &rules);
        std::string patterns;
        guint32 kind = 0;
        const gchar* pattern = nullptr;
        // The same false -Wrestrict of GCC 12 at -O3 as in LabelText, here on operator+.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern)) patterns += (patterns.empty() ? "" : ";") + std::string(pattern);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        g_variant_iter_free(rules);
        request.filters.emplace_back(name ? name : "", patterns);
        g_variant_unref(described);
      }
      g_slist_free(filters);
      if (GtkFileFilter* current = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser))) {
        const char* name = gtk_file_filter_get_name(current);
        request.filterInForce = name ? name : "";
      }
      request.folder = startFolder;
      request.transientFor = State::HandleOf(gtk_window_get_transient_for(GTK_WINDOW(chooser)));
      answered = m->modalHandler(request);
      // The chooser refuses to accept with nothing selected; a response of
      // our own closes it whatever it shows.
      gtk_dialog_response(GTK_DIALOG(chooser), answered ? kAnswered : GTK_RESPONSE_CANCEL);
    });
  }
  m->runningBoxes.push_back(chooser);
  const gint response = gtk_dialog_run(GTK_DIALOG(chooser));
  std::erase(m->runningBoxes, chooser);
  if (response == kAnswered) {
    path = answered;
  } else if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      path = chosen;
      g_free(chosen);
    }
  }
  gtk_widget_destroy(chooser);
  if (path) remembered.Remember(*path);
  return path;
}

void GtkWindowSystem::ShellOpen(const std::string& address) {
  if (m->shellHook) {
    m->shellHook(address);
    return;
  }
  // A bare "www.host" address is a web page, as the Windows shell takes it;
  // the desktop's launcher needs the scheme spelt out.
  const std::string uri = address.find("://") == std::string::npos ? "https://" + address : address;
  // Asynchronous, and the outcome is dropped: the tool never waits on the
  // desktop and shows nothing when no program takes the address.
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_clear_error(&error);
      },
      nullptr);
  g_object_unref(context);
}

UINT GtkWindowSystem::GetDpiForWindow(HWND window) const {
  const State::Win* w = m->Find(window);
  if (w && !w->IsDialog()) w = m->Find(w->parent);
  return static_cast<UINT>(std::lround(w ? w->dpi : State::ScreenDpi()));
}

int GtkWindowSystem::GetSystemMetrics(int index) const {
  switch (index) {
    case SM_CXICON:
    case SM_CYICON: return 32;
    default: return 0;
  }
}

void GtkWindowSystem::Sleep(unsigned milliseconds) { g_usleep(static_cast<gulong>(milliseconds) * 1000); }

// ---- Test and tooling hooks -------------------------------------------------------

bool GtkWindowSystem::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticker makes sure the blocking iteration comes back to look at the clock.
  const guint ticker = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(ticker);
  return held;
}

void GtkWindowSystem::RunFor(std::chrono::milliseconds duration) {
  RunUntil([] { return false; }, duration);
}

GtkWidget* GtkWindowSystem::Widget(HWND dialog, int controlId) const {
  if (controlId == 0) {
    const State::Win* d = m->Dialog(dialog);
    return d ? d->window : nullptr;
  }
  const State::Win* c = m->Control(dialog, controlId);
  return c ? c->inner : nullptr;
}

DialogBaseUnits GtkWindowSystem::MeasureBaseUnits(const DialogTemplate& tmpl, double dpi) const {
  GtkWidget* probe = gtk_label_new(nullptr);
  g_object_ref_sink(probe);
  const DialogBaseUnits units = State::MeasureFont(probe, tmpl, dpi).first;
  g_object_unref(probe);
  return units;
}

DialogBaseUnits GtkWindowSystem::BaseUnits(HWND dialog) const {
  const State::Win* d = m->Dialog(dialog);
  return d ? d->units : DialogBaseUnits{0, 0};
}

bool GtkWindowSystem::HasTimer(HWND window, UINT_PTR id) const {
  const State::Win* w = m->Find(window);
  return w && w->timers.count(id) != 0;
}

bool GtkWindowSystem::IsShown(HWND dialog) const {
  const State::Win* d = m->Dialog(dialog);
  return d && gtk_widget_get_mapped(d->window);
}

GtkWindowSystem::WidgetState GtkWindowSystem::Inspect(HWND dialog, int controlId) {
  WidgetState s;
  State::Win* d = m->Dialog(dialog);
  if (!d) return s;
  auto colorOf = [](GtkWidget* widget) {
    GdkRGBA rgba{};
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    gtk_style_context_get_color(context, gtk_style_context_get_state(context), &rgba);
    auto byte = [](double v) { return static_cast<BYTE>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return RGB(byte(rgba.red), byte(rgba.green), byte(rgba.blue));
  };
  s.exists = true;
  if (controlId == 0) {
    s.widgetType = G_OBJECT_TYPE_NAME(d->window);
    s.text = m->ShownText(*d);
    s.sensitive = gtk_widget_is_sensitive(d->window);
    s.visible = gtk_widget_get_visible(d->window);
    s.mapped = gtk_widget_get_mapped(d->window);
    s.allocation = RECT{0, 0, gtk_widget_get_allocated_width(d->fixed), gtk_widget_get_allocated_height(d->fixed)};
    gtk_window_get_size(GTK_WINDOW(d->window), &s.windowWidth, &s.windowHeight);
    s.modal = gtk_window_get_modal(GTK_WINDOW(d->window));
    if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(d->window)))
      s.transientFor = static_cast<HWND>(g_object_get_data(G_OBJECT(parent), kHandleKey));
    return s;
  }
  State::Win* c = m->Control(dialog, controlId);
  if (!c) return WidgetState{};
  s.widgetType = G_OBJECT_TYPE_NAME(c->inner);
  s.text = m->ShownText(*c);
  s.sensitive = gtk_widget_is_sensitive(c->inner);
  s.visible = gtk_widget_get_visible(c->outer);
  s.mapped = gtk_widget_get_mapped(c->outer);
  s.focused = gtk_window_get_focus(GTK_WINDOW(d->window)) == c->inner;
  s.inEventBox = GTK_IS_EVENT_BOX(c->outer);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(c->outer, d->fixed, 0, 0, &x, &y);
  s.allocation = RECT{x, y, x + gtk_widget_get_allocated_width(c->outer), y + gtk_widget_get_allocated_height(c->outer)};
  if (GTK_IS_PROGRESS_BAR(c->inner)) s.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(c->inner));
  if (GTK_IS_ENTRY(c->inner) && gtk_widget_get_realized(c->inner)) {
    GtkEntry* entry = GTK_ENTRY(c->inner);
    GdkRectangle area{};
    gtk_entry_get_text_area(entry, &area);
    int layoutX = 0, layoutY = 0;
    gtk_entry_get_layout_offsets(entry, &layoutX, &layoutY);
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(gtk_entry_get_layout(entry), nullptr, &logical);
    s.endShown = layoutX + logical.x + logical.width <= area.x + area.width;
  }
  s.textColor = colorOf(c->label ? c->label : c->inner);
  if (c->label) {
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(c->label));
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    int lx = 0, ly = 0;
    gtk_widget_translate_coordinates(c->label, d->fixed, 0, 0, &lx, &ly);
    GtkStyleContext* context = gtk_widget_get_style_context(c->label);
    GtkBorder border{}, padding{};
    gtk_style_context_get_border(context, gtk_style_context_get_state(context), &border);
    gtk_style_context_get_padding(context, gtk_style_context_get_state(context), &padding);
    const int left = lx + border.left + padding.left, top = ly + border.top + padding.top;
    const int width = gtk_widget_get_allocated_width(c->label) - border.left - border.right - padding.left - padding.right;
    const int height = gtk_widget_get_allocated_height(c->label) - border.top - border.bottom - padding.top - padding.bottom;
    if (GTK_IS_BUTTON(c->inner)) {
      // A button centres its caption in the label's allocation.
      s.textExtent = RECT{lx + std::max(0, (width - logical.width) / 2), ly, 0, 0};
    } else {
      s.textExtent = RECT{left + logical.x, top + logical.y, 0, 0};
    }
    s.textExtent.right = s.textExtent.left + logical.width;
    s.textExtent.bottom = s.textExtent.top + logical.height;
    s.textFits = !pango_layout_is_ellipsized(layout) && logical.width <= width && logical.height <= height;
  }
  return s;
}

void GtkWindowSystem::Click(HWND dialog, int controlId) {
  State::Win* c = m->Control(dialog, controlId);
  if (!c || !gtk_widget_is_sensitive(c->outer)) return;
  if (GTK_IS_BUTTON(c->inner)) {
    gtk_widget_grab_focus(c->inner);
    gtk_button_clicked(GTK_BUTTON(c->inner));
    return;
  }
  if (!GTK_IS_EVENT_BOX(c->outer) || !gtk_widget_get_realized(c->outer)) return;
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(c->outer)));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.button = 1;
  event->button.x = (c->rect.right - c->rect.left) / 2.0;
  event->button.y = (c->rect.bottom - c->rect.top) / 2.0;
  gdk_event_set_device(event, Pointer());
  gtk_widget_event(c->outer, event);
  gdk_event_free(event);
}

namespace {
void SendKey(GtkWidget* window, guint keyval) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  if (!gdkWindow) return;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gdkWindow));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // Key bindings match on the hardware code, so the event carries the real one.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                          &count) &&
        count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (seat) gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}
}  // namespace

void GtkWindowSystem::PressEscape(HWND dialog) {
  if (State::Win* d = m->Dialog(dialog)) {
    gtk_widget_realize(d->window);
    SendKey(d->window, GDK_KEY_Escape);
  }
}

void GtkWindowSystem::PressEnter(HWND dialog) {
  if (State::Win* d = m->Dialog(dialog)) {
    gtk_widget_realize(d->window);
    SendKey(d->window, GDK_KEY_Return);
  }
}

void GtkWindowSystem::CloseBox(HWND dialog) {
  State::Win* d = m->Dialog(dialog);
  if (!d) return;
  gtk_widget_realize(d->window);
  // What the window manager sends for its close button.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(d->window)));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

HCURSOR GtkWindowSystem::PointerOver(HWND dialog, int controlId) {
  State::Win* d = m->Dialog(dialog);
  if (!d) return nullptr;
  int px = -1, py = -1;
  if (controlId != 0) {
    const State::Win* c = m->Control(dialog, controlId);
    if (!c) return nullptr;
    px = (c->rect.left + c->rect.right) / 2;
    py = (c->rect.top + c->rect.bottom) / 2;
  } else {
    // A spot of the client area that no control covers.
    const int width = d->rect.right - d->rect.left, height = d->rect.bottom - d->rect.top;
    for (int y = 1; y < height && px < 0; y += 3) {
      for (int x = 1; x < width; x += 3) {
        const bool covered = std::any_of(d->children.begin(), d->children.end(), [&](HWND child) {
          const State::Win* c = m->Find(child);
          return c && Contains(c->rect, x, y);
        });
        if (!covered) {
          px = x;
          py = y;
          break;
        }
      }
    }
    if (px < 0) return nullptr;
  }
  gtk_widget_realize(d->window);
  GdkWindow* gdkWindow = gtk_widget_get_window(d->window);
  int fx = 0, fy = 0;
  State::FixedOffset(*d, fx, fy);
  int rx = 0, ry = 0;
  gdk_window_get_root_coords(gdkWindow, fx + px, fy + py, &rx, &ry);
  // The real pointer where the display lets us move it: the server then
  // reports the motion to whichever child window lies there, as for a user's
  // hand. Where it does not (Wayland), the motion goes to the same handler.
  const bool already = m->pointerDialog == dialog && m->lastPointer.x == px && m->lastPointer.y == py;
  GdkDevice* pointer = Pointer();
  if (already) {
    // Nothing moves, so nothing asks again, as on Windows.
  } else if (pointer && gtk_widget_get_mapped(d->window) && CanWarp(gdkWindow)) {
    const unsigned before = m->pointerEvents;
    gdk_device_warp(pointer, gdk_window_get_screen(gdkWindow), rx, ry);
    RunUntil(
        [&] {
          return m->pointerEvents != before && m->pointerDialog == dialog && m->lastPointer.x == px &&
                 m->lastPointer.y == py;
        },
        std::chrono::seconds(2));
  } else {
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(gdkWindow));
    event->motion.send_event = TRUE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = fx + px + 0.5;
    event->motion.y = fy + py + 0.5;
    event->motion.x_root = rx + 0.5;
    event->motion.y_root = ry + 0.5;
    gdk_event_set_device(event, pointer);
    State::OnGdkEvent(event, m.get());
    gdk_event_free(event);
  }
  d = m->Dialog(dialog);
  if (!d) return nullptr;
  return m->CursorHandle(gdk_window_get_cursor(gtk_widget_get_window(d->window)));
}

namespace {
// Draws a shown toplevel as it is now, into a picture of its own size.
cairo_surface_t* Render(GtkWidget* window) {
  if (!gtk_widget_get_mapped(window)) return nullptr;
  const int width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
  if (width <= 0 || height <= 0) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}
}  // namespace

std::optional<Image> GtkWindowSystem::Capture(HWND dialog) {
  State::Win* d = m->Dialog(dialog);
  if (!d) return std::nullopt;
  cairo_surface_t* surface = Render(d->window);
  if (!surface) return std::nullopt;
  int fx = 0, fy = 0;
  State::FixedOffset(*d, fx, fy);
  const int width = gtk_widget_get_allocated_width(d->fixed), height = gtk_widget_get_allocated_height(d->fixed);
  const int sw = cairo_image_surface_get_width(surface), sh = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* bytes = cairo_image_surface_get_data(surface);
  Image image(width, height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (fx + x >= sw || fy + y >= sh) continue;
      const auto* row = reinterpret_cast<const std::uint32_t*>(bytes + static_cast<std::ptrdiff_t>(fy + y) * stride);
      image.At(x, y) = row[fx + x] & 0xFFFFFF;
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

bool GtkWindowSystem::SavePng(HWND dialog, const std::string& path) {
  State::Win* d = m->Dialog(dialog);
  if (!d) return false;
  cairo_surface_t* surface = Render(d->window);
  if (!surface) return false;
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

void GtkWindowSystem::SetTextObserver(std::function<void(HWND, const std::string&)> observer) {
  m->textObserver = std::move(observer);
}

void GtkWindowSystem::SetModalHandler(std::function<std::optional<std::string>(const ModalRequest&)> handler) {
  m->modalHandler = std::move(handler);
}

void GtkWindowSystem::SetSettingsFolder(std::string folder) { m->settingsFolder = std::move(folder); }

void GtkWindowSystem::InterceptShellOpen(std::function<void(const std::string&)> hook) { m->shellHook = std::move(hook); }

}  // namespace afx
