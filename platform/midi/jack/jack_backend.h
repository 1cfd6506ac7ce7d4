// The JACK backend: the MIDI ports of a running JACK server. Sources are the
// MIDI ports that clients output, destinations the ones they read, in the
// server's order, named by their full JACK names ("client:port").
//
// The process is ONE JACK client, "MIDI Client", opened with the backend and
// closed when the process ends. The service's clients and their ports are the
// backend's own bookkeeping; every port is a JACK port of that one client,
// and a JACK port, once registered, stays until the client closes (see
// reuseIdle() for why): a host that makes and drops transports all day
// neither opens JACK clients nor unregisters JACK ports.
//
// The process callback is real-time: it takes no lock, allocates nothing and
// makes no system call; it only moves bytes between the JACK buffers and
// lock-free ring buffers. The backend's receive thread turns input into
// packet lists and calls the read procedures.
#pragma once

#include "../backend.h"
#include "../byte_ring.h"

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>

namespace vx5::midi::detail {

class JackBackend final : public ServiceBackend {
public:
    // A backend on the server that libjack picks (JACK_DEFAULT_SERVER), or
    // null when none answers; never starts a server.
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

    ItemCount sourceCount() override;
    ItemCount destinationCount() override;
    MIDIEndpointRef source(ItemCount index) override;
    MIDIEndpointRef destination(ItemCount index) override;
    OSStatus name(MIDIObjectRef object, std::optional<QByteArray>* value) override;

    OSStatus send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list,
                  std::size_t size) override;

    // Input events that did not fit into a port's ring buffer.
    std::uint64_t droppedInputEvents() const { return m_dropped.load(std::memory_order_relaxed); }

    // For tests: called on the JACK process thread at the start (true) and
    // the end (false) of every process callback of every client.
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
    // Ports of all service clients together, as the process callback sees
    // them.
    static constexpr std::size_t kMaxPorts = 64;
    static constexpr std::size_t kRingBytes = 256 * 1024;

    struct Client;
    struct Port {
        MIDIPortRef handle = 0;
        bool isInput = false;
        Client* client = nullptr;
        QByteArray name;     // as its creator gave it
        QByteArray jackName; // its JACK short name: `name`, made unique
        jack_port_t* jackPort = nullptr;
        // Input: [frame:4][size:4][data] per event, written by the process
        // callback and read by the receive thread. Output: [size:4][data] per
        // event, written under `sendLock` and read by the process callback.
        std::unique_ptr<ByteRing> ring;
        std::size_t slot = 0;
        MIDIReadProc readProc = nullptr;
        void* refCon = nullptr;
        std::vector<std::pair<MIDIEndpointRef, void*>> connections; // under the backend's lock
        std::set<QByteArray> connectedTo;                           // under the backend's lock
        CallbackGate gate;                                          // around readProc
        std::mutex sendLock;
    };
    struct Client {
        MIDIClientRef handle = 0;
        QByteArray name;
        std::vector<MIDIPortRef> ports;
    };

    explicit JackBackend(jack_client_t* jack);
    // Registers `made` (input or output) as a JACK port for `client`.
    OSStatus registerPort(MIDIClientRef client, const QByteArray& name, std::shared_ptr<Port> made,
                          MIDIPortRef* port);
    // Closes every client and the JACK client; later calls answer as on a
    // server that has gone.
    void closeAll();
    static int process(jack_nframes_t frames, void* arg);
    static void shutDown(jack_status_t, const char*, void* arg);
    void processInput(Port& port, jack_nframes_t frames, jack_nframes_t start);
    static void processOutput(Port& port, jack_nframes_t frames);
    // Waits until no process cycle can still use a port taken out of its slot.
    void waitForCycle() const;
    // Waits (a while at most) until what was queued on an output port is out.
    void flushOutput(const Port& port) const;

    // Under m_mutex.
    std::vector<QByteArray> portNames(unsigned long flags);
    MIDIEndpointRef endpointFor(const QByteArray& name);
    // The live JACK port of an endpoint handle, with its name; null when gone.
    jack_port_t* endpointPort(MIDIEndpointRef endpoint, QByteArray* name);
    std::shared_ptr<Port> takePort(MIDIPortRef port);
    QByteArray uniqueJackName(const QByteArray& name) const;
    // A JACK port that no port uses any more, renamed to `jackName`; null
    // when there is none.
    jack_port_t* reuseIdle(bool isInput, const QByteArray& jackName);
    void releasePort(const std::shared_ptr<Port>& port);

    void receiveLoop();
    // How long the receive thread waits before it looks at the input again,
    // when it last looked after `drained` cycles had ended.
    std::chrono::microseconds untilInput(std::uint64_t drained) const;
    void drain(Port& port, void* connRefCon, std::vector<std::uint8_t>& scratch);
    MIDITimeStamp hostTimeOf(jack_nframes_t frame);

    jack_client_t* m_jack;           // lists ports and names, holds all our ports
    std::atomic<bool> m_dead{false}; // the server has gone or dropped us
    std::atomic<std::uint64_t> m_dropped{0};
    std::size_t m_maxEvent = 0; // the largest event a JACK MIDI buffer takes

    // What the process callback works on; null slots are free.
    std::array<std::atomic<Port*>, kMaxPorts> m_slots{};
    std::atomic<bool> m_inCycle{false};
    std::atomic<std::uint64_t> m_cycles{0};
    std::atomic<jack_nframes_t> m_cycleFrame{0}; // the start of the last cycle that ended

    std::mutex m_mutex; // guards everything below but the atomics and gates
    std::map<MIDIClientRef, std::unique_ptr<Client>> m_clients;
    std::map<MIDIPortRef, std::shared_ptr<Port>> m_ports;
    // JACK ports that no port uses, kept for the next one.
    struct Idle {
        jack_port_t* port;
        bool isInput;
        QByteArray jackName;
        QByteArray fullName; // "client:port"
    };
    std::vector<Idle> m_idle;
    // JACK short names of all our JACK ports, used and unused.
    std::set<QByteArray> m_jackNames;
    std::map<QByteArray, MIDIEndpointRef> m_endpointByName;
    std::map<MIDIEndpointRef, QByteArray> m_endpointNames;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_receiveThread;
};

} // namespace vx5::midi::detail
