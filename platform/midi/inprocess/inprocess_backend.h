// The in-process backend: sources and destinations that the process itself
// creates. Injected bytes are queued and reach the connected input ports on
// the backend's one receive thread; what is sent to a destination reaches
// its creator's callback on the sending thread.
#pragma once

#include "../client_table.h"

#include <QByteArray>

#include <deque>
#include <memory>

namespace vx5::midi::detail {

class InProcessBackend final : public ServiceBackend {
public:
    InProcessBackend();
    ~InProcessBackend() override;

    Backend kind() const override { return Backend::InProcess; }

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

    // The host's side (see <vx5/midi.h>).
    MIDIEndpointRef createEndpoint(bool isSource, const std::optional<QByteArray>& name,
                                   DestinationCallback callback);
    OSStatus disposeEndpoint(MIDIEndpointRef endpoint);
    // Queues a well-formed list for the source's connected input ports. A
    // full queue drops it, counts its packets as dropped input and answers
    // kStatusServiceFailed.
    OSStatus inject(MIDIEndpointRef source, QByteArray list);

private:
    struct Endpoint {
        MIDIEndpointRef handle;
        bool isSource;
        std::optional<QByteArray> name;
        DestinationCallback callback; // destinations only
        CallbackGate gate;            // around `callback`
    };
    struct Delivery {
        MIDIEndpointRef source;
        QByteArray list;
    };

    OSStatus addPort(MIDIClientRef client, std::shared_ptr<ServicePort> made, MIDIPortRef* port);
    void receiveLoop();
    void deliver(const Delivery& delivery);
    std::vector<std::shared_ptr<Endpoint>>& listOf(bool isSource)
    {
        return isSource ? m_sources : m_destinations;
    }

    std::mutex m_mutex; // guards everything below but the gates
    ClientTable<> m_clients;
    std::vector<std::shared_ptr<Endpoint>> m_sources;      // in order of creation
    std::vector<std::shared_ptr<Endpoint>> m_destinations; // in order of creation
    std::deque<Delivery> m_queue;                          // bounded; see inject()
    std::size_t m_queuedBytes = 0;
    std::condition_variable m_queued;
    bool m_stopping = false;
    std::thread m_receiveThread;
};

} // namespace vx5::midi::detail
