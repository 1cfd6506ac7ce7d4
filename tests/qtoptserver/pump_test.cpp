// The hosted application's pump on the host's loop: posted events, Qt's
// timers, nested passes, the host-first event classes and the busy cursor.
#include "application.h"
#include "hosted.h"

#include <QCursor>
#include <QEventLoop>
#include <QMenu>
#include <QPointer>
#include <QTimer>

#include <string>
#include <thread>
#include <vector>

namespace {

using vx5test::runHostLoopUntil;
using vx5test::runSomePasses;
using vx5test::ServerTest;

using Pump = ServerTest;

TEST_F(Pump, IsACApplicationKnownToQtAsQApplication)
{
    EXPECT_NE(dynamic_cast<CApplication*>(qApp), nullptr);
    EXPECT_STREQ(qApp->metaObject()->className(), "QApplication");
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_PluginApplication));
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_DontUseNativeMenuBar));
}

TEST_F(Pump, QtTimersFireWhileOnlyTheHostLoopRuns)
{
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(2);
    EXPECT_TRUE(runHostLoopUntil([&] { return ticks >= 3; }));
}

TEST_F(Pump, ForceQuitEndsEveryRunningQtLoopAtOnce)
{
    QEventLoop outer, inner;
    bool innerReturned = false;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [] { forceQuitEventLoops(); });
        inner.exec();
        innerReturned = true;
    });
    // Guards against a hang only.
    QTimer::singleShot(30000, &outer, [&] { outer.exit(1); });
    EXPECT_EQ(outer.exec(), 0);
    EXPECT_TRUE(innerReturned);
}

// A marshalled call that, inside the outer pass, starts a Qt timer, posts a
// second call and runs the host loop nested: the nested passes deliver the
// posted call but leave the timer alone.
struct NestedRun {
    int outerDepth = -1;
    int innerDepth = -1;
    int innerCalls = 0;
    bool timerFiredInNestedRun = true;
    bool timerFired = false;
    QTimer* timer = nullptr;
};
NestedRun nested;

void innerCall(QObject*)
{
    ++nested.innerCalls;
    nested.innerDepth = s_timer_activated;
}

void outerCall(QObject*)
{
    nested.outerDepth = s_timer_activated;
    nested.timer->start(1);
    QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                            new TMarshallEvent_vx5(nullptr, innerCall));
    runHostLoopUntil([] { return nested.innerCalls > 0; });
    // Several more nested passes, each with the timer long due.
    RunCurrentEventLoop(0.02);
    nested.timerFiredInNestedRun = nested.timerFired;
}

TEST_F(Pump, NestedPassDeliversPostedEventsButFiresNoTimers)
{
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [] { nested.timerFired = true; });
    nested = NestedRun{};
    nested.timer = &timer;
    QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                            new TMarshallEvent_vx5(nullptr, outerCall));
    ASSERT_TRUE(runHostLoopUntil([] { return nested.innerCalls > 0; }));
    EXPECT_EQ(nested.outerDepth, 1);
    EXPECT_EQ(nested.innerDepth, 2);
    EXPECT_FALSE(nested.timerFiredInNestedRun);
    EXPECT_EQ(s_timer_activated, 0);
    // Back in outer passes, the timer fires.
    EXPECT_TRUE(runHostLoopUntil([] { return nested.timerFired; }));
}

// The host's own handler, installed before the application object so that it
// sits below the toolkit's handler in the chain.
struct HostHandler {
    OSStatus answer = noErr;
    std::vector<std::string>* trace = nullptr;
    int calls = 0;
    bool popupOpenWhenCalled = false;

    static OSStatus handle(EventHandlerCallRef, EventRef, void* self)
    {
        auto& h = *static_cast<HostHandler*>(self);
        ++h.calls;
        h.popupOpenWhenCalled = QApplication::activePopupWidget() != nullptr;
        if (h.trace)
            h.trace->push_back("host");
        return h.answer;
    }
};

testing::Message describe(OSType eventClass, OSStatus hostAnswer)
{
    return testing::Message() << "class " << std::hex << eventClass << std::dec << ", host answers "
                              << hostAnswer;
}

class HostEvents : public ServerTest {
protected:
    void SetUp() override
    {
        m_upp = NewEventHandlerUPP(&HostHandler::handle);
        ASSERT_EQ(InstallApplicationEventHandler(m_upp, &host, &m_ref), noErr);
        ServerTest::SetUp();
    }
    void TearDown() override
    {
        ServerTest::TearDown();
        RemoveEventHandler(m_ref);
        DisposeEventHandlerUPP(m_upp);
    }
    OSStatus send(OSType eventClass)
    {
        EventRef event = nullptr;
        CreateEvent(eventClass, 1, &event);
        const OSStatus status = SendEventToApplication(event);
        ReleaseEvent(event);
        return status;
    }

    HostHandler host;

private:
    EventHandlerUPP m_upp = nullptr;
    EventHandlerRef m_ref = nullptr;
};

