// vx5-midi as a user runs it: against a jackd of the test's own with JACK's
// example clients as peers, and the demo on the in-process service.
#include "jack_server.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int exitCode = -1;
    QString out, err;
};

class MidiTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new vx5test::JackServer;
        ASSERT_TRUE(s_server->start());
    }
    static void TearDownTestSuite()
    {
        s_server->stop();
        delete s_server;
    }

    QStringList withSettings(QStringList args) const
    {
        return QStringList{"--settings", m_settings.path()} + args;
    }
    Outcome run(const QStringList& args) const
    {
        QProcess p;
        p.start(VX5_MIDI_TOOL, withSettings(args));
        p.waitForFinished(60000);
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    // Waits until a peer's port shows up in the tool's list.
    bool listed(const QString& port) const
    {
        return vx5test::eventually([&] { return run({"list"}).out.contains(port); });
    }

    static vx5test::JackServer* s_server;
    QTemporaryDir m_settings;
};
vx5test::JackServer* MidiTool::s_server = nullptr;

QString identityIn(const QString& list, const QString& port)
{
    const QRegularExpression line(QRegularExpression::escape(port) +
                                  QStringLiteral("  (\\{[^}]+\\})"));
    return line.match(list).captured(1);
}

TEST_F(MidiTool, ListTwiceGivesTheSameIdentities)
{
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5seq", "4800", "0", "60", "1000"});
    ASSERT_TRUE(listed("vx5seq:out"));
    const Outcome first = run({"list"});
    const Outcome second = run({"list"});
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(second.out, first.out);
    EXPECT_TRUE(first.out.startsWith("inputs:\n"));
    EXPECT_TRUE(first.out.contains("outputs:\n"));
    EXPECT_FALSE(identityIn(first.out, "vx5seq:out").isEmpty()) << first.out.toStdString();
    vx5test::stop(seq);
}

TEST_F(MidiTool, MonitorPrintsAPeersNotesAndEndsCleanlyOnSigterm)
{
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5mon", "4800", "0", "60", "1000"});
    ASSERT_TRUE(listed("vx5mon:out"));
    const QString id = identityIn(run({"list"}).out, "vx5mon:out");
    // By display name and by identity.
    for (const QString& port : {QStringLiteral("vx5mon:out"), id}) {
        QProcess p;
        p.start(VX5_MIDI_TOOL, withSettings({"monitor", port}));
        QString out;
        ASSERT_TRUE(vx5test::eventually([&] {
            p.waitForReadyRead(10);
            out += QString::fromUtf8(p.readAllStandardOutput());
            return out.contains("note on") && out.contains("note off");
        })) << out.toStdString();
        EXPECT_TRUE(out.contains(
            QRegularExpression("\\d+\\.\\d{6}  ch  1  note on          60 \\(C4\\) velocity 64\n")))
            << out.toStdString();
        p.terminate();
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    }
    vx5test::stop(seq);
}

