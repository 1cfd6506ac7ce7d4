#include "application.h"

#include <vx5/qtoptserver.h>

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QWidget>

QApplication* s_createdApplication = nullptr;
int s_shutdownState = NoShutdownPending;

namespace {

// The host event classes that the host sees before the toolkit.
struct FilteredClass {
    OSType eventClass;
    bool closesPopups;
};
constexpr FilteredClass kHostFirstClasses[] = {
    {kEventClassApplication, false}, // 'appl'
    {FourCharCode("appr"), false},   // 'appr'
    {kEventClassCommand, false},     // 'cmds'
    {kEventClassAppleEvent, false},  // 'eppc'
    {kEventClassMenu, true},         // 'menu'
    {1, false},                      // class number 1
};

// Closes the open popups, the active one first. A popup that refuses to close
// (its closeEvent ignores the close) ends the loop; it and those below it stay.
void closePopups()
{
    while (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            break;
    }
}

} // namespace

namespace {

// The application object whose pump runs; null between them.
CApplication* s_pumped = nullptr;

void wokenPass()
{
    pumpPass(true);
}

} // namespace

CApplication::CApplication(int& argc, char** argv)
    : ToolkitApplication(argc, argv), m_wakeWatch(wokenPass)
{
    s_pumped = this;
    m_timerUPP = NewEventLoopTimerUPP(pumpTimerProc);
    // A failed installation leaves the application without a pump.
    InstallEventLoopTimer(GetMainEventLoop(), 0.0, 0.001, m_timerUPP, nullptr, &m_timer);
}

CApplication::~CApplication()
{
    if (s_pumped == this)
        s_pumped = nullptr;
    if (m_timer) {
        RemoveEventLoopTimer(m_timer);
        m_timer = nullptr;
        DisposeEventLoopTimerUPP(m_timerUPP);
        m_timerUPP = nullptr;
    }
}

bool CApplication::macEventFilter(EventHandlerCallRef callRef, EventRef event)
{
    const OSType eventClass = GetEventClass(event);
    for (const FilteredClass& c : kHostFirstClasses) {
        if (c.eventClass != eventClass)
            continue;
        if (c.closesPopups)
            closePopups();
        // Any answer but "not handled", failures included, means the host took it.
        return callNextHandler(callRef, event) != eventNotHandledErr;
    }
    return false;
}

void pumpTimerProc(EventLoopTimerRef, void*)
{
    pumpPass(false);
}

void pumpPass(bool woken)
{
    // An outermost tick with nothing posted, no timer due and no input costs
    // no more than asking; the wake-up brings the pass as soon as there is
    // something. Nested passes only deliver posted events, which is cheap.
    const bool idle = !woken && s_timer_activated == 0 && s_pumped && qApp == s_pumped &&
                      !s_pumped->wakeWatch().workDue();
    if (!idle && qApp && QAbstractEventDispatcher::instance()) {
        const int outer = s_timer_activated;
        // A nested run of the host loop from inside this pass gets its
        // passes from the timer alone.
        CApplication* pumped = outer == 0 && qApp == s_pumped ? s_pumped : nullptr;
        if (pumped)
            pumped->wakeWatch().setAside(true);
        s_timer_activated = outer + 1;
        QCoreApplication::sendPostedEvents();
        // A pass inside another pass (a nested host loop run from a delivered
        // event) delivers posted events only.
        if (outer == 0) {
            k_activateTimers();
            // The outermost pass stands where Qt's own outermost loop would
            // run, so it also carries out the deferred deletes made outside
            // any event delivery (deleteLater() from host code, a closed
            // WA_DeleteOnClose window), which Qt keeps for a running loop.
            // Those made inside a delivery are sent by the pass after it, as
            // Qt sends them once the loop that made them has returned; a
            // nested pass leaves them alone, like a nested Qt loop. Under a
            // running Qt loop (a dialog's exec() that runs the host loop) the
            // plain delivery above already sends what that loop may.
            if (QThread::currentThread()->loopLevel() == 0)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        --s_timer_activated;
        // What Qt waits for may have changed in the pass (a socket notifier
        // made or gone): the watch is brought up to date at once, unless the
        // pass deleted the application object.
        if (pumped && s_pumped == pumped) {
            pumped->wakeWatch().setAside(false);
            pumped->wakeWatch().hasWork();
        }
    }
    if (s_shutdownState == ShutdownRequested) {
        s_shutdownState = ShutdownCarriedOut;
        forceQuitEventLoops();
        // For the created CApplication this removes the very timer that fires
        // now, and its post routines delete the dispatcher.
        delete qApp;
        s_createdApplication = nullptr;
    }
}

void cleanupMarshallDispatcher()
{
    if (CAppServer_vx5::s_marshallDispatcher) {
        delete CAppServer_vx5::s_marshallDispatcher;
        CAppServer_vx5::s_marshallDispatcher = nullptr;
    }
}
