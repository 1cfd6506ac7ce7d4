// vx5-midi as a user runs it: against a jackd of the test's own with JACK's
// example clients and a JACK client of the test's own as peers, and the demo
// on the in-process service.
#include "jack_server.h"
#include "other_user.h"

#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <pty.h>
#include <sys/stat.h>
#include <thread>

namespace {

struct Outcome {
    int exitCode = -1; // -1 when a signal ended the tool
    QString out, err;
};

// A wait that guards against a hang: `ms`, longer in a sanitizer build.
int guard(int ms)
{
    return ms * vx5test::kWaitScale;
}

// Waits for the tool to end (at most `ms`, scaled as a guard).
Outcome finish(QProcess& p, int ms = 60000)
{
    p.waitForFinished(guard(ms));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// A JACK client of the test's own: it gathers every byte that reaches its
// input "in" (all events back to back) and plays single events from its
// output "out".
class Probe {
public:
    explicit Probe(const char* name)
    {
        m_ring = jack_ringbuffer_create(std::size_t{64} << 20);
        m_client = jack_client_open(name, JackNoStartServer, nullptr);
        if (!m_client)
            return;
        m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &Probe::process, this);
        m_active = m_in && m_out && jack_activate(m_client) == 0;
    }
    ~Probe()
    {
        if (m_client)
            jack_client_close(m_client);
        jack_ringbuffer_free(m_ring);
    }
    bool active() const { return m_active; }

    // What arrived so far.
    const QByteArray& received()
    {
        char block[65536];
        std::size_t got;
        while ((got = jack_ringbuffer_read(m_ring, block, sizeof block)) > 0)
            m_received.append(block, static_cast<qsizetype>(got));
        return m_received;
    }
    // True when everything sent so far is `expected`, within 20 s.
    bool receives(const QByteArray& expected)
    {
        vx5test::eventually([&] { return received().size() >= expected.size(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // nothing more follows
        return received() == expected && m_lost.load() == 0;
    }
    void forget() { received(), m_received.clear(); }

    // Plays `event` as one JACK event in the next cycle.
    void play(const QByteArray& event)
    {
        vx5test::eventually([&] { return !m_play.load(); });
        m_event = event;
        m_play.store(true);
    }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<Probe*>(arg);
        void* in = jack_port_get_buffer(self->m_in, frames);
        const jack_nframes_t count = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) != 0)
                continue;
            if (jack_ringbuffer_write_space(self->m_ring) < event.size)
                self->m_lost.fetch_add(1);
            else
                jack_ringbuffer_write(self->m_ring, reinterpret_cast<const char*>(event.buffer),
                                      event.size);
        }
        void* out = jack_port_get_buffer(self->m_out, frames);
        jack_midi_clear_buffer(out);
        if (self->m_play.load()) {
            jack_midi_event_write(out, 0,
                                  reinterpret_cast<const jack_midi_data_t*>(self->m_event.data()),
                                  static_cast<std::size_t>(self->m_event.size()));
            self->m_play.store(false);
        }
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_in = nullptr;
    jack_port_t* m_out = nullptr;
    jack_ringbuffer_t* m_ring = nullptr;
    bool m_active = false;
    std::atomic<int> m_lost{0};
    QByteArray m_received;
    QByteArray m_event; // written by the test only while m_play is false
    std::atomic<bool> m_play{false};
};

QByteArray sysex(int length, int seed)
{
    QByteArray m(length, '\0');
    m[0] = '\xF0';
    for (int i = 1; i < length - 1; ++i)
        m[i] = static_cast<char>((i * 7 + seed) % 128);
    m[length - 1] = '\xF7';
    return m;
}

QString write(const QTemporaryDir& dir, const char* name, const QByteArray& bytes)
{
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return f.fileName();
}

class MidiTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::signal(SIGPIPE, SIG_IGN); // writers of FIFOs whose reader has ended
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
    // The tool with this test's settings folder; `bare` gives the arguments
    // exactly as they stand.
    Outcome run(const QStringList& args, bool bare = false) const
    {
        QProcess p;
        p.start(VX5_MIDI_TOOL, bare ? args : withSettings(args));
        return finish(p);
    }
    void start(QProcess& p, const QStringList& args) const
    {
        p.start(VX5_MIDI_TOOL, withSettings(args));
        p.waitForStarted();
    }
    // Waits until a peer's port shows up in the tool's list and can be
    // connected: JACK lists a client's ports as soon as they are registered,
    // but connects them only once the client is active, a moment later.
    bool listed(const QString& port) const
    {
        return vx5test::eventually([&] { return run({"list"}).out.contains(port); }) &&
               (port.contains('\\') || vx5test::waitUntilConnectable(port.toUtf8().constData()));
    }

