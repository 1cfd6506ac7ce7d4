/// \file
/// The host's event loop: timers on the main event loop, events with a class
/// and a kind, the application's chain of event handlers, and running the loop.
/// The host's windows: X11 windows named by their 32-bit window id, their
/// content bounds, and a drawing port state for drawing into them.
///
/// Threading. The main event loop belongs to the process's initial thread, the
/// one that ran main() (NS_Utilities::mainThreadRunning() is true there).
/// Timers may be installed and removed, the loop woken and a quit requested
/// from any thread; timer procedures, descriptor watch procedures and event
/// handlers always run on the initial thread, inside RunApplicationEventLoop()
/// or RunCurrentEventLoop(). Between due timers and wake-ups the loop sleeps in
/// the kernel. Running the loop, descriptor watches, the handler chain
/// (installing and removing handlers, sending events, CallNextEventHandler())
/// and GetEventLoopCalloutCount() belong to the initial thread alone: those of
/// them that return a status answer paramErr on any other thread and do
/// nothing else. The procedure handles (NewEventLoopTimerUPP(),
/// NewEventHandlerUPP()) may be made and disposed on any thread. Events may be
/// created, retained, released and asked for their class and kind on any
/// thread; the parameters of one event are not guarded, so callers that share
/// an event between threads set and read its parameters one thread at a time.
/// The window and drawing calls may be made on any thread: they share one X
/// connection of this layer, and each call reads or changes the drawing port
/// state under a lock of its own. The state is one for the whole process,
/// though, so a sequence of calls (SetPort(), then PaintRect()) is only kept
/// together by a lock of the callers' own.
///
/// Ownership and lifetimes. The main loop is made on first use and lives until
/// the process ends, so timers can still be removed by static destructors at
/// exit. A procedure handle belongs to its maker, who disposes of it once no
/// installed timer or handler refers to it. Installed timers, descriptor
/// watches and handlers are the installer's to remove; their `userData` is
/// handed back to the procedure as it was given, never followed or freed by
/// this layer, and has to stay valid while they are installed. A watched file
/// descriptor stays its owner's: the loop never reads, writes or closes it.
/// Events are reference counted: CreateEvent() gives its caller one
/// reference, RetainEvent() adds one, ReleaseEvent() removes one, and the last
/// release frees the event with its parameters; sending an event neither adds
/// nor removes one, so a handler that keeps an event beyond its return retains
/// it. Parameter values are copied in and copied out. A window made by
/// CreateNewWindow() or CreateChildWindow() is its maker's until
/// DisposeWindow(); window ids and drawing ports are plain values that need no
/// freeing. The X connection opens on the first window or drawing call that
/// needs it and stays open until the process ends.
///
/// Windows. Host windows are X11 windows on the display that DISPLAY names,
/// reached through one connection of this layer that opens on first use. Any X
/// window of that display can be named, also one that another client made. A
/// window id that names no window makes the calls fail with
/// errInvalidWindowRef; the X error is taken as that status and never printed.
/// Without an X server, the window and drawing calls that return a status
/// answer windowSystemUnavailableErr (a few refuse bad arguments with paramErr
/// first).
///
/// Drawing ports. Every window has a drawing port; one port is the current one.
/// The current port, its clip rectangle, the pen (location and size), the
/// foreground and background colours and the text font, face and size form one
/// state for the whole process, which can be saved and restored as a unit. At
/// first no port is current, the clip is the whole port, the pen is 1 by 1 at
/// (0, 0), the foreground is black, the background white, and the text is font
/// 0, face #normal, size 12. Drawing happens at once on the X server: each
/// drawing call waits for the server's answer. A failed call leaves the state
/// as it was.
#pragma once

#include <vx5/export.h>

#include <cstdint>

