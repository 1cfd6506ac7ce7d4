// The host demo on a jackd of the test's own: its port list follows a peer
// that comes and goes. The demo prints the list it shows each time it
// changes, which is what the test reads.
#include "jack_server.h"
#include "x_server.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

const auto* xvfb = ::testing::AddGlobalTestEnvironment(new vx5test::XvfbEnvironment);

// The lists the demo has shown so far, one "inputs [...] outputs [...]" a line.
class PortLists {
public:
    explicit PortLists(QProcess& demo) : m_demo(demo) {}

    // Reads until `done` holds for the lists so far (20 s at most).
    template <typename F> bool until(F done)
    {
        return vx5test::eventually([&] {
            m_demo.waitForReadyRead(10);
            m_out += QString::fromUtf8(m_demo.readAllStandardOutput());
            return done(lists());
        });
    }
    QStringList lists() const
    {
        static const QRegularExpression line("^vx5-host-demo: ports: (.*)\n",
                                             QRegularExpression::MultilineOption);
        QStringList found;
        for (const QRegularExpressionMatch& m : line.globalMatch(m_out))
            found.append(m.captured(1));
        return found;
    }
    const QString& output() const { return m_out; }

private:
    QProcess& m_demo;
    QString m_out;
};

TEST(HostDemoPorts, TheListFollowsAPeerThatComesAndGoes)
{
#if defined(__SANITIZE_THREAD__)
    // Qt's X11 and D-Bus threads in the demo need ThreadSanitizer to leave
    // uninstrumented libraries alone, and libjack's threads cannot end then.
    // The demo's port-change path runs under ThreadSanitizer in
    // host_demo_test, on the in-process service.
    GTEST_SKIP() << "the demo on JACK does not run under ThreadSanitizer";
#endif
    vx5test::JackServer server;
    ASSERT_TRUE(server.start());
    QProcess demo;
    demo.start(VX5_HOST_DEMO, {});
    ASSERT_TRUE(demo.waitForStarted());
    PortLists s(demo);
    ASSERT_TRUE(s.until([](const QStringList& l) { return !l.isEmpty(); })) << "a list at start";
    EXPECT_FALSE(s.lists().last().contains("vx5demoseq"));

    // A peer with an output (an input of ours) and one with an input.
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5demoseq", "4800", "0", "60", "1000"});
    const pid_t dump = vx5test::spawn({"jack_midi_dump", "vx5demodump"});
    const auto both = [](const QString& l) {
        return l.contains(QRegularExpression(R"(^inputs \[.*vx5demoseq:out.*\] outputs \[)")) &&
               l.contains(QRegularExpression(R"(outputs \[.*vx5demodump:input.*\]$)"));
    };
    ASSERT_TRUE(s.until([&](const QStringList& l) { return both(l.last()); }))
        << s.output().toStdString();
    const qsizetype shown = s.lists().size();
    vx5test::stop(seq);
    ASSERT_TRUE(s.until([&](const QStringList& l) {
        return l.size() > shown && !l.last().contains("vx5demoseq");
    })) << s.output().toStdString();
    EXPECT_TRUE(s.lists().last().contains("vx5demodump:input")) << "the other peer stays";
    vx5test::stop(dump, SIGINT);
    ASSERT_TRUE(s.until([](const QStringList& l) { return l.last() == "inputs [] outputs []"; }))
        << s.output().toStdString();

    demo.terminate();
    ASSERT_TRUE(demo.waitForFinished(20000));
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 0) << QString::fromUtf8(demo.readAllStandardError()).toStdString();
    EXPECT_TRUE(QString::fromUtf8(demo.readAllStandardOutput()).contains("(JACK)"));
    server.stop();
}

} // namespace
