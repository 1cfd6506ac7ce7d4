// vx5-midi: lists the machine's MIDI ports with their persistent identities,
// shows what arrives at an input, and sends bytes or .syx files to an output.
// Built like a host: a port accessor, a transport on it, observers, and at the
// end the transport and the accessor released (which saves new identities).
#include <vx5/midi.h>
#include <vx5/transport.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kMaxMessage = 4082; // what one packet of outputData carries

const char* const kUsage =
    "usage: vx5-midi [--settings DIR] [--backend jack|inprocess] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  list                  the inputs and outputs with number, name and identity\n"
    "  monitor PORT          print what arrives at an input until Ctrl-C\n"
    "  send PORT HEX...      send bytes (e.g. 90 3C 7F) to an output\n"
    "  send PORT --syx FILE  send the F0..F7 messages of a .syx file to an output\n"
    "  demo                  an in-process source plays notes and a SysEx; monitored\n"
    "\n"
    "PORT is a port number, an identity ({...}) or a display name.\n"
    "--settings DIR keeps the port identities in DIR (default $XDG_CONFIG_HOME/vx5).\n"
    "--backend chooses the MIDI service (default: JACK when a server runs).\n"
    "'vx5-midi COMMAND --help' shows the help of one command.\n";

struct CommandHelp {
    const char* name;
    const char* text;
};
constexpr CommandHelp kCommandHelp[] = {
    {"list", "usage: vx5-midi list\n"
             "Lists inputs and outputs: number, display name, identity. Identities of\n"
             "ports seen for the first time are saved.\n"},
    {"monitor", "usage: vx5-midi monitor PORT\n"
                "Prints one line per message arriving at input PORT: seconds since start,\n"
                "then the decoded channel message or the SysEx length and bytes.\n"
                "Ends on Ctrl-C or SIGTERM.\n"},
    {"send", "usage: vx5-midi send PORT HEX...\n"
             "       vx5-midi send PORT --syx FILE\n"
             "Sends the bytes (one packet, at most 4082 bytes) or every F0..F7 message of\n"
             "a .syx file to output PORT.\n"},
    {"demo", "usage: vx5-midi demo\n"
             "Runs without a MIDI server: an in-process source plays a few notes and a\n"
             "SysEx message in pieces, and the monitor prints them.\n"},
};

int fail(const std::string& message)
{
    std::fprintf(stderr, "vx5-midi: %s\n", message.c_str());
    return 1;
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

// The number of the port that `wanted` names: a number, an identity or a
// display name; 0 when none does.
int resolve(const std::vector<Port>& ports, const QString& wanted)
{
    bool isNumber = false;
    const int number = wanted.toInt(&isNumber, 10);
    const QUuid id = QUuid::fromString(wanted);
    for (const Port& p : ports) {
        if ((isNumber && p.number == number) || (!id.isNull() && p.id == id) ||
            (!isNumber && id.isNull() && p.name == wanted))
            return p.number;
    }
    return 0;
}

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

    // The port `wanted` names, or 0 after an error message naming the ports
    // there are.
    int find(const char* wanted, bool output)
    {
        const std::vector<Port> all = ports(output);
        const int number = resolve(all, QString::fromLocal8Bit(wanted));
        if (number == 0)
            fail(std::string("no ") + (output ? "output" : "input") + " port '" +
                 text(QString::fromLocal8Bit(wanted)) + "'; the " +
                 (output ? "outputs" : "inputs") + " are:\n" + describe(all));
        return number;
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
    explicit Printer(TMIDITransport_vx5& transport) : m_transport(transport) {}

    int read(int length, const void* data, bool, bool) override
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::lock_guard lock(m_mutex);
        if (bytes[0] >= 0x80 && bytes[0] <= 0xEF)
            printRun(bytes, length);
        else
            print("sysex " + std::to_string(length) + " bytes: " + hex(bytes, length));
        ++m_messages;
        std::fflush(stdout);
        return length;
    }

    int messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    void print(const std::string& what)
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        std::printf("%10.6f  %s\n", seconds, what.c_str());
    }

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
                print("system " + hex(bytes + i, length - i));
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
    std::mutex m_mutex;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    int m_messages = 0;
};

// Blocks SIGINT and SIGTERM in every thread made from now on, so that the
// main thread can wait for them with sigwait().
sigset_t blockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int monitor(int argc, char** argv, const sigset_t& stopSignals)
{
    if (argc != 1)
        return fail("monitor takes one PORT; see 'vx5-midi monitor --help'");
    Session session;
    const int port = session.find(argv[0], false);
    if (port == 0)
        return 1;
    Printer printer(session.transport());
    session.transport().registerMIDIobserver(&printer);
    if (session.transport().openInput(port) == 0)
        return fail("input port " + std::to_string(port) + " could not be opened");
    std::fprintf(stderr, "monitoring input %d; Ctrl-C ends\n", port);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    session.transport().closeInput();
    return 0;
}

// ---------------------------------------------------------------------------
// Send

std::optional<Bytes> parseHex(int argc, char** argv)
{
    Bytes bytes;
    for (int i = 0; i < argc; ++i) {
        const QByteArray word = QByteArray(argv[i]).replace(",", "");
        if (word.isEmpty() || word.size() % 2)
            return std::nullopt;
        for (qsizetype k = 0; k < word.size(); k += 2) {
            bool ok = false;
            const uint value = word.mid(k, 2).toUInt(&ok, 16);
            if (!ok)
                return std::nullopt;
            bytes.push_back(static_cast<unsigned char>(value));
        }
    }
    return bytes;
}