extern "C" {

/// The status a call answers: noErr, or one of the negative error codes below.
typedef std::int32_t OSStatus;
/// A four-character code in 32 bits, its first character in the high byte (see
/// FourCharCode()).
typedef std::uint32_t OSType;
/// Seconds.
typedef double EventTimerInterval;
/// Seconds that RunCurrentEventLoop() may run; kEventDurationForever: until a
/// quit.
typedef double EventTimeout;

/// Status codes of the event loop and of events.
enum : OSStatus {
    /// Success.
    noErr = 0,
    /// An argument was refused (null, out of range, or a timer, watch or handler
    /// that is not installed), or the call was made on a thread that may not
    /// make it.
    paramErr = -50,
    /// A handler did not handle the event, or no handler was left to ask.
    eventNotHandledErr = -9874,
    /// RunCurrentEventLoop: the time ran out.
    eventLoopTimedOutErr = -9875,
    /// RunCurrentEventLoop: a quit was requested.
    eventLoopQuitErr = -9876,
};

/// A duration for RunCurrentEventLoop(): no waiting. The run fires the timers
/// that are due, calls the watches whose descriptors are ready and returns.
inline constexpr EventTimeout kEventDurationNoWait = 0.0;
/// A duration for RunCurrentEventLoop(): until a quit. Every negative
/// duration, and every one above 10^9 seconds, runs until a quit too.
inline constexpr EventTimeout kEventDurationForever = -1.0;

/// The four-character code of an event class, "appl" -> 'appl'.
constexpr OSType FourCharCode(const char (&code)[5])
{
    return (OSType(static_cast<unsigned char>(code[0])) << 24) |
           (OSType(static_cast<unsigned char>(code[1])) << 16) |
           (OSType(static_cast<unsigned char>(code[2])) << 8) |
           OSType(static_cast<unsigned char>(code[3]));
}

/// The class of application events, 'appl'.
inline constexpr OSType kEventClassApplication = FourCharCode("appl");
/// The class of command events, 'cmds'.
inline constexpr OSType kEventClassCommand = FourCharCode("cmds");
/// The event class 'eppc'.
inline constexpr OSType kEventClassAppleEvent = FourCharCode("eppc");
/// The class of menu events, 'menu'.
inline constexpr OSType kEventClassMenu = FourCharCode("menu");
/// The class of keyboard events, 'keyb'.
inline constexpr OSType kEventClassKeyboard = FourCharCode("keyb");
/// The class of mouse events, 'mous'.
inline constexpr OSType kEventClassMouse = FourCharCode("mous");
/// The class of window events, 'wind'.
inline constexpr OSType kEventClassWindow = FourCharCode("wind");

/// An event loop. There is one, the process's main loop: GetMainEventLoop().
typedef struct OpaqueEventLoopRef* EventLoopRef;
/// An installed timer. It stays valid until RemoveEventLoopTimer(), and a
/// one-shot timer until its procedure has returned.
typedef struct OpaqueEventLoopTimerRef* EventLoopTimerRef;
/// A callable handle for a timer procedure, from NewEventLoopTimerUPP().
typedef struct OpaqueEventLoopTimerUPP* EventLoopTimerUPP;
/// A timer procedure: called on the initial thread with the timer and the
/// `userData` it was installed with.
typedef void (*EventLoopTimerProcPtr)(EventLoopTimerRef inTimer, void* inUserData);

/// An event, reference counted (see CreateEvent()).
typedef struct OpaqueEventRef* EventRef;
/// A handler installed in the application's chain; valid until
/// RemoveEventHandler().
typedef struct OpaqueEventHandlerRef* EventHandlerRef;
/// What a handler is given while it is asked: its place in the chain, for
/// CallNextEventHandler(). Valid only until that handler returns.
typedef struct OpaqueEventHandlerCallRef* EventHandlerCallRef;
/// A callable handle for a handler procedure, from NewEventHandlerUPP().
typedef struct OpaqueEventHandlerUPP* EventHandlerUPP;
/// A handler procedure: called on the initial thread with its call ref, the
/// event and the `userData` it was installed with. It returns the status of
/// handling the event, or eventNotHandledErr to pass the event on.
typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef inHandlerCallRef, EventRef inEvent,
                                        void* inUserData);