TEST_F(HostEvents, FilterGivesTheHostTheFirstSayOnItsClasses)
{
    struct Case {
        OSType eventClass;
        OSStatus hostAnswer;
        OSStatus sent; // what the chain answers
        int hostCalls; // how often the host's handler is asked
    };
    const OSType appr = FourCharCode("appr");
    const Case cases[] = {
        // The host's classes: the host is asked, and its answer decides.
        {kEventClassApplication, noErr, noErr, 1},
        {kEventClassApplication, eventNotHandledErr, eventNotHandledErr, 1},
        // A failure of the host's is the chain's answer, not success.
        {kEventClassApplication, paramErr, paramErr, 1},
        {appr, noErr, noErr, 1},
        {kEventClassCommand, noErr, noErr, 1},
        {kEventClassAppleEvent, eventNotHandledErr, eventNotHandledErr, 1},
        {kEventClassMenu, noErr, noErr, 1},
        {1, noErr, noErr, 1},
        // Any other class: the toolkit handles it as usual; it has nothing to
        // do with it, so the chain goes on to the host.
        {kEventClassKeyboard, noErr, noErr, 1},
        {kEventClassMouse, eventNotHandledErr, eventNotHandledErr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.eventClass, c.hostAnswer));
        host.answer = c.hostAnswer;
        host.calls = 0;
        EXPECT_EQ(send(c.eventClass), c.sent);
        EXPECT_EQ(host.calls, c.hostCalls);
    }
}

// The filter's own answer, asked directly with the host's handler next.
struct FilterProbe {
    CApplication* app = nullptr;
    bool answer = false;
    int hostCallsDuringFilter = -1;
    HostHandler* host = nullptr;

    static OSStatus handle(EventHandlerCallRef callRef, EventRef event, void* self)
    {
        auto& p = *static_cast<FilterProbe*>(self);
        const int before = p.host->calls;
        p.answer = p.app->macEventFilter(callRef, event);
        p.hostCallsDuringFilter = p.host->calls - before;
        return noErr; // the probe ends the send
    }
};

TEST_F(HostEvents, FilterAnswersByTheNextHandlersStatusAndLeavesOtherClassesAlone)
{
    // The probe sits on top of the chain; the handler next below it is the
    // toolkit's own, which takes whatever it is passed on to the host.
    EventHandlerUPP upp = NewEventHandlerUPP(&FilterProbe::handle);
    FilterProbe probe;
    probe.app = dynamic_cast<CApplication*>(qApp);
    probe.host = &host;
    ASSERT_NE(probe.app, nullptr);
    EventHandlerRef ref = nullptr;
    ASSERT_EQ(InstallApplicationEventHandler(upp, &probe, &ref), noErr);
    struct Case {
        OSType eventClass;
        OSStatus hostAnswer;
        bool filtered;
        int hostCalls;
    };
    const Case cases[] = {
        {kEventClassApplication, noErr, true, 1},
        {kEventClassApplication, eventNotHandledErr, false, 1},
        {kEventClassCommand, -1, true, 1},
        {kEventClassKeyboard, noErr, false, 0},
        {kEventClassMouse, noErr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.eventClass, c.hostAnswer));
        host.answer = c.hostAnswer;
        send(c.eventClass);
        EXPECT_EQ(probe.answer, c.filtered);
        EXPECT_EQ(probe.hostCallsDuringFilter, c.hostCalls);
    }
    RemoveEventHandler(ref);
    DisposeEventHandlerUPP(upp);
}

TEST_F(HostEvents, MenuEventClosesEveryOpenPopupActiveFirstBeforeTheHostSeesIt)
{
    std::vector<std::string> trace;
    host.trace = &trace;
    QMenu below;
    below.addAction("below");
    QMenu above;
    above.addAction("above");
    QObject::connect(&below, &QMenu::aboutToHide, [&] { trace.push_back("below closed"); });
    QObject::connect(&above, &QMenu::aboutToHide, [&] { trace.push_back("above closed"); });
    below.popup(QPoint(10, 10));
    above.popup(QPoint(40, 40));
    ASSERT_EQ(QApplication::activePopupWidget(), &above);

    EXPECT_EQ(send(kEventClassMenu), noErr);
    EXPECT_EQ(trace, (std::vector<std::string>{"above closed", "below closed", "host"}));
    EXPECT_FALSE(host.popupOpenWhenCalled);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

TEST_F(HostEvents, OtherClassesLeavePopupsOpen)
{
    QMenu menu;
    menu.addAction("open");
    menu.popup(QPoint(10, 10));
    ASSERT_EQ(QApplication::activePopupWidget(), &menu);
    send(kEventClassApplication);
    send(kEventClassKeyboard);
    EXPECT_TRUE(host.popupOpenWhenCalled);
    EXPECT_EQ(QApplication::activePopupWidget(), &menu);
    menu.close();
}

TEST_F(Pump, BusyCursorStackIsBalancedAfterTwoCallsAndAPass)
{
    QApplication::setOverrideCursor(QCursor(Qt::CrossCursor));
    CAppServer_vx5::PrepareForBusyAction();
    CAppServer_vx5::PrepareForBusyAction();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    runSomePasses();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::CrossCursor);
    QApplication::restoreOverrideCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(Pump, BusyCursorIsLeftAloneOffTheMainThread)
{
    std::thread([] { CAppServer_vx5::PrepareForBusyAction(); }).join();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    runSomePasses();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// An idle pump learns when Qt's next timer is due only from Qt itself; a
// timer that host code starts between two ticks (here from a host timer
// procedure, inside one run of the loop) must still be seen and fire.
TEST_F(Pump, AQtTimerStartedByHostCodeBetweenTicksFires)
{
    runSomePasses();
    QTimer qtTimer;
    qtTimer.setSingleShot(true);
    bool fired = false;
    QObject::connect(&qtTimer, &QTimer::timeout, [&] {
        fired = true;
        QuitApplicationEventLoop();
    });
    EventLoopTimerUPP upp = NewEventLoopTimerUPP(
        [](EventLoopTimerRef, void* timer) { static_cast<QTimer*>(timer)->start(3); });
    EventLoopTimerRef hostTimer = nullptr;
    ASSERT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0.01, 0.0, upp, &qtTimer, &hostTimer),
              noErr);
    // One run: nothing but the pump and that procedure gets control in it.
    EXPECT_EQ(RunCurrentEventLoop(30.0), eventLoopQuitErr);
    EXPECT_TRUE(fired);
    DisposeEventLoopTimerUPP(upp);
}

