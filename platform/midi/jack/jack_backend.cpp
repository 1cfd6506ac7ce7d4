#include "jack_backend.h"

#include "../input_threads.h"

#include <jack/midiport.h>
#include <jack/thread.h>

#include <pthread.h>
#include <sched.h>

#include <QCoreApplication>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vx5::midi::detail {
namespace {

std::atomic<JackBackend::CycleHook> s_cycleHook{nullptr};

constexpr std::size_t kInputHeader = 12; // host time (8 bytes), size
constexpr std::size_t kOutputHeader = 4; // size
// What an output event is reckoned to take of a cycle beyond its bytes.
constexpr std::size_t kEventCost = 32;
// A packet list grows to about this size before it is handed on.
constexpr qsizetype kListBatch = 64 * 1024;
// How long the call that starts an attempt to reach a server waits for it.
// A server that takes longer (stopped, or swapping) is taken as gone for
// now; the attempt goes on and its client serves once it has opened.
constexpr auto kOpenWait = std::chrono::milliseconds(2500);
// How long a send waits for room in a port's output ring, which the process
// callback empties every cycle: far longer than any cycle, so only a server
// that has stopped calling us makes a send fail.
constexpr auto kSendWait = std::chrono::seconds(2);

// After input, the receive thread watches for this many of the server's
// cycles (input_threads.h) before it sleeps until input comes.
constexpr int kLingerCycles = 3;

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

// The program's name, which patchbays show for our JACK client: the
// application's name when the host has set one (or has an application
// object), else the executable's. JACK makes it unique among the clients
// of a server ("name-01") when another client already has it.
QByteArray programName()
{
    QByteArray name = QCoreApplication::applicationName().toUtf8();
    if (name.isEmpty())
        name = QByteArray(program_invocation_short_name);
    // ":" separates the client from the port in full names.
    name.replace(':', '-');
    if (name.isEmpty())
        name = "vx5";
    const auto limit = static_cast<qsizetype>(jack_client_name_size()) - 4; // room for "-01"
    if (limit > 0 && name.size() > limit) {
        name.truncate(limit);
        // Not inside a UTF-8 sequence.
        while (!name.isEmpty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
            name.chop(1);
        if (!name.isEmpty() && static_cast<unsigned char>(name.back()) >= 0xC0)
            name.chop(1);
    }
    return name;
}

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

// jack_connect's result: made, or there already (jackd2 answers EEXIST,
// PipeWire's JACK -EEXIST).
bool linked(int result)
{
    return result == 0 || result == EEXIST || result == -EEXIST;
}

std::uint32_t peek32(const ByteRing& ring, std::size_t offset = 0)
{
    std::uint32_t value = 0;
    ring.peek(&value, sizeof value, offset);
    return value;
}

// libjack calls the notification functions below on threads of its own and
// cancels those threads asynchronously, at whatever instruction they are,
// when their client is closed; the watch thread closes a client whose server
// has gone as soon as the shutdown notification has woken it. A cancellation
// that lands in a function that may not throw (waking the watch thread's
// condition variable, releasing a lock) ends the process with
// std::terminate. So they run with cancellation held off; one asked for
// meanwhile takes effect when it is allowed again, in this frame.
template <typename F> void uncancellable(F&& work)
{
    int state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    work();
    pthread_setcancelstate(state, nullptr);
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
    // The service keeps the backend it chose for the rest of the process.
    // Its JACK client is closed when the process ends, so that the server
    // sees it go and libjack's threads end with it.
    static JackBackend* s_opened = nullptr;
    auto* made = new JackBackend;
    if (made->connect(kOpenWait) == Opened::Refused) {
        made->closeAll();
        delete made;
        return nullptr;
    }
    s_opened = made;
    std::atexit([] { s_opened->closeAll(); });
    return s_opened;
}

JackBackend::JackBackend()
{
    m_watchThread = std::thread([this] { watchLoop(); });
    m_receiveThread = std::thread([this] { receiveLoop(); });
}

JackBackend::~JackBackend()
{
    closeAll();
}

JackBackend::Session* JackBackend::openSession()
{
    std::lock_guard life(m_lifeMutex);
    jack_client_t* jack = openQuietly(programName());
    if (!jack)
        return nullptr;
    auto session = std::make_unique<Session>();
    session->backend = this;
    session->jack = jack;
    session->prefix = QByteArray(jack_get_client_name(jack)) + ':';
    // The buffer of a JACK MIDI port holds its events and some bookkeeping;
    // an event that takes more than half of it is refused rather than left
    // in the queue for good.
    const std::size_t buffer = jack_port_type_get_buffer_size(jack, JACK_DEFAULT_MIDI_TYPE);
    session->maxEvent = buffer > 0 ? buffer / 2 : 4096;
    jack_set_process_callback(jack, process, session.get());
    // jackd2 calls the first, PipeWire's JACK only the second.
    jack_on_info_shutdown(jack, shutDown, session.get());
    jack_on_shutdown(jack, serverGoneAway, session.get());
    jack_set_port_registration_callback(jack, portRegistered, session.get());
    jack_set_port_rename_callback(jack, portRenamed, session.get());
    // A client's ports are listed from its activation on, which is told
    // only as a change of the graph's order.
    jack_set_graph_order_callback(jack, graphChanged, session.get());
    jack_set_buffer_size_callback(jack, bufferSizeChanged, session.get());
    if (jack_activate(jack) != 0) {
        jack_client_close(jack);
        return nullptr;
    }
    Session* opened = session.get();
    std::lock_guard lock(m_mutex);
    m_sessions.push_back(std::move(session));
    return opened;
}

JackBackend::Opened JackBackend::connect(std::chrono::milliseconds wait)
{
    std::unique_lock lock(m_openMutex);
    if (m_opening)
        return Opened::NoAnswer; // the call that started it waits, no other
    if (m_opener.joinable())
        m_opener.join(); // it has finished: m_opening was cleared as its last step
    m_opening = true;
    m_opener = std::thread([this] {
        Session* session = openSession();
        if (session) {
            std::lock_guard serving(m_mutex);
            if (m_stopping || liveLocked()) {
                session->lost.store(true); // not wanted: closed below
            } else {
                m_session = session;
                inputsChangedLocked();
            }
        }
        if (session && session->lost.load()) {
            std::lock_guard life(m_lifeMutex);
            jack_client_close(session->jack);
            session = nullptr;
        }
        if (session)
            wakeWatch(false); // a server back: the host hears of it
        std::lock_guard done(m_openMutex);
        m_opening = false;
        m_lastOpen = session ? Opened::Connected : Opened::Refused;
        m_openDone.notify_all();
    });
    if (!m_openDone.wait_for(lock, wait, [this] { return !m_opening; }))
        return Opened::NoAnswer;
    // Its last step is done: the thread ends without taking a lock again.
    m_opener.join();
    return m_lastOpen;
}

bool JackBackend::ensureSession()
{
    jack_client_t* lost = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        if (liveLocked())
            return true;
        lost = leaveLostSessionLocked();
    }
    closeLost(lost);
    return connect(kOpenWait) == Opened::Connected;
}

jack_client_t* JackBackend::leaveLostSessionLocked()
{
    if (!m_session || !m_session->lost.load())
        return nullptr;
    // The ports of that session answer as gone from now on; their service
    // ports stay until their owners dispose of them.
    // (Their JACK ports are left as they are: the last cycle of that client
    // may still be reading them.)
    for (const auto& [handle, port] : m_clients.ports()) {
        if (port->session != m_session)
            continue;
        clearSlotLocked(*m_session, port->slot, false); // its cycles have ended
        m_jackNames.erase(port->jackName);
    }
    jack_client_t* jack = m_session->jack;
    m_session = nullptr;
    inputsChangedLocked();
    return jack;
}

void JackBackend::closeLost(jack_client_t* jack)
{
    if (!jack)
        return;
    // Its server has gone; closing gives up libjack's state for it, which
    // must happen before another client opens.
    std::lock_guard life(m_lifeMutex);
    std::unique_lock closing(m_closing);
    jack_client_close(jack);
}

bool JackBackend::serverGone()
{
    std::lock_guard lock(m_mutex);
    return !liveLocked();
}

QByteArray JackBackend::clientName()
{
    std::lock_guard lock(m_mutex);
    return liveLocked() ? m_session->prefix.chopped(1) : QByteArray();
}

void JackBackend::closeAll()
{
    std::vector<MIDIClientRef> clients;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        clients = m_clients.clients();
    }
    for (MIDIClientRef client : clients)
        disposeClient(client);
    Session* session = nullptr;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        if (liveLocked())
            session = m_session;
        m_session = nullptr;
    }
    {
        std::lock_guard lock(m_watchMutex);
        m_watchStop = true;
    }
    m_watchWake.notify_all();
    m_watchThread.join();
    m_receiveStop.store(true);
    sem_post(m_inputReady.semaphore()); // whether or not a post is outstanding
    m_receiveThread.join();
    {
        std::unique_lock lock(m_openMutex);
        // An attempt that a stalled server holds up is left to itself.
        if (m_opener.joinable()) {
            if (m_opening)
                m_opener.detach();
            else
                m_opener.join();
        }
    }
    // A client whose server has gone is left as it is; its threads have
    // ended with the server.
    if (session) {
        std::lock_guard life(m_lifeMutex);
        jack_deactivate(session->jack);
        jack_client_close(session->jack);
    }
}

