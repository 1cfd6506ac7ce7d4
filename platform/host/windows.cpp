// Host windows and drawing ports on X11, through one xcb connection of this
// layer. Every request that can fail is a checked one whose error comes back
// as a status, so nothing goes to the X error queue or to the terminal.
#include <vx5/host.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The one link to the X server that all window and drawing calls below go through. The three
// members are filled together by connection() when the server answers, so callers test `xcb` alone
// before they touch `screen`. `visual` can still be null on a live connection, when no listed
// visual matches the root window's.
struct Connection {
    xcb_connection_t* xcb = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_visualtype_t* visual = nullptr;
};

// Walks each depth the screen offers and each visual within it until one has the root window's
// visual id. The result points into the setup data that the connection owns, so it stays valid
// only while that connection is open. Null when nothing matches, in which case pixelOf() yields 0.
xcb_visualtype_t* findVisual(xcb_screen_t* screen)
{
    for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem; xcb_depth_next(&depth))
        for (auto v = xcb_depth_visuals_iterator(depth.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual)
                return v.data;
    return nullptr;
}

// Opened on first use and kept for the life of the process; null members when
// no X server answers.
const Connection& connection()
{
    // A function-local static is initialised once even when several threads arrive together. A
    // failed attempt is kept as well: the null members stay, and later calls do not try to connect
    // again.
    static const Connection* c = [] {
        auto* made = new Connection;
        int screenNumber = 0;
        xcb_connection_t* xcb = xcb_connect(nullptr, &screenNumber);
        // xcb_connect() returns an object even on failure, so the test is the error state and not
        // a null pointer, and the failed object must still be disconnected to free it.
        if (xcb_connection_has_error(xcb)) {
            xcb_disconnect(xcb);
            return made;
        }
        // The display name may select a screen other than the first; the iterator is the only way
        // to reach it, one step per screen number.
        auto it = xcb_setup_roots_iterator(xcb_get_setup(xcb));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        made->xcb = xcb;
        made->screen = it.data;
        made->visual = findVisual(it.data);
        return made;
    }();
    return *c;
}

// The status of a checked request; its error, if any, is consumed here.
OSStatus check(xcb_connection_t* xcb, xcb_void_cookie_t cookie)
{
    // Waits for the server's verdict, which also sends out whatever is still buffered, so callers
    // of check() need no flush of their own. Every X error becomes the same status, whatever its
    // code; openFont() therefore looks only at whether the result is noErr.
    if (xcb_generic_error_t* error = xcb_request_check(xcb, cookie)) {
        std::free(error);
        return errInvalidWindowRef;
    }
    return noErr;
}

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// Takes a reply and the error that came instead of it; the error is read
// here, after the reply call has set it, and freed.
template <typename Reply> ReplyPtr<Reply> own(Reply* reply, xcb_generic_error_t*& error)
{
    // Freeing null is harmless, so this serves success and failure alike. `error` is a reference
    // because the pointer is filled in while the other argument is evaluated; a copy could be
    // taken too early.
    std::free(error);
    error = nullptr;
    return ReplyPtr<Reply>(reply, &std::free);
}

short clampShort(long value)
{
    return static_cast<short>(std::clamp<long>(value, -32768, 32767));
}

// A colour's pixel in the screen's true-colour visual.
std::uint32_t pixelOf(const RGBColor& c)
{
    const xcb_visualtype_t* v = connection().visual;
    if (!v)
        return 0;
    // Scales a 16-bit component to the mask's width, rounding to nearest, and moves it into place.
    // With value 0x8000 and mask 0xFF00, shift is 8 and width 255: (32768 * 255 + 32767) / 65535
    // is 128, which shifted gives 0x8000. The product fits in 32 bits for masks up to 16 bits
    // wide.
    auto place = [](unsigned short value, std::uint32_t mask) -> std::uint32_t {
        if (!mask)
            return 0;
        int shift = 0;
        // Ends only because a zero mask has returned already.
        while (!((mask >> shift) & 1))
            ++shift;
        const std::uint32_t width = mask >> shift;
        return ((static_cast<std::uint32_t>(value) * width + 0x7FFF) / 0xFFFF) << shift;
    };
    return place(c.red, v->red_mask) | place(c.green, v->green_mask) | place(c.blue, v->blue_mask);
}