/// The process's main event loop; never null. Any thread.
VX5_EXPORT EventLoopRef GetMainEventLoop();

/// A callable handle for a timer procedure. Dispose it when no installed timer
/// refers to it any more. Any thread. A handle made for a null procedure is
/// refused by InstallEventLoopTimer().
VX5_EXPORT EventLoopTimerUPP NewEventLoopTimerUPP(EventLoopTimerProcPtr proc);
/// Frees a handle from NewEventLoopTimerUPP(); null does nothing. Any thread.
VX5_EXPORT void DisposeEventLoopTimerUPP(EventLoopTimerUPP upp);

/// Installs a timer that first fires `fireDelay` seconds from now and then every
/// `interval` seconds (interval 0: once). Any thread. The timer belongs to the
/// caller until RemoveEventLoopTimer; a one-shot timer that has fired is gone
/// and needs no removal. The procedure is called with `userData` on the initial
/// thread, inside a run of the main loop; a repeating timer that fell behind
/// fires once and is then due an interval later, without a burst of calls to
/// catch up. Stores the timer in `*outTimer` (`outTimer` may be null) and wakes
/// the loop, so that a sleeping run sees the new timer. paramErr for a loop
/// other than the main loop, a null handle or one with a null procedure, or a
/// delay or interval that is negative, not finite or above 10^9 seconds.
VX5_EXPORT OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval fireDelay,
                                          EventTimerInterval interval, EventLoopTimerUPP proc,
                                          void* userData, EventLoopTimerRef* outTimer);
/// Removes an installed timer; it fires no more, also when it is removed from
/// inside its own procedure. paramErr for a timer that is not installed. Any thread.
/// A timer is looked up by its address and never followed, so a reference to
/// one that is gone is safe to pass (should a timer installed since have the
/// same address, that timer is removed). A removal on another thread does not wait
/// for a call of the procedure that the initial thread has already begun.
VX5_EXPORT OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer);

/// Makes a sleeping loop wake up and look at its timers and its quit request.
/// Any thread. Wake-ups made before the loop looks count as one. paramErr for
/// a loop other than the main loop.
VX5_EXPORT OSStatus WakeUpEventLoop(EventLoopRef loop);

/// Runs the main event loop on the calling thread, which must be the initial
/// thread (paramErr otherwise), for at most `seconds` (kEventDurationForever:
/// until a quit). Returns eventLoopQuitErr after a quit, eventLoopTimedOutErr
/// when the time ran out. Runs nest: a timer procedure or an event handler may
/// run the loop again. A negative duration, or one above 10^9 seconds, runs
/// until a quit; a duration that is not a number is refused with paramErr.
/// Each quit ends one run; a quit requested before the run began ends it at
/// once.
VX5_EXPORT OSStatus RunCurrentEventLoop(EventTimeout seconds);
/// How many times the main loop has handed control to other code so far:
/// each run begun and ended, each timer and watch procedure called, each event
/// sent to the application. Code that keeps state about what other code may
/// have changed can tell from it that nothing else ran in between. Initial
/// thread.
VX5_EXPORT std::uint64_t GetEventLoopCalloutCount();
/// Runs the main event loop until QuitApplicationEventLoop. Initial thread only;
/// on any other thread it returns at once.
VX5_EXPORT void RunApplicationEventLoop();
/// Makes the innermost run of the main loop return; a quit requested while no
/// run is in progress ends the next one at once. Any thread.
VX5_EXPORT void QuitApplicationEventLoop();