// ---------------------------------------------------------------------------
// What libjack's threads call

void JackBackend::shutDown(jack_status_t, const char*, void* arg)
{
    // Called by libjack when the server goes away or drops the client. Only
    // a flag and a wake-up: the watch thread does the rest.
    uncancellable([arg] {
        auto* session = static_cast<Session*>(arg);
        session->lost.store(true);
        session->backend->wakeWatch(false);
    });
}

void JackBackend::serverGoneAway(void* arg)
{
    shutDown(JackFailure, "", arg);
}

void JackBackend::portRegistered(jack_port_id_t, int registered, void* arg)
{
    // Only a port that comes may be one to connect again. A port that goes
    // is told while it is still listed, and connecting to it then would
    // keep it (PipeWire does).
    uncancellable([&] { static_cast<Session*>(arg)->backend->wakeWatch(registered != 0); });
}

void JackBackend::portRenamed(jack_port_id_t, const char*, const char*, void* arg)
{
    uncancellable([arg] { static_cast<Session*>(arg)->backend->wakeWatch(true); });
}

int JackBackend::graphChanged(void* arg)
{
    uncancellable([arg] { static_cast<Session*>(arg)->backend->wakeWatch(false); });
    return 0;
}

int JackBackend::bufferSizeChanged(jack_nframes_t frames, void* arg)
{
    // The input threads watch at the pace of the cycle (input_threads.h):
    // the receive thread publishes it when it begins to serve a session, and
    // this keeps it right when the server's period changes meanwhile.
    uncancellable([frames, arg] {
        const auto& session = *static_cast<Session*>(arg);
        if (!session.lost.load())
            publishInputCycle(cycleOf(session, frames));
    });
    return 0;
}

