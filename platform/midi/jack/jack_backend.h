// The JACK backend: the MIDI ports of a running JACK server. Sources are the
// MIDI ports that other programs output, destinations the ones they read,
// sorted by their full JACK names ("client:port"), so that the same set of
// ports always has the same numbers; the process's own ports are never
// listed.
//
// The process is ONE JACK client, named after the program, for as long as
// its server answers. The service's clients and their ports are the
// backend's own bookkeeping; every port is a JACK port of that one client.
//
// A world that changes:
// - libjack's notification thread only records that ports were registered,
//   renamed or that the server went, and wakes the backend's watch thread.
//   That thread connects our ports again to the ports they were connected
//   to, by full name, when such a port comes back, and tells the service
//   when the list of other programs' ports has changed.
// - The process callback wakes the receive thread when it has written
//   input; nothing polls.
// - A server that goes is a state of the backend: ports answer as gone, the
//   threads sleep, and the next use of the service opens a new JACK client
//   when a server answers again.
//
// The process callback is real-time: it takes no lock and allocates
// nothing; it only moves bytes between the JACK buffers and lock-free ring
// buffers, and posts a semaphore when input arrived.
#pragma once

#include "../byte_ring.h"
#include "../client_table.h"
#include "../input_threads.h"

#include <jack/jack.h>

#include <semaphore.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <vector>

namespace vx5::midi::detail {

class JackBackend final : public ServiceBackend {
public:
    // A backend on the server that libjack picks (JACK_DEFAULT_SERVER), or
    // null when none answers; never starts a server. A server that accepts
    // the connection but does not answer within a few seconds (a stalled
    // one) gives a backend whose server is gone for now.
    static JackBackend* open();
    ~JackBackend() override;

    Backend kind() const override { return Backend::Jack; }

    OSStatus createClient(const QByteArray& name, MIDIClientRef* client) override;
    OSStatus disposeClient(MIDIClientRef client) override;
    OSStatus createInputPort(MIDIClientRef client, const QByteArray& name, MIDIReadProc readProc,
                             void* refCon, MIDIPortRef* port) override;
    OSStatus createOutputPort(MIDIClientRef client, const QByteArray& name,
                              MIDIPortRef* port) override;
    OSStatus connectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon) override;
    OSStatus disposePort(MIDIPortRef port) override;
    OSStatus setHerald(MIDIPortRef port, std::shared_ptr<InputHerald> herald) override;

    ItemCount sourceCount() override;
    ItemCount destinationCount() override;
    MIDIEndpointRef source(ItemCount index) override;
    MIDIEndpointRef destination(ItemCount index) override;
    OSStatus name(MIDIObjectRef object, std::optional<QByteArray>* value) override;

    OSStatus send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list,
                  std::size_t size) override;

    // Input events that did not fit into a port's ring buffer.
    std::uint64_t droppedInputEvents() const { return m_dropped.load(std::memory_order_relaxed); }
    // True while no JACK client of ours is connected to a server that answers.
    bool serverGone();
    // How often the receive thread has woken up to look at input.
    std::uint64_t receiveWakeups() const { return m_wakeups.load(std::memory_order_relaxed); }
    // The full name of the process's JACK client, empty while the server is gone.
    QByteArray clientName();

    // For tests: called on the JACK process thread at the start (true) and
    // the end (false) of every process callback.
    using CycleHook = void (*)(bool begin);
    static void setCycleHook(CycleHook hook);
    // For JACK clients of a test's own in the same process: the server runs
    // the clients of its graph one after the other, by means that
    // ThreadSanitizer cannot see; such a client calls this at the start
    // (true) and the end (false) of its cycle, so that the buffers it shares
    // with our cycles are known to be used in turn. Does nothing in other
    // builds.
    static void otherClientCycle(bool begin);

