// The application server: sharing, counting across threads, the shutdown
// through the pump and a host that brings its own application object.
#include "application.h"
#include "hosted.h"

#include <QPointer>

#include <thread>
#include <vector>

namespace {

using vx5test::runHostLoopUntil;
using vx5test::runSomePasses;

// Fails the test unless no server and no application object are left.
void expectNothingLeft()
{
    EXPECT_EQ(qApp, nullptr);
    EXPECT_EQ(CAppServer_vx5::s_marshallDispatcher, nullptr);
}

TEST(AppServer, InstancesShareOneServerAndTheLastMainThreadReleaseShutsDown)
{
    std::recursive_mutex* lock = CAppServer_vx5::s_lock;
    ASSERT_NE(lock, nullptr) << "made when the library was loaded";

    CAppServer_vx5* first = CAppServer_vx5::Instance();
    CAppServer_vx5* second = CAppServer_vx5::Instance();
    ASSERT_EQ(first, second);
    EXPECT_EQ(first->usageCount(), 2);
    auto* app = dynamic_cast<CApplication*>(first->app());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(s_createdApplication, app);
    EXPECT_TRUE(s_running_as_plugin);
    const EventLoopTimerRef pump = app->pumpTimer();
    ASSERT_NE(pump, nullptr);
    QPointer<QObject> dispatcher(CAppServer_vx5::s_marshallDispatcher);
    ASSERT_TRUE(dispatcher);

    second->release();
    EXPECT_EQ(first->usageCount(), 1);
    EXPECT_EQ(s_shutdownState, NoShutdownPending);

    first->release();
    // Requested, carried out by the next pump pass.
    EXPECT_EQ(s_shutdownState, ShutdownRequested);
    EXPECT_EQ(qApp, app);
    ASSERT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
    EXPECT_EQ(s_shutdownState, ShutdownCarriedOut);
    EXPECT_EQ(s_createdApplication, nullptr);
    EXPECT_FALSE(dispatcher);
    expectNothingLeft();
    // The pump's timer went with the application object.
    EXPECT_EQ(RemoveEventLoopTimer(pump), paramErr);

    // Everything anew, under the same lock.
    CAppServer_vx5* again = CAppServer_vx5::Instance();
    EXPECT_EQ(again->usageCount(), 1);
    EXPECT_NE(dynamic_cast<CApplication*>(again->app()), nullptr);
    EXPECT_NE(CAppServer_vx5::s_marshallDispatcher, nullptr);
    EXPECT_EQ(s_shutdownState, NoShutdownPending);
    EXPECT_EQ(CAppServer_vx5::s_lock, lock);
    again->release();
    ASSERT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
    expectNothingLeft();
}

TEST(AppServer, UsesFromManyThreadsAddUp)
{
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    constexpr int kThreads = 8;
    EXPECT_EQ(vx5test::stormUses(server, kThreads, 2000, 1, 60.0), 0);
    EXPECT_EQ(server->usageCount(), 1 + kThreads);
    for (int t = 0; t < kThreads; ++t)
        server->release();
    EXPECT_EQ(server->usageCount(), 1);
    EXPECT_EQ(s_shutdownState, NoShutdownPending);
    server->release();
    ASSERT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
}

TEST(AppServer, LastReleaseOnAWorkerThreadKeepsTheServer)
{
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    QApplication* app = server->app();
    std::thread([server] { server->release(); }).join();
    EXPECT_EQ(server->usageCount(), 0);
    EXPECT_EQ(s_shutdownState, NoShutdownPending);
    runSomePasses();
    EXPECT_EQ(qApp, app);

    EXPECT_EQ(CAppServer_vx5::Instance(), server);
    EXPECT_EQ(server->usageCount(), 1);
    server->release();
    ASSERT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
    expectNothingLeft();
}

TEST(AppServer, NewServerWhileAShutdownIsPendingDropsItAndTheLastReleaseShutsDownAfterAll)
{
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    auto* app = dynamic_cast<CApplication*>(server->app());
    ASSERT_NE(app, nullptr);
    const EventLoopTimerRef pump = app->pumpTimer();
    server->release();
    ASSERT_EQ(s_shutdownState, ShutdownRequested);

    // Before the next pass: the shutdown is dropped, the object stays the
    // server's.
    CAppServer_vx5* next = CAppServer_vx5::Instance();
    EXPECT_EQ(s_shutdownState, NoShutdownPending);
    EXPECT_EQ(s_createdApplication, app);
    EXPECT_EQ(next->app(), app);
    runSomePasses();
    EXPECT_EQ(qApp, app) << "the dropped shutdown is not carried out";

    // The final release shuts it down: no application object, no pump.
    next->release();
    EXPECT_EQ(s_shutdownState, ShutdownRequested);
    ASSERT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
    EXPECT_EQ(s_createdApplication, nullptr);
    EXPECT_EQ(RemoveEventLoopTimer(pump), paramErr) << "the pump went with it";
    expectNothingLeft();
}

TEST(AppServer, AHostApplicationMadeWhileAShutdownWasPendingIsNotTheServers)
{
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    server->release();
    ASSERT_EQ(s_shutdownState, ShutdownRequested);
    // The host deletes the server's object itself and brings its own before
    // the pump came round: the next server does not take that one for its own.
    delete qApp;
    s_running_as_plugin = false;
    int argc = 0;
    auto* hostApp = new QApplication(argc, nullptr);
    CAppServer_vx5* next = CAppServer_vx5::Instance();
    EXPECT_EQ(s_createdApplication, nullptr);
    next->release();
    EXPECT_EQ(s_shutdownState, NoShutdownPending);
    runSomePasses();
    EXPECT_EQ(qApp, hostApp);
    delete hostApp;
    expectNothingLeft();
}

TEST(AppServer, HostsOwnApplicationIsKeptAndGetsNoPump)
{
    s_running_as_plugin = false;
    int argc = 0;
    auto* hostApp = new QApplication(argc, nullptr);
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    EXPECT_EQ(server->app(), hostApp);
    EXPECT_EQ(s_createdApplication, nullptr);
    EXPECT_FALSE(s_running_as_plugin);
    ASSERT_NE(CAppServer_vx5::s_marshallDispatcher, nullptr);

    // Without a pump the host loop delivers nothing.
    static int calls = 0;
    QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                            new TMarshallEvent_vx5(nullptr, [](QObject*) { ++calls; }));
    runSomePasses();
    EXPECT_EQ(calls, 0);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(calls, 1);

    server->release();
    EXPECT_EQ(s_shutdownState, NoShutdownPending);
    runSomePasses();
    EXPECT_EQ(qApp, hostApp);
    EXPECT_NE(CAppServer_vx5::s_marshallDispatcher, nullptr);
    delete hostApp;
    expectNothingLeft();
}

// The last use released from a marshalled call that then runs the host loop
// nested: the nested pass carries the shutdown out, while the outer pass is
// still delivering that very call to the dispatcher it deletes; the outer
// pass must come back safely (the sanitizer builds watch it).
CAppServer_vx5* nestedServer = nullptr;
bool appGoneAfterNestedRun = false;

void releaseThenRunNested(QObject*)
{
    nestedServer->release();
    RunCurrentEventLoop(0.02);
    appGoneAfterNestedRun = qApp == nullptr;
}

TEST(AppServer, ShutdownRequestedInsideANestedRunIsCarriedOutThere)
{
    nestedServer = CAppServer_vx5::Instance();
    QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                            new TMarshallEvent_vx5(nullptr, releaseThenRunNested));
    ASSERT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
    EXPECT_TRUE(appGoneAfterNestedRun);
    expectNothingLeft();
}

} // namespace
