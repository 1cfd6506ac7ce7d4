#include "jack_backend.h"

#include <jack/midiport.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vx5::midi::detail {
namespace {

std::atomic<JackBackend::CycleHook> s_cycleHook{nullptr};

constexpr std::size_t kInputHeader = 8;  // frame, size
constexpr std::size_t kOutputHeader = 4; // size
// Input is looked at just after each process cycle of ours has ended: the
// receive thread sleeps until the next cycle is due to begin, plus a margin
// for the clients that run before ours, and then in short steps until ours
// has run. When the server's cycle timing is not known or not kept (a
// stalled server), it looks at this interval instead.
constexpr auto kPollInterval = std::chrono::microseconds(500);
constexpr auto kCycleMargin = std::chrono::microseconds(30);
constexpr auto kStep = std::chrono::microseconds(50);
// A packet list grows to about this size before it is handed on.
constexpr qsizetype kListBatch = 64 * 1024;

void silent(const char*) {}

// The server runs the clients of its graph one after the other, and a
// client reads a port's buffer only after the client that wrote it has
// finished its cycle. libjack orders them with means of its own that
// ThreadSanitizer cannot see, so the order is told to it here: each cycle
// begins after the cycles that ended before it.
#if defined(__SANITIZE_THREAD__)
char s_graphOrder;
void cycleBegins()
{
    __tsan_acquire(&s_graphOrder);
}
void cycleEnds()
{
    __tsan_release(&s_graphOrder);
}
#else
void cycleBegins() {}
void cycleEnds() {}
#endif

// libjack reports a server that does not answer on standard error; the
// service reports through its results, so opening is quiet. The library's
// own reporters are put back afterwards, for the host's sake.
jack_client_t* openQuietly(const QByteArray& name)
{
    static std::mutex reporters;
    std::lock_guard lock(reporters);
    void (*error)(const char*) = jack_error_callback;
    void (*info)(const char*) = jack_info_callback;
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name.constData(), JackNoStartServer, &status);
    jack_set_error_function(error);
    jack_set_info_function(info);
    return client;
}

std::uint32_t peek32(const ByteRing& ring, std::size_t offset = 0)
{
    std::uint32_t value = 0;
    ring.peek(&value, sizeof value, offset);
    return value;
}

} // namespace

void JackBackend::setCycleHook(CycleHook hook)
{
    s_cycleHook.store(hook);
}

void JackBackend::otherClientCycle(bool begin)
{
    if (begin)
        cycleBegins();
    else
        cycleEnds();
}

JackBackend* JackBackend::open()
{
    jack_client_t* jack = openQuietly("MIDI Client");
    if (!jack)
        return nullptr;
    // The service keeps the first backend that opens, for the rest of the
    // process. It outlives every static object, but its JACK clients are
    // closed when the process ends, so that the server sees them go and
    // libjack's threads end with them.
    static JackBackend* s_opened = nullptr;
    auto* opened = new JackBackend(jack);
    if (jack_activate(jack) != 0) {
        opened->m_dead.store(true);
        opened->closeAll();
        jack_client_close(jack);
        return nullptr; // the backend stays allocated: libjack may still hold `this`
    }
    s_opened = opened;
    std::atexit([] { s_opened->closeAll(); });
    return s_opened;
}

JackBackend::JackBackend(jack_client_t* jack) : m_jack(jack)
{
    jack_set_process_callback(m_jack, process, this);
    jack_on_info_shutdown(m_jack, shutDown, &m_dead);
    // The buffer of a JACK MIDI port holds its events and some bookkeeping;
    // an event that takes more than half of it is refused rather than left
    // in the queue for good.
    const std::size_t buffer = jack_port_type_get_buffer_size(m_jack, JACK_DEFAULT_MIDI_TYPE);
    m_maxEvent = buffer > 0 ? buffer / 2 : 4096;
    m_receiveThread = std::thread([this] { receiveLoop(); });
}

JackBackend::~JackBackend()
{
    closeAll();
}

