// Finding a JACK port among the MIDI service's sources and destinations.
#pragma once

#include "jack_server.h"

#include <midi_service.h>

#include <jack/jack.h>

namespace vx5test {

// The 1-based number of the source (or destination) with this full JACK
// name, 0 while there is none.
inline int portNumber(const QByteArray& name, bool output)
{
    using namespace vx5::midi;
    const ItemCount n = output ? MIDIGetNumberOfDestinations() : MIDIGetNumberOfSources();
    for (ItemCount i = 0; i < n; ++i) {
        std::optional<QByteArray> text;
        MIDIObjectGetStringProperty(output ? MIDIGetDestination(i) : MIDIGetSource(i),
                                    MIDIPropertyID::Name, &text);
        if (text == name)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

// True once a port of this probe can be connected with the port `name`.
// JACK lists a client's ports as soon as they are registered, but connects
// them only once the client is active, a moment later.
inline bool connectable(const QByteArray& name, bool output)
{
    jack_client_t* probe = jack_client_open("vx5test probe", JackNoStartServer, nullptr);
    if (!probe)
        return false;
    jack_port_t* mine = jack_port_register(probe, "probe", JACK_DEFAULT_MIDI_TYPE,
                                           output ? JackPortIsOutput : JackPortIsInput, 0);
    bool connected = false;
    if (mine && jack_activate(probe) == 0) {
        const char* from = output ? jack_port_name(mine) : name.constData();
        const char* to = output ? name.constData() : jack_port_name(mine);
        connected = jack_connect(probe, from, to) == 0;
    }
    jack_client_close(probe);
    return connected;
}

// The number of the port with this name, once it is listed and its client
// is active; 0 when it never is.
inline int waitForPort(const QByteArray& name, bool output)
{
    int number = 0;
    eventually([&] { return (number = portNumber(name, output)) != 0; });
    if (number && !eventually([&] { return connectable(name, output); }))
        return 0;
    return portNumber(name, output);
}

} // namespace vx5test
