// Finding a JACK port among the MIDI service's sources and destinations.
#pragma once

#include "jack_server.h"

#include <midi_service.h>
#include <vx5/transport.h>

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

// The number of the port with this name, once it is listed and its client
// is active; 0 when it never is.
inline int waitForPort(const QByteArray& name, bool output)
{
    int number = 0;
    eventually([&] { return (number = portNumber(name, output)) != 0; });
    if (number && !waitUntilConnectable(name.constData()))
        return 0;
    return portNumber(name, output);
}

// The number under which `accessor` lists the port with this full JACK
// name, 0 when it does not. Unlike a position in the present list, which a
// port that comes or goes meanwhile shifts, it opens that port or none.
inline int listedNumber(const IMIDIPortAccessor_vx5* accessor, const QByteArray& name, bool output)
{
    const QString wanted = QString::fromUtf8(name) + (output ? "<[Out]>" : "<[Inp]>");
    for (const QString& descriptor : accessor->plugs(output)) {
        const qsizetype semicolon = descriptor.indexOf(';');
        if (semicolon > 0 && descriptor.mid(semicolon + 1) == wanted)
            return descriptor.left(semicolon).toInt();
    }
    return 0;
}

} // namespace vx5test
