// The host's event loop: timers on the main event loop, events with a class
// and a kind, the application's chain of event handlers, and running the loop.
// The host's windows: X11 windows named by their 32-bit window id, their
// content bounds, and a drawing port state for drawing into them.
//
// The main event loop belongs to the process's initial thread. Timers may be
// installed and removed, the loop woken and a quit requested from any thread;
// timer procedures and event handlers always run on the initial thread, inside
// RunApplicationEventLoop or RunCurrentEventLoop. Between due timers and
// wake-ups the loop sleeps in the kernel.
#pragma once

#include <vx5/export.h>

#include <cstdint>

extern "C" {

typedef std::int32_t OSStatus;
typedef std::uint32_t OSType;
// Seconds.
typedef double EventTimerInterval;
typedef double EventTimeout;

enum : OSStatus {
    noErr = 0,
    paramErr = -50,
    // A handler did not handle the event, or no handler was left to ask.
    eventNotHandledErr = -9874,
    // RunCurrentEventLoop: the time ran out.
    eventLoopTimedOutErr = -9875,
    // RunCurrentEventLoop: a quit was requested.
    eventLoopQuitErr = -9876,
};

// Durations for RunCurrentEventLoop.
inline constexpr EventTimeout kEventDurationNoWait = 0.0;
inline constexpr EventTimeout kEventDurationForever = -1.0;

// The four-character code of an event class, "appl" -> 'appl'.
constexpr OSType FourCharCode(const char (&code)[5])
{
    return (OSType(static_cast<unsigned char>(code[0])) << 24) |
           (OSType(static_cast<unsigned char>(code[1])) << 16) |
           (OSType(static_cast<unsigned char>(code[2])) << 8) |
           OSType(static_cast<unsigned char>(code[3]));
}

inline constexpr OSType kEventClassApplication = FourCharCode("appl");
inline constexpr OSType kEventClassCommand = FourCharCode("cmds");
inline constexpr OSType kEventClassAppleEvent = FourCharCode("eppc");
inline constexpr OSType kEventClassMenu = FourCharCode("menu");
inline constexpr OSType kEventClassKeyboard = FourCharCode("keyb");
inline constexpr OSType kEventClassMouse = FourCharCode("mous");
inline constexpr OSType kEventClassWindow = FourCharCode("wind");

typedef struct OpaqueEventLoopRef* EventLoopRef;
typedef struct OpaqueEventLoopTimerRef* EventLoopTimerRef;
typedef struct OpaqueEventLoopTimerUPP* EventLoopTimerUPP;
typedef void (*EventLoopTimerProcPtr)(EventLoopTimerRef inTimer, void* inUserData);

typedef struct OpaqueEventRef* EventRef;
typedef struct OpaqueEventHandlerRef* EventHandlerRef;
typedef struct OpaqueEventHandlerCallRef* EventHandlerCallRef;
typedef struct OpaqueEventHandlerUPP* EventHandlerUPP;
typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef inHandlerCallRef, EventRef inEvent,
                                        void* inUserData);

// The process's main event loop; never null.
VX5_EXPORT EventLoopRef GetMainEventLoop();

// A callable handle for a timer procedure. Dispose it when no installed timer
// refers to it any more.
VX5_EXPORT EventLoopTimerUPP NewEventLoopTimerUPP(EventLoopTimerProcPtr proc);
VX5_EXPORT void DisposeEventLoopTimerUPP(EventLoopTimerUPP upp);

// Installs a timer that first fires `fireDelay` seconds from now and then every
// `interval` seconds (interval 0: once). Any thread. The timer belongs to the
// caller until RemoveEventLoopTimer; a one-shot timer that has fired is gone
// and needs no removal.
VX5_EXPORT OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval fireDelay,
                                          EventTimerInterval interval, EventLoopTimerUPP proc,
                                          void* userData, EventLoopTimerRef* outTimer);
// Removes an installed timer; it fires no more, also when it is removed from
// inside its own procedure. paramErr for a timer that is not installed. Any thread.
VX5_EXPORT OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer);

// Makes a sleeping loop wake up and look at its timers and its quit request.
// Any thread.
VX5_EXPORT OSStatus WakeUpEventLoop(EventLoopRef loop);

// Runs the main event loop on the calling thread, which must be the initial
// thread (paramErr otherwise), for at most `seconds` (kEventDurationForever:
// until a quit). Returns eventLoopQuitErr after a quit, eventLoopTimedOutErr
// when the time ran out. Runs nest: a timer procedure or an event handler may
// run the loop again.
VX5_EXPORT OSStatus RunCurrentEventLoop(EventTimeout seconds);
// How many times the main loop has handed control to other code so far:
// each run begun and ended, each timer and watch procedure called, each event
// sent to the application. Code that keeps state about what other code may
// have changed can tell from it that nothing else ran in between. Initial
// thread.
VX5_EXPORT std::uint64_t GetEventLoopCalloutCount();
// Runs the main event loop until QuitApplicationEventLoop.
VX5_EXPORT void RunApplicationEventLoop();
// Makes the innermost run of the main loop return; a quit requested while no
// run is in progress ends the next one at once. Any thread.
VX5_EXPORT void QuitApplicationEventLoop();