void JackBackend::closeAll()
{
    std::vector<MIDIClientRef> clients;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        for (const auto& [handle, client] : m_clients)
            clients.push_back(handle);
    }
    for (MIDIClientRef client : clients)
        disposeClient(client);
    bool live;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // From now on everything answers as on a server that has gone.
        live = !m_dead.exchange(true);
    }
    m_wake.notify_all();
    m_receiveThread.join();
    // A client whose server has gone is left as it is; its threads have
    // ended with the server.
    if (live) {
        jack_deactivate(m_jack);
        jack_client_close(m_jack);
    }
}

void JackBackend::shutDown(jack_status_t, const char*, void* arg)
{
    // Called by libjack when the server goes away or drops the client. Only
    // a flag: what follows answers as for ports that are gone.
    static_cast<std::atomic<bool>*>(arg)->store(true);
}

// ---------------------------------------------------------------------------
// The real-time side

int JackBackend::process(jack_nframes_t frames, void* arg)
{
    auto& self = *static_cast<JackBackend*>(arg);
    cycleBegins();
    self.m_inCycle.store(true);
    if (CycleHook hook = s_cycleHook.load())
        hook(true);
    const jack_nframes_t start = jack_last_frame_time(self.m_jack);
    for (std::atomic<Port*>& slot : self.m_slots) {
        Port* port = slot.load();
        if (!port)
            continue;
        if (port->isInput)
            self.processInput(*port, frames, start);
        else
            processOutput(*port, frames);
    }
    if (CycleHook hook = s_cycleHook.load())
        hook(false);
    // In this order: who sees the frame sees the count (untilInput).
    self.m_cycles.fetch_add(1);
    self.m_cycleFrame.store(start);
    self.m_inCycle.store(false);
    cycleEnds();
    return 0;
}

void JackBackend::processInput(Port& port, jack_nframes_t frames, jack_nframes_t start)
{
    void* buffer = jack_port_get_buffer(port.jackPort, frames);
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0)
            continue;
        const std::uint32_t header[2] = {start + event.time,
                                         static_cast<std::uint32_t>(event.size)};
        if (!port.ring->write(header, kInputHeader, event.buffer, event.size))
            m_dropped.fetch_add(1, std::memory_order_relaxed); // counted, not hidden
    }
}

void JackBackend::processOutput(Port& port, jack_nframes_t frames)
{
    void* buffer = jack_port_get_buffer(port.jackPort, frames);
    jack_midi_clear_buffer(buffer);
    // In order, at the start of the cycle; what does not fit waits in the
    // ring for the next cycle.
    ByteRing& ring = *port.ring;
    while (ring.readSpace() >= kOutputHeader) {
        const std::uint32_t size = peek32(ring);
        jack_midi_data_t* out = jack_midi_event_reserve(buffer, 0, size);
        if (!out)
            break;
        ring.read(nullptr, kOutputHeader);
        ring.read(out, size);
    }
}

void JackBackend::waitForCycle() const
{
    // The slot was cleared before this is called. A cycle that began before
    // that may still hold the port; one that begins later cannot.
    const std::uint64_t seen = m_cycles.load();
    while (m_inCycle.load() && m_cycles.load() == seen && !m_dead.load())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// ---------------------------------------------------------------------------
// Clients and ports

OSStatus JackBackend::createClient(const QByteArray& name, MIDIClientRef* handle)
{
    std::lock_guard lock(m_mutex);
    if (m_stopping || m_dead.load())
        return kStatusServiceFailed;
    auto client = std::make_unique<Client>();
    client->handle = newHandle();
    client->name = name;
    *handle = client->handle;
    m_clients.emplace(client->handle, std::move(client));
    return kStatusOK;
}

OSStatus JackBackend::disposeClient(MIDIClientRef handle)
{
    std::vector<MIDIPortRef> ports;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_clients.find(handle);
        if (it == m_clients.end())
            return kStatusInvalidClient;
        ports = it->second->ports;
    }
    for (MIDIPortRef port : ports)
        disposePort(port);
    std::lock_guard lock(m_mutex);
    m_clients.erase(handle);
    return kStatusOK;
}

