// vx5-midi: lists the machine's MIDI ports with their persistent identities,
// shows what arrives at an input, and sends bytes or .syx files to an output.
// Built like a host: a port accessor, a transport on it, observers, and at the
// end the transport and the accessor released (which saves new identities).
#include <vx5/midi.h>
#include <vx5/transport.h>

#include <QByteArray>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VX5_VERSION
#error "VX5_VERSION is set by the build"
#endif

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr int kMaxPacket = 4082; // what one outputData call carries
// A .syx message is held whole before it is sent; a "message" longer than
// this is no real SysEx (the largest bulk dumps are a few MiB) but a file
// without its F7 or no .syx file at all.
constexpr std::size_t kMaxSyxMessage = std::size_t{64} << 20;
// How long the output may refuse data (its ring full, the server not taking
// it) before send gives up; the clock starts again with every packet taken.
constexpr auto kOutputPatience = std::chrono::seconds(5);
// How long a command may take to close down after Ctrl-C before the process
// simply ends (a stopped server may never answer the last calls).
constexpr unsigned kTeardownSeconds = 3;
// Longer SysEx messages are shown as their first and last bytes.
constexpr int kShortSysEx = 32, kShownHead = 16, kShownTail = 8;

enum Status { kOk = 0, kFailed = 1, kUsageError = 2 };

// Whether the library beside the tool was built with its JACK backend (the
// two are built together); without it the in-process service alone serves.
constexpr bool kWithJack = VX5_WITH_JACK;

int fail(const std::string& message, int status = kFailed)
{
    std::fprintf(stderr, "vx5-midi: %s\n", message.c_str());
    return status;
}

int usageError(const std::string& message)
{
    return fail(message, kUsageError);
}

// The library reports a store of port identities that it could not write
// through Qt's message handler (category "vx5.registry"). The tool says so on
// standard error, and a command that otherwise went well then fails: the
// identities it showed were not kept.
std::atomic<bool> g_identitiesLost{false};
QtMessageHandler g_qtHandler = nullptr;

void noteLostIdentities(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && std::strcmp(context.category, "vx5.registry") == 0 &&
        type >= QtWarningMsg) {
        g_identitiesLost = true;
        fail(message.toStdString() + "; give a folder you can write with --settings DIR");
        return;
    }
    g_qtHandler(type, context, message);
}

// Port names come from other programs: any text. What reaches the terminal
// has every control character (C0, DEL, C1) written as a visible escape, and
// the backslash doubled, so that a name can neither move the cursor nor
// pass itself off as an escape.
std::string text(const QString& s)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(s.size()));
    for (const char32_t c : s.toUcs4()) {
        char escape[16];
        if (c == U'\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        } else if (c >= 0x80 && c <= 0x9F) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += QString::fromUcs4(&c, 1).toStdString();
        }
    }
    return out;
}

std::string quoted(const QString& s)
{
    return "'" + text(s) + "'";
}

// ---------------------------------------------------------------------------
// Ctrl-C and SIGTERM
//
// Until a command reaches a point where it can stop in good order, either
// signal ends the process at once, as its default action does: opening a
// FIFO that has no writer, or talking to a server that has stopped, is then
// no trap. Where a command waits in good order (the monitor's wait, the send
// loop), the first signal is only noted and wakes the waits through a pipe;
// the command then closes down, and a second signal ends the process at once.