// File descriptors watched by the main event loop. While a watch is
// installed, every run of the main loop also wakes when `fd` shows one of
// `events` (poll(2) bits) and then calls `proc` with what it showed, on the
// initial thread, as often as the descriptor stays ready: the procedure is to
// take away what made it ready. A watch with events 0 is not looked at.
// Initial thread only (paramErr elsewhere).
typedef struct OpaqueEventLoopFdWatchRef* EventLoopFdWatchRef;
typedef void (*EventLoopFdWatchProcPtr)(EventLoopFdWatchRef inWatch, int inFd, short inRevents,
                                        void* inUserData);
VX5_EXPORT OSStatus InstallEventLoopFdWatch(EventLoopRef loop, int fd, short events,
                                            EventLoopFdWatchProcPtr proc, void* userData,
                                            EventLoopFdWatchRef* outWatch);
// Changes what the watch waits for; 0 sets it aside until changed again.
VX5_EXPORT OSStatus SetEventLoopFdWatchEvents(EventLoopFdWatchRef watch, short events);
// Removes the watch; it is called no more, also when removed from inside its
// own procedure. paramErr for a watch that is not installed.
VX5_EXPORT OSStatus RemoveEventLoopFdWatch(EventLoopFdWatchRef watch);

// Events. An event is reference counted: CreateEvent gives a count of 1.
VX5_EXPORT OSStatus CreateEvent(OSType eventClass, std::uint32_t eventKind, EventRef* outEvent);
VX5_EXPORT EventRef RetainEvent(EventRef event);
VX5_EXPORT void ReleaseEvent(EventRef event);
VX5_EXPORT OSType GetEventClass(EventRef event);
VX5_EXPORT std::uint32_t GetEventKind(EventRef event);

// Named, typed values that an event carries. A name holds one value; setting
// it again replaces it.
typedef OSType EventParamName;
typedef OSType EventParamType;
enum : OSStatus {
    eventParameterNotFoundErr = -9870,
    // GetEventParameter: the value is not of the type asked for.
    errAEWrongDataType = -1703,
};
// Keyboard events (class kEventClassKeyboard).
enum : std::uint32_t {
    kEventRawKeyDown = 1,
    kEventRawKeyRepeat = 2,
    kEventRawKeyUp = 3,
};
inline constexpr EventParamName kEventParamKeyCode = FourCharCode("kcod");         // typeUInt32
inline constexpr EventParamName kEventParamKeyMacCharCodes = FourCharCode("kchr"); // typeChar
inline constexpr EventParamName kEventParamKeyModifiers = FourCharCode("kmod");    // typeUInt32
inline constexpr EventParamType typeUInt32 = FourCharCode("magn");
inline constexpr EventParamType typeChar = FourCharCode("TEXT");

// Stores `size` bytes from `data` (null only with size 0) under `name`.
VX5_EXPORT OSStatus SetEventParameter(EventRef event, EventParamName name, EventParamType type,
                                      std::uint32_t size, const void* data);
// Copies at most `bufferSize` bytes of the value under `name` to `outData`
// (may be null to ask for the size only) and reports its type and full size
// (each may be null). `desiredType` must be the value's type.
VX5_EXPORT OSStatus GetEventParameter(EventRef event, EventParamName name,
                                      EventParamType desiredType, EventParamType* outActualType,
                                      std::uint32_t bufferSize, std::uint32_t* outActualSize,
                                      void* outData);

// The application's handler chain. Every handler sees every event sent to the
// application; the handler installed last is asked first. A handler returns
// eventNotHandledErr to pass the event to the next handler, unless it has
// already asked that handler itself with CallNextEventHandler. Initial thread
// only (paramErr elsewhere).
VX5_EXPORT EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr proc);
VX5_EXPORT void DisposeEventHandlerUPP(EventHandlerUPP upp);
VX5_EXPORT OSStatus InstallApplicationEventHandler(EventHandlerUPP handler, void* userData,
                                                   EventHandlerRef* outRef);
VX5_EXPORT OSStatus RemoveEventHandler(EventHandlerRef handler);
// Asks the handlers below the one that `callRef` was given to; returns the
// status of the one that handled the event, eventNotHandledErr when none did.
VX5_EXPORT OSStatus CallNextEventHandler(EventHandlerCallRef callRef, EventRef event);
// Sends `event` through the application's handler chain and returns the
// status of the handler that handled it, eventNotHandledErr when none did.
VX5_EXPORT OSStatus SendEventToApplication(EventRef event);

