// Drills on the application server: uses taken and dropped from many
// threads at once, and a teardown with thousands of marshalled calls still
// queued (run under LeakSanitizer in CI: what they own must be freed).
#include "hosted.h"

#include <vx5/host.h>
#include <vx5/qtoptserver.h>

#include <QApplication>
#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using vx5test::runHostLoopUntil;

TEST(ServerDrill, EightThreadsTakingAndDroppingUsesKeepTheCountExact)
{
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    EXPECT_EQ(vx5test::stormUses(server, 8, 100000, 0, 600.0), 0);
    EXPECT_EQ(server->usageCount(), 1);
    server->release();
    EXPECT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
}

std::atomic<int> g_ran{0};
void countRun(QObject*)
{
    ++g_ran;
}
void countRunInt(QObject*, int)
{
    ++g_ran;
}
void countRunObject(QObject*, QObject*)
{
    ++g_ran;
}
void countRunString(QObject*, QString*)
{
    ++g_ran;
}

CAppServer_vx5* g_server = nullptr;

// Runs inside a nested pump pass: has 10 000 calls posted from other threads,
// then drops the last use. A nested pass fires no timers, so nothing else
// delivers events before it carries out the shutdown, and none of the calls
// posted after its delivery began may run.
void postManyThenRelease(QObject*)
{
    constexpr int kThreads = 8, kPerThread = 1250;
    static QObject other;
    // Qt serialises posting with a lock of its own that ThreadSanitizer
    // cannot see; this one, which it sees, stands for it.
    static std::mutex postLock;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                QEvent* e;
                switch ((t + i) % 4) {
                case 0:
                    e = new TMarshallEvent_vx5(nullptr, countRun);
                    break;
                case 1:
                    e = new TMarshallEvent_vx5(nullptr, countRunInt, i);
                    break;
                case 2:
                    e = new TMarshallEvent_vx5(nullptr, countRunObject, &other);
                    break;
                default:
                    e = new TMarshallEvent_vx5(nullptr, countRunString,
                                               new QString(QString::number(i).repeated(20)));
                }
                std::lock_guard lock(postLock);
                QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher, e);
            }
        });
    for (std::thread& p : posters)
        p.join();
    g_server->release();
}

// Runs in an ordinary pass: queues the call above and runs the host loop
// from inside the pass, as a host's modal loop would.
void postThenRunNested(QObject*)
{
    QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                            new TMarshallEvent_vx5(nullptr, postManyThenRelease));
    RunCurrentEventLoop(0.05);
}

TEST(ServerDrill, TeardownWithTenThousandCallsQueuedRunsNoneAndFreesAll)
{
    g_server = CAppServer_vx5::Instance();
    g_ran = 0;
    QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                            new TMarshallEvent_vx5(nullptr, postThenRunNested));
    EXPECT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
    EXPECT_EQ(g_ran, 0);
    EXPECT_EQ(CAppServer_vx5::s_marshallDispatcher, nullptr);
}

} // namespace