OSStatus JackBackend::createInputPort(MIDIClientRef client, const QByteArray& name,
                                      MIDIReadProc readProc, void* refCon, MIDIPortRef* port)
{
    auto made = std::make_shared<Port>();
    made->isInput = true;
    made->readProc = readProc;
    made->refCon = refCon;
    return registerPort(client, name, std::move(made), port);
}

OSStatus JackBackend::createOutputPort(MIDIClientRef client, const QByteArray& name,
                                       MIDIPortRef* port)
{
    return registerPort(client, name, std::make_shared<Port>(), port);
}

OSStatus JackBackend::registerPort(MIDIClientRef client, const QByteArray& name,
                                   std::shared_ptr<Port> made, MIDIPortRef* port)
{
    made->name = name;
    made->ring = std::make_unique<ByteRing>(kRingBytes);
    std::lock_guard lock(m_mutex);
    auto it = m_clients.find(client);
    if (it == m_clients.end())
        return kStatusInvalidClient;
    Client& owner = *it->second;
    auto free = std::find_if(m_slots.begin(), m_slots.end(),
                             [](const auto& s) { return s.load() == nullptr; });
    if (m_dead.load() || free == m_slots.end())
        return kStatusServiceFailed;
    made->jackName = uniqueJackName(name);
    made->jackPort = reuseIdle(made->isInput, made->jackName);
    if (!made->jackPort)
        made->jackPort =
            jack_port_register(m_jack, made->jackName.constData(), JACK_DEFAULT_MIDI_TYPE,
                               made->isInput ? JackPortIsInput : JackPortIsOutput, 0);
    if (!made->jackPort)
        return kStatusServiceFailed;
    m_jackNames.insert(made->jackName);
    made->handle = newHandle();
    made->client = &owner;
    made->slot = static_cast<std::size_t>(free - m_slots.begin());
    owner.ports.push_back(made->handle);
    m_ports.emplace(made->handle, made);
    free->store(made.get()); // the process callback takes it from the next cycle on
    *port = made->handle;
    if (made->isInput)
        m_wake.notify_all(); // the receive thread starts looking
    return kStatusOK;
}

std::shared_ptr<JackBackend::Port> JackBackend::takePort(MIDIPortRef handle)
{
    auto it = m_ports.find(handle);
    if (it == m_ports.end())
        return nullptr;
    std::shared_ptr<Port> port = std::move(it->second);
    m_ports.erase(it);
    std::erase(port->client->ports, handle);
    m_slots[port->slot].store(nullptr);
    return port;
}

QByteArray JackBackend::uniqueJackName(const QByteArray& name) const
{
    // All ports of the process share one JACK client, whose port names must
    // differ: a name already in use gets the lowest free number from 2 on
    // after a space ("Input port", "Input port 2", "Input port 3", ...).
    if (!m_jackNames.contains(name))
        return name;
    for (int n = 2;; ++n) {
        QByteArray candidate = name + ' ' + QByteArray::number(n);
        if (!m_jackNames.contains(candidate))
            return candidate;
    }
}

// JACK ports are never unregistered while the client is active. libjack
// keeps a client's ports in a list that its notification thread walks
// whenever the server asks it to recompute latencies, which the server does
// after every change of the graph, by any program, at a time of its own;
// jack_port_unregister takes the port out of that list on the caller's
// thread with no lock, and the notification thread then follows a freed
// node. So a port that goes is disconnected and kept, renamed "unused" (or
// "unused 2", ...), hidden from our sources and destinations, and the next
// port of its direction takes it over under its own name.
jack_port_t* JackBackend::reuseIdle(bool isInput, const QByteArray& jackName)
{
    auto it = std::find_if(m_idle.begin(), m_idle.end(),
                           [&](const Idle& idle) { return idle.isInput == isInput; });
    if (it == m_idle.end())
        return nullptr;
    if (jack_port_rename(m_jack, it->port, jackName.constData()) != 0)
        return nullptr;
    // Whatever another program connected to it while it was unused goes.
    jack_port_disconnect(m_jack, it->port);
    m_jackNames.erase(it->jackName);
    jack_port_t* port = it->port;
    m_idle.erase(it);
    return port;
}