// The F0..F7 messages of a .syx file, or an error message.
std::vector<Bytes> parseSyx(const QByteArray& file, std::string* error)
{
    std::vector<Bytes> messages;
    qsizetype i = 0;
    while (i < file.size()) {
        if (static_cast<unsigned char>(file[i]) != 0xF0) {
            *error = "byte " + std::to_string(i) + " is not the F0 that starts a message";
            return {};
        }
        Bytes message{0xF0};
        ++i;
        while (i < file.size() && static_cast<unsigned char>(file[i]) != 0xF7) {
            if (static_cast<unsigned char>(file[i]) >= 0x80) {
                *error = "byte " + std::to_string(i) + " is a status byte inside a message";
                return {};
            }
            message.push_back(static_cast<unsigned char>(file[i++]));
        }
        if (i == file.size()) {
            *error = "the last message has no F7 at its end";
            return {};
        }
        message.push_back(0xF7);
        ++i;
        if (message.size() > static_cast<std::size_t>(kMaxMessage)) {
            *error = "message " + std::to_string(messages.size() + 1) + " is " +
                     std::to_string(message.size()) + " bytes; at most " +
                     std::to_string(kMaxMessage) + " fit one packet";
            return {};
        }
        messages.push_back(std::move(message));
    }
    if (messages.empty())
        *error = "the file holds no message";
    return messages;
}

int send(int argc, char** argv)
{
    if (argc < 2)
        return fail("send takes PORT and bytes or --syx FILE; see 'vx5-midi send --help'");
    std::vector<Bytes> messages;
    if (std::strcmp(argv[1], "--syx") == 0) {
        if (argc != 3)
            return fail("--syx takes one FILE");
        QFile file(QString::fromLocal8Bit(argv[2]));
        if (!file.open(QIODevice::ReadOnly))
            return fail("cannot read " + text(QString::fromLocal8Bit(argv[2])) + ": " +
                        text(file.errorString()));
        std::string error;
        messages = parseSyx(file.readAll(), &error);
        if (messages.empty())
            return fail(text(QString::fromLocal8Bit(argv[2])) + " is not a .syx file: " + error);
    } else {
        const std::optional<Bytes> bytes = parseHex(argc - 1, argv + 1);
        if (!bytes || bytes->empty())
            return fail("bytes are given in hexadecimal, two digits each (e.g. 90 3C 7F)");
        if (bytes->size() > static_cast<std::size_t>(kMaxMessage))
            return fail(std::to_string(bytes->size()) + " bytes; at most " +
                        std::to_string(kMaxMessage) + " fit one packet");
        messages.push_back(*bytes);
    }

    Session session;
    const int port = session.find(argv[0], true);
    if (port == 0)
        return 1;
    if (session.transport().openOutput(port) == 0)
        return fail("output port " + std::to_string(port) + " could not be opened");
    for (std::size_t k = 0; k < messages.size(); ++k) {
        if (!session.transport().outputData(static_cast<int>(messages[k].size()),
                                            messages[k].data()))
            return fail("message " + std::to_string(k + 1) + " could not be sent");
    }
    // Closing the output lets what was sent go out first.
    session.transport().closeOutput();
    return 0;
}

// ---------------------------------------------------------------------------
// List and demo

int list()
{
    Session session;
    std::printf("inputs:\n%s", describe(session.ports(false)).c_str());
    std::printf("outputs:\n%s", describe(session.ports(true)).c_str());
    return 0;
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
        const int port = session.find("vx5 demo keyboard", false);
        if (port == 0)
            return 1;
        Printer printer(session.transport());
        session.transport().registerMIDIobserver(&printer);
        session.transport().openInput(port);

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
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (printer.messages() < expected && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        played = printer.messages();
        session.transport().closeInput();
    }
    disposeEndpoint(source);
    return played == 10 ? 0 : fail("the demo's messages did not all arrive");
}

// Where port identities are kept: --settings DIR, or $XDG_CONFIG_HOME/vx5.
QString settingsFolder(const char* given)
{
    if (given)
        return QString::fromLocal8Bit(given);
    const QByteArray config = qgetenv("XDG_CONFIG_HOME");
    return (config.isEmpty() ? QDir::homePath() + QStringLiteral("/.config")
                             : QString::fromLocal8Bit(config)) +
           QStringLiteral("/vx5");
}

} // namespace

int main(int argc, char** argv)
{
    const sigset_t stopSignals = blockStopSignals();
    const char* settings = nullptr;
    const char* backend = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((option == "--settings" || option == "--backend") && i + 1 < argc) {
            (option == "--settings" ? settings : backend) = argv[++i];
            continue;
        }
        std::fputs(kUsage, stderr);
        return fail("unknown option " + text(QString::fromStdString(option)));
    }
    if (i == argc) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const std::string command = argv[i++];
    for (const CommandHelp& help : kCommandHelp) {
        if (command == help.name && i < argc &&
            (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
            std::fputs(help.text, stdout);
            return 0;
        }
    }

    if (backend) {
        const std::string b = backend;
        if (b != "jack" && b != "inprocess")
            return fail("--backend is jack or inprocess");
        using vx5::midi::Backend;
        if (!vx5::midi::selectBackend(b == "jack" ? Backend::Jack : Backend::InProcess))
            return fail("no JACK server answers");
    }
    const QString folder = settingsFolder(settings);
    if (!QDir().mkpath(folder))
        return fail("cannot make the settings folder " + text(folder));
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, folder);

    if (command == "list")
        return i == argc ? list() : fail("list takes no arguments");
    if (command == "monitor")
        return monitor(argc - i, argv + i, stopSignals);
    if (command == "send")
        return send(argc - i, argv + i);
    if (command == "demo")
        return i == argc ? demo() : fail("demo takes no arguments");
    std::fputs(kUsage, stderr);
    return fail("unknown command " + text(QString::fromStdString(command)));
}