void JackBackend::wakeWatch(bool reconnect)
{
    {
        std::lock_guard lock(m_watchMutex);
        m_watchPending = true;
        m_watchReconnect = m_watchReconnect || reconnect;
    }
    m_watchWake.notify_one();
}

// ---------------------------------------------------------------------------
// The real-time side

int JackBackend::process(jack_nframes_t frames, void* arg)
{
    auto& session = *static_cast<Session*>(arg);
    JackBackend& self = *session.backend;
    cycleBegins();
    session.inCycle.store(true);
    const CycleHook hook = s_cycleHook.load();
    if (hook)
        hook(true);
    // sched_getcpu() reads the kernel's restartable-sequence area (or the
    // vDSO): no system call.
    if (const int cpu = sched_getcpu(); cpu != self.m_processCpu.load(std::memory_order_relaxed))
        self.m_processCpu.store(cpu, std::memory_order_relaxed);
    // Only the slots up to the last one in use, and of an input only its
    // slot until it has events: an idle cycle touches as little memory as
    // it can.
    const std::size_t end = session.slotEnd.load();
    bool input = false;
    for (std::size_t i = 0; i < end; ++i) {
        Slot& slot = session.portSlots[i];
        Port* port = slot.port.load();
        if (!port)
            continue;
        if (slot.input.load(std::memory_order_relaxed))
            input |= self.processInput(*port, slot.jack.load(std::memory_order_relaxed), frames);
        else
            processOutput(*port, frames);
    }
    if (hook)
        hook(false);
    session.cycles.fetch_add(1);
    session.inCycle.store(false);
    cycleEnds();
    // One post per batch: the receive thread clears the flag before it
    // drains, so input written after that posts again.
    if (input)
        self.m_inputReady.post();
    return 0;
}

JackBackend::CycleClock JackBackend::CycleClock::read(jack_client_t* jack)
{
    CycleClock clock;
    clock.now = AudioGetCurrentHostTime();
    clock.rate = jack_get_sample_rate(jack);
    if (clock.rate == 0)
        return clock;
    const MIDITimeStamp since =
        MIDITimeStamp(jack_frames_since_cycle_start(jack)) * 1'000'000'000u / clock.rate;
    clock.began = since < clock.now ? clock.now - since : 0;
    return clock;
}

MIDITimeStamp JackBackend::CycleClock::hostTimeOf(jack_nframes_t offset) const
{
    // An event's offset is its frame in the cycle; one that the clock has
    // not reached yet is stamped with the clock's reading.
    if (rate == 0)
        return now;
    const MIDITimeStamp at = began + MIDITimeStamp(offset) * 1'000'000'000u / rate;
    return at < now ? at : now;
}