/// A file descriptor watched by the main event loop (see
/// InstallEventLoopFdWatch()); valid until RemoveEventLoopFdWatch().
typedef struct OpaqueEventLoopFdWatchRef* EventLoopFdWatchRef;
/// A watch procedure: called on the initial thread with the watch, its
/// descriptor, the poll(2) bits that the descriptor showed, and the `userData`
/// the watch was installed with.
typedef void (*EventLoopFdWatchProcPtr)(EventLoopFdWatchRef inWatch, int inFd, short inRevents,
                                        void* inUserData);
/// Has the main event loop watch a file descriptor. While a watch is
/// installed, every run of the main loop also wakes when `fd` shows one of
/// `events` (poll(2) bits) and then calls `proc` with what it showed, on the
/// initial thread, as often as the descriptor stays ready: the procedure is to
/// take away what made it ready. A watch with events 0 is not looked at.
/// Initial thread only (paramErr elsewhere).
/// Stores the watch in `*outWatch` (`outWatch` may be null). paramErr for a
/// loop other than the main loop, a negative `fd` or a null `proc`. The
/// descriptor stays the caller's: remove the watch before closing it.
VX5_EXPORT OSStatus InstallEventLoopFdWatch(EventLoopRef loop, int fd, short events,
                                            EventLoopFdWatchProcPtr proc, void* userData,
                                            EventLoopFdWatchRef* outWatch);
/// Changes what the watch waits for; 0 sets it aside until changed again.
/// Initial thread only. paramErr for a watch that is not installed, or on
/// another thread.
VX5_EXPORT OSStatus SetEventLoopFdWatchEvents(EventLoopFdWatchRef watch, short events);
/// Removes the watch; it is called no more, also when removed from inside its
/// own procedure. paramErr for a watch that is not installed. Initial thread
/// only (paramErr elsewhere).
VX5_EXPORT OSStatus RemoveEventLoopFdWatch(EventLoopFdWatchRef watch);

/// Creates an event. An event is reference counted: CreateEvent gives a count
/// of 1. The new event has class `eventClass`, kind `eventKind` and no parameters;
/// it is stored in `*outEvent`. paramErr when `outEvent` is null. Any thread.
VX5_EXPORT OSStatus CreateEvent(OSType eventClass, std::uint32_t eventKind, EventRef* outEvent);
/// Adds a reference to `event` and returns it; null does nothing and returns
/// null. Any thread.
VX5_EXPORT EventRef RetainEvent(EventRef event);
/// Removes a reference; the last one frees the event with its parameters.
/// Null does nothing. Any thread.
VX5_EXPORT void ReleaseEvent(EventRef event);
/// The class the event was created with; 0 for null. Any thread.
VX5_EXPORT OSType GetEventClass(EventRef event);
/// The kind the event was created with; 0 for null. Any thread.
VX5_EXPORT std::uint32_t GetEventKind(EventRef event);

/// The name of one of the named, typed values that an event carries
/// (a four-character code). A name holds one value; setting it again replaces
/// it.
typedef OSType EventParamName;
/// The type of a value (a four-character code). This layer keeps the bytes of
/// a value as given and only compares types, never converts between them.
typedef OSType EventParamType;
/// Status codes of event parameters.
enum : OSStatus {
    /// GetEventParameter: the event carries no value under that name.
    eventParameterNotFoundErr = -9870,
    /// GetEventParameter: the value is not of the type asked for.
    errAEWrongDataType = -1703,
};
/// Keyboard events (class kEventClassKeyboard). The toolkit's windows that are
/// bound into host windows send them through the application's handler chain
/// for the keys that nothing inside them took.
enum : std::uint32_t {
    /// A key went down.
    kEventRawKeyDown = 1,
    /// A key that is held down repeats.
    kEventRawKeyRepeat = 2,
    /// A key went up.
    kEventRawKeyUp = 3,
};
/// The key's code (typeUInt32); from the toolkit, the X key code.
inline constexpr EventParamName kEventParamKeyCode = FourCharCode("kcod"); // typeUInt32
/// The characters the key gives (typeChar); from the toolkit, the key's text
/// in UTF-8, with no terminating NUL.
inline constexpr EventParamName kEventParamKeyMacCharCodes = FourCharCode("kchr"); // typeChar
/// The modifier keys held (typeUInt32); from the toolkit, the X modifier state.
inline constexpr EventParamName kEventParamKeyModifiers = FourCharCode("kmod"); // typeUInt32
/// A std::uint32_t in the machine's byte order.
inline constexpr EventParamType typeUInt32 = FourCharCode("magn");
/// Bytes of text.
inline constexpr EventParamType typeChar = FourCharCode("TEXT");