// ---------------------------------------------------------------------------
// Windows
//
// Host windows are X11 windows on the display that DISPLAY names, reached
// through one connection of this layer that opens on first use. Any X window
// of that display can be named, also one that another client made. A window
// id that names no window makes the calls fail with errInvalidWindowRef; the
// X error is taken as that status and never printed.

typedef std::uint32_t WindowRef; // the X window id; 0 names no window
typedef std::uint16_t WindowRegionCode;

enum : OSStatus {
    errInvalidWindowRef = -5600,
    // No X server answers on DISPLAY.
    windowSystemUnavailableErr = -5610,
};

enum : WindowRegionCode {
    kWindowStructureRgn = 32, // the window with its border
    kWindowContentRgn = 33,   // the inside of the window
};

// Coordinates are 16-bit, vertical before horizontal, as QuickDraw has them.
struct Point {
    short v;
    short h;
};
struct Rect {
    short top;
    short left;
    short bottom;
    short right;
};
struct RGBColor {
    unsigned short red;
    unsigned short green;
    unsigned short blue;
};

// A new top-level window whose content lies at `contentBounds` (root
// coordinates), white, not yet shown.
VX5_EXPORT OSStatus CreateNewWindow(const Rect* contentBounds, WindowRef* outWindow);
// A new window inside `parent`, at `bounds` in the parent's coordinates,
// white, not yet shown.
VX5_EXPORT OSStatus CreateChildWindow(WindowRef parent, const Rect* bounds, WindowRef* outWindow);
VX5_EXPORT OSStatus ShowWindow(WindowRef window);
VX5_EXPORT OSStatus HideWindow(WindowRef window);
VX5_EXPORT OSStatus DisposeWindow(WindowRef window);
// The region of `window` in root coordinates, as the X server has it now.
VX5_EXPORT OSStatus GetWindowBounds(WindowRef window, WindowRegionCode region, Rect* outRect);
// Sends what this layer has asked of the X server and waits until the server
// has carried it out.
VX5_EXPORT OSStatus SyncWindowSystem();

// ---------------------------------------------------------------------------
// Drawing ports
//
// Every window has a drawing port; one port is the current one. The current
// port, its clip rectangle, the pen (location and size), the foreground and
// background colours and the text font, face and size form one state for the
// whole process, which can be saved and restored as a unit. Drawing happens at
// once on the X server; a failed call leaves the state as it was.

typedef struct OpaqueGrafPort* CGrafPtr;

// Text faces that DrawText honours.
enum : short {
    normal = 0,
    bold = 1,
    italic = 2,
};

struct DrawingPortState {
    CGrafPtr port;
    Rect clip;
    Point penLocation;
    Point penSize;
    RGBColor foreColor;
    RGBColor backColor;
    short textFont;
    short textFace;
    short textSize;
};

VX5_EXPORT CGrafPtr GetWindowPort(WindowRef window);
VX5_EXPORT WindowRef GetWindowFromPort(CGrafPtr port);
// Makes `port` current; the clip becomes the whole port.
VX5_EXPORT void SetPort(CGrafPtr port);
VX5_EXPORT void GetPort(CGrafPtr* outPort);
VX5_EXPORT void SaveDrawingPortState(DrawingPortState* outState);
VX5_EXPORT void RestoreDrawingPortState(const DrawingPortState* state);

VX5_EXPORT void RGBForeColor(const RGBColor* color);
VX5_EXPORT void RGBBackColor(const RGBColor* color);
VX5_EXPORT void PenSize(short width, short height);
VX5_EXPORT void MoveTo(short h, short v);
VX5_EXPORT void ClipRect(const Rect* rect);
// Every font number draws in the X server's "fixed" family; the size is its
// pixel size and the face picks bold and oblique.
VX5_EXPORT void TextFont(short font);
VX5_EXPORT void TextFace(short face);
VX5_EXPORT void TextSize(short size);

// Converts a point of the current port from its window's coordinates to root
// coordinates.
VX5_EXPORT OSStatus LocalToGlobal(Point* point);

// Fill with the foreground colour, fill with the background colour, and
// outline with the pen, within the clip of the current port.
VX5_EXPORT OSStatus PaintRect(const Rect* rect);
VX5_EXPORT OSStatus EraseRect(const Rect* rect);
VX5_EXPORT OSStatus FrameRect(const Rect* rect);
// Draws `byteCount` bytes of Latin-1 text from `firstByte` on, with the
// text's base line at the pen, and moves the pen past them.
VX5_EXPORT OSStatus DrawText(const void* text, short firstByte, short byteCount);

} // extern "C"