bool JackBackend::processInput(Port& port, jack_port_t* jackPort, jack_nframes_t frames)
{
    void* buffer = jack_port_get_buffer(jackPort, frames);
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    if (count == 0)
        return false;
    // The clock is read here, where libjack's clock is at hand, rather than
    // on the receive thread, which would read it after a wake-up from sleep
    // with every line of that code to fetch.
    const CycleClock clock = CycleClock::read(port.session->jack);
    bool wrote = false;
    bool sysexBegins = false;
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0)
            continue;
        if (event.size > 0 && event.buffer[0] == 0xF0 && !sysexBegins) {
            // The push thread is woken now, beside the receive thread.
            sysexBegins = true;
            if (InputHerald* herald = port.heraldAt.load(std::memory_order_acquire))
                herald->announce();
        }
        unsigned char header[kInputHeader];
        const MIDITimeStamp time = clock.hostTimeOf(event.time);
        const auto size = static_cast<std::uint32_t>(event.size);
        std::memcpy(header, &time, sizeof time);
        std::memcpy(header + sizeof time, &size, sizeof size);
        if (port.ring->write(header, kInputHeader, event.buffer, event.size))
            wrote = true;
        else
            m_dropped.fetch_add(1, std::memory_order_relaxed); // counted, not hidden
    }
    return wrote;
}

void JackBackend::processOutput(Port& port, jack_nframes_t frames)
{
    void* buffer = jack_port_get_buffer(port.jackPort, frames);
    jack_midi_clear_buffer(buffer);
    if (port.session->cycles.load() < port.holdUntil.load())
        return;
    // In order, at the start of the cycle; what does not fit waits in the
    // ring for the next cycle.
    // The room is checked before reserving (libjack reports a reserve that
    // fails, by writing to standard error). A cycle also carries no more
    // than about half a buffer: a server that passes events on in a form
    // of its own, with more bookkeeping per event (PipeWire's does), loses
    // a cycle's events that no longer fit that form.
    ByteRing& ring = *port.ring;
    std::size_t budget = port.session->maxEvent + kEventCost;
    while (ring.readSpace() >= kOutputHeader) {
        const std::uint32_t size = peek32(ring);
        if (size > jack_midi_max_event_size(buffer) || size + kEventCost > budget)
            break;
        budget -= size + kEventCost;
        jack_midi_data_t* out = jack_midi_event_reserve(buffer, 0, size);
        if (!out)
            break;
        ring.read(nullptr, kOutputHeader);
        ring.read(out, size);
    }
}

