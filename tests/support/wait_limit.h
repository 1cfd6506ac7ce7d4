// The one limit on every wait of the tests, and a poll bounded by it.
#pragma once

#include <chrono>
#include <thread>

namespace vx5test {

// A sanitizer build runs the test programs several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
// The waits for a program of the tests' own to end, which guard against its
// hanging, are this many times longer there.
inline constexpr int kWaitScale = kSanitizerBuild ? 3 : 1;

// How long any wait of a test goes on before the test fails: long enough for
// a loaded machine and a sanitizer build, short against a hang. (Not scaled:
// a case whose waits fail one after another must still end within its
// test's time limit.)
constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);

// Polls `done` every 10 ms until it holds; false when `limit` ran out first.
template <typename F> bool eventually(F done, std::chrono::milliseconds limit = kWaitLimit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace vx5test