private:
    static constexpr std::size_t kMaxPorts = 64;
    static constexpr std::size_t kRingBytes = 256 * 1024;

    struct Port;
    // A port as the process callback finds it. `jack` and `input` are
    // written under m_mutex while `port` is null and no cycle can hold the
    // slot (see `releasing`), then published by storing `port`.
    struct Slot {
        std::atomic<Port*> port{nullptr};
        std::atomic<jack_port_t*> jack{nullptr};
        std::atomic<bool> input{false};
        // Under m_mutex: emptied, and a cycle that began before may still
        // hold it; taken again only once that cycle has ended.
        bool releasing = false;
    };

    // One JACK client of ours and what libjack tells about it. Sessions are
    // kept for the life of the process: libjack may call into one until its
    // client is closed.
    struct alignas(64) Session {
        // What the process callback reads in every cycle comes first: a
        // cycle without traffic on a port or two reads one cache line of
        // ours (and the JACK buffers).
        JackBackend* backend = nullptr;
        std::atomic<bool> inCycle{false};
        std::atomic<std::uint64_t> cycles{0};
        // One past the last slot in use (set under m_mutex).
        std::atomic<std::size_t> slotEnd{0};
        // The session's ports; empty slots are free.
        std::array<Slot, kMaxPorts> portSlots{};

        jack_client_t* jack = nullptr;
        QByteArray prefix;    // "client:", our own ports' names begin with it
        std::size_t maxEvent; // the largest event a JACK MIDI buffer takes
        std::atomic<bool> lost{false};
    };

    struct Port : ServicePort {
        Session* session = nullptr;
        QByteArray jackName;             // its JACK short name: `name`, made unique
        jack_port_t* jackPort = nullptr; // of `session`'s client
        // Input: [host time:8][size:4][data] per event, written by the process
        // callback and read by the receive thread. Output: [size:4][data] per
        // event, written under `sendLock` and read by the process callback.
        std::unique_ptr<ByteRing> ring;
        std::size_t slot = 0; // in session->portSlots
        // Input: told by the process callback when a SysEx begins (see
        // MIDIPortSetHerald()). Set once, under m_mutex; the port keeps it
        // while a cycle may still read `heraldAt`.
        std::shared_ptr<InputHerald> herald;
        std::atomic<InputHerald*> heraldAt{nullptr};
        // Output: the destinations the port was aimed at, by full name, to
        // follow when they come back; under the backend's lock.
        std::set<QByteArray> connectedTo;
        std::mutex sendLock;
        // Output, under `sendLock`: a SysEx message that a host sends as
        // consecutive packets, gathered until it ends or no longer fits one
        // JACK event. `inSysex` stays set until its 0xF7 has been sent.
        std::vector<std::uint8_t> pendingSysex;
        bool inSysex = false;
        // Output: the session's cycle count from which the process callback
        // writes the ring out (see send()).
        std::atomic<std::uint64_t> holdUntil{0};
    };
    // What the watch thread last saw of other programs' ports.
    struct View {
        bool live = false;
        std::vector<QByteArray> sources, destinations;
        bool operator==(const View&) const = default;
    };
    enum class Opened { Connected, Refused, NoAnswer };

    JackBackend();
    // Opens, sets up and activates a JACK client; null when none answers.
    Session* openSession();
    // Starts an attempt to connect (unless one is under way) and waits for
    // it at most `wait`.
    Opened connect(std::chrono::milliseconds wait);
    // True when a live session serves, after trying to open one if needed.
    bool ensureSession();
    // Under m_mutex: when the session's server has gone, leaves it and
    // returns its client, which the caller closes unlocked.
    jack_client_t* leaveLostSessionLocked();
    void closeLost(jack_client_t* jack);
    bool liveLocked() const { return m_session && !m_session->lost.load(); }

    OSStatus registerPort(MIDIClientRef client, std::shared_ptr<Port> made, MIDIPortRef* port);
    void closeAll();
    static int process(jack_nframes_t frames, void* arg);
    static void shutDown(jack_status_t, const char*, void* arg);
    static void serverGoneAway(void* arg);
    static void portRegistered(jack_port_id_t, int, void* arg);
    static void portRenamed(jack_port_id_t, const char*, const char*, void* arg);
    static int graphChanged(void* arg);
    static int bufferSizeChanged(jack_nframes_t frames, void* arg);
    bool processInput(Port& port, jack_port_t* jackPort, jack_nframes_t frames);
    static void processOutput(Port& port, jack_nframes_t frames);
    static void waitForCycle(const Session& session);
    // Under the port's `sendLock`: turns a packet list into the events the
    // ring takes, gathering SysEx pieces in `pending`; false when a packet
    // can go in no JACK buffer.
    static bool eventsOf(const MIDIPacketList* list, std::size_t size, std::size_t maxEvent,
                         std::vector<std::uint8_t>& pending, bool& inSysex,
                         std::vector<std::vector<std::uint8_t>>& events);
    // Publishes the priority that the threads handing input on ask for:
    // real-time just below the server's threads when the server runs
    // real-time, none otherwise (see input_threads.h).
    static void publishServerPriority(jack_client_t* jack);
    void flushOutput(const Port& port) const;

    // Under m_mutex.
    std::vector<QByteArray> portNames(unsigned long flags);
    MIDIEndpointRef endpointFor(const QByteArray& name);
    jack_port_t* endpointPort(MIDIEndpointRef endpoint, QByteArray* name);
    std::shared_ptr<Port> takePort(MIDIPortRef port);
    // Empties a slot of the session, and brings its slotEnd down past the
    // empty slots at the end; `releasing`: see Slot.
    static void clearSlotLocked(Session& session, std::size_t slot, bool releasing);
    QByteArray uniqueJackName(const QByteArray& name) const;
    // False when a port to connect to is there but could not be connected.
    bool reconnectLocked();
    View viewLocked();

    // `reconnect`: a port came, which may be one to connect again.
    void wakeWatch(bool reconnect);
    void watchLoop();
    void receiveLoop();
    // Waits until a cycle has written input, watching for the cycles that
    // follow input seen at `inputSeen` first (none when `cycle` is 0), and
    // sleeping placed by `placement` after that.
    void waitForInput(std::chrono::steady_clock::time_point inputSeen,
                      std::chrono::nanoseconds cycle, SleepPlacement& placement);
    // The length of a cycle of `frames` on the session's server (while the
    // session is live).
    static std::chrono::nanoseconds cycleOf(const Session& session, jack_nframes_t frames);
    // Hands the port's input on, in lists built in `list` (kept by the
    // caller so that its storage serves every drain).
    void drain(Port& port, void* connRefCon, std::vector<std::uint8_t>& scratch, QByteArray& list);
    // The host times of a cycle's input events, reckoned on the process
    // thread from one reading of the clock.
    struct CycleClock {
        MIDITimeStamp now = 0;   // when the process callback read it
        MIDITimeStamp began = 0; // when the cycle's first frame was
        jack_nframes_t rate = 0; // 0: every event is stamped `now`
        static CycleClock read(jack_client_t* jack);
        MIDITimeStamp hostTimeOf(jack_nframes_t offset) const;
    };

    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_wakeups{0};
    // Counts the changes to what the receive thread drains: input ports made
    // or taken, sources connected, sessions begun or left. Changed under
    // m_mutex; the receive thread makes its list of inputs again only when
    // the count has moved since it last did (see inputsChangedLocked()).
    std::atomic<std::uint64_t> m_inputsChanged{0};
    void inputsChangedLocked() { m_inputsChanged.fetch_add(1, std::memory_order_release); }

    std::mutex m_mutex; // guards everything below up to the watch's state
    Session* m_session = nullptr;
    std::vector<std::unique_ptr<Session>> m_sessions;
    ClientTable<Port> m_clients;
    std::set<QByteArray> m_jackNames; // JACK short names of our ports
    std::map<QByteArray, MIDIEndpointRef> m_endpointByName;
    std::map<MIDIEndpointRef, QByteArray> m_endpointNames;
    bool m_stopping = false;

    // Opening and closing JACK clients, one at a time: libjack keeps
    // process-wide state that a client of a server that has gone must have
    // given up before the next one opens.
    std::mutex m_lifeMutex;
    // Held shared while the receive thread reads a session's clock, and
    // exclusively while a client whose server has gone is closed.
    std::shared_mutex m_closing;
    std::mutex m_openMutex; // guards the attempt below
    std::condition_variable m_openDone;
    bool m_opening = false;
    Opened m_lastOpen = Opened::Refused;
    std::thread m_opener;

    // The watch thread's state, taken by libjack's notification thread too:
    // never held while calling libjack.
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchPending = false;
    bool m_watchReconnect = false;
    bool m_watchStop = false;
    View m_view; // the watch thread's own
    std::thread m_watchThread;

    // Posted by the process callback when it wrote input, and when an
    // input port is taken away.
    WakeSignal m_inputReady;
    // The CPU that the last cycle ran on (-1: none yet), where the receive
    // thread sleeps until input comes (SleepPlacement). Written only when
    // it changes, so that cycles on one CPU do not write to this line.
    alignas(64) std::atomic<int> m_processCpu{-1};
    std::atomic<bool> m_receiveStop{false};
    std::thread m_receiveThread;
};

} // namespace vx5::midi::detail
