// What the application server expects of its toolkit besides Qt's ordinary
// classes, written on plain Qt 6. Private to the vx5 libraries.
#pragma once

#include <vx5/host.h>

#include <QApplication>

#include <chrono>
#include <vector>

// Pump passes in progress on the stack; the pump raises and lowers it.
extern int s_timer_activated;

// Whether the toolkit runs inside another program's process. Setting it
// before the application object is made also sets Qt::AA_PluginApplication,
// which keeps Qt from behaving as the process's own application (no session
// management, no taking over of the platform's application menus).
class RunningAsPlugin {
public:
    RunningAsPlugin& operator=(bool value);
    operator bool() const { return m_value; }

private:
    bool m_value = false;
};
extern RunningAsPlugin s_running_as_plugin;

// Lets Qt's due timers fire and its window-system events be handled, without
// waiting for anything. Also delivers posted events. GUI thread only.
void k_activateTimers();

// Makes every running Qt event loop of the GUI thread quit at once. Stands in
// for a forceQuit() member of QEventLoop, which plain Qt does not have.
void forceQuitEventLoops();

// Wakes the GUI thread: Qt's event dispatcher and the host's main loop.
void wakeUpGuiThread();

// Tells, without running Qt's event loop, whether Qt's event dispatcher of
// the GUI thread has something to do, and has the host's main loop call
// `onWake` as soon as it gets something: the dispatcher's wake-up (an event
// posted from any thread, X input read by Qt's reader thread) or one of the
// descriptors it waits for. With a dispatcher it cannot look into, it always
// answers that there is work, and never calls `onWake`. GUI thread only; made
// after the application object, gone before it.
class ToolkitWakeWatch {
public:
    explicit ToolkitWakeWatch(void (*onWake)());
    ~ToolkitWakeWatch();
    ToolkitWakeWatch(const ToolkitWakeWatch&) = delete;
    ToolkitWakeWatch& operator=(const ToolkitWakeWatch&) = delete;

    // true when posted events wait, a timer is due, a source is ready, or
    // the dispatcher cannot be asked. Brings the watched descriptors and the
    // time the next timer is due up to date with what the dispatcher has.
    bool hasWork();
    // The same answer, cheaply, for a tick of the pump: posted events and
    // input come with the wake-up, so only the time the next timer is due,
    // as hasWork() last learnt it, is looked at, as long as the host loop ran
    // nothing but the pump since the last tick; otherwise it asks hasWork().
    bool workDue();
    // While set aside (during a pass), the host loop does not look at the
    // descriptors, so that a nested run of it does not call `onWake`.
    void setAside(bool aside);

private:
    struct Watched {
        int fd;
        short events;
        EventLoopFdWatchRef ref;
    };
    void watch(const void* fds, int count);
    static void woken(EventLoopFdWatchRef, int, short, void* self);

    void (*m_onWake)();
    struct _GMainContext* m_context = nullptr; // null: cannot be asked
    std::vector<Watched> m_watched;
    bool m_aside = false;
    bool m_watching = false;                     // every descriptor asked for is watched
    std::chrono::steady_clock::time_point m_due; // of the next timer
    std::uint64_t m_callouts = 0;                // of the host loop at the last tick
};

// true: Qt leaves the platform's menu bar to the host (Qt::AA_DontUseNativeMenuBar).
void qt_mac_set_no_native_menubar(bool enable);

// QApplication as this toolkit build makes it: while it exists, its handler
// sits in the host's application handler chain and offers every host event to
// macEventFilter first. A true result means the event needs no handling by
// the toolkit; the handler then answers what the next handler answered when
// the filter passed the event on with callNextHandler (noErr when it did not).
// Otherwise the toolkit handles it as usual: Qt gets its own input from the
// window system, so nothing is left to do for a host event and the chain goes
// on.
class ToolkitApplication : public QApplication {
public:
    ToolkitApplication(int& argc, char** argv);
    ~ToolkitApplication() override;

    virtual bool macEventFilter(EventHandlerCallRef callRef, EventRef event);

protected:
    // CallNextEventHandler, with its answer kept for the toolkit's handler.
    OSStatus callNextHandler(EventHandlerCallRef callRef, EventRef event);

private:
    struct PassedOn {
        bool asked = false;
        OSStatus status = noErr;
    };
    static OSStatus hostEventHandler(EventHandlerCallRef callRef, EventRef event, void* self);

    EventHandlerUPP m_handlerUPP = nullptr;
    EventHandlerRef m_handler = nullptr;
    PassedOn* m_passedOn = nullptr; // the event being filtered now
};
