// vx5-host-demo: a host application that drives its process with its own
// event loop and draws its own X11 window, and shows Qt content inside that
// window: a live MIDI monitor. A source of the in-process MIDI service plays
// a little pattern into the transport (with a JACK server running, the
// transport listens to the server's first source instead); the observers hand
// every message to the GUI thread as a marshalled call. Beside the messages
// it shows the MIDI service's ports, kept current: when the service tells of
// changed ports, a marshalled call makes a fresh accessor on the GUI thread
// and shows its ports (and prints them, one line per change, to standard
// output).
//
//   vx5-host-demo [--seconds N] [--screenshot FILE.png]
//
// --seconds N    quit after N seconds (default: run until SIGINT or SIGTERM)
// --screenshot   save the host window as the X server shows it, just before
//                quitting
#include <vx5/host.h>
#include <vx5/midi.h>
#include <vx5/qtoptserver.h>
#include <vx5/transport.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr short kWidth = 640, kHeight = 420;
constexpr short kMargin = 16, kCaption = 44;
const char kSourceName[] = "vx5 demo keyboard";

// The Qt side: a title, the list of messages, newest at the bottom, and
// beside it the ports there are.
class MidiMonitor : public QWidget {
public:
    MidiMonitor()
    {
        auto* layout = new QVBoxLayout(this);
        auto* title = new QLabel("MIDI monitor (Qt, inside the host's window)");
        title->setStyleSheet("font-weight: bold; color: #1d3557;");
        layout->addWidget(title);
        auto* row = new QHBoxLayout;
        layout->addLayout(row);
        m_list = new QListWidget;
        m_list->setStyleSheet("font-family: monospace; background: #f1faee;");
        row->addWidget(m_list, 5);
        auto* side = new QVBoxLayout;
        row->addLayout(side, 2);
        auto* portsTitle = new QLabel("Ports (live)");
        portsTitle->setStyleSheet("font-weight: bold; color: #1d3557;");
        side->addWidget(portsTitle);
        m_ports = new QListWidget;
        m_ports->setStyleSheet("background: #fefae0;");
        side->addWidget(m_ports);
        setAutoFillBackground(true);
        setStyleSheet("background: #a8dadc;");
    }
    void showPorts(const QStringList& inputs, const QStringList& outputs)
    {
        m_ports->clear();
        for (const auto& [heading, names] : {std::pair{"Inputs", &inputs}, {"Outputs", &outputs}}) {
            auto* item = new QListWidgetItem(heading, m_ports);
            QFont bold = item->font();
            bold.setBold(true);
            item->setFont(bold);
            if (names->isEmpty())
                m_ports->addItem("  (none)");
            for (const QString& name : *names)
                m_ports->addItem("  " + name);
        }
    }
    void add(const QString& line)
    {
        m_list->addItem(line);
        while (m_list->count() > 200)
            delete m_list->takeItem(0);
        m_list->scrollToBottom();
        ++shown;
    }
    int shown = 0;

private:
    QListWidget* m_list;
    QListWidget* m_ports;
};

// Runs on the GUI thread: the event owns `line` and frees it afterwards.
void showLine(QObject* receiver, QString* line)
{
    if (auto* monitor = dynamic_cast<MidiMonitor*>(receiver))
        monitor->add(*line);
}

// Whether the port list still follows the service; false once the demo
// ends, so that a refresh still queued shows nothing of the closing down.
bool g_portsLive = true;

// Runs on the GUI thread, at the start and after each change the service
// tells of: a fresh accessor (the one the demo opened its input with is a
// snapshot) and a transport on it give the ports' names.
void refreshPorts(QObject* receiver)
{
    auto* monitor = dynamic_cast<MidiMonitor*>(receiver);
    if (!monitor || !g_portsLive)
        return;
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5", "host demo");
    TMIDITransport_vx5* transport = MIDITransportInstance(accessor);
    QStringList inputs, outputs;
    for (int port = 1; port <= transport->numberOfInputs(); ++port)
        inputs.append(transport->friendlyName(transport->getInpPortDescriptor(port)));
    for (int port = 1; port <= transport->numberOfOutputs(); ++port)
        outputs.append(transport->friendlyName(transport->getOutPortDescriptor(port)));
    transport->Release();
    accessor->Release();
    monitor->showPorts(inputs, outputs);
    std::printf("vx5-host-demo: ports: inputs [%s] outputs [%s]\n",
                qUtf8Printable(inputs.join(", ")), qUtf8Printable(outputs.join(", ")));
    std::fflush(stdout);
}

