// Helpers for tests that run the host's loop on the test's main thread with
// the application server's Qt inside it.
#pragma once

#include <vx5/host.h>
#include <vx5/qtoptserver.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vx5test {

// Runs the host loop until `done()` holds; gives up after a generous time so
// that a fault fails the test instead of hanging it.
template <typename Done> bool runHostLoopUntil(Done done, double seconds = 30.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        RunCurrentEventLoop(0.002);
    }
    return true;
}

// Runs the host loop long enough for several pump passes.
inline void runSomePasses()
{
    RunCurrentEventLoop(0.02);
}

// Uses of `server` taken and dropped from `threads` threads at once, while
// the main thread keeps the host loop (and with it the pump) turning: each
// round takes a use through Instance() and one through use(), then drops
// both; each thread then leaves `leftBehind` uses of its own. Returns how
// many Instance() calls answered with another server, or -1 when the
// threads did not finish within `seconds`.
inline int stormUses(CAppServer_vx5* server, int threads, int rounds, int leftBehind,
                     double seconds)
{
    std::atomic<int> wrongServer{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                CAppServer_vx5* s = CAppServer_vx5::Instance();
                if (s != server)
                    ++wrongServer;
                s->use();
                s->release();
                s->release();
            }
            for (int i = 0; i < leftBehind; ++i)
                CAppServer_vx5::Instance();
            ++finished;
        });
    const bool done = runHostLoopUntil([&] { return finished == threads; }, seconds);
    for (std::thread& w : workers)
        w.join();
    return done ? wrongServer.load() : -1;
}

// A server made for the test and shut down completely after it.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = CAppServer_vx5::Instance();
        ASSERT_NE(qApp, nullptr);
        ASSERT_NE(CAppServer_vx5::s_marshallDispatcher, nullptr);
    }
    void TearDown() override
    {
        server->release();
        EXPECT_TRUE(runHostLoopUntil([] { return qApp == nullptr; }));
    }

    CAppServer_vx5* server = nullptr;
};

} // namespace vx5test