TEST_F(MidiTool, SendGoesToAPeerAndRefusesWhatCannotBeSent)
{
    QTemporaryDir dir;
    const QString dump = dir.filePath("dump.txt");
    const pid_t peer =
        vx5test::spawn({"stdbuf", "-oL", "jack_midi_dump", "vx5dump"}, dump.toStdString());
    ASSERT_TRUE(listed("vx5dump:input"));

    const auto file = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    };
    const QString good = file("good.syx", QByteArray::fromHex("f07d0102f7f07d03f7"));
    const QString noEnd = file("noend.syx", QByteArray::fromHex("f07d0102"));
    const QString stray = file("stray.syx", QByteArray::fromHex("7df07d01f7"));
    const QString tooLong = file("long.syx", "\xf0" + QByteArray(5000, '\x01') + "\xf7");

    for (const QStringList& args : {QStringList{"send", "vx5dump:input", "--syx", good},
                                    {"send", "vx5dump:input", "90", "3C", "7F"}}) {
        const Outcome sent = run(args);
        EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    }
    ASSERT_TRUE(vx5test::eventually([&] {
        QFile f(dump);
        f.open(QIODevice::ReadOnly);
        const QString seen = QString::fromUtf8(f.readAll());
        return seen.contains("f0 7d 01 02 f7") && seen.contains("f0 7d 03 f7") &&
               seen.contains("90 3c 7f");
    }));

    struct Case {
        QStringList args;
        const char* says;
    };
    const Case refused[] = {
        {{"send", "vx5dump:input", "--syx", noEnd}, "not a .syx file"},
        {{"send", "vx5dump:input", "--syx", stray}, "not a .syx file"},
        {{"send", "vx5dump:input", "--syx", tooLong}, "at most 4082"},
        {{"send", "vx5dump:input", "--syx", dir.filePath("missing.syx")}, "cannot read"},
        {{"send", "vx5dump:input", "9G"}, "hexadecimal"},
        {{"send", "no such port", "90", "3C", "7F"}, "vx5dump:input"},
        {{"monitor", "no such port"}, "the inputs are"},
        {{"frobnicate"}, "unknown command"},
    };
    for (const Case& c : refused) {
        const Outcome r = run(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    vx5test::stop(peer, SIGINT);
}

TEST_F(MidiTool, TheDemoPlaysNotesAndASysExInPieces)
{
    const Outcome r = run({"demo"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList lines;
    for (const QString& line : r.out.split('\n', Qt::SkipEmptyParts)) {
        const QString text = line.trimmed();
        lines.append(text.mid(text.indexOf("  ") + 2)); // without the time
    }
    const QStringList expected = {
        "ch  1  note on          60 (C4) velocity 100",
        "ch  1  note off         60 (C4) velocity 0",
        "ch  1  note on          64 (E4) velocity 100",
        "ch  1  note off         64 (E4) velocity 0",
        "ch  1  note on          67 (G4) velocity 100",
        "ch  1  note off         67 (G4) velocity 0",
        "ch  1  note on          60 (C4) velocity 90",
        "ch  1  note on          64 (E4) velocity 90",
        "ch  1  note on          67 (G4) velocity 90",
        "ch  1  control change   64 value 127",
        "ch  1  pitch bend      +4096",
        "sysex 9 bytes: F0 7D 01 02 03 04 05 06 F7",
    };
    EXPECT_EQ(lines.join('\n').toStdString(), expected.join('\n').toStdString());
}

// A peer whose name carries terminal control sequences: the tool lists it
// with every control character made visible, and still finds it by name.
TEST_F(MidiTool, HostilePortNamesCannotMoveTheTerminal)
{
    const std::string name = "ev\x1b[2Jil\x07\\x";
    const pid_t seq = vx5test::spawn({"jack_midiseq", name, "4800", "0", "60", "1000"});
    const QString shown = QStringLiteral("ev\\x1B[2Jil\\x07\\\\x:out");
    ASSERT_TRUE(listed(shown));
    const Outcome list = run({"list"});
    EXPECT_EQ(list.exitCode, 0);
    for (const QChar c : list.out)
        EXPECT_TRUE(c == '\n' || c.unicode() >= 0x20) << "control character " << int(c.unicode());
    // The error for a port that does not exist escapes what the user typed.
    const Outcome missing = run({"monitor", QString::fromUtf8("no\x1b]0;title\x07")});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_TRUE(missing.err.contains("no\\x1B]0;title\\x07")) << missing.err.toStdString();
    EXPECT_TRUE(missing.err.contains(shown)) << "the error names the ports there are";
    vx5test::stop(seq);
}

TEST_F(MidiTool, EveryCommandHasHelp)
{
    for (const QStringList& args :
         {QStringList{"--help"}, QStringList{"list", "--help"}, QStringList{"monitor", "--help"},
          QStringList{"send", "--help"}, QStringList{"demo", "--help"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString();
        EXPECT_TRUE(r.out.startsWith("usage: vx5-midi")) << r.out.toStdString();
    }
    EXPECT_NE(run({}).exitCode, 0);
}

} // namespace