void JackBackend::releasePort(const std::shared_ptr<Port>& port)
{
    waitForCycle();
    port->gate.close(); // the read procedure is not running and will not run
    std::lock_guard lock(m_mutex);
    if (m_dead.load())
        return;
    jack_port_disconnect(m_jack, port->jackPort);
    Idle idle{port->jackPort, port->isInput, uniqueJackName("unused"), {}};
    if (jack_port_rename(m_jack, port->jackPort, idle.jackName.constData()) == 0) {
        m_jackNames.erase(port->jackName);
        m_jackNames.insert(idle.jackName);
    } else {
        idle.jackName = port->jackName; // it keeps its name, which stays taken
    }
    idle.fullName = jack_port_name(port->jackPort);
    m_idle.push_back(std::move(idle));
}

void JackBackend::flushOutput(const Port& port) const
{
    // What was sent before the port goes is written out first: the process
    // callback empties the ring, and the cycle that took the last bytes
    // hands them on. Bounded, for a server that has stopped calling.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto running = [&] { return !m_dead.load() && std::chrono::steady_clock::now() < limit; };
    while (port.ring->readSpace() > 0 && running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t emptied = m_cycles.load();
    while (m_cycles.load() < emptied + 2 && running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OSStatus JackBackend::disposePort(MIDIPortRef handle)
{
    std::shared_ptr<Port> port;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_ports.find(handle);
        if (it != m_ports.end())
            port = it->second;
    }
    if (port && !port->isInput)
        flushOutput(*port);
    {
        std::lock_guard lock(m_mutex);
        port = takePort(handle);
    }
    if (!port)
        return kStatusInvalidPort;
    releasePort(port);
    return kStatusOK;
}

// ---------------------------------------------------------------------------
// Endpoints

std::vector<QByteArray> JackBackend::portNames(unsigned long flags)
{
    std::vector<QByteArray> names;
    if (m_dead.load())
        return names;
    const char** ports = jack_get_ports(m_jack, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    for (const char** p = ports; p && *p; ++p) {
        const bool unused = std::any_of(m_idle.begin(), m_idle.end(),
                                        [&](const Idle& idle) { return idle.fullName == *p; });
        if (!unused)
            names.emplace_back(*p);
    }
    if (ports)
        jack_free(ports);
    return names;
}

MIDIEndpointRef JackBackend::endpointFor(const QByteArray& name)
{
    // A port keeps its handle for as long as the process runs, also when it
    // goes and comes back under the same name.
    auto it = m_endpointByName.find(name);
    if (it != m_endpointByName.end())
        return it->second;
    const MIDIEndpointRef handle = newHandle();
    m_endpointByName.emplace(name, handle);
    m_endpointNames.emplace(handle, name);
    return handle;
}

jack_port_t* JackBackend::endpointPort(MIDIEndpointRef endpoint, QByteArray* name)
{
    auto it = m_endpointNames.find(endpoint);
    if (it == m_endpointNames.end() || m_dead.load())
        return nullptr;
    *name = it->second;
    return jack_port_by_name(m_jack, name->constData());
}

ItemCount JackBackend::sourceCount()
{
    std::lock_guard lock(m_mutex);
    return portNames(JackPortIsOutput).size();
}

ItemCount JackBackend::destinationCount()
{
    std::lock_guard lock(m_mutex);
    return portNames(JackPortIsInput).size();
}

MIDIEndpointRef JackBackend::source(ItemCount index)
{
    std::lock_guard lock(m_mutex);
    const auto names = portNames(JackPortIsOutput);
    return index < names.size() ? endpointFor(names[index]) : 0;
}

MIDIEndpointRef JackBackend::destination(ItemCount index)
{
    std::lock_guard lock(m_mutex);
    const auto names = portNames(JackPortIsInput);
    return index < names.size() ? endpointFor(names[index]) : 0;
}

OSStatus JackBackend::name(MIDIObjectRef object, std::optional<QByteArray>* value)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_clients.find(object); it != m_clients.end()) {
        *value = it->second->name;
        return kStatusOK;
    }
    if (auto it = m_ports.find(object); it != m_ports.end()) {
        *value = it->second->name;
        return kStatusOK;
    }
    QByteArray endpointName;
    if (!endpointPort(object, &endpointName))
        return kStatusUnknownEndpoint;
    *value = endpointName;
    return kStatusOK;
}

OSStatus JackBackend::connectSource(MIDIPortRef handle, MIDIEndpointRef source, void* connRefCon)
{
    std::lock_guard lock(m_mutex);
    auto it = m_ports.find(handle);
    if (it == m_ports.end() || !it->second->isInput)
        return kStatusInvalidPort;
    Port& port = *it->second;
    QByteArray sourceName;
    jack_port_t* jackSource = endpointPort(source, &sourceName);
    if (!jackSource)
        return kStatusUnknownEndpoint;
    if (!(jack_port_flags(jackSource) & JackPortIsOutput))
        return kStatusWrongEndpointType;
    if (m_dead.load())
        return kStatusServiceFailed;
    const int result = jack_connect(m_jack, sourceName.constData(), jack_port_name(port.jackPort));
    if (result != 0 && result != EEXIST)
        return kStatusServiceFailed;
    auto existing = std::find_if(port.connections.begin(), port.connections.end(),
                                 [source](const auto& c) { return c.first == source; });
    if (existing != port.connections.end())
        existing->second = connRefCon;
    else
        port.connections.emplace_back(source, connRefCon);
    return kStatusOK;
}

// ---------------------------------------------------------------------------
// Output

OSStatus JackBackend::send(MIDIPortRef handle, MIDIEndpointRef destination,
                           const MIDIPacketList* list, std::size_t size)
{
    std::shared_ptr<Port> port;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_ports.find(handle);
        if (it == m_ports.end() || it->second->isInput)
            return kStatusInvalidPort;
        port = it->second;
        QByteArray destinationName;
        jack_port_t* jackDestination = endpointPort(destination, &destinationName);
        if (!jackDestination)
            return kStatusUnknownEndpoint;
        if (!(jack_port_flags(jackDestination) & JackPortIsInput))
            return kStatusWrongEndpointType;
        if (m_dead.load())
            return kStatusServiceFailed;
        // Sending aims the port at the destination. A JACK port reaches all
        // it is connected to, so earlier destinations stay connected.
        if (!port->connectedTo.contains(destinationName)) {
            const int result =
                jack_connect(m_jack, jack_port_name(port->jackPort), destinationName.constData());
            if (result != 0 && result != EEXIST)
                return kStatusServiceFailed;
            port->connectedTo.insert(destinationName);
        }
    }

    std::size_t needed = 0;
    PacketListReader reader(list, size);
    PacketView packet;
    while (reader.next(packet)) {
        if (packet.length > m_maxEvent)
            return kStatusServiceFailed; // no JACK buffer could ever take it
        needed += packet.length ? kOutputHeader + packet.length : 0;
    }
    // All or nothing: a list is never sent in part.
    std::lock_guard lock(port->sendLock);
    if (port->ring->writeSpace() < needed)
        return kStatusServiceFailed;
    PacketListReader again(list, size);
    while (again.next(packet)) {
        const auto length = static_cast<std::uint32_t>(packet.length);
        if (length)
            port->ring->write(&length, kOutputHeader, packet.data, length);
    }
    return kStatusOK;
}

