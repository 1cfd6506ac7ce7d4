// The host's main event loop, run for real on the test's main thread.
#include <vx5/host.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A timer whose procedure is a std::function; removed when it goes.
class Timer {
public:
    // The loop gets the static fire() with this as user data, so the object must stay at one
    // address while the timer is installed; the tests therefore keep each Timer as a local
    // variable.
    Timer(double delay, double interval, std::function<void(Timer&)> body)
        : m_body(std::move(body)), m_upp(NewEventLoopTimerUPP(&Timer::fire))
    {
        EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), delay, interval, m_upp, this, &m_ref),
                  noErr);
    }
    ~Timer()
    {
        // A timer taken out through remove() is skipped here. A one-shot timer that has fired is
        // gone too, but the flag doesn't record that; the removal is then refused and the status
        // dropped.
        if (!m_removed)
            RemoveEventLoopTimer(m_ref);
        // Comes after the removal, so that no installed timer still refers to the procedure being
        // disposed of.
        DisposeEventLoopTimerUPP(m_upp);
    }
    OSStatus remove()
    {
        // Set whatever the removal answers, so the destructor makes no second attempt; the status
        // goes back to the test, which may expect a refusal.
        m_removed = true;
        return RemoveEventLoopTimer(m_ref);
    }
    int fired = 0;

private:
    static void fire(EventLoopTimerRef, void* self)
    {
        auto& t = *static_cast<Timer*>(self);
        // Counted before the body runs, so a body sees 1 on its first call and can stop at an
        // exact number.
        ++t.fired;
        t.m_body(t);
    }
    std::function<void(Timer&)> m_body;
    EventLoopTimerUPP m_upp;
    EventLoopTimerRef m_ref = nullptr;
    bool m_removed = false;
};

// Runs the loop until it is quit; after a generous time it ends by itself, so
// that a fault shows as a failure, not a hang.
OSStatus runUntilQuit()
{
    // When the 30 seconds run out the status is eventLoopTimedOutErr, which fails the callers that
    // compare it with eventLoopQuitErr.
    return RunCurrentEventLoop(30.0);
}

TEST(HostTimers, OneShotFiresOnceAndRepeatingTimerKeepsFiring)
{
    // An interval of 0 makes a one-shot timer; the next one, with an interval of 1 ms, repeats.
    Timer once(0.0, 0.0, [](Timer&) {});
    Timer repeating(0.001, 0.001, [](Timer& t) {
        // The fifth call asks to quit, and the count must still be 5 after the run: no sixth call
        // may slip in between the request and the return.
        if (t.fired == 5)
            QuitApplicationEventLoop();
    });
    EXPECT_EQ(runUntilQuit(), eventLoopQuitErr);
    EXPECT_EQ(once.fired, 1);
    EXPECT_EQ(repeating.fired, 5);
    // The one-shot timer has gone by itself.
    EXPECT_EQ(once.remove(), paramErr);
}

TEST(HostTimers, TimerRemovedInsideItsOwnProcedureFiresNoMore)
{
    // Without the removal this timer would be due every millisecond, so the 20 ms until the next
    // timer quits the loop leave room for many more calls that would raise the count above 1.
    Timer self(0.0, 0.001, [](Timer& t) { EXPECT_EQ(t.remove(), noErr); });
    Timer later(0.02, 0.0, [](Timer&) { QuitApplicationEventLoop(); });
    EXPECT_EQ(runUntilQuit(), eventLoopQuitErr);
    EXPECT_EQ(self.fired, 1);
}

TEST(HostTimers, TimerRemovedByAnotherTimerBeforeItIsDueNeverFires)
{
    // Due at 50 ms, removed at about 0 ms, and the run lasts until 100 ms, so a removal without
    // effect would show as one call.
    Timer victim(0.05, 0.0, [](Timer&) {});
    Timer remover(0.0, 0.0, [&victim](Timer&) { EXPECT_EQ(victim.remove(), noErr); });
    Timer end(0.1, 0.0, [](Timer&) { QuitApplicationEventLoop(); });
    runUntilQuit();
    EXPECT_EQ(victim.fired, 0);
}