// The full range of a short in both directions, which stands for no clipping. Its width and height
// are 65535, just what the 16-bit fields of an X rectangle can hold.
constexpr Rect kWholePort{-32768, -32768, 32767, 32767};

// The process-wide drawing state.
struct PortState {
    std::mutex mutex;
    DrawingPortState state{nullptr, kWholePort, {0, 0}, {1, 1}, {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF},
                           0,       normal,     12};
};

// The state is allocated once and never destroyed, so drawing calls made during static destruction
// still find a valid mutex.
PortState& portState()
{
    static auto* s = new PortState;
    return *s;
}

// A core font of the "fixed" family for a text face and size, opened once.
struct Font {
    xcb_font_t id = 0;
    short advance = 0; // fixed width of every glyph
};

// Looks the font up by face and size and asks the server only on a miss. The caller must already
// have a live connection. draw() holds the port state's mutex when it gets here, so the order is
// port state first, then fonts; code under the font mutex must not take the other.
Font openFont(short face, short size)
{
    static std::mutex mutex;
    static std::map<std::pair<short, short>, Font> fonts;
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(face, size);
    if (auto it = fonts.find(key); it != fonts.end())
        return it->second;
    xcb_connection_t* xcb = connection().xcb;
    const char* weight = (face & bold) ? "bold" : "medium";
    const char* slant = (face & italic) ? "o" : "r";
    char exact[128], upright[128];
    // A size of zero or less asks for 13 pixels, but the cache key keeps the size as given.
    std::snprintf(exact, sizeof exact, "-misc-fixed-%s-%s-*-*-%d-*-*-*-*-*-iso8859-1", weight,
                  slant, size > 0 ? size : 13);
    std::snprintf(upright, sizeof upright, "-misc-fixed-%s-r-*-*-%d-*-*-*-*-*-iso8859-1", weight,
                  size > 0 ? size : 13);
    Font font;
    // The nearest the server has: the face and size asked for, then upright,
    // then the server's "fixed".
    for (const char* name :
         {static_cast<const char*>(exact), static_cast<const char*>(upright), "fixed"}) {
        const xcb_font_t id = xcb_generate_id(xcb);
        if (check(xcb, xcb_open_font_checked(xcb, id, std::strlen(name), name)) == noErr) {
            font.id = id;
            break;
        }
    }
    if (font.id) {
        xcb_generic_error_t* error = nullptr;
        auto info = own(xcb_query_font_reply(xcb, xcb_query_font(xcb, font.id), &error), error);
        if (info)
            font.advance = info->max_bounds.character_width;
    }
    // Stored even when no name could be opened, so a failed face and size are not asked for again.
    // Its id is then 0 and its advance 0.
    fonts[key] = font;
    return font;
}

// A graphics context for the current port with the state's colours, pen,
// font and clip; freed with the drawing.
class Drawing {
public:
    explicit Drawing(const DrawingPortState& s)
    {
        const Connection& c = connection();
        m_xcb = c.xcb;
        // A null port gives window 0; the constructor then stops before any request and ready()
        // stays false.
        m_window = GetWindowFromPort(s.port);
        if (!m_xcb || !m_window)
            return;
        m_font = openFont(s.textFace, s.textSize);
        m_gc = xcb_generate_id(m_xcb);
        // X reads the values in ascending order of their mask bits, so this order must match the
        // mask. The font has the highest bit used and stands last, which lets it drop out when
        // there is none; the context then keeps the server's default font.
        std::uint32_t values[4] = {pixelOf(s.foreColor), pixelOf(s.backColor),
                                   static_cast<std::uint32_t>(std::max<short>(s.penSize.h, 1)),
                                   m_font.id};
        const std::uint32_t mask = XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_LINE_WIDTH |
                                   (m_font.id ? XCB_GC_FONT : 0);
        m_status = check(m_xcb, xcb_create_gc_checked(m_xcb, m_gc, m_window, mask, values));
        if (m_status != noErr) {
            // Cleared so that ready() reports failure and the destructor does not free a context
            // that was never made.
            m_gc = 0;
            return;
        }
        // The subtraction is done in int, so it cannot overflow. An empty or inverted clip becomes
        // zero-sized and lets nothing through.
        const xcb_rectangle_t clip{
            s.clip.left, s.clip.top,
            static_cast<std::uint16_t>(std::max(0, s.clip.right - s.clip.left)),
            static_cast<std::uint16_t>(std::max(0, s.clip.bottom - s.clip.top))};
        xcb_set_clip_rectangles(m_xcb, XCB_CLIP_ORDERING_UNSORTED, m_gc, 0, 0, 1, &clip);
    }
    ~Drawing()
    {
        if (m_gc) {
            xcb_free_gc(m_xcb, m_gc);
            // Freeing the context is unchecked, so nothing else would push that request out of the
            // output buffer.
            xcb_flush(m_xcb);
        }
    }
    // The status of the drawing request made with it.
    OSStatus run(xcb_void_cookie_t cookie) { return check(m_xcb, cookie); }
    bool ready() const { return m_gc != 0; }
    // Meaningful only when ready() is false. No connection is reported first, then the error from
    // creating the context; what remains is a port without a window.
    OSStatus failure() const
    {
        return !m_xcb              ? windowSystemUnavailableErr
               : m_status != noErr ? m_status
                                   : errInvalidWindowRef;
    }

