// Private parts of TMacMIDI_vx5, shared with the white-box tests.
#pragma once

#include <midi_service.h>
#include <vx5/transport.h>

#include <optional>

// The service's handles, each 0 while it is not held. The transport owns the
// client and the two ports; the endpoints are the service's.
struct TMacMIDIHandles {
    vx5::midi::MIDIClientRef client = 0;
    vx5::midi::MIDIPortRef outputPort = 0;
    vx5::midi::MIDIEndpointRef destination = 0;
    vx5::midi::MIDIPortRef inputPort = 0;
    vx5::midi::MIDIEndpointRef source = 0;
};

namespace vx5::detail {

// The service's endpoint that an accessor made by MIDIPortAccessor listed
// under the 1-based `number` (0 when it listed none); nothing when the
// accessor is of another kind.
std::optional<vx5::midi::MIDIEndpointRef> listedEndpoint(const IMIDIPortAccessor_vx5* accessor,
                                                         int number, bool output);

} // namespace vx5::detail