// ---------------------------------------------------------------------------
// Input, on the receive thread

MIDITimeStamp JackBackend::hostTimeOf(jack_nframes_t frame)
{
    const MIDITimeStamp now = AudioGetCurrentHostTime();
    if (m_dead.load())
        return now;
    const jack_nframes_t rate = jack_get_sample_rate(m_jack);
    const auto age = static_cast<std::int32_t>(jack_frame_time(m_jack) - frame);
    if (rate == 0 || age <= 0)
        return now;
    const MIDITimeStamp ago = static_cast<MIDITimeStamp>(age) * 1'000'000'000u / rate;
    return ago < now ? now - ago : now;
}

void JackBackend::drain(Port& port, void* connRefCon, std::vector<std::uint8_t>& scratch)
{
    QByteArray list;
    const auto handOn = [&] {
        if (list.isEmpty())
            return;
        if (port.gate.enter()) {
            port.readProc(reinterpret_cast<const MIDIPacketList*>(list.constData()), port.refCon,
                          connRefCon);
            port.gate.leave();
        }
        list.clear();
    };
    ByteRing& ring = *port.ring;
    while (ring.readSpace() >= kInputHeader) {
        const std::uint32_t frame = peek32(ring);
        const std::uint32_t size = peek32(ring, 4);
        ring.read(nullptr, kInputHeader);
        scratch.resize(size);
        ring.read(scratch.data(), size);
        // One packet per event; longer events become several packets.
        appendPackets(list, hostTimeOf(frame), scratch.data(), size);
        if (list.size() >= kListBatch)
            handOn();
    }
    handOn();
}