    // A server of a case's own that bulk sends go through (see
    // JackServer::start), the default server while it lives. Not the
    // suite's: the cases that end a monitor as it starts can end its client
    // in the middle of a cycle.
    struct BulkServer {
        BulkServer() { ok = server.start(256, vx5test::JackServer::kBulkData); }
        ~BulkServer()
        {
            server.stop();
            setenv("JACK_DEFAULT_SERVER", s_server->name().c_str(), 1);
        }
        vx5test::JackServer server;
        bool ok = false;
    };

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

QString numberIn(const QString& list, const QString& port)
{
    const QRegularExpression line(QStringLiteral("^  (\\d+)  ") + QRegularExpression::escape(port) +
                                      QStringLiteral("  \\{"),
                                  QRegularExpression::MultilineOption);
    return line.match(list).captured(1);
}

TEST_F(MidiTool, ListTwiceGivesTheSameIdentitiesAndNamesTheService)
{
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5seq", "4800", "0", "60", "1000"});
    ASSERT_TRUE(listed("vx5seq:out"));
    const Outcome first = run({"list"});
    const Outcome second = run({"list"});
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(second.out, first.out);
    EXPECT_TRUE(first.out.startsWith("MIDI service: JACK\ninputs:\n")) << first.out.toStdString();
    EXPECT_TRUE(first.out.contains("outputs:\n"));
    EXPECT_FALSE(identityIn(first.out, "vx5seq:out").isEmpty()) << first.out.toStdString();

    const Outcome inProcess = run({"list", "--backend", "inprocess"});
    EXPECT_EQ(inProcess.exitCode, 0);
    EXPECT_TRUE(inProcess.out.startsWith("MIDI service: in-process"))
        << inProcess.out.toStdString();
    EXPECT_FALSE(inProcess.out.contains("vx5seq"));
    vx5test::stop(seq);
}

// The JSON list holds what the list for people shows, port by port.
TEST_F(MidiTool, ListAsJsonParsesBackToTheSamePorts)
{
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5json", "4800", "0", "60", "1000"});
    const pid_t dump = vx5test::spawn({"jack_midi_dump", "vx5jsondump"});
    ASSERT_TRUE(listed("vx5jsondump:input"));
    ASSERT_TRUE(listed("vx5json:out"));
    const Outcome people = run({"list"});
    const Outcome json = run({"list", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    QJsonParseError error;
    const QJsonObject all = QJsonDocument::fromJson(json.out.toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.out.toStdString();
    EXPECT_EQ(all["backend"].toString(), "jack");
    QString rebuilt = "MIDI service: JACK\n";
    for (const char* direction : {"inputs", "outputs"}) {
        rebuilt += QString(direction) + ":\n";
        const QJsonArray ports = all[direction].toArray();
        EXPECT_FALSE(ports.isEmpty()) << direction;
        for (const QJsonValue& p : ports)
            rebuilt += QStringLiteral("  %1  %2  %3\n")
                           .arg(p["number"].toInt())
                           .arg(p["name"].toString(), p["id"].toString());
    }
    EXPECT_EQ(rebuilt.toStdString(), people.out.toStdString());

    const QJsonObject none =
        QJsonDocument::fromJson(run({"--backend=inprocess", "list", "--json"}).out.toUtf8())
            .object();
    EXPECT_EQ(none["backend"].toString(), "inprocess");
    EXPECT_TRUE(none["inputs"].isArray() && none["inputs"].toArray().isEmpty());
    vx5test::stop(seq);
    vx5test::stop(dump, SIGINT);
}

// Global options anywhere, both spellings of a value: every form finds the
// same settings folder, so it lists the identities minted there.
TEST_F(MidiTool, OptionsStandBeforeOrAfterTheCommand)
{
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5opt", "4800", "0", "60", "1000"});
    ASSERT_TRUE(listed("vx5opt:out"));
    const QString expected = run({"list"}).out;
    ASSERT_FALSE(identityIn(expected, "vx5opt:out").isEmpty());
    const QString dir = m_settings.path();
    for (const QStringList& args :
         {QStringList{"list", "--settings", dir}, QStringList{"list", "--settings=" + dir},
          QStringList{"--settings=" + dir, "list"},
          QStringList{"--backend", "jack", "list", "--settings", dir},
          QStringList{"list", "--backend=jack", "--settings=" + dir}}) {
        const Outcome r = run(args, true);
        EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << r.err.toStdString();
        EXPECT_EQ(r.out.toStdString(), expected.toStdString()) << args.join(' ').toStdString();
    }
    vx5test::stop(seq);
}

TEST_F(MidiTool, HelpAndVersionGoToStandardOutput)
{
    for (const QStringList& args :
         {QStringList{"--version"}, QStringList{"-V"}, QStringList{"list", "--version"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString();
        EXPECT_EQ(r.out.toStdString(), "vx5-midi " VX5_VERSION "\n");
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
    struct Case {
        QStringList args;
        const char* starts;
    };
    const Case helps[] = {
        {{"--help"}, "usage: vx5-midi [OPTIONS] COMMAND"},
        {{"-h"}, "usage: vx5-midi [OPTIONS] COMMAND"},
        {{"help"}, "usage: vx5-midi [OPTIONS] COMMAND"},
        {{"list", "--help"}, "usage: vx5-midi list"},
        {{"--help", "monitor"}, "usage: vx5-midi monitor"},
        {{"send", "PORT", "-h"}, "usage: vx5-midi send"},
        {{"help", "demo"}, "usage: vx5-midi demo"},
    };
    for (const Case& c : helps) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.out.startsWith(c.starts)) << r.out.toStdString();
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
}

// Usage errors: status 2, one line on standard error that says what is
// wrong and where help is, nothing on standard output.
TEST_F(MidiTool, UsageErrorsSayWhatToDo)
{
    struct Case {
        QStringList args;
        const char* says;
    };
    const Case errors[] = {
        {{}, "no command given; see 'vx5-midi --help'"},
        {{"frobnicate"}, "unknown command 'frobnicate'; see 'vx5-midi --help'"},
        {{"list", "--settings"}, "Missing value after '--settings'; see 'vx5-midi --help'"},
        {{"list", "--frob"}, "Unknown option 'frob'; see 'vx5-midi --help'"},
        {{"list", "extra"}, "list takes no arguments; see 'vx5-midi list --help'"},
        {{"monitor"}, "monitor takes one PORT; see 'vx5-midi monitor --help'"},
        {{"monitor", "a", "b"}, "monitor takes one PORT"},
        {{"monitor", "--json", "p"}, "--json belongs to list, not to monitor"},
        {{"list", "--full"}, "--full belongs to monitor, not to list"},
        {{"monitor", "p", "--watch"}, "--watch belongs to list, not to monitor"},
        {{"send", "p"}, "send takes PORT and the bytes, or PORT --syx FILE"},
        {{"send", "p", "90", "--syx", "f"}, "send takes one PORT with --syx FILE, and no bytes"},
        {{"--backend", "alsa", "list"}, "--backend is jack or inprocess, not 'alsa'"},
        {{"help", "frobnicate"}, "no command 'frobnicate'"},
    };
    for (const Case& c : errors) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("vx5-midi: ") + c.says))
            << c.args.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
}

// Which input a monitor opens for `port`: the number it reports, or its error.
Outcome resolveInput(const QStringList& settings, const QString& port)
{
    QProcess p;
    p.start(VX5_MIDI_TOOL, settings + QStringList{"monitor", port});
    QString err;
    vx5test::eventually([&] {
        p.waitForReadyRead(10);
        err += QString::fromUtf8(p.readAllStandardError());
        return err.contains("monitoring input") || p.state() == QProcess::NotRunning;
    });
    if (p.state() != QProcess::NotRunning) {
        p.terminate();
        p.waitForFinished(guard(20000));
        const QRegularExpressionMatch m = QRegularExpression("monitoring input (\\d+)").match(err);
        return {0, m.captured(1), err};
    }
    Outcome r = finish(p);
    r.err = err + r.err;
    return r;
}

TEST_F(MidiTool, APortIsFoundByNumberIdentityNameCaseOrAUniquePart)
{
    std::vector<pid_t> peers;
    for (const char* name : {"vx5Keys", "vx5keys", "vx5Pads", "vx5PadsXL"})
        peers.push_back(vx5test::spawn({"jack_midiseq", name, "48000", "0", "60", "1000"}));
    for (const char* port : {"vx5Keys:out", "vx5keys:out", "vx5Pads:out", "vx5PadsXL:out"})
        ASSERT_TRUE(listed(port)) << port;
    const QString list = run({"list"}).out;
    const QString padsId = identityIn(list, "vx5Pads:out");

    struct Case {
        QString wanted;
        const char* found;               // the port opened, or null
        const char* says;                // else the error
        std::vector<const char*> named;  // and the ports it names
        std::vector<const char*> absent; // and those it leaves out
    };
    const char* const fits = "fits 2 inputs:";
    const Case cases[] = {
        {numberIn(list, "vx5PadsXL:out"), "vx5PadsXL:out", {}, {}, {}},
        {padsId, "vx5Pads:out", {}, {}, {}},
        {padsId.mid(1, 36), "vx5Pads:out", {}, {}, {}}, // without braces
        {"vx5Keys:out", "vx5Keys:out", {}, {}, {}},     // exact before any case
        {"vx5keys:out", "vx5keys:out", {}, {}, {}},
        {"VX5PADS:OUT", "vx5Pads:out", {}, {}, {}}, // whole name in any case
        {"padsxl", "vx5PadsXL:out", {}, {}, {}},    // a part only one name has
        {"VX5KEYS:OUT", nullptr, fits, {"vx5Keys:out", "vx5keys:out"}, {"vx5Pads:out"}},
        {"pads", nullptr, fits, {"vx5Pads:out", "vx5PadsXL:out"}, {"vx5Keys:out"}},
        {"nowhere",
         nullptr,
         "no input port 'nowhere'; the inputs are:",
         {"vx5Keys:out", "vx5keys:out", "vx5Pads:out", "vx5PadsXL:out"},
         {}},
        {"", nullptr, "the input port is an empty name", {"vx5Keys:out"}, {}},
    };
    for (const Case& c : cases) {
        const Outcome r = resolveInput(withSettings({}), c.wanted);
        if (c.found) {
            EXPECT_EQ(r.out, numberIn(list, c.found))
                << c.wanted.toStdString() << ": " << r.err.toStdString();
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << c.wanted.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        for (const char* port : c.named)
            EXPECT_TRUE(r.err.contains(QStringLiteral("  ") + port + "  {"))
                << c.wanted.toStdString() << " names " << port << ": " << r.err.toStdString();
        for (const char* port : c.absent)
            EXPECT_FALSE(r.err.contains(QStringLiteral("  ") + port + "  {"))
                << c.wanted.toStdString() << " leaves out " << port;
    }
    for (const pid_t p : peers)
        vx5test::stop(p);
}

TEST_F(MidiTool, MonitorPrintsAPeersNotesAndEndsCleanlyOnSigterm)
{
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5mon", "4800", "0", "60", "1000"});
    ASSERT_TRUE(listed("vx5mon:out"));
    const QString id = identityIn(run({"list"}).out, "vx5mon:out");
    // By display name and by identity.
    for (const QString& port : {QStringLiteral("vx5mon:out"), id}) {
        QProcess p;
        start(p, {"monitor", port});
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
        ASSERT_TRUE(p.waitForFinished(guard(20000)));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    }
    vx5test::stop(seq);
}

// What a running tool has written so far, read as it comes.
struct Streams {
    explicit Streams(QProcess& process) : p(process) {}
    QProcess& p;
    QString out, err;

    // Reads until `done` holds (20 s at most, a guard against hangs only).
    template <typename F> bool until(F done)
    {
        return vx5test::eventually([&] {
            p.waitForReadyRead(10);
            out += QString::fromUtf8(p.readAllStandardOutput());
            err += QString::fromUtf8(p.readAllStandardError());
            return done();
        });
    }
};

// A source that goes and comes back under the same name: the monitor says
// so on standard error, and hears the source again without being told to.
TEST_F(MidiTool, MonitorTellsWhenItsSourceGoesAndComesBack)
{
    const std::vector<std::string> seqArgs = {"jack_midiseq", "vx5back", "4800", "0", "60", "1000"};
    pid_t seq = vx5test::spawn(seqArgs);
    ASSERT_TRUE(listed("vx5back:out"));
    QProcess p;
    start(p, {"monitor", "vx5back:out"});
    Streams s(p);
    ASSERT_TRUE(s.until([&] { return s.out.contains("note on"); })) << s.err.toStdString();
    const QRegularExpression gone(
        "\\d+\\.\\d{6}  input 'vx5back:out' has gone; it is heard again when it comes back\n");
    const QRegularExpression back("\\d+\\.\\d{6}  input 'vx5back:out' is back\n");
    // A port that comes meanwhile is none of the monitor's business: it
    // gets no identity saved by it.
    const pid_t bystander =
        vx5test::spawn({"jack_midiseq", "vx5bystander", "4800", "0", "60", "1000"});
    ASSERT_TRUE(vx5test::waitUntilConnectable("vx5bystander:out"));
    // Twice, so that a monitor that tells only the first time is caught.
    for (int round = 0; round < 2; ++round) {
        vx5test::stop(seq);
        ASSERT_TRUE(s.until([&] { return s.err.count(gone) == round + 1; })) << s.err.toStdString();
        EXPECT_EQ(s.err.count(back), round);
        s.out.clear();
        seq = vx5test::spawn(seqArgs);
        ASSERT_TRUE(s.until([&] { return s.err.count(back) == round + 1; })) << s.err.toStdString();
        EXPECT_TRUE(s.until([&] { return s.out.contains("note on"); }))
            << "heard again after it came back: " << s.err.toStdString();
    }
    EXPECT_FALSE(s.out.contains("has gone")) << "the lines about the input are on standard error";
    p.terminate();
    const Outcome r = finish(p, 20000);
    EXPECT_EQ(r.exitCode, 0) << (s.err + r.err).toStdString();
    vx5test::stop(seq);
    vx5test::stop(bystander);
    QByteArray saved;
    for (QDirIterator it(m_settings.path(), QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile f(it.next());
        f.open(QIODevice::ReadOnly);
        saved += f.readAll();
    }
    EXPECT_TRUE(saved.contains("vx5back:out")) << saved.toStdString();
    EXPECT_FALSE(saved.contains("vx5bystander")) << saved.toStdString();
}

// list --watch against a peer that comes and goes: a list with its port
// once it is there, another without it once it has gone; Ctrl-C ends the
// watch with status 0. With --json every list is one JSON object on a line.
TEST_F(MidiTool, ListWatchFollowsAPeerThatComesAndGoes)
{
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "for people");
        QProcess p;
        start(p, json ? QStringList{"list", "--watch", "--json"} : QStringList{"list", "--watch"});
        Streams s(p);
        // The lists written whole so far (one write each).
        const auto lists = [&] {
            return s.out.endsWith('\n') ? s.out.split(json ? "\n" : "\n\n", Qt::SkipEmptyParts)
                                        : QStringList();
        };
        ASSERT_TRUE(s.until([&] { return !lists().isEmpty(); })) << s.err.toStdString();
        EXPECT_FALSE(lists().last().contains("vx5watch:out"));
        const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5watch", "4800", "0", "60", "1000"});
        ASSERT_TRUE(s.until([&] { return lists().last().contains("vx5watch:out"); }))
            << s.out.toStdString();
        const qsizetype withPeer = lists().size();
        vx5test::stop(seq);
        ASSERT_TRUE(s.until([&] {
            return lists().size() > withPeer && !lists().last().contains("vx5watch:out");
        })) << s.out.toStdString();
        kill(static_cast<pid_t>(p.processId()), SIGINT);
        const Outcome r = finish(p, 20000);
        EXPECT_EQ(r.exitCode, 0) << (s.err + r.err).toStdString();

        const QStringList all = lists();
        for (qsizetype k = 1; k < all.size(); ++k)
            EXPECT_NE(all[k], all[k - 1]) << "a list is printed again only when it changed";
        bool seen = false;
        for (const QString& list : all) {
            if (!json) {
                EXPECT_TRUE(list.startsWith("MIDI service: JACK\ninputs:\n")) << list.toStdString();
                EXPECT_TRUE(list.contains("\noutputs:\n")) << list.toStdString();
                seen = seen || !identityIn(list, "vx5watch:out").isEmpty();
                continue;
            }
            QJsonParseError error;
            const QJsonObject one = QJsonDocument::fromJson(list.toUtf8(), &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError) << list.toStdString();
            EXPECT_EQ(one["backend"].toString(), "jack");
            EXPECT_TRUE(one["outputs"].isArray());
            for (const QJsonValue port : one["inputs"].toArray())
                seen = seen || (port["name"].toString() == "vx5watch:out" &&
                                !QUuid::fromString(port["id"].toString()).isNull());
        }
        EXPECT_TRUE(seen) << "the peer's port with its number and identity";
    }
}

// The JACK server goes away, killed or ended, under a monitor and a list
// that watches: each says so on standard error and ends with status 1.
TEST_F(MidiTool, MonitorAndWatchEndWhenTheServerGoes)
{
    struct Restore {
        QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        ~Restore()
        {
            setenv("JACK_DEFAULT_SERVER", s_server->name().c_str(), 1);
            qputenv("XDG_RUNTIME_DIR", runtime);
        }
    } restore;
    struct Command {
        QStringList args;
        const char* ready; // on standard error or output once it runs
        const char* says;
    };
    const Command commands[] = {
        {{"monitor", "vx5lost:out"},
         "monitoring input",
         "the JACK server has gone; the monitor ends"},
        {{"list", "--watch"}, "vx5lost:out", "the JACK server has gone; the watch ends"},
    };
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE("the server ends on signal " + std::to_string(signal));
        vx5test::JackServer lost;
        ASSERT_TRUE(lost.start()); // names the default server from now on
        const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5lost", "4800", "0", "60", "1000"});
        ASSERT_TRUE(listed("vx5lost:out"));
        std::vector<std::unique_ptr<QProcess>> running;
        std::vector<Streams> streams;
        for (const Command& c : commands) {
            running.push_back(std::make_unique<QProcess>());
            start(*running.back(), c.args);
            streams.emplace_back(*running.back());
        }
        for (std::size_t k = 0; k < streams.size(); ++k) {
            Streams& s = streams[k];
            ASSERT_TRUE(s.until([&] { return (s.err + s.out).contains(commands[k].ready); }))
                << s.err.toStdString();
        }
        kill(lost.pid(), signal);
        for (std::size_t k = 0; k < streams.size(); ++k) {
            const Outcome r = finish(*running[k], 20000);
            const QString err = streams[k].err + r.err;
            EXPECT_EQ(r.exitCode, 1)
                << commands[k].args.join(' ').toStdString() << ": " << err.toStdString();
            EXPECT_TRUE(err.contains(QStringLiteral("vx5-midi: ") + commands[k].says))
                << err.toStdString();
        }
        lost.stop();
        vx5test::stop(seq);
    }
}

// A 4104-byte SysEx (a 32-voice bulk dump) as the monitor shows it:
// shortened to its length and first and last bytes, or whole with --full.
TEST_F(MidiTool, MonitorShortensLongSysExUnlessFull)
{
    Probe probe("vx5show");
    ASSERT_TRUE(probe.active());
    ASSERT_TRUE(listed("vx5show:out"));
    const QByteArray dump = sysex(4104, 3);
    const QByteArray head = dump.left(16).toHex(' ').toUpper();
    const QByteArray tail = dump.right(8).toHex(' ').toUpper();
    const auto whole = [](const QByteArray& m) { return m.toHex(' ').toUpper(); };
    struct Case {
        QStringList args;
        QByteArray played, shown;
    };
    const Case cases[] = {
        {{"monitor", "vx5show:out"}, dump, "sysex 4104 bytes: " + head + " ... " + tail},
        {{"monitor", "--full", "vx5show:out"}, dump, "sysex 4104 bytes: " + whole(dump)},
        {{"monitor", "vx5show:out"}, sysex(32, 1), "sysex 32 bytes: " + whole(sysex(32, 1))},
        {{"monitor", "vx5show:out"},
         sysex(33, 1),
         "sysex 33 bytes: " + whole(sysex(33, 1).left(16)) + " ... " +
             whole(sysex(33, 1).right(8))},
    };
    for (const Case& c : cases) {
        QProcess p;
        start(p, c.args);
        QString err;
        ASSERT_TRUE(vx5test::eventually([&] {
            p.waitForReadyRead(10);
            err += QString::fromUtf8(p.readAllStandardError());
            return err.contains("monitoring input");
        })) << err.toStdString();
        probe.play(c.played);
        QByteArray out;
        EXPECT_TRUE(vx5test::eventually([&] {
            p.waitForReadyRead(10);
            out += p.readAllStandardOutput();
            return out.endsWith('\n');
        }));
        EXPECT_EQ(out.count('\n'), 1);
        const QByteArray line = out.trimmed();
        EXPECT_EQ(line.mid(line.indexOf("  ") + 2).toStdString(), c.shown.toStdString());
        p.terminate();
        EXPECT_TRUE(p.waitForFinished(guard(20000)));
    }
}

TEST_F(MidiTool, SendGoesToAPeerAndRefusesWhatCannotBeSent)
{
    QTemporaryDir dir;
    const QString dump = dir.filePath("dump.txt");
    const pid_t peer =
        vx5test::spawn({"stdbuf", "-oL", "jack_midi_dump", "vx5dump"}, dump.toStdString());
    ASSERT_TRUE(listed("vx5dump:input"));

    const QString good = write(dir, "good.syx", QByteArray::fromHex("f07d0102f7f07d03f7"));
    const QString noEnd = write(dir, "noend.syx", QByteArray::fromHex("f07d0102"));
    const QString stray = write(dir, "stray.syx", QByteArray::fromHex("7df07d01f7"));
    const QString inside = write(dir, "inside.syx", QByteArray::fromHex("f07d01f07d01f7"));
    const QString empty = write(dir, "empty.syx", {});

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
        {{"send", "vx5dump:input", "--syx", noEnd}, "not a .syx file: the last message has no F7"},
        {{"send", "vx5dump:input", "--syx", stray}, "not a .syx file: byte 0 is not the F0"},
        {{"send", "vx5dump:input", "--syx", inside}, "not a .syx file: byte 3 is a status byte"},
        {{"send", "vx5dump:input", "--syx", empty}, "not a .syx file: the file holds no message"},
        {{"send", "vx5dump:input", "--syx", dir.filePath("missing.syx")}, "cannot read"},
        {{"send", "vx5dump:input", "--syx", dir.path()}, ": Is a directory"},
        {{"send", "no such port", "90", "3C", "7F"}, "vx5dump:input"},
        {{"send", "vx5dump:input", QString(4083, 'x').replace("x", "00 ").left(4083 * 3)},
         "4083 bytes; at most 4082 go as one packet"},
        {{"monitor", "no such port"}, "the inputs are"},
    };
    for (const Case& c : refused) {
        const Outcome r = run(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args.join(' ').left(200).toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    vx5test::stop(peer, SIGINT);
}

// Two hexadecimal digits per byte, "0x" or not, spaces or commas between:
// these forms all send 90 3C 7F; everything else is an error naming the
// word that is wrong, and sends nothing.
TEST_F(MidiTool, HexBytesAreStrict)
{
    Probe probe("vx5hex");
    ASSERT_TRUE(probe.active());
    ASSERT_TRUE(listed("vx5hex:in"));
    const QStringList accepted[] = {
        {"90", "3C", "7F"},
        {"0x90,0x3C,0x7F"},
        {"90, 3c 7f"},
        {"0X90", "3c,", "7F"},
    };
    for (const QStringList& bytes : accepted) {
        const Outcome r = run(QStringList{"send", "vx5hex:in"} + bytes);
        EXPECT_EQ(r.exitCode, 0) << bytes.join(' ').toStdString() << r.err.toStdString();
        EXPECT_TRUE(probe.receives("\x90\x3C\x7F")) << bytes.join(' ').toStdString();
        probe.forget();
    }
    struct Case {
        QStringList bytes;
        const char* word;
    };
    const Case refused[] = {
        {{"+9"}, "'+9' is not a byte"},
        {{" 9"}, "'9' is not a byte"},
        {{"9"}, "'9' is not a byte"},
        {{"90", "3C7F"}, "'3C7F' is not a byte"},
        {{"0x9G"}, "'0x9G' is not a byte"},
        {{"0x"}, "'0x' is not a byte"},
        {{"90;3C"}, "'90;3C' is not a byte"},
        {{"90\t3C"}, "'90\\x093C' is not a byte"},
        {{"-9"}, "Unknown option '9'"},
        {{QString::fromUtf8("\uFF19\uFF10")}, "is not a byte"},
        {{""}, "no bytes to send"},
        {{" , "}, "no bytes to send"},
    };
    for (const Case& c : refused) {
        const Outcome r = run(QStringList{"send", "vx5hex:in"} + c.bytes);
        EXPECT_EQ(r.exitCode, 2) << c.bytes.join('|').toStdString();
        EXPECT_TRUE(r.err.contains(c.word)) << r.err.toStdString();
    }
    // A send after them, once it has arrived, shows that none of them sent
    // anything.
    ASSERT_EQ(run({"send", "vx5hex:in", "80", "3C", "00"}).exitCode, 0);
    EXPECT_TRUE(probe.receives(QByteArray("\x80\x3C\x00", 3)))
        << "only the note sent after the refused ones";
}

// A bulk dump longer than one packet, a file of many messages of every
// size, and a 1 MiB SysEx reach a JACK reader whole, in order.
TEST_F(MidiTool, SyxFilesOfAnySizeAreSentWhole)
{
    BulkServer bulk;
    ASSERT_TRUE(bulk.ok);
    Probe probe("vx5bulk");
    ASSERT_TRUE(probe.active());
    ASSERT_TRUE(listed("vx5bulk:in"));
    QTemporaryDir dir;
    QByteArray many;
    for (int k = 0; k < 100; ++k)
        many += sysex(4001, k);
    for (int k = 0; k < 100000; ++k)
        many += sysex(3 + k % 5, k);
    many += sysex(4082, 1) + sysex(4083, 2) + sysex(8164, 3) + sysex(8165, 4);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case files[] = {
        {"dx7.syx", sysex(4104, 0)},
        {"many.syx", many},
        {"mib.syx", sysex(1 << 20, 5)},
    };
    for (const Case& c : files) {
        const Outcome r = run({"send", "vx5bulk:in", "--syx", write(dir, c.name, c.bytes)});
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("vx5-midi: sent")) << "no progress line off a terminal";
        EXPECT_TRUE(probe.receives(c.bytes))
            << c.name << ": " << probe.received().size() << " of " << c.bytes.size() << " bytes";
        probe.forget();
    }

    // Standard input and a FIFO are read as they come.
    QProcess p;
    start(p, {"send", "vx5bulk:in", "--syx", "-"});
    p.write(many);
    p.closeWriteChannel();
    const Outcome piped = finish(p);
    EXPECT_EQ(piped.exitCode, 0) << piped.err.toStdString();
    EXPECT_TRUE(probe.receives(many)) << probe.received().size() << " of " << many.size();
}

// On a terminal a long send shows how far it got, in place, and ends the
// line when done.
TEST_F(MidiTool, ALongSendShowsItsProgressOnATerminal)
{
    BulkServer bulk;
    ASSERT_TRUE(bulk.ok);
    Probe probe("vx5tty");
    ASSERT_TRUE(probe.active());
    ASSERT_TRUE(listed("vx5tty:in"));
    QTemporaryDir dir;
    QByteArray big;
    for (int k = 0; k < 8; ++k)
        big += sysex(1 << 20, k);
    const QString file = write(dir, "big.syx", big);

    const QByteArray settings = m_settings.path().toLocal8Bit(), path = file.toLocal8Bit();
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execl(VX5_MIDI_TOOL, VX5_MIDI_TOOL, "send", "vx5tty:in", "--syx", path.constData(),
              "--settings", settings.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    QByteArray shown;
    char block[4096];
    ssize_t got;
    while ((got = ::read(terminal, block, sizeof block)) > 0) // EIO once the tool has ended
        shown.append(block, got);
    ::close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown.toStdString();
    EXPECT_TRUE(shown.contains("\rvx5-midi: sent ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(" of 8 messages, ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("\rvx5-midi: sent 8 of 8 messages, 8192 KiB of 8192 KiB\x1b[K\r\n"))
        << shown.right(120).toStdString();
    EXPECT_TRUE(probe.receives(big)) << probe.received().size() << " of " << big.size();
}

// A .syx that never ends: a file of zeros, a sparse file of 1 GiB holding
// one F0, a FIFO that pours an F0 and zeros for ever. Each is refused, soon
// and without reading on.
TEST_F(MidiTool, AnEndlessSyxGetsAnError)
{
    Probe probe("vx5endless");
    ASSERT_TRUE(probe.active());
    ASSERT_TRUE(listed("vx5endless:in"));
    QTemporaryDir dir;
    const QString sparse = write(dir, "sparse.syx", "\xF0");
    ASSERT_EQ(::truncate(sparse.toLocal8Bit().constData(), off_t{1} << 30), 0);
    const QString fifo = dir.filePath("endless.fifo");
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

    struct Case {
        QString file;
        const char* says;
    };
    const Case cases[] = {
        {"/dev/zero", "/dev/zero is not a .syx file: byte 0 is not the F0 that starts a message"},
        {sparse, "message 1 runs past 64 MiB without its F7"},
        {fifo, "message 1 runs past 64 MiB without its F7; a .syx file holds F0..F7 messages; "
               "sent before it: 0 messages\n"},
    };
    for (const Case& c : cases) {
        std::thread pour;
        if (c.file == fifo)
            pour = std::thread([&] {
                QFile f(fifo);
                if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
                    return;
                const QByteArray zeros(1 << 16, '\0');
                f.write("\xF0");
                while (f.write(zeros) > 0) { // until the reader is gone
                }
            });
        QProcess p;
        start(p, {"send", "vx5endless:in", "--syx", c.file});
        const Outcome r = finish(p, 30000);
        if (pour.joinable())
            pour.join();
        EXPECT_EQ(r.exitCode, 1) << c.file.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    }
    EXPECT_TRUE(probe.received().isEmpty());
}

// Ctrl-C and SIGTERM end send at once while it waits for a writer of its
// FIFO, and in good order while it waits for the writer's data.
TEST_F(MidiTool, SendEndsOnASignalWhileItWaitsForItsFifo)
{
    Probe probe("vx5fifo");
    ASSERT_TRUE(probe.active());
    ASSERT_TRUE(listed("vx5fifo:in"));
    QTemporaryDir dir;
    const QString fifo = dir.filePath("in.fifo");
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    for (const int signal : {SIGINT, SIGTERM}) {
        // No writer: the signal's own default ends the tool.
        QProcess alone;
        start(alone, {"send", "vx5fifo:in", "--syx", fifo});
        EXPECT_FALSE(alone.waitForFinished(300)) << "waits for a writer";
        kill(static_cast<pid_t>(alone.processId()), signal);
        ASSERT_TRUE(alone.waitForFinished(guard(5000))) << "signal " << signal;
        EXPECT_EQ(alone.exitStatus(), QProcess::CrashExit);

        // A writer that sent one message and waits: the tool says how far it got.
        QProcess fed;
        start(fed, {"send", "vx5fifo:in", "--syx", fifo});
        QFile writer(fifo);
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        writer.write(QByteArray::fromHex("f07d01f7"));
        ASSERT_TRUE(probe.receives(QByteArray::fromHex("f07d01f7")));
        probe.forget();
        kill(static_cast<pid_t>(fed.processId()), signal);
        const Outcome r = finish(fed, 5000);
        EXPECT_EQ(r.exitCode, 128 + signal) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("interrupted after sending 1 message\n")) << r.err.toStdString();
    }
}

// The jackd that this process started for the server `name`.
pid_t jackdOf(const std::string& name)
{
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        QFile stat("/proc/" + entry + "/stat"), cmdline("/proc/" + entry + "/cmdline");
        if (!isPid || !stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        const QList<QByteArray> after = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (after.size() > 1 && after[1].toInt() == getpid() && fields.contains("(jackd)") &&
            args.contains(QByteArray::fromStdString(name)))
            return pid;
    }
    return -1;
}

// A server that stops answering (SIGSTOP) under a send that is under way:
// the send gives up after a bounded wait with an error, or ends soon on
// Ctrl-C; a list made against the stopped server ends on Ctrl-C.
TEST_F(MidiTool, CommandsEndWhenTheServerStopsAnswering)
{
    vx5test::JackServer halted;
    ASSERT_TRUE(halted.start()); // names the default server from now on
    struct Restore {
        ~Restore() { setenv("JACK_DEFAULT_SERVER", s_server->name().c_str(), 1); }
    } restore;
    const pid_t jackd = jackdOf(halted.name());
    ASSERT_GT(jackd, 0);
    QTemporaryDir dir;
    const QString fifo = dir.filePath("send.fifo");
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QByteArray first = sysex(4001, 0);

    struct Case {
        int signal; // sent to the tool once the server has stopped, or 0
        int exitCode;
        const char* says;
        int withinMs;
    };
    const Case cases[] = {
        {SIGINT, 130, "interrupted after sending ", 6000},
        {0, 1, "the output took no data for 5 s", 15000},
    };
    for (const Case& c : cases) {
        Probe probe("vx5halted");
        ASSERT_TRUE(probe.active());
        ASSERT_TRUE(listed("vx5halted:in"));
        QProcess p;
        start(p, {"send", "vx5halted:in", "--syx", fifo});
        std::thread pour([&] {
            QFile f(fifo);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
                return;
            f.write(first);
            // More than the output can hold while nobody takes it, until
            // the tool has ended.
            for (int k = 1; k < 1000 && f.write(sysex(4001, k)) > 0; ++k) {
            }
        });
        EXPECT_TRUE(vx5test::eventually([&] { return probe.received().startsWith(first); }));
        kill(jackd, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (c.signal)
            kill(static_cast<pid_t>(p.processId()), c.signal);
        const auto since = std::chrono::steady_clock::now();
        const Outcome r = finish(p, c.withinMs);
        const auto took = std::chrono::steady_clock::now() - since;
        pour.join();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_LT(took, std::chrono::milliseconds(guard(c.withinMs)))
            << "a guard against hangs only";
        kill(jackd, SIGCONT);
    }

    kill(jackd, SIGSTOP);
    QProcess list;
    start(list, {"list"});
    list.waitForFinished(500);
    kill(static_cast<pid_t>(list.processId()), SIGINT);
    EXPECT_TRUE(list.waitForFinished(guard(5000)));
    kill(jackd, SIGCONT);
    halted.stop();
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
// with every control character made visible, and the error for a port that
// does not exist shows both what was typed and the ports there are escaped.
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

} // namespace

// An ordinary user whose store of identities cannot be written (a folder of
// root's, and no home of its own) is told so, and the command fails: the
// identities it printed were not kept.
TEST_F(MidiTool, AStoreThatCannotBeWrittenIsReportedAndFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the tool as another user";
    if (!vx5test::othersCanRun(VX5_MIDI_TOOL))
        GTEST_SKIP() << "the user nobody cannot reach " << VX5_MIDI_TOOL
                     << " (a folder on its way is private): build where others may read";
    QTemporaryDir rootsOwn;
    ASSERT_EQ(chmod(rootsOwn.path().toUtf8().constData(), 0755), 0);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", rootsOwn.path());
    env.insert("XDG_CONFIG_HOME", rootsOwn.path());
    p.setProcessEnvironment(env);
    p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", VX5_MIDI_TOOL, "list",
                        "--backend", "inprocess", "--settings", rootsOwn.path()});
    const Outcome o = finish(p);
    EXPECT_EQ(o.exitCode, 1) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains("could not be saved")) << o.err.toStdString();
    EXPECT_TRUE(o.err.contains("--settings DIR")) << o.err.toStdString();
}