QString describe(const unsigned char* b, int length)
{
    QString hex;
    for (int i = 0; i < length && i < 8; ++i)
        hex += QString::asprintf("%02X ", b[i]);
    if (length > 8)
        hex += "... ";
    const int channel = (b[0] & 0x0F) + 1;
    static const char* const names[] = {"C",  "C#", "D",  "D#", "E",  "F",
                                        "F#", "G",  "G#", "A",  "A#", "B"};
    QString what;
    switch (b[0] & 0xF0) {
    case 0x80:
    case 0x90:
        if (length >= 3) {
            const bool on = (b[0] & 0xF0) == 0x90 && b[2] > 0;
            what = QString::asprintf("%-9s ch %2d  %s%d  velocity %d", on ? "Note on" : "Note off",
                                     channel, names[b[1] % 12], b[1] / 12 - 1, b[2]);
        }
        break;
    case 0xB0:
        if (length >= 3)
            what = QString::asprintf("%-9s ch %2d  controller %d = %d", "Control", channel, b[1],
                                     b[2]);
        break;
    case 0xF0:
        if (b[0] == 0xF0)
            what = QString::asprintf("SysEx     %d bytes", length);
        break;
    }
    return QString("%1 %2").arg(hex, -9).arg(what);
}

// Observes the transport: channel data arrives on the MIDI service's receive
// thread, system-exclusive messages on the transport's push thread. Each goes
// to the monitor as a marshalled call.
class Observer : public TMIDIReaderRefConInterface {
public:
    explicit Observer(MidiMonitor* monitor) : m_monitor(monitor) {}
    int read(int length, const void* data, bool, bool) override
    {
        if (length <= 0 || !CAppServer_vx5::s_marshallDispatcher)
            return length;
        received.fetch_add(1);
        const QString line = describe(static_cast<const unsigned char*>(data), length);
        QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                                new TMarshallEvent_vx5(m_monitor, showLine, new QString(line)));
        return length;
    }
    std::atomic<int> received{0};

private:
    MidiMonitor* m_monitor;
};

// The pattern the demo source plays: an arpeggio, a controller sweep and now
// and then a system-exclusive message.
struct Player {
    vx5::midi::MIDIEndpointRef source = 0;
    int step = 0;
    int lastNote = -1;

    static void tick(EventLoopTimerRef, void* self) { static_cast<Player*>(self)->play(); }
    void play()
    {
        static const unsigned char notes[] = {60, 64, 67, 72, 67, 64};
        if (lastNote >= 0) {
            const unsigned char off[] = {0x80, static_cast<unsigned char>(lastNote), 0x40};
            vx5::midi::sendFromSource(source, off, sizeof off);
        }
        lastNote = notes[step % 6];
        const unsigned char on[] = {0x90, static_cast<unsigned char>(lastNote),
                                    static_cast<unsigned char>(80 + step % 40)};
        vx5::midi::sendFromSource(source, on, sizeof on);
        if (step % 4 == 3) {
            const unsigned char cc[] = {0xB0, 0x07, static_cast<unsigned char>((step * 9) % 128)};
            vx5::midi::sendFromSource(source, cc, sizeof cc);
        }
        if (step % 8 == 7) {
            const unsigned char sysex[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
            vx5::midi::sendFromSource(source, sysex, sizeof sysex);
        }
        ++step;
    }
};

// The host's own drawing: its background, caption and status line.
struct HostChrome {
    WindowRef window = 0;
    const Observer* observer = nullptr;
    const char* backend = "";