TEST(HostTimers, BadArgumentsAreRefused)
{
    // Each installation below has one bad argument: no loop, a negative delay, no procedure. None
    // succeeds, so the empty procedure is there just to make the other arguments valid.
    EventLoopTimerUPP upp = NewEventLoopTimerUPP([](EventLoopTimerRef, void*) {});
    EventLoopTimerRef ref = nullptr;
    EXPECT_EQ(InstallEventLoopTimer(nullptr, 0, 0, upp, nullptr, &ref), paramErr);
    EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), -1, 0, upp, nullptr, &ref), paramErr);
    EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0, 0, nullptr, nullptr, &ref), paramErr);
    EXPECT_EQ(RemoveEventLoopTimer(nullptr), paramErr);
    DisposeEventLoopTimerUPP(upp);
}

TEST(HostLoop, RunEndsWhenItsTimeIsUp)
{
    EXPECT_EQ(RunCurrentEventLoop(0.01), eventLoopTimedOutErr);
    EXPECT_EQ(RunCurrentEventLoop(kEventDurationNoWait), eventLoopTimedOutErr);
}

TEST(HostLoop, SleepingLoopWakesForATimerInstalledOnAnotherThread)
{
    // The loop has nothing due and would sleep forever; only the worker's
    // installation, which wakes it, can end the run (ctest's timeout guards
    // against a hang).
    std::atomic<bool> fired{false};
    EventLoopTimerUPP upp = NewEventLoopTimerUPP([](EventLoopTimerRef, void* flag) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        QuitApplicationEventLoop();
    });
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Passes no place for the timer's reference, which must be accepted; as a one-shot timer
        // it needs no removal later.
        EXPECT_EQ(InstallEventLoopTimer(GetMainEventLoop(), 0, 0, upp, &fired, nullptr), noErr);
    });
    EXPECT_EQ(RunCurrentEventLoop(kEventDurationForever), eventLoopQuitErr);
    // Joined before the procedure is disposed of and before the flag goes out of scope, since the
    // worker uses both.
    worker.join();
    EXPECT_TRUE(fired.load());
    DisposeEventLoopTimerUPP(upp);
}

TEST(HostLoop, QuitFromAnotherThreadEndsTheRun)
{
    std::thread worker([] {
        // Gives the main thread time to fall asleep in its run. Should the request still come
        // first, the run ends all the same, as the next test shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QuitApplicationEventLoop();
    });
    EXPECT_EQ(RunCurrentEventLoop(60.0), eventLoopQuitErr);
    worker.join();
}

TEST(HostLoop, QuitRequestedBeforeARunEndsItAtOnce)
{
    QuitApplicationEventLoop();
    EXPECT_EQ(RunCurrentEventLoop(60.0), eventLoopQuitErr);
    // Consumed: the next run times out normally.
    EXPECT_EQ(RunCurrentEventLoop(0.0), eventLoopTimedOutErr);
}

// The delays set the order: the outer timer starts the nested run at about 5 ms, the quitter ends
// it about 10 ms later, and the last timer ends the outer run at 50 ms. Had the inner quit ended
// both runs, "end" would not be the last entry in the trace.
TEST(HostLoop, NestedRunFiresTimersAndQuitEndsOnlyTheInnermostRun)
{
    std::vector<std::string> trace;
    Timer ticker(0.0, 0.001, [&](Timer&) { trace.push_back("tick"); });
    Timer outer(0.005, 0.0, [&](Timer&) {
        trace.push_back("nested run");
        // Taken just before the nested run, so the later comparison counts only ticks that came
        // while this procedure was still on the stack.
        const int before = ticker.fired;
        Timer quitter(0.01, 0.0, [](Timer&) { QuitApplicationEventLoop(); });
        EXPECT_EQ(RunCurrentEventLoop(30.0), eventLoopQuitErr);
        EXPECT_GT(ticker.fired, before) << "timers fire inside a nested run";
        trace.push_back("nested run returned");
    });
    Timer end(0.05, 0.0, [&](Timer&) {
        trace.push_back("end");
        QuitApplicationEventLoop();
    });
    EXPECT_EQ(runUntilQuit(), eventLoopQuitErr);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "end");
    EXPECT_NE(std::find(trace.begin(), trace.end(), "nested run returned"), trace.end());
}