/// Stores `size` bytes from `data` (null only with size 0) under `name`.
/// The bytes are copied; a value stored under `name` before is replaced,
/// its type too. paramErr for a null event, or null data with a size above 0.
VX5_EXPORT OSStatus SetEventParameter(EventRef event, EventParamName name, EventParamType type,
                                      std::uint32_t size, const void* data);
/// Copies at most `bufferSize` bytes of the value under `name` to `outData`
/// (may be null to ask for the size only) and reports its type and full size
/// (each may be null). `desiredType` must be the value's type.
/// eventParameterNotFoundErr when there is no value under `name`,
/// errAEWrongDataType when `desiredType` is not its type, paramErr for a null
/// event; nothing is copied or reported on a failure.
VX5_EXPORT OSStatus GetEventParameter(EventRef event, EventParamName name,
                                      EventParamType desiredType, EventParamType* outActualType,
                                      std::uint32_t bufferSize, std::uint32_t* outActualSize,
                                      void* outData);

/// A callable handle for a handler procedure, for
/// InstallApplicationEventHandler(). Dispose it when no installed handler
/// refers to it any more. Any thread.
VX5_EXPORT EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr proc);
/// Frees a handle from NewEventHandlerUPP(); null does nothing. Any thread.
VX5_EXPORT void DisposeEventHandlerUPP(EventHandlerUPP upp);
/// Installs `handler`, to be called with `userData`, in the application's
/// handler chain, and stores it in `*outRef` (`outRef` may be null). Every
/// handler sees every event sent to the application; the handler installed last
/// is asked first. A handler returns eventNotHandledErr to pass the event to the
/// next handler, unless it has already asked that handler itself with
/// CallNextEventHandler. Initial thread only (paramErr elsewhere). paramErr for
/// a null handle or one with a null procedure.
VX5_EXPORT OSStatus InstallApplicationEventHandler(EventHandlerUPP handler, void* userData,
                                                   EventHandlerRef* outRef);
/// Removes an installed handler; it is asked no more, also by a send that is
/// in progress. paramErr for a handler that is not installed, or on a thread
/// other than the initial one.
VX5_EXPORT OSStatus RemoveEventHandler(EventHandlerRef handler);
/// Asks the handlers below the one that `callRef` was given to; returns the
/// status of the one that handled the event, eventNotHandledErr when none did.
/// Initial thread only; paramErr for a null `callRef` or on another thread.
VX5_EXPORT OSStatus CallNextEventHandler(EventHandlerCallRef callRef, EventRef event);
/// Sends `event` through the application's handler chain and returns the
/// status of the handler that handled it, eventNotHandledErr when none did.
/// The send keeps to the chain as it was when it began: handlers installed
/// meanwhile are not asked. The caller keeps its reference to the event.
/// Initial thread only; paramErr for a null event or on another thread.
VX5_EXPORT OSStatus SendEventToApplication(EventRef event);

// ---------------------------------------------------------------------------
// Windows (see the file comment above)

typedef std::uint32_t WindowRef; ///< the X window id; 0 names no window
/// Which region of a window GetWindowBounds() reports.
typedef std::uint16_t WindowRegionCode;

/// Status codes of windows and drawing.
enum : OSStatus {
    /// The window id, or the current port's, names no window: the X server
    /// answered with an error (every X error is reported as this status), or
    /// no port is current.
    errInvalidWindowRef = -5600,
    /// No X server answers on DISPLAY.
    windowSystemUnavailableErr = -5610,
};

