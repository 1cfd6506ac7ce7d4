// Marshalled calls posted from worker threads and run by the dispatcher on
// the main thread, inside the pump of the host's loop.
#include "application.h"
#include "hosted.h"

#include <vx5/utilities.h>

#include <QString>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using vx5test::runHostLoopUntil;
using vx5test::ServerTest;

// What the last callback saw.
struct Seen {
    int calls = 0;
    QObject* receiver = nullptr;
    QObject* other = nullptr;
    int a = 0, b = 0, c = 0;
    unsigned int u = 0;
    QString* text = nullptr;
    bool onMainThread = false;
    int pumpPasses = 0; // pump passes on the stack during the call
};
Seen seen;

void note(QObject* receiver)
{
    ++seen.calls;
    seen.receiver = receiver;
    seen.onMainThread = NS_Utilities::mainThreadRunning();
    seen.pumpPasses = s_timer_activated;
}
void onNothing(QObject* r)
{
    note(r);
}
void onInt(QObject* r, int v)
{
    note(r);
    seen.a = v;
}
void onUInt(QObject* r, unsigned int v)
{
    note(r);
    seen.u = v;
}
void onObject(QObject* r, QObject* other)
{
    note(r);
    seen.other = other;
}
void onThree(QObject* r, int a, int b, int c)
{
    note(r);
    seen.a = a;
    seen.b = b;
    seen.c = c;
}
void onText(QObject* r, QString* text)
{
    note(r);
    seen.text = text;
}

void postFromWorker(std::function<TMarshallEvent_vx5*()> make)
{
    std::thread([&] {
        QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher, make());
    }).join();
}

class MarshalledCall : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        seen = Seen{};
    }
    void deliver()
    {
        ASSERT_TRUE(runHostLoopUntil([] { return seen.calls > 0; }));
    }
};

TEST_F(MarshalledCall, EachTypeRunsOnTheMainThreadInsideAPumpPass)
{
    QObject other;
    struct Case {
        const char* name;
        std::function<TMarshallEvent_vx5*(QObject*)> make;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"1256", [](QObject* r) { return new TMarshallEvent_vx5(r, onNothing); }, [] {}},
        {"1257", [](QObject* r) { return new TMarshallEvent_vx5(r, onInt, -7); },
         [] { EXPECT_EQ(seen.a, -7); }},
        {"1258", [](QObject* r) { return new TMarshallEvent_vx5(r, onUInt, 0xFFFFFFF0u); },
         [] { EXPECT_EQ(seen.u, 0xFFFFFFF0u); }},
        {"1259", [&](QObject* r) { return new TMarshallEvent_vx5(r, onObject, &other); },
         [&] { EXPECT_EQ(seen.other, &other); }},
        {"1260", [](QObject* r) { return new TMarshallEvent_vx5(r, onThree, 1, -2, 3); },
         [] {
             EXPECT_EQ(seen.a, 1);
             EXPECT_EQ(seen.b, -2);
             EXPECT_EQ(seen.c, 3);
         }},
        {"1261", [&](QObject* r) { return new TMarshallEvent_vx5(r, onText, new QString("x")); },
         [] { ASSERT_NE(seen.text, nullptr); }},
    };
    QObject receiver;
    for (QObject* r : {&receiver, static_cast<QObject*>(nullptr)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << c.name << (r ? "" : ", null receiver"));
            seen = Seen{};
            postFromWorker([&] { return c.make(r); });
            deliver();
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.receiver, r);
            EXPECT_TRUE(seen.onMainThread);
            EXPECT_EQ(seen.pumpPasses, 1);
            c.check();
        }
    }
}

TEST_F(MarshalledCall, ProtectedReceiverDestroyedBeforeDeliveryArrivesAsNull)
{
    auto* receiver = new QObject;
    postFromWorker([&] { return new TMarshallEvent_vx5(receiver, onInt, 5); });
    delete receiver;
    deliver();
    EXPECT_EQ(seen.receiver, nullptr);
    EXPECT_EQ(seen.a, 5);
}

class Unprotected : public QObject, public IWithoutProtection_vx5 {};

TEST_F(MarshalledCall, UnprotectedReceiverArrivesAsTheVeryPointerWithoutAGuard)
{
    // With no guard, not even its destruction turns the pointer null: the
    // callback gets the address it was given (which it must not use then).
    auto* receiver = new Unprotected;
    QObject* given = receiver;
    postFromWorker([&] { return new TMarshallEvent_vx5(given, onNothing); });
    delete receiver;
    deliver();
    EXPECT_EQ(seen.receiver, given);
}

TEST_F(MarshalledCall, SecondObjectDestroyedOrNullArrivesAsNull)
{
    auto* other = new QObject;
    QObject receiver;
    postFromWorker([&] { return new TMarshallEvent_vx5(&receiver, onObject, other); });
    delete other;
    deliver();
    EXPECT_EQ(seen.receiver, &receiver);
    EXPECT_EQ(seen.other, nullptr);

    seen = Seen{};
    seen.other = &receiver;
    postFromWorker([&] { return new TMarshallEvent_vx5(&receiver, onObject, nullptr); });
    deliver();
    EXPECT_EQ(seen.other, nullptr);
}

TEST_F(MarshalledCall, OwnedStringIsTheCallersObjectAndIsFreedAfterTheCall)
{
    // The heap string shares its characters with `kept`; once the event has
    // deleted it, `kept` holds them alone again.
    const QString kept = QString::fromLatin1("owned by the event");
    QString* text = new QString(kept);
    ASSERT_FALSE(kept.isDetached());
    postFromWorker([&] { return new TMarshallEvent_vx5(nullptr, onText, text); });
    deliver();
    EXPECT_EQ(seen.text, text);
    EXPECT_TRUE(kept.isDetached());

    seen = Seen{};
    seen.text = text;
    postFromWorker([] { return new TMarshallEvent_vx5(nullptr, onText, nullptr); });
    deliver();
    EXPECT_EQ(seen.text, nullptr);
}