    static void tick(EventLoopTimerRef, void* self) { static_cast<HostChrome*>(self)->draw(); }
    void draw() const
    {
        DrawingPortState saved;
        SaveDrawingPortState(&saved);
        SetPort(GetWindowPort(window));
        const RGBColor background{0x2B00, 0x2D00, 0x4200}, text{0xFFFF, 0xFFFF, 0xFFFF},
            accent{0xE600, 0x3900, 0x4600};
        RGBForeColor(&background);
        // The pane covers the middle; painting under it changes nothing there.
        const Rect all{0, 0, kHeight, kWidth};
        PaintRect(&all);
        RGBForeColor(&accent);
        PenSize(2, 2);
        const Rect frame{short(kCaption - 4), short(kMargin - 4), short(kHeight - kMargin + 4),
                         short(kWidth - kMargin + 4)};
        FrameRect(&frame);
        RGBForeColor(&text);
        TextFace(bold);
        TextSize(14);
        MoveTo(kMargin, 20);
        const std::string caption = "vx5 host demo - this frame is drawn by the host";
        DrawText(caption.data(), 0, short(caption.size()));
        TextFace(normal);
        TextSize(13);
        MoveTo(kMargin, 36);
        const std::string status =
            "MIDI service: " + std::string(backend) +
            "   messages received: " + std::to_string(observer ? observer->received.load() : 0);
        DrawText(status.data(), 0, short(status.size()));
        RestoreDrawingPortState(&saved);
    }
};

void quitLoop(EventLoopTimerRef, void*)
{
    QuitApplicationEventLoop();
}

void onSignal(int)
{
    QuitApplicationEventLoop();
}

// The window's pixels as the X server has them, from the root window.
bool saveScreenshot(WindowRef window, const char* path)
{
    SyncWindowSystem();
    Rect r;
    if (GetWindowBounds(window, kWindowStructureRgn, &r) != noErr)
        return false;
    xcb_connection_t* xcb = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(xcb)) {
        xcb_disconnect(xcb);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    const int w = r.right - r.left, h = r.bottom - r.top;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        xcb, xcb_get_image(xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, root, r.left, r.top, w, h, ~0u),
        nullptr);
    bool saved = false;
    if (image && xcb_get_image_data_length(image) >= w * h * 4) {
        // 24-bit true colour in 32-bit pixels, the layout of Format_RGB32.
        const QImage view(xcb_get_image_data(image), w, h, w * 4, QImage::Format_RGB32);
        saved = view.copy().save(QString::fromLocal8Bit(path), "PNG");
    }
    std::free(image);
    xcb_disconnect(xcb);
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 0;
    const char* screenshot = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--screenshot") && i + 1 < argc)
            screenshot = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--screenshot FILE.png]\n", argv[0]);
            return 2;
        }
    }

    // The host's window, drawn by the host.
    WindowRef window = 0;
    const Rect bounds{40, 40, short(40 + kHeight), short(40 + kWidth)};
    if (const OSStatus status = CreateNewWindow(&bounds, &window); status != noErr) {
        std::fprintf(stderr, "vx5-host-demo: no X server on DISPLAY (status %d)\n", int(status));
        return 1;
    }
    // The pane in which the Qt content sits, a window of the host's own
    // inside its main window.
    WindowRef pane = 0;
    const Rect paneBounds{kCaption, kMargin, short(kHeight - kMargin), short(kWidth - kMargin)};
    CreateChildWindow(window, &paneBounds, &pane);
    ShowWindow(pane);
    ShowWindow(window);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // Qt, hosted: the server makes the application object and its pump.
    CAppServer_vx5* server = CAppServer_vx5::Instance();
    const QPoint at(0, 0);
    const QSize size(paneBounds.right - paneBounds.left, paneBounds.bottom - paneBounds.top);
    auto* wrapper = new CForeignWindowWrapper_vx5(int(pane), &at, &size);
    auto* monitor = new MidiMonitor;
    wrapper->setCentralWidget(monitor);

    // Opening the MIDI side is the busy action: the wait cursor shows until
    // the host loop turns again. The port registry goes to a directory of
    // this run, not to the machine's settings.
    CAppServer_vx5::PrepareForBusyAction();
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
    const bool inProcess = vx5::midi::activeBackend() == vx5::midi::Backend::InProcess;
    // The port list follows the service: whenever it tells of changed ports
    // (from here on, the demo's own source too), a refresh is posted to the
    // GUI thread. The service calls on a thread of its own, so the call only
    // posts.
    vx5::midi::setPortsChangedCallback([monitor] {
        QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                                new TMarshallEvent_vx5(monitor, refreshPorts));
    });
    Player player;
    if (inProcess)
        player.source = vx5::midi::createSource(QByteArray(kSourceName));
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5", "host demo");
    TMIDITransport_vx5* transport = MIDITransportInstance(accessor);
    Observer observer(monitor);
    transport->registerMIDIobserver(&observer);
    int input = 0;
    for (int port = 1; port <= transport->numberOfInputs() && !input; ++port)
        if (!inProcess || transport->friendlyName(transport->getInpPortDescriptor(port))
                              .contains(QLatin1String(kSourceName)))
            input = port;
    if (input)
        transport->openInput(input);
    monitor->add(QString("listening to input %1 of %2: %3")
                     .arg(input)
                     .arg(transport->numberOfInputs())
                     .arg(input ? transport->friendlyName(transport->getInpPortDescriptor(input))
                                : QString("none")));

    // The port list as it is now; the changes follow.
    refreshPorts(monitor);

    // The host's timers: the player, the host's own drawing, the end.
    HostChrome chrome{window, &observer, inProcess ? "in-process" : "JACK"};
    EventLoopTimerUPP playUPP = NewEventLoopTimerUPP(&Player::tick);
    EventLoopTimerUPP drawUPP = NewEventLoopTimerUPP(&HostChrome::tick);
    EventLoopTimerUPP quitUPP = NewEventLoopTimerUPP(&quitLoop);
    EventLoopTimerRef playTimer = nullptr, drawTimer = nullptr, quitTimer = nullptr;
    if (inProcess)
        InstallEventLoopTimer(GetMainEventLoop(), 0.2, 0.15, playUPP, &player, &playTimer);
    InstallEventLoopTimer(GetMainEventLoop(), 0.0, 0.25, drawUPP, &chrome, &drawTimer);
    if (seconds > 0)
        InstallEventLoopTimer(GetMainEventLoop(), seconds, 0, quitUPP, nullptr, &quitTimer);

    RunApplicationEventLoop();

    // The source stops and the input closes; what was received meanwhile is
    // shown by a last turn of the host's loop, then the picture is taken.
    if (playTimer)
        RemoveEventLoopTimer(playTimer);
    if (quitTimer)
        RemoveEventLoopTimer(quitTimer);
    // No call of the callback runs once this returns; refreshes still
    // queued do nothing.
    vx5::midi::setPortsChangedCallback({});
    g_portsLive = false;
    transport->closeInput();
    transport->Release();
    accessor->Release();
    if (player.source)
        vx5::midi::disposeEndpoint(player.source);
    RunCurrentEventLoop(0.3);
    RemoveEventLoopTimer(drawTimer);
    chrome.draw();
    bool shot = true;
    if (screenshot)
        shot = saveScreenshot(window, screenshot);
    DisposeEventLoopTimerUPP(playUPP);
    DisposeEventLoopTimerUPP(drawUPP);
    DisposeEventLoopTimerUPP(quitUPP);

    const int shown = monitor->shown;
    delete wrapper;
    server->release();
    while (qApp)
        RunCurrentEventLoop(0.01);
    DisposeWindow(pane);
    DisposeWindow(window);

    std::printf("vx5-host-demo: %d MIDI messages received, %d lines shown (%s)\n",
                observer.received.load(), shown, inProcess ? "in-process" : "JACK");
    if (screenshot)
        std::printf("vx5-host-demo: screenshot %s %s\n", screenshot, shot ? "saved" : "FAILED");
    return shot ? 0 : 1;
}