/// The regions of a window.
enum : WindowRegionCode {
    kWindowStructureRgn = 32, ///< the window with its border
    kWindowContentRgn = 33,   ///< the inside of the window
};

/// A point. Coordinates are 16-bit, vertical before horizontal, as QuickDraw
/// has them.
struct Point {
    short v; ///< Vertical, downwards.
    short h; ///< Horizontal, to the right.
};
/// A rectangle `right - left` pixels wide and `bottom - top` high: the pixels
/// at `right` and at `bottom` lie outside it.
struct Rect {
    short top;    ///< The first row inside.
    short left;   ///< The first column inside.
    short bottom; ///< The first row below.
    short right;  ///< The first column to the right.
};
/// A colour, 16 bits a channel (0 to 65535), scaled to the screen's visual when
/// drawn.
struct RGBColor {
    unsigned short red;   ///< Red.
    unsigned short green; ///< Green.
    unsigned short blue;  ///< Blue.
};

/// A new top-level window whose content lies at `contentBounds` (root
/// coordinates), white, not yet shown.
/// Stored in `*outWindow`; the caller's until DisposeWindow(). paramErr for a
/// null argument or an empty rectangle (`right <= left` or `bottom <= top`).
VX5_EXPORT OSStatus CreateNewWindow(const Rect* contentBounds, WindowRef* outWindow);
/// A new window inside `parent`, at `bounds` in the parent's coordinates,
/// white, not yet shown.
/// Stored in `*outWindow`; the caller's until DisposeWindow(). paramErr as for
/// CreateNewWindow(); errInvalidWindowRef when `parent` names no window.
VX5_EXPORT OSStatus CreateChildWindow(WindowRef parent, const Rect* bounds, WindowRef* outWindow);
/// Shows (maps) the window; it is seen once its parents are shown too.
VX5_EXPORT OSStatus ShowWindow(WindowRef window);
/// Hides (unmaps) the window.
VX5_EXPORT OSStatus HideWindow(WindowRef window);
/// Destroys the window and, as X does, the windows inside it. Any window of
/// the display may be named, also one that another client made.
VX5_EXPORT OSStatus DisposeWindow(WindowRef window);
/// The region of `window` in root coordinates, as the X server has it now.
/// Stored in `*outRect`, each side clamped to the 16-bit range. paramErr for a
/// null `outRect` or a region other than kWindowContentRgn and
/// kWindowStructureRgn.
VX5_EXPORT OSStatus GetWindowBounds(WindowRef window, WindowRegionCode region, Rect* outRect);
/// Sends what this layer has asked of the X server and waits until the server
/// has carried it out.
/// What other connections (Qt's among them) asked is not waited for. noErr, or
/// windowSystemUnavailableErr.
VX5_EXPORT OSStatus SyncWindowSystem();

// ---------------------------------------------------------------------------
// Drawing ports (see the file comment above)

/// A drawing port. A window's port is its window id in pointer form
/// (GetWindowPort()); a port holds no state of its own and needs no freeing.
typedef struct OpaqueGrafPort* CGrafPtr;

/// Text faces that DrawText honours.
/// They combine as bits: `bold | italic`.
enum : short {
    normal = 0, ///< Medium weight, upright.
    bold = 1,   ///< Bold weight.
    italic = 2, ///< Oblique; upright when the X server has no oblique font.
};

/// The process-wide drawing state, as SaveDrawingPortState() copies it out.
struct DrawingPortState {
    CGrafPtr port;      ///< The current port; null when none is.
    Rect clip;          ///< The clip, in the port's window coordinates.
    Point penLocation;  ///< Where the pen is, in the port's window coordinates.
    Point penSize;      ///< The pen's size; `h` is its width.
    RGBColor foreColor; ///< The foreground colour.
    RGBColor backColor; ///< The background colour.
    short textFont;     ///< The font number (see TextFont()).
    short textFace;     ///< The text face: #normal, or #bold and #italic bits.
    short textSize;     ///< The text size in pixels (see TextSize()).
};

