// The hosted application and its pump, and the library statics that the
// server and the pump share. Private to libvx5_qtoptserver.
#pragma once

#include "toolkit.h"

#include <vx5/host.h>

// The application object that a server made when the host had none. Its pump
// is a 1 ms timer on the host's main event loop, which delivers Qt's posted
// events and fires its due timers; it gives the host the first say on the host
// events of a few classes.
class CApplication : public ToolkitApplication {
public:
    CApplication(int& argc, char** argv);
    ~CApplication() override;

    bool macEventFilter(EventHandlerCallRef callRef, EventRef event) override;

    EventLoopTimerRef pumpTimer() const { return m_timer; }
    ToolkitWakeWatch& wakeWatch() { return m_wakeWatch; }

private:
    EventLoopTimerRef m_timer = nullptr;
    EventLoopTimerUPP m_timerUPP = nullptr;
    // Has the host loop run a pass as soon as Qt gets work, between ticks,
    // and lets a tick with nothing to do skip the pass.
    ToolkitWakeWatch m_wakeWatch;
};

// The pump's timer procedure; main thread, from the host's loop.
void pumpTimerProc(EventLoopTimerRef timer, void* userData);

// One pass of the pump. A tick of the timer (`woken` false) that finds Qt
// with nothing to do delivers nothing; a wake-up always delivers.
void pumpPass(bool woken);

// Registered with qAddPostRoutine when the dispatcher is made: deletes it
// while the application object is destroyed.
void cleanupMarshallDispatcher();

// The application object that the server created; null when it came from the
// host, and after the shutdown.
extern QApplication* s_createdApplication;

// The shutdown of the created application object.
enum ShutdownState : int {
    NoShutdownPending = 0,
    ShutdownRequested = 1,
    ShutdownCarriedOut = 2,
};
extern int s_shutdownState;
