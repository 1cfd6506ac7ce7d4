#include "toolkit.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>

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