// Deferred deletes as Qt's own loop carries them out: one made outside any
// delivery (host code) at the next pass; one made inside a delivered call
// not while that call runs the host loop nested, only once it has returned.
struct DeferredInCall {
    QPointer<QObject> object;
    bool aliveAfterNestedRun = false;
    bool done = false;
};
DeferredInCall deferred;

void deleteLaterThenRunNested(QObject*)
{
    deferred.object = new QObject;
    deferred.object->deleteLater();
    RunCurrentEventLoop(0.02);
    deferred.aliveAfterNestedRun = !deferred.object.isNull();
    deferred.done = true;
}

TEST_F(Pump, DeferredDeletesAreCarriedOutAsQtsOwnLoopWould)
{
    QPointer<QObject> fromHost = new QObject;
    fromHost->deleteLater();
    EXPECT_TRUE(runHostLoopUntil([&] { return fromHost.isNull(); })) << "still alive after passes";

    deferred = DeferredInCall{};
    QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                            new TMarshallEvent_vx5(nullptr, deleteLaterThenRunNested));
    ASSERT_TRUE(runHostLoopUntil([] { return deferred.done; }));
    EXPECT_TRUE(deferred.aliveAfterNestedRun) << "deleted under the call that made it";
    EXPECT_TRUE(runHostLoopUntil([] { return deferred.object.isNull(); }));

    // The same inside a slot that Qt's own loop runs (a dialog's exec(), say)
    // and that runs the host loop: kept until Qt's loop has moved on.
    QEventLoop qtLoop;
    QPointer<QObject> inSlot;
    bool aliveInSlot = false;
    QTimer::singleShot(0, [&] {
        inSlot = new QObject;
        inSlot->deleteLater();
        RunCurrentEventLoop(0.02);
        aliveInSlot = !inSlot.isNull();
        qtLoop.quit();
    });
    qtLoop.exec();
    EXPECT_TRUE(aliveInSlot) << "deleted under the slot that made it";
    EXPECT_TRUE(runHostLoopUntil([&] { return inSlot.isNull(); }));
}

// With the pump's timer gone, only the wake-up can bring a pass: whatever Qt
// posts for the GUI thread (a call from a worker, a queued signal, a
// deferred delete) still runs, and so does the shutdown.
int wokenCalls = 0;
void onWoken(QObject*)
{
    ++wokenCalls;
}

TEST_F(Pump, WhatQtPostsRunsAtTheWakeUpWithoutTheTimer)
{
    auto* app = dynamic_cast<CApplication*>(qApp);
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(RemoveEventLoopTimer(app->pumpTimer()), noErr);

    wokenCalls = 0;
    std::thread([] {
        QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                                new TMarshallEvent_vx5(nullptr, onWoken));
    }).join();
    EXPECT_TRUE(runHostLoopUntil([] { return wokenCalls == 1; }));

    // A signal emitted on a worker, queued to a receiver of the GUI thread.
    QObject signaller;
    QObject receiver;
    bool queued = false;
    QObject::connect(
        &signaller, &QObject::objectNameChanged, &receiver, [&] { queued = true; },
        Qt::QueuedConnection);
    std::thread([&] { signaller.setObjectName("fired"); }).join();
    EXPECT_TRUE(runHostLoopUntil([&] { return queued; }));

    QPointer<QObject> doomed = new QObject;
    doomed->deleteLater();
    EXPECT_TRUE(runHostLoopUntil([&] { return doomed.isNull(); }));
    // TearDown's shutdown comes through the wake-up as well.
}

} // namespace
