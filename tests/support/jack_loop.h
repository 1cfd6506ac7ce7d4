// One transport's output aimed at another transport's input, on the JACK
// server that the process runs on: the loop that the JACK tests and the JACK
// benchmarks send through. Needs tests/jack on the include path.
#pragma once

#include "jack_ports.h"

#include <midi_service.h>
#include <vx5/transport.h>

#include <jack/jack.h>

#include <string>

namespace vx5test {

// The full JACK name of the source that our output port `outputPort` is,
// once the service lists it; empty when it never does.
inline QByteArray sourceNameOf(int outputPort)
{
    using namespace vx5::midi;
    std::optional<QByteArray> shortName;
    MIDIObjectGetStringProperty(MIDIPortRef(outputPort), MIDIPropertyID::Name, &shortName);
    QByteArray found;
    eventually([&] {
        for (ItemCount i = 0; i < MIDIGetNumberOfSources(); ++i) {
            std::optional<QByteArray> name;
            MIDIObjectGetStringProperty(MIDIGetSource(i), MIDIPropertyID::Name, &name);
            if (shortName && name && name->endsWith(":" + *shortName))
                found = *name;
        }
        return !found.isEmpty();
    });
    return found;
}

// The first port connected to the JACK port `port`, as JACK sees it.
inline QByteArray connectedTo(const QByteArray& port)
{
    QByteArray found;
    jack_client_t* c = jack_client_open("vx5test look", JackNoStartServer, nullptr);
    if (!c)
        return found;
    if (const char** ports =
            jack_port_get_all_connections(c, jack_port_by_name(c, port.constData()))) {
        found = ports[0];
        jack_free(ports);
    }
    jack_client_close(c);
    return found;
}

// A sender whose output is a new source, and a receiver whose input listens
// to it; the sender's output is then aimed at the receiver's input port.
// The observer must outlive the loop.
class JackLoop {
public:
    JackLoop() = default;
    JackLoop(const JackLoop&) = delete;
    JackLoop& operator=(const JackLoop&) = delete;
    ~JackLoop()
    {
        receiver->Release();
        sender->Release();
    }

    // False (with `error` saying why) when a step failed.
    bool open(TMIDIReaderRefConInterface* observer, std::string* error = nullptr)
    {
        const auto fail = [&](const char* why) {
            if (error)
                *error = why;
            return false;
        };
        const QByteArray out = sourceNameOf(sender->openOutput(0));
        if (out.isEmpty())
            return fail("the sender's new source is not listed");
        receiver->registerMIDIobserver(observer);
        if (receiver->openInput(portNumber(out, false)) == 0)
            return fail("the receiver could not open the sender's source");
        const QByteArray in = connectedTo(out);
        if (in.isEmpty() || sender->openOutput(portNumber(in, true)) == 0)
            return fail("the sender could not aim at the receiver's input");
        return true;
    }

    TMIDITransport_vx5* const receiver = MIDITransportInstance(nullptr);
    TMIDITransport_vx5* const sender = MIDITransportInstance(nullptr);
};

} // namespace vx5test