/// The drawing port of `window`. No X request is made: any id gives a port,
/// and 0 gives null.
VX5_EXPORT CGrafPtr GetWindowPort(WindowRef window);
/// The window whose port `port` is; 0 for null.
VX5_EXPORT WindowRef GetWindowFromPort(CGrafPtr port);
/// Makes `port` current; the clip becomes the whole port.
/// No X request is made: a port that names no window makes the drawing calls
/// fail later.
VX5_EXPORT void SetPort(CGrafPtr port);
/// Stores the current port in `*outPort`; null does nothing.
VX5_EXPORT void GetPort(CGrafPtr* outPort);
/// Copies the whole drawing state to `*outState`; null does nothing.
VX5_EXPORT void SaveDrawingPortState(DrawingPortState* outState);
/// Makes `*state` the whole drawing state, the current port included; null
/// does nothing.
VX5_EXPORT void RestoreDrawingPortState(const DrawingPortState* state);

/// Sets the foreground colour, which PaintRect(), FrameRect() and DrawText()
/// draw in; null does nothing.
VX5_EXPORT void RGBForeColor(const RGBColor* color);
/// Sets the background colour, which EraseRect() fills with; null does nothing.
VX5_EXPORT void RGBBackColor(const RGBColor* color);
/// Sets the pen's size. Its width is the line width of FrameRect() (1 at
/// least); its height is kept in the state but draws nothing.
VX5_EXPORT void PenSize(short width, short height);
/// Puts the pen at (`h`, `v`) in the current port's window coordinates.
VX5_EXPORT void MoveTo(short h, short v);
/// Sets the clip to `rect`, in the current port's window coordinates; null does
/// nothing.
VX5_EXPORT void ClipRect(const Rect* rect);
/// Sets the font number, which is kept in the state: every font number draws
/// in the X server's "fixed" family; the size is its pixel size and the face
/// picks bold and oblique.
VX5_EXPORT void TextFont(short font);
/// Sets the text face (#normal, or #bold and #italic bits).
VX5_EXPORT void TextFace(short face);
/// Sets the text size, the font's pixel size; 0 and below draw at 13 pixels.
/// When the X server has no font of the face and size asked for, the upright
/// one of that size is drawn, and failing that the server's own "fixed" font.
VX5_EXPORT void TextSize(short size);

/// Converts a point of the current port from its window's coordinates to root
/// coordinates.
/// paramErr for null; errInvalidWindowRef when the current port names no
/// window, and the point is left as it was.
VX5_EXPORT OSStatus LocalToGlobal(Point* point);

/// Fills `rect` with the foreground colour, within the clip of the current
/// port. PaintRect(), EraseRect() and FrameRect() fill with the foreground
/// colour, fill with the background colour, and outline with the pen; each
/// answers paramErr for a null `rect` and errInvalidWindowRef when the current
/// port names no window.
VX5_EXPORT OSStatus PaintRect(const Rect* rect);
/// Fills `rect` with the background colour, within the clip of the current
/// port.
VX5_EXPORT OSStatus EraseRect(const Rect* rect);
/// Outlines `rect` with the pen in the foreground colour, within the clip of
/// the current port. The outline runs inside the rectangle.
VX5_EXPORT OSStatus FrameRect(const Rect* rect);
/// Draws `byteCount` bytes of Latin-1 text from `firstByte` on, with the
/// text's base line at the pen, and moves the pen past them.
/// The pen moves by the font's fixed glyph width for each byte. In the
/// foreground colour, within the clip of the current port. paramErr for
/// null `text` or a negative `firstByte` or `byteCount`; on failure the pen
/// stays where it was.
VX5_EXPORT OSStatus DrawText(const void* text, short firstByte, short byteCount);

} // extern "C"