TEST_F(MarshalledCall, DispatcherRunsMarshalledCallsAndSwallowsEverythingElse)
{
    CMarshallDispatcher* dispatcher = CAppServer_vx5::s_marshallDispatcher;
    EXPECT_STREQ(dispatcher->metaObject()->className(), "QObject");
    EXPECT_FALSE(dispatcher->event(nullptr));

    TMarshallEvent_vx5 call(nullptr, onInt, 9);
    EXPECT_FALSE(dispatcher->event(&call));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.a, 9);

    QEvent user(QEvent::User);
    EXPECT_TRUE(dispatcher->event(&user));
    QEvent nextToMarshalled(QEvent::Type(TMarshallEvent_vx5::StringValue + 1));
    EXPECT_TRUE(QCoreApplication::sendEvent(dispatcher, &nextToMarshalled));
    EXPECT_EQ(seen.calls, 1);

    // Not handed on to QObject::event, which would delete it on a deferred delete.
    QPointer<QObject> guard(dispatcher);
    dispatcher->deleteLater();
    QCoreApplication::sendPostedEvents(dispatcher, QEvent::DeferredDelete);
    EXPECT_EQ(guard.data(), dispatcher);
}

// Bad input on the GUI thread: plain events that carry a marshalled call's
// number, and calls made without a function, are ignored; the calls posted
// after them still run.
TEST_F(MarshalledCall, LookAlikeEventsAndCallsWithoutAFunctionAreIgnored)
{
    CMarshallDispatcher* dispatcher = CAppServer_vx5::s_marshallDispatcher;
    const std::vector<std::function<TMarshallEvent_vx5*()>> withoutFunction = {
        [] { return new TMarshallEvent_vx5(nullptr, static_cast<void (*)(QObject*)>(nullptr)); },
        [] {
            return new TMarshallEvent_vx5(nullptr, static_cast<void (*)(QObject*, int)>(nullptr),
                                          1);
        },
        [] {
            return new TMarshallEvent_vx5(
                nullptr, static_cast<void (*)(QObject*, unsigned int)>(nullptr), 2u);
        },
        [] {
            return new TMarshallEvent_vx5(
                nullptr, static_cast<void (*)(QObject*, QObject*)>(nullptr), nullptr);
        },
        [] {
            return new TMarshallEvent_vx5(
                nullptr, static_cast<void (*)(QObject*, int, int, int)>(nullptr), 1, 2, 3);
        },
        [] {
            return new TMarshallEvent_vx5(
                nullptr, static_cast<void (*)(QObject*, QString*)>(nullptr), new QString("kept"));
        },
    };
    for (int type = TMarshallEvent_vx5::NoValue; type <= TMarshallEvent_vx5::StringValue; ++type) {
        SCOPED_TRACE(type);
        QEvent plain{QEvent::Type(type)};
        EXPECT_TRUE(dispatcher->event(&plain)) << "ignored like any other event";
        std::thread([type] {
            QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                                    new QEvent(QEvent::Type(type)));
        }).join();
    }
    for (const auto& make : withoutFunction) {
        std::unique_ptr<TMarshallEvent_vx5> direct(make());
        EXPECT_FALSE(dispatcher->event(direct.get()));
        postFromWorker(make);
    }
    postFromWorker([] { return new TMarshallEvent_vx5(nullptr, onInt, 77); });
    deliver();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.a, 77);
}

// Calls posted from another thread while the main thread pumps: every one
// arrives, in the order they were posted. (One posting thread: Qt's post
// queue grows under a lock inside QtCore that ThreadSanitizer cannot see, so
// two threads posting at once are reported there, in Qt's own code.)
std::vector<std::vector<int>> arrived;

void onArrival(QObject*, int thread, int sequence, int)
{
    arrived[thread].push_back(sequence);
}

TEST_F(MarshalledCall, CallsPostedWhileThePumpRunsAllArriveInOrder)
{
    constexpr int kThreads = 1;
    constexpr int kCalls = 5000;
    arrived.assign(kThreads, {});
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < kCalls; ++i)
                QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                                        new TMarshallEvent_vx5(nullptr, onArrival, t, i, 0));
        });
    const bool all = runHostLoopUntil([] {
        for (const auto& a : arrived)
            if (a.size() < kCalls)
                return false;
        return true;
    });
    for (std::thread& w : workers)
        w.join();
    ASSERT_TRUE(all);
    for (const auto& a : arrived) {
        ASSERT_EQ(a.size(), std::size_t(kCalls));
        for (int i = 0; i < kCalls; ++i)
            ASSERT_EQ(a[i], i);
    }
}

TEST(MarshalledCallAtShutdown, CallsUndeliveredWhenTheApplicationGoesAreDiscardedAndFreed)
{
    int argc = 0;
    auto* hostApp = new QApplication(argc, nullptr);
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    seen = Seen{};
    const QString kept = QString::fromLatin1("never delivered");
    postFromWorker([&] { return new TMarshallEvent_vx5(nullptr, onText, new QString(kept)); });
    ASSERT_FALSE(kept.isDetached());
    server->release();
    delete hostApp;
    EXPECT_EQ(CAppServer_vx5::s_marshallDispatcher, nullptr);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_TRUE(kept.isDetached());
}

} // namespace
