// The application server: one reference-counted object per process that sets
// Qt up on first use and has it shut down after the last use.
#include "application.h"

#include <vx5/qtoptserver.h>
#include <vx5/utilities.h>

#include <QCursor>

// Made while the library is loaded, before any call can reach Instance(), so
// that even the first Instance() calls cannot race on it.
std::recursive_mutex* CAppServer_vx5::s_lock = new std::recursive_mutex;
CMarshallDispatcher* CAppServer_vx5::s_marshallDispatcher = nullptr;

namespace {

CAppServer_vx5* s_instance = nullptr;

// Qt keeps a reference to the argument count for the application's lifetime.
int s_argc = 0;

void restoreBusyCursor(QObject*)
{
    QApplication::restoreOverrideCursor();
}

} // namespace

CAppServer_vx5* CAppServer_vx5::Instance()
{
    std::lock_guard lock(*s_lock);
    if (!s_instance)
        s_instance = new CAppServer_vx5;
    else
        InterlockedExchangeAdd(&s_instance->m_useCount, 1);
    return s_instance;
}

CAppServer_vx5::CAppServer_vx5() : m_useCount(1)
{
    // A shutdown still pending is dropped here, but the application object
    // it was for stays the server's: this server's last release shuts it
    // down. (Forgetting it would leave the object and its pump to nobody.)
    const bool pendingShutdown = s_shutdownState == ShutdownRequested;
    if (!pendingShutdown || s_createdApplication != qApp)
        s_createdApplication = nullptr;
    s_shutdownState = NoShutdownPending;

    std::lock_guard lock(*s_lock);
    if (!qApp) {
        s_running_as_plugin = true;
        QApplication::setDesktopSettingsAware(false);
        new CApplication(s_argc, nullptr);
        qt_mac_set_no_native_menubar(true);
        s_createdApplication = qApp;
    }
    if (!s_marshallDispatcher) {
        s_marshallDispatcher = new CMarshallDispatcher;
        qAddPostRoutine(cleanupMarshallDispatcher);
    }
}

CAppServer_vx5::~CAppServer_vx5()
{
    std::lock_guard lock(*s_lock);
    if (s_createdApplication && qApp) {
        wakeUpGuiThread();
        ++s_shutdownState;
    }
}

void CAppServer_vx5::use()
{
    InterlockedExchangeAdd(&m_useCount, 1);
}

void CAppServer_vx5::release()
{
    std::lock_guard lock(*s_lock);
    if (InterlockedExchangeAdd(&m_useCount, -1) == 1 && NS_Utilities::mainThreadRunning()) {
        s_instance = nullptr;
        delete this;
    }
}

long CAppServer_vx5::usageCount() const
{
    return InterlockedExchangeAdd(&m_useCount, 0);
}

QApplication* CAppServer_vx5::app() const
{
    return qApp;
}

void CAppServer_vx5::PrepareForBusyAction()
{
    if (!NS_Utilities::mainThreadRunning() || !qApp || QApplication::closingDown() ||
        !s_marshallDispatcher)
        return;
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    QApplication::postEvent(s_marshallDispatcher,
                            new TMarshallEvent_vx5(nullptr, restoreBusyCursor));
}
