// Finding a JACK port among the MIDI service's sources and destinations.
#pragma once

#include "jack_server.h"

#include <midi_service.h>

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

inline int waitForPort(const QByteArray& name, bool output)
{
    int number = 0;
    eventually([&] { return (number = portNumber(name, output)) != 0; });
    return number;
}

} // namespace vx5test