    xcb_connection_t* xcb() const { return m_xcb; }
    xcb_window_t window() const { return m_window; }
    xcb_gcontext_t gc() const { return m_gc; }
    const Font& font() const { return m_font; }

private:
    xcb_connection_t* m_xcb = nullptr;
    xcb_window_t m_window = 0;
    xcb_gcontext_t m_gc = 0;
    Font m_font;
    OSStatus m_status = noErr;
};

xcb_rectangle_t toXcb(const Rect& r)
{
    return {r.left, r.top, static_cast<std::uint16_t>(std::max(0, r.right - r.left)),
            static_cast<std::uint16_t>(std::max(0, r.bottom - r.top))};
}

// Runs `body` with a ready context while the state's mutex is held. The mutex is not recursive, so
// a body must change the state through the reference it gets and never through SetPort(), MoveTo()
// and the like, which would deadlock. The context is freed before the lock is released.
template <typename Body> OSStatus draw(Body body)
{
    PortState& p = portState();
    std::lock_guard lock(p.mutex);
    Drawing d(p.state);
    if (!d.ready())
        return d.failure();
    return body(d, p.state);
}

OSStatus fillRect(const Rect* rect, const RGBColor DrawingPortState::*color)
{
    if (!rect)
        return paramErr;
    return draw([rect, color](Drawing& d, DrawingPortState& s) {
        const std::uint32_t pixel = pixelOf(s.*color);
        // A solid fill uses the foreground pixel, so erasing puts the background colour there. The
        // context belongs to this one drawing and needs no restoring.
        xcb_change_gc(d.xcb(), d.gc(), XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t r = toXcb(*rect);
        return d.run(xcb_poly_fill_rectangle_checked(d.xcb(), d.window(), d.gc(), 1, &r));
    });
}

template <typename Change> void changeState(Change change)
{
    PortState& p = portState();
    std::lock_guard lock(p.mutex);
    change(p.state);
}

// The caller must have checked the connection, since `c.screen` is read without a test. Empty or
// inverted bounds are refused here because X does not accept a zero width or height. `outWindow`
// is written only on success.
OSStatus createWindow(xcb_window_t parent, const Rect* bounds, WindowRef* outWindow)
{
    const Connection& c = connection();
    if (!bounds || !outWindow || bounds->right <= bounds->left || bounds->bottom <= bounds->top)
        return paramErr;
    const xcb_window_t id = xcb_generate_id(c.xcb);
    const std::uint32_t values[] = {c.screen->white_pixel};
    const OSStatus status =
        check(c.xcb,
              xcb_create_window_checked(
                  c.xcb, XCB_COPY_FROM_PARENT, id, parent, bounds->left, bounds->top,
                  static_cast<std::uint16_t>(bounds->right - bounds->left),
                  static_cast<std::uint16_t>(bounds->bottom - bounds->top), 0,
                  XCB_WINDOW_CLASS_INPUT_OUTPUT, c.screen->root_visual, XCB_CW_BACK_PIXEL, values));
    if (status == noErr)
        *outWindow = id;
    return status;
}

} // namespace