std::atomic<bool> g_orderly{false};
std::atomic<int> g_stopSignal{0};
std::atomic<int> g_teardownStatus{kFailed};
int g_stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int signal)
{
    if (!g_orderly.load() || g_stopSignal.exchange(signal) != 0) {
        std::signal(signal, SIG_DFL);
        raise(signal); // delivered once this handler returns
        return;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(g_stopPipe[1], &byte, 1);
}

extern "C" void onTeardownTimeout(int)
{
    _exit(g_teardownStatus.load());
}

void installStopSignals()
{
    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_stopPipe[0] = g_stopPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a wait in poll() returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// From here on the command stops in good order when asked.
void stopInOrder()
{
    g_orderly.store(true);
}

bool stopRequested()
{
    return g_stopSignal.load() != 0;
}

// Exit status of a command ended by a signal, as shells report it.
int interruptedStatus()
{
    return 128 + g_stopSignal.load();
}

// Ends the part where the command stops in good order. After a stop request
// or a failure (the server may be stopped or gone), the process ends with
// `status` within kTeardownSeconds however the closing down goes.
void boundTeardown(int status)
{
    g_orderly.store(false); // from now on a signal ends the process at once
    if (status == kOk && !stopRequested())
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    g_teardownStatus.store(status);
    std::signal(SIGALRM, onTeardownTimeout);
    alarm(kTeardownSeconds);
}

// Waits until `fd` is readable (or, with fd -1, for `timeout` alone), or
// until a stop is requested. A negative timeout waits without end.
enum class Wait { Ready, Timeout, Stop };
Wait waitFor(int fd, std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{g_stopPipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const auto limit = Clock::now() + timeout;
    for (;;) {
        if (stopRequested())
            return Wait::Stop;
        int ms = -1;
        if (timeout.count() >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
            ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        const int ready = poll(fds, fd >= 0 ? 2 : 1, ms);
        if (ready < 0 && errno != EINTR)
            return Wait::Ready; // let the caller's own call report the error
        if (stopRequested())
            return Wait::Stop;
        if (ready > 0 && fds[1].revents)
            return Wait::Ready;
        if (ready == 0)
            return Wait::Timeout;
    }
}

// ---------------------------------------------------------------------------
// Ports

struct Port {
    int number;
    QUuid id;
    QString name; // display name
};

// The ports of a direction from the catalogue, in number order.
std::vector<Port> portsOf(IMIDIPortAccessor_vx5* accessor, TMIDITransport_vx5& transport,
                          bool output)
{
    TMIDIPortList list{0, nullptr};
    TMIDITransport_vx5::MIDIPorts(accessor, output, &list);
    std::vector<Port> ports;
    for (int k = 0; k < list.count; ++k) {
        const TMIDIPortInfo& info = list.ports[k];
        const K_GUID_vx5& g = info.id;
        const QUuid id(g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                       g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
        ports.push_back({info.port, id, transport.friendlyName(id)});
        std::free(info.name); // the catalogue's memory is ours
    }
    std::free(list.ports);
    std::sort(ports.begin(), ports.end(),
              [](const Port& a, const Port& b) { return a.number < b.number; });
    return ports;
}

std::string describe(const std::vector<Port>& ports)
{
    if (ports.empty())
        return "  (none)\n";
    std::string out;
    for (const Port& p : ports)
        out += "  " + std::to_string(p.number) + "  " + text(p.name) + "  " +
               text(p.id.toString()) + "\n";
    return out;
}

// The ports that `wanted` names, tried in this order, the first rule that
// finds any deciding: the port number, the identity (with or without
// braces), the exact name, the name in any case, a part of the name in any
// case. More than one port means the name is ambiguous.
std::vector<Port> matching(const std::vector<Port>& ports, const QString& wanted)
{
    struct Wanted {
        QString name;
        std::optional<int> number;
        QUuid id;
    } w{wanted, std::nullopt, QUuid::fromString(wanted)};
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    bool isNumber = false;
    const int number = wanted.toInt(&isNumber, 10);
    if (isNumber && digits.match(wanted).hasMatch())
        w.number = number;
    using Rule = bool (*)(const Port&, const Wanted&);
    const Rule rules[] = {
        [](const Port& p, const Wanted& w) { return w.number == p.number; },
        [](const Port& p, const Wanted& w) { return !w.id.isNull() && p.id == w.id; },
        [](const Port& p, const Wanted& w) { return p.name == w.name; },
        [](const Port& p, const Wanted& w) {
            return p.name.compare(w.name, Qt::CaseInsensitive) == 0;
        },
        [](const Port& p, const Wanted& w) { return p.name.contains(w.name, Qt::CaseInsensitive); },
    };
    for (const Rule rule : rules) {
        std::vector<Port> found;
        for (const Port& p : ports)
            if (rule(p, w))
                found.push_back(p);
        if (!found.empty())
            return found;
    }
    return {};
}

// The name part of a descriptor ("number;name<[Inp]>"): everything after the
// first ';'.
QString descriptorName(const QString& descriptor)
{
    const qsizetype at = descriptor.indexOf(';');
    return at < 0 ? QString() : descriptor.mid(at + 1);
}

// Whether the platform lists a source or destination of this name now. A
// look at the present ports through an accessor of its own, which is
// dropped without saving: the identities it minted on the way are of no
// use to anyone.
bool listedNow(const QString& systemName, bool output)
{
    IMIDIPortAccessor_vx5* accessor =
        MIDIPortAccessor(QStringLiteral("vx5"), QStringLiteral("vx5-midi"));
    bool found = false;
    for (const QString& descriptor : accessor->plugs(output))
        found = found || descriptorName(descriptor) == systemName;
    if (auto* plain = dynamic_cast<UniIMIDIPortAccessor_vx5*>(accessor))
        delete plain; // its destructor writes nothing
    else
        accessor->Release();
    return found;
}

// Wakes a command's wait whenever the MIDI service tells of changed ports:
// the service's callback writes a byte to a pipe whose reading end the wait
// polls. The callback runs on a thread of the service, so it only writes.
class PortChanges {
public:
    PortChanges()
    {
        if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_pipe[0] = m_pipe[1] = -1;
            return;
        }
        const int fd = m_pipe[1];
        vx5::midi::setPortsChangedCallback([fd] {
            const char byte = 0;
            // A full pipe already holds a wake-up that has not been read.
            [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
        });
    }
    ~PortChanges()
    {
        if (m_pipe[0] < 0)
            return;
        // No call of the callback runs once this returns.
        vx5::midi::setPortsChangedCallback({});
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    PortChanges(const PortChanges&) = delete;
    PortChanges& operator=(const PortChanges&) = delete;

    int fd() const { return m_pipe[0]; }
    // Takes every wake-up written so far: the changes they tell of are
    // looked at together.
    void take()
    {
        char bytes[64];
        while (m_pipe[0] >= 0 && read(m_pipe[0], bytes, sizeof bytes) > 0) {
        }
    }

private:
    int m_pipe[2] = {-1, -1};
};

const char* const kServerGone = "the JACK server has gone";

// The accessor and a transport on it, released in the host's order.
class Session {
public:
    Session()
        : m_accessor(MIDIPortAccessor(QStringLiteral("vx5"), QStringLiteral("vx5-midi"))),
          m_transport(MIDITransportInstance(m_accessor))
    {
    }
    ~Session()
    {
        m_transport->Release();
        m_accessor->Release(); // saves the identities seen for the first time
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    TMIDITransport_vx5& transport() { return *m_transport; }
    std::vector<Port> ports(bool output) { return portsOf(m_accessor, *m_transport, output); }

    // Opens the output port `wanted` names. False after an error message that
    // says which ports there are, which ones the name fits, or that the port
    // could not be opened.
    bool openOutput(const QString& wanted)
    {
        const std::optional<Port> found = findPort(wanted, true);
        if (!found)
            return false;
        if (m_transport->openOutput(found->number) != 0)
            return true;
        fail("output port " + std::to_string(found->number) + " could not be opened");
        return false;
    }

    // The platform's name of a port (its full name with the direction
    // marker), as the accessor's descriptor of it records it.
    QString systemName(const Port& port) const
    {
        return descriptorName(m_accessor->portName(port.id));
    }

    // The port `wanted` names, or nothing after the error message.
    std::optional<Port> findPort(const QString& wanted, bool output)
    {
        const char* const kind = output ? "output" : "input";
        const std::vector<Port> all = ports(output);
        if (wanted.isEmpty()) {
            fail(std::string("the ") + kind + " port is an empty name; the " + kind + "s are:\n" +
                 describe(all));
            return std::nullopt;
        }
        const std::vector<Port> found = matching(all, wanted);
        if (found.size() == 1)
            return found.front();
        if (found.empty())
            fail(std::string("no ") + kind + " port " + quoted(wanted) + "; the " + kind +
                 "s are:\n" + describe(all) +
                 "Give a port's number, identity, or (a unique part of) its name.");
        else
            fail(quoted(wanted) + " fits " + std::to_string(found.size()) + " " + kind + "s:\n" +
                 describe(found) +
                 "Give more of the name, the whole name, the number or the identity.");
        return std::nullopt;
    }

private:
    IMIDIPortAccessor_vx5* m_accessor;
    TMIDITransport_vx5* m_transport;
};

// ---------------------------------------------------------------------------
// Monitor

const char* const kNoteNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                    "F#", "G",  "G#", "A",  "A#", "B"};

std::string hex(const unsigned char* bytes, int length)
{
    std::string out;
    char buf[4];
    for (int i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

// The bytes in hexadecimal; a long run as its first and last bytes unless
// `full`.
std::string shownHex(const unsigned char* bytes, int length, bool full)
{
    if (full || length <= kShortSysEx)
        return hex(bytes, length);
    return hex(bytes, kShownHead) + " ... " + hex(bytes + length - kShownTail, kShownTail);
}

// One channel message (status and its data bytes) in words.
std::string channelMessage(unsigned char status, const unsigned char* data, int count)
{
    char line[128];
    const int channel = (status & 0x0F) + 1;
    const int a = count > 0 ? data[0] : 0, b = count > 1 ? data[1] : 0;
    const auto note = [](int n) {
        return std::string(kNoteNames[n % 12]) + std::to_string(n / 12 - 1);
    };
    switch (status & 0xF0) {
    case 0x80:
        std::snprintf(line, sizeof line, "ch %2d  note off        %3d (%s) velocity %d", channel, a,
                      note(a).c_str(), b);
        break;
    case 0x90:
        std::snprintf(line, sizeof line, "ch %2d  note on         %3d (%s) velocity %d", channel, a,
                      note(a).c_str(), b);
        break;
    case 0xA0:
        std::snprintf(line, sizeof line, "ch %2d  aftertouch      %3d (%s) pressure %d", channel, a,
                      note(a).c_str(), b);
        break;
    case 0xB0:
        std::snprintf(line, sizeof line, "ch %2d  control change  %3d value %d", channel, a, b);
        break;
    case 0xC0:
        std::snprintf(line, sizeof line, "ch %2d  program change  %3d", channel, a);
        break;
    case 0xD0:
        std::snprintf(line, sizeof line, "ch %2d  channel pressure %d", channel, a);
        break;
    default:
        std::snprintf(line, sizeof line, "ch %2d  pitch bend      %+d", channel,
                      ((b << 7) | a) - 8192);
        break;
    }
    return line;
}

// Prints what a transport hands it: direct runs of channel data (decoded,
// running status resolved) on the receive thread, and whole reassembled
// messages on the push thread. One lock keeps the lines whole.
class Printer : public TMIDIReaderRefConInterface {
public:
    Printer(TMIDITransport_vx5& transport, bool full) : m_transport(transport), m_full(full) {}

    int read(int length, const void* data, bool, bool) override
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::lock_guard lock(m_mutex);
        if (bytes[0] >= 0x80 && bytes[0] <= 0xEF)
            printRun(bytes, length);
        else
            print("sysex " + std::to_string(length) + " bytes: " + shownHex(bytes, length, m_full));
        ++m_messages;
        std::fflush(stdout);
        return length;
    }

    int messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

    // A line about the input itself, on standard error, timed like the
    // messages so that both streams can be read side by side.
    void note(const std::string& what)
    {
        std::lock_guard lock(m_mutex);
        std::fflush(stdout);
        std::fprintf(stderr, "%10.6f  %s\n", elapsed(), what.c_str());
        std::fflush(stderr);
    }

private:
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

    void print(const std::string& what) { std::printf("%10.6f  %s\n", elapsed(), what.c_str()); }

    void printRun(const unsigned char* bytes, int length)
    {
        unsigned char running = 0;
        int i = 0;
        while (i < length) {
            const unsigned char b = bytes[i];
            if (b >= 0xF8) { // real time: may sit anywhere
                print("system " + hex(bytes + i, 1));
                ++i;
                continue;
            }
            if (b >= 0xF0) { // the rest of the run is system data
                print("system " + shownHex(bytes + i, length - i, m_full));
                return;
            }
            if (b >= 0x80) {
                running = b;
                ++i;
            }
            if (!running) { // data bytes with no status before them
                print("data " + hex(bytes + i, 1));
                ++i;
                continue;
            }
            const int wanted = m_transport.midi_msg_length(running) - 1;
            int count = 0;
            while (count < wanted && i + count < length && bytes[i + count] < 0x80)
                ++count;
            print(channelMessage(running, bytes + i, count) +
                  (count < wanted ? " (incomplete)" : ""));
            i += count;
        }
    }

    TMIDITransport_vx5& m_transport;
    const bool m_full;
    std::mutex m_mutex;
    const Clock::time_point m_start = Clock::now();
    int m_messages = 0;
};

int monitor(const QString& wanted, bool full)
{
    // Told from before the port is looked up, so that no change is missed.
    PortChanges changes;
    Session session;
    const std::optional<Port> found = session.findPort(wanted, false);
    if (!found)
        return kFailed;
    const int port = found->number;
    const QString source = session.systemName(*found);
    Printer printer(session.transport(), full);
    session.transport().registerMIDIobserver(&printer);
    if (session.transport().openInput(port) == 0)
        return fail("input port " + std::to_string(port) + " could not be opened");
    std::fprintf(stderr, "monitoring input %d; Ctrl-C ends\n", port);

    // The monitor's loop: it wakes for a stop request and for changed
    // ports. The service connects the input again by itself when a port of
    // the source's name comes back; the monitor only says so. A server that
    // has gone ends it.
    stopInOrder();
    bool present = true;
    int status = kOk;
    while (waitFor(changes.fd(), std::chrono::milliseconds(-1)) != Wait::Stop) {
        changes.take();
        if (vx5::midi::serverGone()) {
            status = fail(std::string(kServerGone) + "; the monitor ends");
            break;
        }
        const bool now = listedNow(source, false);
        if (now == present)
            continue;
        present = now;
        printer.note(now ? "input " + quoted(found->name) + " is back"
                         : "input " + quoted(found->name) +
                               " has gone; it is heard again when it comes back");
    }
    boundTeardown(status);
    session.transport().closeInput();
    return status;
}

// ---------------------------------------------------------------------------
// Send

// Bytes written as two hexadecimal digits each, with or without "0x", with
// spaces or commas between them, in one argument or several. Anything else
// ("9", "+9", "903C", "0x9G") is refused with the word that is wrong.
std::optional<Bytes> parseHex(const QStringList& words, std::string* error)
{
    static const QRegularExpression separators(QStringLiteral("[ ,]"));
    static const QRegularExpression byte(QStringLiteral("^(?:0[xX])?([0-9A-Fa-f]{2})$"));
    Bytes bytes;
    for (const QString& argument : words) {
        for (const QString& word : argument.split(separators, Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch m = byte.match(word);
            if (!m.hasMatch()) {
                *error = quoted(word) +
                         " is not a byte; give each byte as two hexadecimal digits, with spaces "
                         "or commas between them (e.g. 90 3C 7F or 0x90,0x3C,0x7F)";
                return std::nullopt;
            }
            bytes.push_back(static_cast<unsigned char>(m.captured(1).toUInt(nullptr, 16)));
        }
    }
    if (bytes.empty()) {
        *error = "no bytes to send; give them in hexadecimal (e.g. 90 3C 7F)";
        return std::nullopt;
    }
    return bytes;
}

// The F0..F7 messages of a .syx file, one at a time, from any kind of file
// (a regular one, a FIFO, a device), read in blocks: only the message at
// hand is held, and it may not grow beyond kMaxSyxMessage.
class SyxReader {
public:
    enum Result { kMessage, kEnd, kError, kStopped };

    explicit SyxReader(int fd) : m_fd(fd), m_block(64 * 1024) {}

    // The next message into `message`; kEnd after the last one, kError with
    // error() saying what is wrong, kStopped when a stop was requested while
    // waiting for input.
    Result next(Bytes& message)
    {
        message.clear();
        int byte = get();
        if (byte < 0)
            return byte == kEof && m_messages > 0 ? kEnd
                                                  : endOrError(byte, "the file holds no message");
        if (byte != 0xF0)
            return error("byte " + std::to_string(m_offset - 1) +
                         " is not the F0 that starts a message");
        message.push_back(0xF0);
        for (;;) {
            // The data bytes up to the next status byte, a block at a time.
            const auto data = std::find_if(m_block.begin() + m_at, m_block.begin() + m_end,
                                           [](unsigned char b) { return b >= 0x80; });
            const std::size_t run = static_cast<std::size_t>(data - (m_block.begin() + m_at));
            if (message.size() + run > kMaxSyxMessage - 1)
                return error("message " + std::to_string(m_messages + 1) + " runs past " +
                             std::to_string(kMaxSyxMessage >> 20) +
                             " MiB without its F7; a .syx file holds F0..F7 messages");
            message.insert(message.end(), m_block.begin() + m_at, data);
            m_at += run;
            m_offset += run;
            if (m_at < m_end)
                break; // a status byte ends the data
            byte = get();
            if (byte < 0)
                return endOrError(byte, "the last message has no F7 at its end");
            --m_at; // look at it again with the run
            --m_offset;
        }
        byte = get();
        if (byte != 0xF7)
            return error("byte " + std::to_string(m_offset - 1) +
                         " is a status byte inside a message");
        message.push_back(0xF7);
        ++m_messages;
        return kMessage;
    }

    const std::string& error() const { return m_error; }
    // Whether the error is the system's, not the file's contents.
    bool readFailed() const { return m_readFailed; }

private:
    static constexpr int kEof = -1, kReadError = -2, kStop = -3;

    // The next byte, or kEof, kReadError, kStop.
    int get()
    {
        if (m_at == m_end) {
            const int got = fill();
            if (got <= 0)
                return got == 0 ? kEof : got;
        }
        ++m_offset;
        return m_block[m_at++];
    }

    int fill()
    {
        for (;;) {
            if (waitFor(m_fd, std::chrono::milliseconds(-1)) == Wait::Stop)
                return kStop;
            const ssize_t got = ::read(m_fd, m_block.data(), m_block.size());
            if (got >= 0) {
                m_at = 0;
                m_end = static_cast<std::size_t>(got);
                return got > 0 ? 1 : 0;
            }
            if (errno != EINTR && errno != EAGAIN) {
                m_error = std::strerror(errno);
                return kReadError;
            }
        }
    }

    Result endOrError(int byte, const std::string& atEnd)
    {
        if (byte == kStop)
            return kStopped;
        m_readFailed = byte == kReadError;
        return error(byte == kEof ? atEnd : m_error);
    }
    Result error(const std::string& what)
    {
        m_error = what;
        return kError;
    }

    const int m_fd;
    std::vector<unsigned char> m_block;
    std::size_t m_at = 0, m_end = 0;
    std::uint64_t m_offset = 0; // bytes of the file taken so far
    std::uint64_t m_messages = 0;
    std::string m_error;
    bool m_readFailed = false;
};

std::string kib(std::uint64_t bytes)
{
    return bytes < 10 * 1024 ? std::to_string(bytes) + " bytes"
                             : std::to_string(bytes / 1024) + " KiB";
}

// Hands messages to the output: each in packets of at most kMaxPacket bytes
// (a longer SysEx goes as consecutive packets, which the packet rules allow),
// waiting while the output is momentarily full. On a terminal a long send
// shows its progress on standard error.
class Sender {
public:
    struct Totals {
        std::uint64_t messages = 0, bytes = 0;
    };

    Sender(TMIDITransport_vx5& transport, std::optional<Totals> totals)
        : m_transport(transport), m_totals(totals), m_showProgress(isatty(STDERR_FILENO) == 1)
    {
    }
    ~Sender() { endProgress(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    enum Result { kSent, kRefused, kStopped };

    Result send(const Bytes& message)
    {
        for (std::size_t at = 0; at < message.size(); at += kMaxPacket) {
            const int length =
                static_cast<int>(std::min<std::size_t>(kMaxPacket, message.size() - at));
            const Result r = handOver(message.data() + at, length);
            if (r != kSent)
                return r;
            m_done.bytes += static_cast<std::uint64_t>(length);
            progress(false);
        }
        ++m_done.messages;
        progress(false);
        return kSent;
    }

    const Totals& done() const { return m_done; }

    // How far a send that was cut short got: "12 of 100 messages".
    std::string sofar() const
    {
        return std::to_string(m_done.messages) +
               (m_totals ? " of " + std::to_string(m_totals->messages) : std::string()) +
               (m_done.messages == 1 && !m_totals ? " message" : " messages");
    }

    void endProgress()
    {
        if (m_shown) {
            progress(true, "\n");
            m_shown = false;
        }
    }

private:
    // One packet, tried again with short pauses while the output refuses it,
    // for at most kOutputPatience.
    Result handOver(const unsigned char* data, int length)
    {
        const auto since = Clock::now();
        auto pause = std::chrono::milliseconds(1);
        while (!m_transport.outputData(length, data)) {
            if (Clock::now() - since > kOutputPatience)
                return kRefused;
            if (waitFor(-1, pause) == Wait::Stop)
                return kStopped;
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
        return stopRequested() ? kStopped : kSent;
    }

    void progress(bool last, const char* end = "")
    {
        if (!m_showProgress)
            return;
        const auto now = Clock::now();
        if (!last && (now - m_start < std::chrono::milliseconds(500) ||
                      now - m_shownAt < std::chrono::milliseconds(100)))
            return;
        m_shownAt = now;
        m_shown = true;
        std::string line = "\rvx5-midi: sent " + std::to_string(m_done.messages);
        if (m_totals)
            line += " of " + std::to_string(m_totals->messages);
        line += " messages, " + kib(m_done.bytes);
        if (m_totals)
            line += " of " + kib(m_totals->bytes);
        std::fputs((line + "\x1b[K" + end).c_str(), stderr); // one write: the line stays whole
        std::fflush(stderr);
    }

    TMIDITransport_vx5& m_transport;
    const std::optional<Totals> m_totals;
    const bool m_showProgress;
    Totals m_done;
    const Clock::time_point m_start = Clock::now();
    Clock::time_point m_shownAt;
    bool m_shown = false;
};

// Opens a .syx file to read; a FIFO without a writer blocks here until one
// comes (or Ctrl-C ends the process).
int openSyx(const QString& path, std::string* error)
{
    int fd;
    do {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        *error = "cannot read " + text(path) + ": " + std::strerror(errno);
    return fd;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A regular file is checked whole before anything is sent, so a broken file
// sends nothing, and its totals feed the progress line. Anything else (a
// FIFO, a device) can be read only once: its messages go out as they come,
// each checked whole first.
int sendSyx(const QString& path, const QString& wanted)
{
    std::string error;
    const FileDescriptor file(openSyx(path, &error));
    if (file.get() < 0)
        return fail(error);
    // What is wrong with the file, or with reading it.
    const auto wrong = [&](const SyxReader& reader) {
        return reader.readFailed() ? "cannot read " + text(path) + ": " + reader.error()
                                   : text(path) + " is not a .syx file: " + reader.error();
    };
    struct stat info {};
    if (fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode))
        return fail("cannot read " + text(path) + ": " + std::strerror(EISDIR));
    std::optional<Sender::Totals> totals;
    Bytes message;
    if (S_ISREG(info.st_mode)) {
        SyxReader check(file.get());
        Sender::Totals t;
        SyxReader::Result r;
        while ((r = check.next(message)) == SyxReader::kMessage) {
            ++t.messages;
            t.bytes += message.size();
        }
        if (r == SyxReader::kError)
            return fail(wrong(check));
        if (lseek(file.get(), 0, SEEK_SET) != 0)
            return fail("cannot read " + text(path) + " again: " + std::strerror(errno));
        totals = t;
    }

    Session session;
    if (!session.openOutput(wanted))
        return kFailed;
    stopInOrder();
    int status = kOk;
    {
        Sender sender(session.transport(), totals);
        SyxReader reader(file.get());
        SyxReader::Result r = SyxReader::kMessage;
        Sender::Result sent = Sender::kSent;
        while (sent == Sender::kSent && (r = reader.next(message)) == SyxReader::kMessage)
            sent = sender.send(message);
        sender.endProgress();
        if (sent == Sender::kStopped || (sent == Sender::kSent && r == SyxReader::kStopped))
            status = fail("interrupted after sending " + sender.sofar(), interruptedStatus());
        else if (sent == Sender::kRefused)
            status =
                fail("the output took no data for " + std::to_string(kOutputPatience.count()) +
                     " s (is the server running, the port still there?); sent: " + sender.sofar() +
                     ", message " + std::to_string(sender.done().messages + 1) + " not whole");
        else if (r == SyxReader::kError)
            status = fail(wrong(reader) + "; sent before it: " + sender.sofar());
    }
    boundTeardown(status);
    // Closing the output lets what was sent go out first.
    session.transport().closeOutput();
    return status;
}

int sendBytes(const Bytes& bytes, const QString& wanted)
{
    Session session;
    if (!session.openOutput(wanted))
        return kFailed;
    stopInOrder();
    Sender sender(session.transport(), std::nullopt);
    const Sender::Result sent = sender.send(bytes);
    const int status = sent == Sender::kSent      ? kOk
                       : sent == Sender::kStopped ? fail("interrupted", interruptedStatus())
                                                  : fail("the output did not take the bytes for " +
                                                         std::to_string(kOutputPatience.count()) +
                                                         " s (is the server running?)");
    boundTeardown(status);
    session.transport().closeOutput();
    return status;
}

// ---------------------------------------------------------------------------
// List and demo

const char* backendName(vx5::midi::Backend backend)
{
    return backend == vx5::midi::Backend::Jack ? "jack" : "inprocess";
}

// The list as the tool prints it: for people, or as one JSON document,
// indented or on one line.
std::string listing(bool json, bool chosen, QJsonDocument::JsonFormat format)
{
    Session session;
    const vx5::midi::Backend backend = vx5::midi::activeBackend();
    const std::vector<Port> inputs = session.ports(false), outputs = session.ports(true);
    if (json) {
        const auto array = [](const std::vector<Port>& ports) {
            QJsonArray out;
            for (const Port& p : ports)
                out.append(
                    QJsonObject{{"number", p.number}, {"name", p.name}, {"id", p.id.toString()}});
            return out;
        };
        const QJsonObject all{{"backend", backendName(backend)},
                              {"inputs", array(inputs)},
                              {"outputs", array(outputs)}};
        QByteArray document = QJsonDocument(all).toJson(format);
        if (!document.endsWith('\n'))
            document += '\n';
        return document.toStdString();
    }
    std::string out;
    if (backend == vx5::midi::Backend::Jack)
        out = "MIDI service: JACK\n";
    else
        out = std::string("MIDI service: in-process, ") +
              (chosen      ? "as --backend asked"
               : kWithJack ? "as no JACK server answered"
                           : "as this build has no JACK support") +
              "; it has only the ports this program makes\n";
    return out + "inputs:\n" + describe(inputs) + "outputs:\n" + describe(outputs);
}

int list(bool json, bool chosen)
{
    std::fputs(listing(json, chosen, QJsonDocument::Indented).c_str(), stdout);
    return kOk;
}

// The list, then again whenever it has changed, until Ctrl-C. Each list is
// taken with an accessor of its own, as a host takes a fresh one when told,
// and saves the identities of ports seen for the first time as `list` does.
// A list that would look as the last one did is not printed again.
int watchList(bool json, bool chosen)
{
    PortChanges changes;
    std::string shown;
    int status = kOk;
    for (bool first = true;; first = false) {
        if (vx5::midi::serverGone()) {
            status = fail(std::string(kServerGone) + "; the watch ends");
            break;
        }
        const std::string now = listing(json, chosen, QJsonDocument::Compact);
        if (now != shown) {
            // Lists for people are told apart by an empty line.
            std::fputs(((first || json ? "" : "\n") + now).c_str(), stdout);
            std::fflush(stdout);
            shown = now;
        }
        // From the first wait on, Ctrl-C ends the watch in good order (a
        // first list that hangs on a stalled server ends at once).
        if (first)
            stopInOrder();
        if (waitFor(changes.fd(), std::chrono::milliseconds(-1)) == Wait::Stop)
            break;
        changes.take();
    }
    boundTeardown(status);
    return status;
}

int demo()
{
    using namespace vx5::midi;
    if (!selectBackend(Backend::InProcess))
        return fail("the in-process MIDI service is not available");
    const MIDIEndpointRef source = createSource(QByteArray("vx5 demo keyboard"));
    int played = 0;
    {
        Session session;
        const std::optional<Port> keyboard =
            session.findPort(QStringLiteral("vx5 demo keyboard"), false);
        if (!keyboard)
            return kFailed;
        Printer printer(session.transport(), false);
        session.transport().registerMIDIobserver(&printer);
        session.transport().openInput(keyboard->number);

        // C major, note by note, then a chord in running status, a control
        // change and a pitch bend, then a SysEx message in three pieces.
        const std::vector<Bytes> pieces = {
            {0x90, 60, 100},
            {0x80, 60, 0},
            {0x90, 64, 100},
            {0x80, 64, 0},
            {0x90, 67, 100},
            {0x80, 67, 0},
            {0x90, 60, 90, 64, 90, 67, 90},
            {0xB0, 64, 127},
            {0xE0, 0x00, 0x60},
            {0xF0, 0x7D, 0x01, 0x02},
            {0x03, 0x04},
            {0x05, 0x06, 0xF7},
        };
        const int expected = 10; // calls: nine runs and one reassembled message
        for (const Bytes& p : pieces) {
            sendFromSource(source, p.data(), p.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (printer.messages() < expected && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        played = printer.messages();
        session.transport().closeInput();
    }
    disposeEndpoint(source);
    return played == 10 ? kOk : fail("the demo's messages did not all arrive");
}

// ---------------------------------------------------------------------------
// Command line

const char* const kUsage =
    "usage: vx5-midi [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  list [--json] [--watch]   the inputs and outputs: number, name, identity\n"
    "  monitor PORT [--full]     print what arrives at an input until Ctrl-C\n"
    "  send PORT HEX...          send bytes (e.g. 90 3C 7F) to an output\n"
    "  send PORT --syx FILE      send the F0..F7 messages of a .syx file\n"
    "  demo                      an in-process source plays, the monitor prints\n"
    "  help [COMMAND]            this help, or the help of one command\n"
    "\n"
    "options, before or after the command, as --option VALUE or --option=VALUE:\n"
    "  --settings DIR            keep the port identities in DIR\n"
    "                            (default $XDG_CONFIG_HOME/vx5, else ~/.config/vx5)\n"
    "  --backend jack|inprocess  the MIDI service (default: JACK, if a server runs)\n"
    "  -h, --help                this help, or with a command the command's help\n"
    "  -V, --version             the version\n"
    "\n"
    "PORT is a port number, an identity ({...}), a port's name, or a part of a\n"
    "name that only one port has; case does not matter unless two names differ\n"
    "only in case. A PORT that begins with '-' goes after '--'.\n";

struct Command {
    const char* name;
    const char* help;
};
constexpr Command kCommands[] = {
    {"list", "usage: vx5-midi list [--json] [--watch]\n"
             "Lists inputs and outputs: number, display name, identity, and which MIDI\n"
             "service answered. Identities of ports seen for the first time are saved.\n"
             "  --json   the same as one JSON object: {\"backend\": \"jack\" or \"inprocess\",\n"
             "           \"inputs\": [...], \"outputs\": [...]}, each port an object\n"
             "           {\"number\", \"name\", \"id\"}\n"
             "  --watch  the list, then again after every change of the ports (an\n"
             "           empty line between lists), until Ctrl-C; with --json, one\n"
             "           JSON object per line. Ends with status 1 when the JACK\n"
             "           server goes away.\n"},
    {"monitor", "usage: vx5-midi monitor PORT [--full]\n"
                "Prints one line per message arriving at input PORT: seconds since start,\n"
                "then the decoded channel message or the SysEx length and bytes. A SysEx\n"
                "longer than 32 bytes shows its first 16 and last 8 bytes.\n"
                "  --full  every byte of every SysEx\n"
                "A line on standard error tells when the input's source goes away and\n"
                "when it is back (it is heard again by itself). Ends on Ctrl-C or\n"
                "SIGTERM, or with status 1 when the JACK server goes away.\n"},
    {"send", "usage: vx5-midi send PORT HEX...\n"
             "       vx5-midi send PORT --syx FILE\n"
             "Sends bytes to output PORT: HEX is two hexadecimal digits per byte, with\n"
             "or without 0x, separated by spaces or commas (90 3C 7F, 0x90,0x3C,0x7F);\n"
             "they go as one packet, at most 4082 bytes.\n"
             "  --syx FILE  every F0..F7 message of FILE, of any number and any size\n"
             "              (a FIFO or - for standard input is read as it comes);\n"
             "              on a terminal a long send shows its progress\n"
             "Exits with 0 once everything was handed to the MIDI service.\n"},
    {"demo", "usage: vx5-midi demo\n"
             "Runs without a MIDI server: an in-process source plays a few notes and a\n"
             "SysEx message in pieces, and the monitor prints them.\n"},
    {"help", "usage: vx5-midi help [COMMAND]\n"
             "Shows the help of vx5-midi, or of one command.\n"},
};

const Command* commandNamed(const QString& name)
{
    for (const Command& c : kCommands)
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

// Where port identities are kept: --settings DIR, or $XDG_CONFIG_HOME/vx5.
QString settingsFolder(const std::optional<QString>& given)
{
    if (given)
        return *given;
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    return (config.isEmpty() ? QDir::homePath() + QStringLiteral("/.config")
                             : QString::fromLocal8Bit(config)) +
           QStringLiteral("/vx5");
}

int run(int argc, char** argv)
{
    installStopSignals();

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    const QCommandLineOption help({"h", "help"}, {});
    const QCommandLineOption version({"V", "version"}, {});
    const QCommandLineOption settings("settings", {}, "DIR");
    const QCommandLineOption backend("backend", {}, "NAME");
    const QCommandLineOption json("json", {});
    const QCommandLineOption watch("watch", {});
    const QCommandLineOption full("full", {});
    const QCommandLineOption syx("syx", {}, "FILE");
    parser.addOptions({help, version, settings, backend, json, watch, full, syx});
    if (!parser.parse(arguments)) {
        QString why = parser.errorText().trimmed();
        if (why.endsWith('.'))
            why.chop(1);
        return usageError(text(why) + "; see 'vx5-midi --help'");
    }
    QStringList args = parser.positionalArguments();
    const QString command = args.isEmpty() ? QString() : args.takeFirst();

    if (parser.isSet(version)) {
        std::printf("vx5-midi %s\n", VX5_VERSION);
        return kOk;
    }
    const Command* const known = commandNamed(command);
    if (parser.isSet(help) || command == QLatin1String("help")) {
        const QString topic = command != QLatin1String("help") ? command
                              : args.isEmpty()                 ? QString()
                                                               : args.first();
        if (topic.isEmpty()) {
            std::fputs(kUsage, stdout);
            return kOk;
        }
        const Command* const c = commandNamed(topic);
        if (!c)
            return usageError("no command " + quoted(topic) + "; see 'vx5-midi --help'");
        std::fputs(c->help, stdout);
        return kOk;
    }
    if (command.isEmpty())
        return usageError("no command given; see 'vx5-midi --help'");
    if (!known)
        return usageError("unknown command " + quoted(command) + "; see 'vx5-midi --help'");
    const std::string seeHelp = "; see 'vx5-midi " + command.toStdString() + " --help'";

    // Options that belong to one command.
    const struct {
        const QCommandLineOption& option;
        const char* command;
    } owned[] = {{json, "list"}, {watch, "list"}, {full, "monitor"}, {syx, "send"}};
    for (const auto& o : owned)
        if (parser.isSet(o.option) && command != QLatin1String(o.command))
            return usageError("--" + o.option.names().first().toStdString() + " belongs to " +
                              o.command + ", not to " + command.toStdString() + seeHelp);

    const auto takes = [&](qsizetype count, const char* what) -> std::optional<int> {
        if (args.size() == count)
            return std::nullopt;
        return usageError(command.toStdString() + " takes " + what + seeHelp);
    };
    std::optional<int> wrong;
    std::optional<Bytes> bytes;
    if (command == QLatin1String("list") || command == QLatin1String("demo")) {
        wrong = takes(0, "no arguments");
    } else if (command == QLatin1String("monitor")) {
        wrong = takes(1, "one PORT");
    } else if (parser.isSet(syx)) {
        wrong = takes(1, "one PORT with --syx FILE, and no bytes");
    } else if (args.size() < 2) {
        wrong = usageError("send takes PORT and the bytes, or PORT --syx FILE" + seeHelp);
    } else {
        std::string error;
        bytes = parseHex(args.mid(1), &error);
        if (!bytes)
            wrong = usageError(error);
        else if (bytes->size() > static_cast<std::size_t>(kMaxPacket))
            wrong = usageError(std::to_string(bytes->size()) + " bytes; at most " +
                               std::to_string(kMaxPacket) +
                               " go as one packet (a longer SysEx goes in a .syx file, with "
                               "--syx FILE)");
    }
    if (wrong)
        return *wrong;

    if (parser.isSet(backend)) {
        const QString b = parser.value(backend);
        if (b != QLatin1String("jack") && b != QLatin1String("inprocess"))
            return usageError("--backend is jack or inprocess, not " + quoted(b));
        if (b == QLatin1String("jack") && !kWithJack)
            return fail("this build of vx5-midi has no JACK support; leave out --backend jack");
        using vx5::midi::Backend;
        if (!vx5::midi::selectBackend(b == QLatin1String("jack") ? Backend::Jack
                                                                 : Backend::InProcess))
            return fail(b == QLatin1String("jack")
                            ? "no JACK server answers; start one, or leave out --backend jack"
                            : "the in-process MIDI service cannot serve now");
    }
    const QString folder = settingsFolder(
        parser.isSet(settings) ? std::optional<QString>(parser.value(settings)) : std::nullopt);
    if (!QDir().mkpath(folder))
        return fail("cannot make the settings folder " + text(folder) +
                    "; give another one with --settings DIR");
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, folder);

    if (command == QLatin1String("list"))
        return parser.isSet(watch) ? watchList(parser.isSet(json), parser.isSet(backend))
                                   : list(parser.isSet(json), parser.isSet(backend));
    if (command == QLatin1String("monitor"))
        return monitor(args.first(), parser.isSet(full));
    if (command == QLatin1String("demo"))
        return demo();
    if (parser.isSet(syx)) {
        const QString path = parser.value(syx);
        return sendSyx(path == QLatin1String("-") ? QStringLiteral("/dev/stdin") : path,
                       args.first());
    }
    return sendBytes(*bytes, args.first());
}

} // namespace

int main(int argc, char** argv)
{
    g_qtHandler = qInstallMessageHandler(noteLostIdentities);
    const int status = run(argc, argv);
    return status == kOk && g_identitiesLost ? kFailed : status;
}
