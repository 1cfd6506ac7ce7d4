// The host's event loop: timers on the main event loop, events with a class
// and a kind, the application's chain of event handlers, and running the loop.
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
// Runs the main event loop until QuitApplicationEventLoop.
VX5_EXPORT void RunApplicationEventLoop();
// Makes the innermost run of the main loop return; a quit requested while no
// run is in progress ends the next one at once. Any thread.
VX5_EXPORT void QuitApplicationEventLoop();

// Events. An event is reference counted: CreateEvent gives a count of 1.
VX5_EXPORT OSStatus CreateEvent(OSType eventClass, std::uint32_t eventKind, EventRef* outEvent);
VX5_EXPORT EventRef RetainEvent(EventRef event);
VX5_EXPORT void ReleaseEvent(EventRef event);
VX5_EXPORT OSType GetEventClass(EventRef event);
VX5_EXPORT std::uint32_t GetEventKind(EventRef event);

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

} // extern "C"
