// Helpers for tests that run the host's loop on the test's main thread with
// the application server's Qt inside it.
#pragma once

#include <vx5/host.h>
#include <vx5/qtoptserver.h>

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>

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