TEST(HostLoop, RunningOffTheMainThreadIsRefused)
{
    // Starts as noErr so that the expected paramErr can only come from the call; the join makes
    // the result visible here.
    OSStatus status = noErr;
    std::thread([&] { status = RunCurrentEventLoop(0.0); }).join();
    EXPECT_EQ(status, paramErr);
}

// A watched eventfd: written from another thread, it wakes the sleeping loop
// and has its procedure called on the main thread until it is read empty.
struct Watched {
    // Non-blocking, so that reading it empty ends with a failed read and does not stall the main
    // thread.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    EventLoopFdWatchRef ref = nullptr;
    int calls = 0;
    bool drain = true;
    bool onMainThread = false;
    bool removeInside = false;
    ~Watched() { ::close(fd); }
    static void proc(EventLoopFdWatchRef watch, int fd, short revents, void* self)
    {
        auto& w = *static_cast<Watched*>(self);
        ++w.calls;
        // Recorded here and checked by the test afterwards; mainThread is set during static
        // initialisation, which runs on the thread that enters main().
        w.onMainThread = std::this_thread::get_id() == mainThread;
        EXPECT_EQ(fd, w.fd);
        EXPECT_TRUE(revents & POLLIN);
        std::uint64_t n;
        if (w.drain) {
            // A read returns 8 bytes and sets the counter to zero, so after one poke the first
            // read succeeds and the second fails, ending the loop. Left undrained, the descriptor
            // stays readable.
            while (::read(fd, &n, sizeof n) == sizeof n) {
            }
        }
        if (w.removeInside) {
            EXPECT_EQ(RemoveEventLoopFdWatch(watch), noErr);
        }
        // Each call ends the current run, so a run makes one call and the test can count 1, 2, 3.
        QuitApplicationEventLoop();
    }
    static inline std::thread::id mainThread = std::this_thread::get_id();
};

// Adds 1 to the eventfd's counter from a short-lived thread. The join means the descriptor is
// already readable when this returns.
void poke(int fd)
{
    std::thread([fd] {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(fd, &one, sizeof one), ssize_t(sizeof one));
    }).join();
}

TEST(HostWatches, AWriteOnAnotherThreadWakesTheLoopAndCallsTheWatchOnTheMainThread)
{
    Watched w;
    ASSERT_EQ(InstallEventLoopFdWatch(GetMainEventLoop(), w.fd, POLLIN, &Watched::proc, &w, &w.ref),
              noErr);
    EXPECT_EQ(RunCurrentEventLoop(0.05), eventLoopTimedOutErr) << "nothing ready yet";
    EXPECT_EQ(w.calls, 0);
    poke(w.fd);
    EXPECT_EQ(runUntilQuit(), eventLoopQuitErr);
    EXPECT_EQ(w.calls, 1);
    EXPECT_TRUE(w.onMainThread);

    // Set aside, a ready descriptor is not looked at; back, it is at once.
    ASSERT_EQ(SetEventLoopFdWatchEvents(w.ref, 0), noErr);
    // Written while no events are watched for: the counter keeps its 1, so the descriptor is still
    // ready when POLLIN is put back.
    poke(w.fd);
    EXPECT_EQ(RunCurrentEventLoop(0.05), eventLoopTimedOutErr);
    EXPECT_EQ(w.calls, 1);
    // No new poke follows; the call in the next run comes from the write made while the watch was
    // set aside.
    ASSERT_EQ(SetEventLoopFdWatchEvents(w.ref, POLLIN), noErr);
    EXPECT_EQ(RunCurrentEventLoop(0.0), eventLoopQuitErr) << "also a run with no time to wait";
    EXPECT_EQ(w.calls, 2);

    // Removed from inside its procedure while still ready: called no more.
    w.drain = false;
    // With drain off the counter stays at 1, so a watch that outlived its removal would be called
    // again in the second run, which would then end with a quit, not a timeout.
    w.removeInside = true;
    poke(w.fd);
    EXPECT_EQ(runUntilQuit(), eventLoopQuitErr);
    EXPECT_EQ(RunCurrentEventLoop(0.05), eventLoopTimedOutErr);
    EXPECT_EQ(w.calls, 3);
    // The reference is spent after the removal inside the procedure, and both functions must
    // refuse it.
    EXPECT_EQ(RemoveEventLoopFdWatch(w.ref), paramErr);
    EXPECT_EQ(SetEventLoopFdWatchEvents(w.ref, POLLIN), paramErr);
}