void JackBackend::waitForCycle(const Session& session)
{
    // The slot was cleared before this is called. A cycle that had begun
    // before that may still hold the port; one that begins later cannot. A
    // session whose server has gone runs no more cycles.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (session.inCycle.load() && !session.lost.load() &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// ---------------------------------------------------------------------------
// Clients and ports

OSStatus JackBackend::createClient(const QByteArray& name, MIDIClientRef* handle)
{
    if (!ensureSession())
        return kStatusServiceFailed;
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return kStatusServiceFailed;
    *handle = m_clients.addClient(name);
    return kStatusOK;
}

OSStatus JackBackend::disposeClient(MIDIClientRef handle)
{
    return m_clients.disposeClient(m_mutex, handle,
                                   [this](MIDIPortRef port) { disposePort(port); });
}

OSStatus JackBackend::createInputPort(MIDIClientRef client, const QByteArray& name,
                                      MIDIReadProc readProc, void* refCon, MIDIPortRef* port)
{
    return registerPort(client, newPort<Port>(name, true, readProc, refCon), port);
}

OSStatus JackBackend::createOutputPort(MIDIClientRef client, const QByteArray& name,
                                       MIDIPortRef* port)
{
    return registerPort(client, newPort<Port>(name, false), port);
}

OSStatus JackBackend::registerPort(MIDIClientRef client, std::shared_ptr<Port> made,
                                   MIDIPortRef* port)
{
    made->ring = std::make_unique<ByteRing>(kRingBytes);
    {
        std::lock_guard lock(m_mutex);
        if (!m_clients.hasClient(client))
            return kStatusInvalidClient;
    }
    if (!ensureSession())
        return kStatusServiceFailed;
    std::lock_guard lock(m_mutex);
    if (!m_clients.hasClient(client))
        return kStatusInvalidClient;
    if (!liveLocked())
        return kStatusServiceFailed;
    auto& portSlots = m_session->portSlots;
    auto free = std::find_if(portSlots.begin(), portSlots.end(), [](const Slot& s) {
        return s.port.load() == nullptr && !s.releasing;
    });
    if (free == portSlots.end())
        return kStatusServiceFailed;
    made->session = m_session;
    made->jackName = uniqueJackName(made->name);
    made->jackPort =
        jack_port_register(m_session->jack, made->jackName.constData(), JACK_DEFAULT_MIDI_TYPE,
                           made->isInput ? JackPortIsInput : JackPortIsOutput, 0);
    if (!made->jackPort)
        return kStatusServiceFailed;
    m_jackNames.insert(made->jackName);
    made->slot = static_cast<std::size_t>(free - portSlots.begin());
    *port = m_clients.addPort(client, made);
    if (made->isInput)
        inputsChangedLocked(); // before the slot is published: see receiveLoop()
    free->jack.store(made->jackPort);
    free->input.store(made->isInput);
    free->port.store(made.get()); // the process callback takes it from the next cycle on
    if (made->slot >= m_session->slotEnd.load())
        m_session->slotEnd.store(made->slot + 1);
    return kStatusOK;
}

std::shared_ptr<JackBackend::Port> JackBackend::takePort(MIDIPortRef handle)
{
    std::shared_ptr<Port> port = m_clients.takePort(handle);
    if (port && port->session)
        clearSlotLocked(*port->session, port->slot, true); // see disposePort()
    if (port && port->isInput) {
        // The receive thread lets go of the port at once, not at the next
        // input, which may be long in coming.
        inputsChangedLocked();
        m_inputReady.post();
    }
    return port;
}

void JackBackend::clearSlotLocked(Session& session, std::size_t slot, bool releasing)
{
    session.portSlots[slot].port.store(nullptr);
    session.portSlots[slot].releasing = releasing;
    // A cycle that read the end before it shrinks finds the slots past it
    // empty.
    std::size_t end = session.slotEnd.load();
    while (end > 0 && session.portSlots[end - 1].port.load() == nullptr)
        --end;
    session.slotEnd.store(end);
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

void JackBackend::flushOutput(const Port& port) const
{
    // What was sent before the port goes is written out first: the process
    // callback empties the ring, and the cycle that took the last bytes
    // hands them on. Bounded, for a server that has stopped calling.
    const Session& session = *port.session;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto running = [&] {
        return !session.lost.load() && std::chrono::steady_clock::now() < limit;
    };
    while (port.ring->readSpace() > 0 && running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t emptied = session.cycles.load();
    while (session.cycles.load() < emptied + 2 && running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OSStatus JackBackend::setHerald(MIDIPortRef handle, std::shared_ptr<InputHerald> herald)
{
    std::lock_guard lock(m_mutex);
    const std::shared_ptr<Port> port = m_clients.port(handle);
    if (!port || !port->isInput || !herald || port->herald)
        return kStatusInvalidPort;
    port->herald = std::move(herald);
    port->heraldAt.store(port->herald.get(), std::memory_order_release);
    return kStatusOK;
}

// libjack keeps a client's ports in a list that its notification thread
// walks, without a lock, when the server asks an active client to
// recompute latencies (after any change of the graph, by any program, at a
// time of its own); jack_port_unregister changes that list on the caller's
// thread. An inactive client is not asked. So a port is unregistered with
// the client deactivated, and the client is activated again at once; the
// deactivation disconnects our other ports, which are connected again from
// what the backend keeps. Input that arrives in that moment is lost.
OSStatus JackBackend::disposePort(MIDIPortRef handle)
{
    std::shared_ptr<Port> port;
    {
        std::lock_guard lock(m_mutex);
        port = m_clients.port(handle);
    }
    if (port && !port->isInput && !port->session->lost.load())
        flushOutput(*port);
    {
        std::lock_guard lock(m_mutex);
        port = takePort(handle);
    }
    if (!port)
        return kStatusInvalidPort;
    if (port->session)
        waitForCycle(*port->session);
    port->gate.close(); // the read procedure is not running and will not run
    std::lock_guard lock(m_mutex);
    if (port->session)
        port->session->portSlots[port->slot].releasing = false; // no cycle holds it now
    if (port->session != m_session || !liveLocked())
        return kStatusOK; // its server has gone, and the JACK port with it
    jack_client_t* jack = m_session->jack;
    jack_deactivate(jack);
    jack_port_unregister(jack, port->jackPort);
    port->jackPort = nullptr;
    m_jackNames.erase(port->jackName);
    jack_activate(jack);
    reconnectLocked();
    return kStatusOK;
}

// ---------------------------------------------------------------------------
// Endpoints

std::vector<QByteArray> JackBackend::portNames(unsigned long flags)
{
    std::vector<QByteArray> names;
    if (!liveLocked())
        return names;
    const char** ports = jack_get_ports(m_session->jack, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    for (const char** p = ports; p && *p; ++p) {
        // Our own ports are neither sources nor destinations of ours.
        if (std::strncmp(*p, m_session->prefix.constData(),
                         static_cast<std::size_t>(m_session->prefix.size())) != 0)
            names.emplace_back(*p);
    }
    if (ports)
        jack_free(ports);
    // In an order that does not depend on when the programs started.
    std::sort(names.begin(), names.end());
    return names;
}

MIDIEndpointRef JackBackend::endpointFor(const QByteArray& name)
{
    // A port keeps its handle for as long as the process runs, also when it
    // goes and comes back under the same name, or with another server.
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
    if (it == m_endpointNames.end() || !liveLocked())
        return nullptr;
    *name = it->second;
    return jack_port_by_name(m_session->jack, name->constData());
}

ItemCount JackBackend::sourceCount()
{
    ensureSession();
    std::lock_guard lock(m_mutex);
    return portNames(JackPortIsOutput).size();
}

ItemCount JackBackend::destinationCount()
{
    ensureSession();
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
    if (m_clients.name(object, value))
        return kStatusOK;
    QByteArray endpointName;
    if (!endpointPort(object, &endpointName))
        return kStatusUnknownEndpoint;
    *value = endpointName;
    return kStatusOK;
}

OSStatus JackBackend::connectSource(MIDIPortRef handle, MIDIEndpointRef source, void* connRefCon)
{
    std::lock_guard lock(m_mutex);
    const std::shared_ptr<Port> found = m_clients.port(handle);
    if (!found || !found->isInput)
        return kStatusInvalidPort;
    Port& port = *found;
    if (port.session != m_session || !liveLocked())
        return kStatusServiceFailed; // its server has gone
    QByteArray sourceName;
    jack_port_t* jackSource = endpointPort(source, &sourceName);
    if (!jackSource)
        return kStatusUnknownEndpoint;
    if (!(jack_port_flags(jackSource) & JackPortIsOutput) ||
        sourceName.startsWith(m_session->prefix))
        return kStatusWrongEndpointType;
    const int result =
        jack_connect(m_session->jack, sourceName.constData(), jack_port_name(port.jackPort));
    if (!linked(result))
        return kStatusServiceFailed;
    port.connect(source, connRefCon);
    inputsChangedLocked();
    return kStatusOK;
}

bool JackBackend::reconnectLocked()
{
    if (!liveLocked())
        return true;
    bool connected = true;
    jack_client_t* jack = m_session->jack;
    const auto follow = [&](jack_port_t* ours, const QByteArray& other, bool ourIsInput) {
        jack_port_t* theirs = jack_port_by_name(jack, other.constData());
        const unsigned long wanted = ourIsInput ? JackPortIsOutput : JackPortIsInput;
        if (!theirs || !(jack_port_flags(theirs) & wanted) ||
            jack_port_connected_to(ours, other.constData()))
            return;
        const int result = ourIsInput ? jack_connect(jack, other.constData(), jack_port_name(ours))
                                      : jack_connect(jack, jack_port_name(ours), other.constData());
        // jackd2 connects a client's ports only once it is active, which
        // follows their registration: tried again when the graph changes.
        if (!linked(result))
            connected = false;
    };
    for (const auto& [handle, port] : m_clients.ports()) {
        if (port->session != m_session)
            continue;
        for (const auto& [endpoint, refCon] : port->connections)
            if (auto name = m_endpointNames.find(endpoint); name != m_endpointNames.end())
                follow(port->jackPort, name->second, true);
        for (const QByteArray& name : port->connectedTo)
            follow(port->jackPort, name, false);
    }
    return connected;
}

// ---------------------------------------------------------------------------
// Output

OSStatus JackBackend::send(MIDIPortRef handle, MIDIEndpointRef destination,
                           const MIDIPacketList* list, std::size_t size)
{
    std::shared_ptr<Port> port;
    std::size_t maxEvent = 0;
    {
        std::lock_guard lock(m_mutex);
        port = m_clients.port(handle);
        if (!port || port->isInput)
            return kStatusInvalidPort;
        if (port->session != m_session || !liveLocked())
            return kStatusServiceFailed; // its server has gone
        QByteArray destinationName;
        jack_port_t* jackDestination = endpointPort(destination, &destinationName);
        if (!jackDestination)
            return kStatusUnknownEndpoint;
        if (!(jack_port_flags(jackDestination) & JackPortIsInput) ||
            destinationName.startsWith(m_session->prefix))
            return kStatusWrongEndpointType;
        // Sending aims the port at the destination. A JACK port reaches all
        // it is connected to, so earlier destinations stay connected.
        if (!port->connectedTo.contains(destinationName) ||
            !jack_port_connected_to(port->jackPort, destinationName.constData())) {
            const int result = jack_connect(m_session->jack, jack_port_name(port->jackPort),
                                            destinationName.constData());
            if (!linked(result))
                return kStatusServiceFailed;
            port->connectedTo.insert(destinationName);
            // A new connection is in the server's graph from the next cycle
            // on: an event written out in a cycle that began before it would
            // reach nobody there. So the output is held for the cycle under
            // way and one more (not for a connection that was there already).
            if (result == 0)
                port->holdUntil.store(m_session->cycles.load() + 2);
        }
        maxEvent = m_session->maxEvent;
    }

    std::lock_guard lock(port->sendLock);
    // Worked on copies: a list that cannot go leaves the port as it was.
    std::vector<std::uint8_t> pending = port->pendingSysex;
    bool inSysex = port->inSysex;
    std::vector<std::vector<std::uint8_t>> events;
    if (!eventsOf(list, size, maxEvent, pending, inSysex, events))
        return kStatusServiceFailed; // no JACK buffer could ever take it
    std::size_t needed = 0;
    for (const auto& event : events)
        needed += kOutputHeader + event.size();
    if (needed > kRingBytes)
        return kStatusServiceFailed;
    // All or nothing: a list is never sent in part. The process callback
    // empties the ring every cycle, so a full ring is waited for; only a
    // server that stops calling makes the send fail.
    const Session& session = *port->session;
    const auto limit = std::chrono::steady_clock::now() + kSendWait;
    while (port->ring->writeSpace() < needed) {
        if (session.lost.load() || std::chrono::steady_clock::now() >= limit)
            return kStatusServiceFailed;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (const auto& event : events) {
        const auto length = static_cast<std::uint32_t>(event.size());
        port->ring->write(&length, kOutputHeader, event.data(), length);
    }
    port->pendingSysex = std::move(pending);
    port->inSysex = inSysex;
    return kStatusOK;
}

bool JackBackend::eventsOf(const MIDIPacketList* list, std::size_t size, std::size_t maxEvent,
                           std::vector<std::uint8_t>& pending, bool& inSysex,
                           std::vector<std::vector<std::uint8_t>>& events)
{
    // A SysEx message goes as one JACK event when it fits one; a longer one
    // goes as events of the largest size a buffer takes, one after the
    // other, which the process callback writes out in order. Real-time
    // bytes sent in the middle of it go out before it; any other status
    // byte ends it as it stands.
    const auto flushPending = [&] {
        if (!pending.empty())
            events.push_back(std::exchange(pending, {}));
        pending.reserve(maxEvent);
    };
    const auto gather = [&](const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            if (pending.size() == maxEvent)
                flushPending();
            const std::size_t take = std::min(n, maxEvent - pending.size());
            pending.insert(pending.end(), data, data + take);
            data += take;
            n -= take;
        }
    };
    PacketListReader reader(list, size);
    PacketView packet;
    while (reader.next(packet)) {
        const auto* data = static_cast<const std::uint8_t*>(packet.data);
        std::size_t n = packet.length;
        if (n == 0)
            continue;
        if (inSysex) {
            if (data[0] >= 0xF8 && n <= maxEvent) {
                events.emplace_back(data, data + n); // real time, in between
                continue;
            }
            if (data[0] >= 0x80 && data[0] != 0xF7) {
                flushPending(); // cut short by another message
                inSysex = false;
            }
        }
        if (!inSysex && data[0] == 0xF0) {
            inSysex = true;
            pending.clear();
        }
        if (inSysex) {
            const auto* end = std::find(data, data + n, std::uint8_t(0xF7));
            const std::size_t piece = end == data + n ? n : std::size_t(end - data) + 1;
            gather(data, piece);
            if (end == data + n)
                continue; // more of it follows in later packets
            flushPending();
            inSysex = false;
            data += piece;
            n -= piece;
            if (n == 0)
                continue;
        }
        if (n > maxEvent)
            return false;
        events.emplace_back(data, data + n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The watch thread

JackBackend::View JackBackend::viewLocked()
{
    View view;
    view.live = liveLocked();
    view.sources = portNames(JackPortIsOutput);
    view.destinations = portNames(JackPortIsInput);
    return view;
}

void JackBackend::watchLoop()
{
    pthread_setname_np(pthread_self(), "vx5-midi-watch");
    bool retry = false; // a connection that could not be made yet
    for (;;) {
        bool reconnect = false;
        {
            std::unique_lock lock(m_watchMutex);
            m_watchWake.wait(lock, [this] { return m_watchPending || m_watchStop; });
            if (m_watchStop)
                return;
            m_watchPending = false;
            reconnect = std::exchange(m_watchReconnect, false);
        }
        jack_client_t* lost = nullptr;
        View view;
        {
            std::lock_guard lock(m_mutex);
            lost = leaveLostSessionLocked();
            if (reconnect || retry)
                retry = !reconnectLocked();
            view = viewLocked();
        }
        closeLost(lost);
        if (view != m_view) {
            m_view = std::move(view);
            portsChanged();
        }
    }
}

// ---------------------------------------------------------------------------
// Input, on the receive thread

void JackBackend::drain(Port& port, void* connRefCon, std::vector<std::uint8_t>& scratch,
                        QByteArray& list)
{
    const auto handOn = [&] {
        if (list.isEmpty())
            return;
        if (port.gate.enter()) {
            port.readProc(reinterpret_cast<const MIDIPacketList*>(list.constData()), port.refCon,
                          connRefCon);
            port.gate.leave();
        }
        list.resize(0); // keeps its storage
    };
    ByteRing& ring = *port.ring;
    while (ring.readSpace() >= kInputHeader) {
        MIDITimeStamp time = 0;
        ring.peek(&time, sizeof time);
        const std::uint32_t size = peek32(ring, sizeof time);
        ring.read(nullptr, kInputHeader);
        scratch.resize(size);
        ring.read(scratch.data(), size);
        // One packet per event; longer events become several packets.
        appendPackets(list, time, scratch.data(), size);
        if (list.size() >= kListBatch)
            handOn();
    }
    handOn();
}

void JackBackend::publishServerPriority(jack_client_t* jack)
{
    // Just below the server's own threads, so that input is handed on
    // before other work of the host; none for a server that does not run
    // real-time.
    const bool realTime = jack && jack_is_realtime(jack) != 0;
    const int server = realTime ? jack_client_real_time_priority(jack) : 0;
    publishInputPriority(realTime && server > 1 ? server - 1 : 0);
}

std::chrono::nanoseconds JackBackend::cycleOf(const Session& session, jack_nframes_t frames)
{
    const jack_nframes_t rate = jack_get_sample_rate(session.jack);
    if (rate == 0)
        return {};
    return std::chrono::nanoseconds(std::int64_t(frames) * 1'000'000'000 / rate);
}

void JackBackend::waitForInput(std::chrono::steady_clock::time_point inputSeen,
                               std::chrono::nanoseconds cycle, SleepPlacement& placement)
{
    // While input streams, the next cycle's input is handed on about one
    // cycle after the last: the thread is then awake already and takes it
    // at once, rather than after a wake-up from sleep. Once no input has
    // come for kLingerCycles it sleeps until a cycle writes input.
    const auto taken = [this] {
        return sem_trywait(m_inputReady.semaphore()) == 0 ? Watched::Done : Watched::Nothing;
    };
    const auto sleepUntil = [this](std::chrono::steady_clock::time_point until) {
        return semWaitUntil(m_inputReady.semaphore(), until);
    };
    if (watchCycles(inputSeen, cycle, 1, kLingerCycles, taken, sleepUntil))
        return;
    // The CPU the cycles run on now, which they will post from. Not the
    // one the last post came from: the watch above ran there, beside the
    // process thread, and the system may have moved the process thread
    // away from it since.
    placement.settle(m_processCpu.load(std::memory_order_relaxed));
    while (sem_wait(m_inputReady.semaphore()) != 0 && errno == EINTR) {
    }
    placement.release();
}

void JackBackend::receiveLoop()
{
    pthread_setname_np(pthread_self(), "vx5-midi-in");
    std::vector<std::uint8_t> scratch;
    QByteArray list;
    list.reserve(kListBatch);
    std::vector<std::pair<std::shared_ptr<Port>, void*>> inputs;
    // When input was last seen; the first wait has none to watch after.
    auto inputSeen = std::chrono::steady_clock::time_point{};
    // The priority of input's threads follows the session last seen here
    // (the push threads of the transports follow it as well), and so does
    // the watch after input, from the cycle it publishes for them.
    const Session* seenSession = nullptr;
    // The count of changes that `inputs` was made after.
    std::uint64_t inputsSeen = ~std::uint64_t{0};
    InputScheduling scheduling;
    SleepPlacement placement;
    for (;;) {
        // No wake-ups while nothing arrives, or while the server is gone.
        waitForInput(inputSeen, inputCycle(), placement);
        inputSeen = std::chrono::steady_clock::now();
        if (m_receiveStop.load())
            return;
        m_wakeups.fetch_add(1, std::memory_order_relaxed);
        m_inputReady.woken();
        // The list of inputs is made again only after a change to it (or to
        // the session), not after every wake-up: a wake-up from sleep would
        // otherwise fetch the whole port table again. A port made since is
        // counted before its slot is published, so input from it is never
        // seen before the change it made.
        const std::uint64_t changes = m_inputsChanged.load(std::memory_order_acquire);
        if (changes != inputsSeen || (seenSession && seenSession->lost.load())) {
            inputsSeen = changes;
            inputs.clear();
            std::lock_guard lock(m_mutex);
            if (!liveLocked()) {
                if (seenSession)
                    publishInputCycle({});
                seenSession = nullptr;
            } else if (seenSession != m_session) {
                seenSession = m_session;
                publishServerPriority(m_session->jack);
                publishInputCycle(cycleOf(*m_session, jack_get_buffer_size(m_session->jack)));
            }
            for (const auto& [handle, port] : m_clients.ports()) {
                if (!port->isInput || !port->session)
                    continue;
                // Lists go out with the reference of the first source
                // connected through the service; a port that other programs
                // connected by themselves delivers with a null reference.
                inputs.emplace_back(
                    port, port->connections.empty() ? nullptr : port->connections.front().second);
            }
        }
        scheduling.follow();
        std::shared_lock closing(m_closing);
        for (const auto& [port, connRefCon] : inputs)
            drain(*port, connRefCon, scratch, list);
    }
}

} // namespace vx5::midi::detail