extern "C" {

OSStatus CreateNewWindow(const Rect* bounds, WindowRef* outWindow)
{
    const Connection& c = connection();
    return c.xcb ? createWindow(c.screen->root, bounds, outWindow) : windowSystemUnavailableErr;
}

OSStatus CreateChildWindow(WindowRef parent, const Rect* bounds, WindowRef* outWindow)
{
    // The parent is not checked locally: a bad one makes the server refuse the request, which
    // comes back as errInvalidWindowRef.
    return connection().xcb ? createWindow(parent, bounds, outWindow) : windowSystemUnavailableErr;
}

OSStatus ShowWindow(WindowRef window)
{
    const Connection& c = connection();
    return c.xcb ? check(c.xcb, xcb_map_window_checked(c.xcb, window)) : windowSystemUnavailableErr;
}

OSStatus HideWindow(WindowRef window)
{
    const Connection& c = connection();
    return c.xcb ? check(c.xcb, xcb_unmap_window_checked(c.xcb, window))
                 : windowSystemUnavailableErr;
}

// X destroys the children along with the window. The current port is left as it was, so set
// another before drawing again.
OSStatus DisposeWindow(WindowRef window)
{
    const Connection& c = connection();
    return c.xcb ? check(c.xcb, xcb_destroy_window_checked(c.xcb, window))
                 : windowSystemUnavailableErr;
}

OSStatus GetWindowBounds(WindowRef window, WindowRegionCode region, Rect* outRect)
{
    const Connection& c = connection();
    if (!c.xcb)
        return windowSystemUnavailableErr;
    if (!outRect || (region != kWindowContentRgn && region != kWindowStructureRgn))
        return paramErr;
    xcb_generic_error_t* error = nullptr;
    auto geometry =
        own(xcb_get_geometry_reply(c.xcb, xcb_get_geometry(c.xcb, window), &error), error);
    if (!geometry)
        return errInvalidWindowRef;
    error = nullptr;
    // The geometry reply gives a position relative to the parent, so the inner corner is
    // translated to the root for screen coordinates. This is a second request, and the window may
    // have gone in between, hence its own check.
    auto origin =
        own(xcb_translate_coordinates_reply(
                c.xcb, xcb_translate_coordinates(c.xcb, window, geometry->root, 0, 0), &error),
            error);
    if (!origin)
        return errInvalidWindowRef;
    // The translated origin lies inside the border. With origin 100, width 200 and border 2, the
    // content spans 100 to 300 and the structure 98 to 302.
    const int border = region == kWindowStructureRgn ? geometry->border_width : 0;
    outRect->top = clampShort(origin->dst_y - border);
    outRect->left = clampShort(origin->dst_x - border);
    outRect->bottom = clampShort(origin->dst_y + geometry->height + border);
    outRect->right = clampShort(origin->dst_x + geometry->width + border);
    return noErr;
}

OSStatus SyncWindowSystem()
{
    const Connection& c = connection();
    if (!c.xcb)
        return windowSystemUnavailableErr;
    xcb_generic_error_t* error = nullptr;
    // The reply itself is of no interest. The server handles a connection's requests in order, so
    // once it arrives, everything sent earlier has been processed.
    own(xcb_get_input_focus_reply(c.xcb, xcb_get_input_focus(c.xcb), &error), error);
    return noErr;
}

CGrafPtr GetWindowPort(WindowRef window)
{
    // A port is named by its window: the state that QuickDraw keeps per port
    // is one state of the process here.
    return reinterpret_cast<CGrafPtr>(static_cast<std::uintptr_t>(window));
}

WindowRef GetWindowFromPort(CGrafPtr port)
{
    return static_cast<WindowRef>(reinterpret_cast<std::uintptr_t>(port));
}

void SetPort(CGrafPtr port)
{
    changeState([port](DrawingPortState& s) {
        s.port = port;
        // Selecting a port drops the clip, so ClipRect() must come after SetPort(). Colours, pen
        // and text settings carry over to the new port.
        s.clip = kWholePort;
    });
}

void GetPort(CGrafPtr* outPort)
{
    if (outPort)
        changeState([outPort](DrawingPortState& s) { *outPort = s.port; });
}

void SaveDrawingPortState(DrawingPortState* outState)
{
    if (outState)
        changeState([outState](DrawingPortState& s) { *outState = s; });
}

void RestoreDrawingPortState(const DrawingPortState* state)
{
    // Puts back the port and its clip together, without the clip reset that SetPort() would do.
    if (state)
        changeState([state](DrawingPortState& s) { s = *state; });
}

void RGBForeColor(const RGBColor* color)
{
    if (color)
        changeState([color](DrawingPortState& s) { s.foreColor = *color; });
}

void RGBBackColor(const RGBColor* color)
{
    if (color)
        changeState([color](DrawingPortState& s) { s.backColor = *color; });
}

void PenSize(short width, short height)
{
    // A Point holds its vertical part first, so height goes before width, as `v` goes before `h`
    // in MoveTo().
    changeState([=](DrawingPortState& s) { s.penSize = {height, width}; });
}

void MoveTo(short h, short v)
{
    changeState([=](DrawingPortState& s) { s.penLocation = {v, h}; });
}

void ClipRect(const Rect* rect)
{
    if (rect)
        changeState([rect](DrawingPortState& s) { s.clip = *rect; });
}

void TextFont(short font)
{
    changeState([=](DrawingPortState& s) { s.textFont = font; });
}

void TextFace(short face)
{
    changeState([=](DrawingPortState& s) { s.textFace = face; });
}

void TextSize(short size)
{
    changeState([=](DrawingPortState& s) { s.textSize = size; });
}

OSStatus LocalToGlobal(Point* point)
{
    const Connection& c = connection();
    if (!c.xcb)
        return windowSystemUnavailableErr;
    if (!point)
        return paramErr;
    CGrafPtr port;
    // Copies the port and lets go of the state's mutex before the round trip, so a slow server
    // does not hold up other threads' state changes. `point` is changed only on success.
    GetPort(&port);
    xcb_generic_error_t* error = nullptr;
    auto moved = own(xcb_translate_coordinates_reply(
                         c.xcb,
                         xcb_translate_coordinates(c.xcb, GetWindowFromPort(port), c.screen->root,
                                                   point->h, point->v),
                         &error),
                     error);
    if (!moved)
        return errInvalidWindowRef;
    point->h = moved->dst_x;
    point->v = moved->dst_y;
    return noErr;
}

OSStatus PaintRect(const Rect* rect)
{
    return fillRect(rect, &DrawingPortState::foreColor);
}

OSStatus EraseRect(const Rect* rect)
{
    return fillRect(rect, &DrawingPortState::backColor);
}

OSStatus FrameRect(const Rect* rect)
{
    if (!rect)
        return paramErr;
    return draw([rect](Drawing& d, DrawingPortState& s) {
        // The pen runs inside the rectangle, as QuickDraw draws it.
        const short inset = std::max<short>(s.penSize.h, 1) / 2;
        // X draws an outline one pixel wider and taller than the size it is given, hence the extra
        // 1. For left 10, right 20 and a pen 3 wide, the inset is 1 and the outline runs from 11
        // to 18, so the strokes cover 10 to 12 and 17 to 19.
        Rect inner{static_cast<short>(rect->top + inset), static_cast<short>(rect->left + inset),
                   static_cast<short>(rect->bottom - inset - 1),
                   static_cast<short>(rect->right - inset - 1)};
        const xcb_rectangle_t r = toXcb(inner);
        return d.run(xcb_poly_rectangle_checked(d.xcb(), d.window(), d.gc(), 1, &r));
    });
}

OSStatus DrawText(const void* text, short firstByte, short byteCount)
{
    if (!text || firstByte < 0 || byteCount < 0)
        return paramErr;
    const auto* bytes = static_cast<const std::uint8_t*>(text) + firstByte;
    return draw([bytes, byteCount](Drawing& d, DrawingPortState& s) {
        // PolyText items of at most 254 bytes: length, delta, the bytes.
        std::vector<std::uint8_t> items;
        for (int done = 0; done < byteCount;) {
            // A length byte of 255 means a font change in this request, so 254 is the longest run.
            // For 300 bytes the items are 254 and 46, and with two header bytes each the list
            // takes 304 bytes.
            const int n = std::min(254, byteCount - done);
            items.push_back(static_cast<std::uint8_t>(n));
            // No extra gap, so consecutive items join up as one string.
            items.push_back(0);
            items.insert(items.end(), bytes + done, bytes + done + n);
            done += n;
        }
        const OSStatus status =
            d.run(xcb_poly_text_8_checked(d.xcb(), d.window(), d.gc(), s.penLocation.h,
                                          s.penLocation.v, items.size(), items.data()));
        // The pen moves only when the text was drawn, so the next DrawText() continues where this
        // one ended: from 10, five bytes at an advance of 6 lead to 40. The sum is made in long
        // and clamped so that long text cannot wrap the short.
        if (status == noErr)
            s.penLocation.h = clampShort(s.penLocation.h + long(byteCount) * d.font().advance);
        return status;
    });
}

} // extern "C"
