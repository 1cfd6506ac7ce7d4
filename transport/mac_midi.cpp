// TMacMIDI_vx5: the transport on the MIDI service. One object is one client
// of the service with at most one input port, connected to one source, and at
// most one output port, aimed at one destination.
#include "mac_midi_p.h"
#include "push_thread.h"

#include <atomic>
#include <cstdio>

using namespace vx5::midi;

namespace {

// Numbers the output ports of every transport in the process, from 1.
std::atomic<int> s_outputPortCounter{0};

constexpr std::size_t kOutputListSize = 4096;

// Runs on the service's receive thread: each packet with data goes to the
// transport's read(), in order and in place.
//
// The connection reference is always a TMacMIDI_vx5 (only openInput connects
// with this procedure), and its read() is the transport's own. It is called
// without virtual dispatch: the owner may be inside the transport's
// destructor, which rewrites the object's virtual-table pointers before it
// closes the input, and a dispatch here would read them at that moment.
void inputReadProc(const MIDIPacketList* list, void* /*readProcRefCon*/, void* srcConnRefCon)
{
    auto* reader = static_cast<TMIDIReaderRefConInterface*>(srcConnRefCon);
    if (!reader)
        return;
    auto* transport = static_cast<TMIDITransport_vx5*>(reader);
    PacketListReader packets = readTrusted(list);
    PacketView packet;
    while (packets.next(packet)) {
        if (packet.length > 0)
            transport->TMIDITransport_vx5::read(static_cast<int>(packet.length), packet.data, true,
                                                false);
    }
}

// The service's handle of the port with 1-based number `port`, 0 when there
// is none. A number is the one that the transport's accessor listed: the
// port it named then, wherever that port stands in the service's list now,
// or none when it has gone; never the port that has since moved to that
// position. Without an accessor of the service's own, the number is the
// position in the service's present list.
MIDIEndpointRef endpointAt(const IMIDIPortAccessor_vx5* accessor, int port, bool output)
{
    if (port < 1)
        return 0;
    if (const auto listed = vx5::detail::listedEndpoint(accessor, port, output))
        return *listed;
    const auto index = static_cast<ItemCount>(port - 1);
    return output ? MIDIGetDestination(index) : MIDIGetSource(index);
}

} // namespace

TMacMIDI_vx5::TMacMIDI_vx5(IMIDIPortAccessor_vx5* accessor)
    : TMIDITransport_vx5(accessor), m_handles(new TMacMIDIHandles)
{
    if (MIDIClientCreate(QByteArrayLiteral("MIDI Client"), &m_handles->client) != kStatusOK)
        m_handles->client = 0;
}

TMacMIDI_vx5::~TMacMIDI_vx5()
{
    closeInput();
    closeOutput();
    if (m_handles->client) {
        MIDIClientDispose(m_handles->client);
        m_handles->client = 0;
    }
    delete m_handles;
}

int TMacMIDI_vx5::numberOfInputs() const
{
    return m_accessor ? m_accessor->numberOfPlugs(false) : 0;
}

int TMacMIDI_vx5::numberOfOutputs() const
{
    return m_accessor ? m_accessor->numberOfPlugs(true) : 0;
}

int TMacMIDI_vx5::openInput(int port)
{
    if (m_handles->inputPort)
        return static_cast<int>(m_handles->source);
    if (MIDIInputPortCreate(m_handles->client, QByteArrayLiteral("Input port"), inputReadProc,
                            nullptr, &m_handles->inputPort) != kStatusOK) {
        m_handles->inputPort = 0;
        return static_cast<int>(m_handles->source);
    }
    m_handles->source = endpointAt(m_accessor, port, false);
    // A source that cannot be connected (gone meanwhile) is not held: the
    // input stays open with nothing connected and the answer is 0.
    if (m_handles->source &&
        MIDIPortConnectSource(m_handles->inputPort, m_handles->source,
                              static_cast<TMIDIReaderRefConInterface*>(this)) != kStatusOK)
        m_handles->source = 0;
    startPusherThread();
    MIDIPortSetHerald(m_handles->inputPort, m_pusher->herald());
    return static_cast<int>(m_handles->source);
}

int TMacMIDI_vx5::closeInput()
{
    if (!m_handles->inputPort)
        return 0;
    stopPusherThread();
    m_handles->source = 0;
    const OSStatus status = MIDIPortDispose(m_handles->inputPort);
    m_handles->inputPort = 0;
    return status;
}

int TMacMIDI_vx5::openOutput(int port)
{
    if (!m_handles->outputPort) {
        const int number = s_outputPortCounter.fetch_add(1, std::memory_order_relaxed) + 1;
        char name[32];
        std::snprintf(name, sizeof name, "Zelmora #%d", number);
        MIDIPortRef made = 0;
        MIDIOutputPortCreate(m_handles->client, QByteArray(name), &made);
        m_handles->outputPort = made;
        if (!m_handles->outputPort)
            return 0;
    }
    if (!m_handles->destination) {
        const MIDIEndpointRef destination = endpointAt(m_accessor, port, true);
        // A destination that has gone since it was listed is not held.
        std::optional<QByteArray> name;
        if (destination && MIDIObjectGetStringProperty(destination, MIDIPropertyID::Name, &name) !=
                               kStatusUnknownEndpoint)
            m_handles->destination = destination;
    }
    return static_cast<int>(m_handles->outputPort);
}

int TMacMIDI_vx5::closeOutput()
{
    m_handles->destination = 0;
    OSStatus status = 0;
    if (m_handles->outputPort)
        status = MIDIPortDispose(m_handles->outputPort);
    m_handles->outputPort = 0;
    return status;
}

bool TMacMIDI_vx5::outputData(int length, const void* data)
{
    if (length <= 0)
        return true;
    if (!data)
        return false;
    if (!m_handles->outputPort || !m_handles->destination)
        return false;
    alignas(8) std::uint8_t buffer[kOutputListSize];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    std::uint8_t* packet = MIDIPacketListInit(list);
    packet = MIDIPacketListAdd(list, sizeof buffer, packet, AudioGetCurrentHostTime(),
                               static_cast<std::size_t>(length), data);
    if (!packet)
        return false; // more than 4082 bytes: nothing is sent
    return MIDISend(m_handles->outputPort, m_handles->destination, list) == kStatusOK;
}

TMIDITransport_vx5* MIDITransportInstance(IMIDIPortAccessor_vx5* accessor)
{
    return new TMacMIDI_vx5(accessor);
}