TEST(HostWatches, BadArgumentsAndOtherThreadsAreRefused)
{
    Watched w;
    EventLoopFdWatchRef ref = nullptr;
    EXPECT_EQ(InstallEventLoopFdWatch(nullptr, w.fd, POLLIN, &Watched::proc, &w, &ref), paramErr);
    EXPECT_EQ(InstallEventLoopFdWatch(GetMainEventLoop(), -1, POLLIN, &Watched::proc, &w, &ref),
              paramErr);
    EXPECT_EQ(InstallEventLoopFdWatch(GetMainEventLoop(), w.fd, POLLIN, nullptr, &w, &ref),
              paramErr);
    OSStatus status = noErr;
    // The arguments are all good this time; the calling thread alone is the reason for the
    // refusal.
    std::thread([&] {
        status =
            InstallEventLoopFdWatch(GetMainEventLoop(), w.fd, POLLIN, &Watched::proc, &w, &ref);
    }).join();
    EXPECT_EQ(status, paramErr);
}

TEST(HostLoop, CalloutCountTellsWhetherAnythingElseRan)
{
    std::vector<std::uint64_t> seen;
    Timer counter(0.0, 0.001, [&](Timer& t) {
        // Read inside the callout. If the first call sees n, the next two must see n + 1 and n +
        // 2, so a host can tell that nothing else ran in between.
        seen.push_back(GetEventLoopCalloutCount());
        if (seen.size() == 3)
            t.remove();
    });
    RunCurrentEventLoop(0.05);
    ASSERT_EQ(seen.size(), 3u);
    // Only this timer ran between its calls, inside one run.
    EXPECT_EQ(seen[1], seen[0] + 1);
    EXPECT_EQ(seen[2], seen[1] + 1);

    const std::uint64_t before = GetEventLoopCalloutCount();
    RunCurrentEventLoop(0.0);
    // An empty run adds 2, one for its beginning and one for its end. The event sent below adds 1
    // more, though this test installs no handler for it.
    EXPECT_EQ(GetEventLoopCalloutCount(), before + 2) << "a run begun and ended";
    EventRef event = nullptr;
    CreateEvent(kEventClassCommand, 1, &event);
    SendEventToApplication(event);
    ReleaseEvent(event);
    EXPECT_EQ(GetEventLoopCalloutCount(), before + 3) << "an event sent";
}