std::chrono::microseconds JackBackend::untilInput(std::uint64_t drained) const
{
    using std::chrono::microseconds;
    const jack_nframes_t ended = m_cycleFrame.load(); // before the count, see process()
    if (m_cycles.load() != drained)
        return microseconds(0); // a cycle has ended since the last look
    jack_nframes_t frame = 0;
    jack_time_t begun = 0;
    jack_time_t next = 0;
    float period = 0;
    if (m_dead.load() || jack_get_cycle_times(m_jack, &frame, &begun, &next, &period) != 0 ||
        period <= 0 || next <= begun)
        return kPollInterval;
    const jack_time_t now = jack_get_time();
    const auto periodUs = static_cast<jack_time_t>(period);
    if (ended != frame) {
        // The current cycle has begun but ours in it has not ended yet.
        return now < begun + periodUs ? kStep : kPollInterval;
    }
    if (now >= next + periodUs)
        return kPollInterval; // the next cycle is overdue: not kept to time
    if (now >= next)
        return kStep;
    return microseconds(next - now) + kCycleMargin;
}

void JackBackend::receiveLoop()
{
    // Sleeps end within a microsecond of their time rather than the usual
    // 50: the waits here are short.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    std::vector<std::uint8_t> scratch;
    std::vector<std::pair<std::shared_ptr<Port>, void*>> inputs;
    std::uint64_t drained = m_cycles.load(); // input of these cycles is taken
    for (;;) {
        inputs.clear();
        {
            std::unique_lock lock(m_mutex);
            const auto anyInput = [this] {
                return std::any_of(m_ports.begin(), m_ports.end(),
                                   [](const auto& p) { return p.second->isInput; });
            };
            // Idle while there is no input port; looks after each cycle
            // while there is.
            if (!anyInput())
                m_wake.wait(lock, [&] { return m_stopping || anyInput(); });
            else if (const auto wait = untilInput(drained); wait.count() > 0)
                m_wake.wait_for(lock, wait, [&] { return m_stopping; });
            if (m_stopping)
                return;
            for (const auto& [handle, port] : m_ports) {
                if (!port->isInput)
                    continue;
                // Lists go out with the reference of the first source
                // connected through the service; a port that other programs
                // connected by themselves delivers with a null reference.
                inputs.emplace_back(
                    port, port->connections.empty() ? nullptr : port->connections.front().second);
            }
        }
        // What the cycles counted so far wrote is in the rings now.
        drained = m_cycles.load();
        for (const auto& [port, connRefCon] : inputs)
            drain(*port, connRefCon, scratch);
    }
}

} // namespace vx5::midi::detail
