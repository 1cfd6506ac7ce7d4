#include "toolkit.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>

#include <glib.h>

#include <utility>

int s_timer_activated = 0;
RunningAsPlugin s_running_as_plugin;

RunningAsPlugin& RunningAsPlugin::operator=(bool value)
{
    m_value = value;
    QCoreApplication::setAttribute(Qt::AA_PluginApplication, value);
    return *this;
}

void k_activateTimers()
{
    // Without WaitForMoreEvents this returns as soon as what is due is done.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void forceQuitEventLoops()
{
    // QCoreApplication::exit tells every QEventLoop running on this thread to
    // return as soon as control reaches it again, and makes later ones of
    // this application object return at once; the pump deletes the object
    // right after, and a new one starts with its loops free to run.
    QCoreApplication::exit(0);
}

void wakeUpGuiThread()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        if (QAbstractEventDispatcher* dispatcher =
                QAbstractEventDispatcher::instance(app->thread()))
            dispatcher->wakeUp();
    WakeUpEventLoop(GetMainEventLoop());
}

void qt_mac_set_no_native_menubar(bool enable)
{
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar, enable);
}

ToolkitApplication::ToolkitApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    m_handlerUPP = NewEventHandlerUPP(&ToolkitApplication::hostEventHandler);
    InstallApplicationEventHandler(m_handlerUPP, this, &m_handler);
}

ToolkitApplication::~ToolkitApplication()
{
    RemoveEventHandler(m_handler);
    DisposeEventHandlerUPP(m_handlerUPP);
}

bool ToolkitApplication::macEventFilter(EventHandlerCallRef, EventRef)
{
    return false;
}

OSStatus ToolkitApplication::callNextHandler(EventHandlerCallRef callRef, EventRef event)
{
    const OSStatus status = CallNextEventHandler(callRef, event);
    if (m_passedOn)
        *m_passedOn = {true, status};
    return status;
}

OSStatus ToolkitApplication::hostEventHandler(EventHandlerCallRef callRef, EventRef event,
                                              void* self)
{
    auto* app = static_cast<ToolkitApplication*>(self);
    // Events sent from inside a filter nest; each keeps its own answer.
    PassedOn passedOn;
    PassedOn* outer = std::exchange(app->m_passedOn, &passedOn);
    const bool filtered = app->macEventFilter(callRef, event);
    app->m_passedOn = outer;
    if (filtered)
        return passedOn.asked ? passedOn.status : noErr;
    return eventNotHandledErr;
}

ToolkitWakeWatch::ToolkitWakeWatch(void (*onWake)()) : m_onWake(onWake)
{
    // Qt's GLib dispatcher runs the GUI thread on GLib's default context
    // and wakes it through that context; any other dispatcher is opaque here.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher && dispatcher->inherits("QEventDispatcherGlib"))
        m_context = g_main_context_ref(g_main_context_default());
    // Watching from now on, before the first tick.
    hasWork();
}

ToolkitWakeWatch::~ToolkitWakeWatch()
{
    watch(nullptr, 0);
    if (m_context)
        g_main_context_unref(m_context);
}

bool ToolkitWakeWatch::hasWork()
{
    if (!m_context || !g_main_context_acquire(m_context))
        return true;
    // What one iteration of Qt's loop would find: prepare tells whether a
    // source is ready (posted events, a due timer, queued X input), query what
    // it would wait for and how long.
    // The descriptors are watched whatever the answer: the wake-up has to
    // reach the host loop also after a pass that this answer brings.
    gint priority = 0;
    const bool ready = g_main_context_prepare(m_context, &priority);
    GPollFD fixed[8];
    gint timeout = -1;
    gint n = g_main_context_query(m_context, G_MAXINT, &timeout, fixed, 8);
    std::vector<GPollFD> grown;
    const GPollFD* fds = fixed;
    if (n > 8) {
        grown.resize(std::size_t(n));
        n = g_main_context_query(m_context, G_MAXINT, &timeout, grown.data(), n);
        fds = grown.data();
    }
    watch(fds, n);
    g_main_context_release(m_context);
    const auto now = std::chrono::steady_clock::now();
    m_due = ready || timeout == 0 ? now
            : timeout < 0         ? std::chrono::steady_clock::time_point::max()
                                  : now + std::chrono::milliseconds(timeout);
    return ready || timeout == 0;
}

bool ToolkitWakeWatch::workDue()
{
    // Only when nothing but the pump ran since its last tick can no Qt timer
    // have been started meanwhile (timers belong to this thread, and every
    // other way in posts, which wakes): then the due time learnt stands.
    const std::uint64_t callouts = GetEventLoopCalloutCount();
    const bool onlyThePump = callouts == m_callouts + 1;
    m_callouts = callouts;
    // Without the wake-up (a descriptor that could not be watched) only a
    // full pass on every tick is safe.
    if (!m_context || !onlyThePump || !m_watching)
        return hasWork() || !m_watching;
    return std::chrono::steady_clock::now() >= m_due;
}

void ToolkitWakeWatch::watch(const void* any, int count)
{
    const auto* fds = static_cast<const GPollFD*>(any);
    bool same = m_watched.size() == std::size_t(count);
    for (int i = 0; same && i < count; ++i)
        same = m_watched[std::size_t(i)].fd == fds[i].fd &&
               m_watched[std::size_t(i)].events == short(fds[i].events);
    if (same)
        return;
    for (const Watched& w : m_watched)
        RemoveEventLoopFdWatch(w.ref);
    m_watched.clear();
    m_watching = true;
    for (int i = 0; i < count; ++i) {
        // GLib's condition bits are poll(2)'s on this platform.
        Watched w{fds[i].fd, short(fds[i].events), nullptr};
        if (InstallEventLoopFdWatch(GetMainEventLoop(), w.fd, m_aside ? 0 : w.events, &woken, this,
                                    &w.ref) == noErr)
            m_watched.push_back(w);
        else
            m_watching = false;
    }
}

void ToolkitWakeWatch::setAside(bool aside)
{
    if (aside == m_aside)
        return;
    m_aside = aside;
    for (const Watched& w : m_watched)
        SetEventLoopFdWatchEvents(w.ref, aside ? 0 : w.events);
}

void ToolkitWakeWatch::woken(EventLoopFdWatchRef, int, short, void* self)
{
    static_cast<ToolkitWakeWatch*>(self)->m_onWake();
}