TEST(HostEventParameters, ValuesAreKeptByNameAndType)
{
    EventRef event = nullptr;
    ASSERT_EQ(CreateEvent(kEventClassKeyboard, kEventRawKeyDown, &event), noErr);
    const std::uint32_t code = 71;
    ASSERT_EQ(SetEventParameter(event, kEventParamKeyCode, typeUInt32, sizeof code, &code), noErr);
    // Stores three characters without the terminating zero, so the size read back is 3, not 4.
    ASSERT_EQ(SetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, 3, "abc"), noErr);

    std::uint32_t read = 0, size = 0;
    EventParamType type = 0;
    EXPECT_EQ(
        GetEventParameter(event, kEventParamKeyCode, typeUInt32, &type, sizeof read, &size, &read),
        noErr);
    EXPECT_EQ(read, code);
    EXPECT_EQ(type, typeUInt32);
    EXPECT_EQ(size, sizeof code);

    // Size alone, a short buffer, a replaced value.
    char text[8] = {};
    EXPECT_EQ(
        GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, 0, &size, nullptr),
        noErr);
    EXPECT_EQ(size, 3u);
    // The buffer holds 2 of the 3 stored bytes: the call still succeeds and copies "ab". The
    // terminator that the comparison needs comes from the zeroed array.
    EXPECT_EQ(
        GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, 2, nullptr, text),
        noErr);
    EXPECT_STREQ(text, "ab");
    // Null data is accepted with size 0 and replaces the old value with an empty one; with size 4,
    // further down, it is refused.
    ASSERT_EQ(SetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, 0, nullptr), noErr);
    EXPECT_EQ(
        GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, 0, &size, nullptr),
        noErr);
    EXPECT_EQ(size, 0u);

    // A name that was never set and a name stored under another type give different errors, so a
    // caller can tell the two apart.
    EXPECT_EQ(
        GetEventParameter(event, kEventParamKeyModifiers, typeUInt32, nullptr, 4, nullptr, &read),
        eventParameterNotFoundErr);
    EXPECT_EQ(GetEventParameter(event, kEventParamKeyCode, typeChar, nullptr, 4, nullptr, &read),
              errAEWrongDataType);
    EXPECT_EQ(SetEventParameter(event, kEventParamKeyCode, typeUInt32, 4, nullptr), paramErr);
    EXPECT_EQ(SetEventParameter(nullptr, kEventParamKeyCode, typeUInt32, 0, nullptr), paramErr);
    EXPECT_EQ(
        GetEventParameter(nullptr, kEventParamKeyCode, typeUInt32, nullptr, 0, nullptr, nullptr),
        paramErr);
    ReleaseEvent(event);
}

// A handler that records its name and answers as it is told, optionally
// asking the rest of the chain first.
struct Probe {
    std::string name;
    OSStatus answer;
    bool askNext = false;
    std::vector<std::string>* trace = nullptr;
    // Starts at 1, a status no test expects from the rest of the chain, so a probe that never
    // asked cannot pass for one that did.
    OSStatus nextAnswer = 1;
    EventHandlerRef ref = nullptr;

    static OSStatus handle(EventHandlerCallRef callRef, EventRef event, void* self)
    {
        auto& p = *static_cast<Probe*>(self);
        // Recorded before the rest of the chain is asked, so the trace lists handlers in the order
        // they were entered, even when one calls the next from inside itself.
        p.trace->push_back(p.name);
        if (p.askNext)
            p.nextAnswer = CallNextEventHandler(callRef, event);
        return p.answer;
    }
};

class HandlerChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_upp = NewEventHandlerUPP(&Probe::handle);
        ASSERT_EQ(CreateEvent(kEventClassCommand, 7, &m_event), noErr);
    }
    void TearDown() override
    {
        // The status is ignored because a test may have removed a handler already. Handlers go
        // before the procedure they use is disposed of.
        for (Probe& p : m_probes)
            RemoveEventHandler(p.ref);
        ReleaseEvent(m_event);
        DisposeEventHandlerUPP(m_upp);
    }
    // Installs in the order given, so the last one is asked first.
    void install(std::vector<Probe> probes)
    {
        // Moved into the member first, because each handler is installed with the address of its
        // probe. The vector must not grow or be replaced while they are installed.
        m_probes = std::move(probes);
        for (Probe& p : m_probes) {
            p.trace = &trace;
            ASSERT_EQ(InstallApplicationEventHandler(m_upp, &p, &p.ref), noErr);
        }
    }
    // Index 0 is the first installed and so the last asked.
    Probe& probe(std::size_t i) { return m_probes[i]; }

    std::vector<std::string> trace;
    EventRef m_event = nullptr;

private:
    EventHandlerUPP m_upp = nullptr;
    std::vector<Probe> m_probes;
};

TEST_F(HandlerChain, EventCarriesClassAndKind)
{
    EXPECT_EQ(GetEventClass(m_event), kEventClassCommand);
    EXPECT_EQ(GetEventKind(m_event), 7u);
    // The first character lands in the highest byte: c, m, d, s are 0x63, 0x6d, 0x64, 0x73.
    EXPECT_EQ(FourCharCode("cmds"), 0x636d6473u);
}

TEST_F(HandlerChain, NoHandlerMeansNotHandled)
{
    EXPECT_EQ(SendEventToApplication(m_event), eventNotHandledErr);
}

TEST_F(HandlerChain, LastInstalledIsAskedFirstAndUnhandledEventsGoOn)
{
    // The two upper handlers decline, so the event reaches the host, whose 5 becomes the result of
    // the send.
    install({{"host", 5}, {"middle", eventNotHandledErr}, {"top", eventNotHandledErr}});
    EXPECT_EQ(SendEventToApplication(m_event), 5);
    EXPECT_EQ(trace, (std::vector<std::string>{"top", "middle", "host"}));
}

TEST_F(HandlerChain, CallNextReturnsTheNextHandlersStatus)
{
    struct Case {
        OSStatus hostAnswer;
        OSStatus topAnswer;
        OSStatus expectedNext;
        OSStatus expectedSend;
    };
    // In the second case the top handler gets -50 from the host but answers 3, and the send
    // returns 3: the answer of the handler that asked counts, not the one it was given.
    const Case cases[] = {
        {noErr, noErr, noErr, noErr},
        {-50, 3, -50, 3},
        {eventNotHandledErr, noErr, eventNotHandledErr, noErr},
        // The top handler asked the host itself: its "not handled" is the
        // answer, and the host is not asked a second time.
        {eventNotHandledErr, eventNotHandledErr, eventNotHandledErr, eventNotHandledErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "host " << c.hostAnswer << ", top " << c.topAnswer);
        // Takes the previous case's handlers out and makes a new event; otherwise the old handlers
        // would still be in the chain and add to the trace.
        TearDown();
        SetUp();
        trace.clear();
        install({{"host", c.hostAnswer}, {"top", c.topAnswer, true}});
        EXPECT_EQ(SendEventToApplication(m_event), c.expectedSend);
        EXPECT_EQ(probe(1).nextAnswer, c.expectedNext);
        // One entry for the host in each case shows that it is not asked again after the top
        // handler has passed the event on itself.
        EXPECT_EQ(trace, (std::vector<std::string>{"top", "host"}));
    }
}

TEST_F(HandlerChain, CallNextWithNothingBelowAnswersNotHandled)
{
    install({{"only", noErr, true}});
    EXPECT_EQ(SendEventToApplication(m_event), noErr);
    EXPECT_EQ(probe(0).nextAnswer, eventNotHandledErr);
}

TEST_F(HandlerChain, RemovedHandlerIsNotAskedAgain)
{
    install({{"host", noErr}, {"top", eventNotHandledErr}});
    ASSERT_EQ(RemoveEventHandler(probe(1).ref), noErr);
    // A reference can be used for one removal; the second is refused, as is the one TearDown()
    // makes later.
    EXPECT_EQ(RemoveEventHandler(probe(1).ref), paramErr);
    EXPECT_EQ(SendEventToApplication(m_event), noErr);
    EXPECT_EQ(trace, (std::vector<std::string>{"host"}));
}

TEST_F(HandlerChain, OffTheMainThreadNothingIsSent)
{
    install({{"host", noErr}});
    OSStatus status = noErr;
    std::thread([&] { status = SendEventToApplication(m_event); }).join();
    EXPECT_EQ(status, paramErr);
    // The refusal must come before any handler runs, not after the host has already been asked on
    // the wrong thread.
    EXPECT_TRUE(trace.empty());
}

} // namespace
