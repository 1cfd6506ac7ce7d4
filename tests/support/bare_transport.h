// A transport with nothing behind it: bytes come in only through read().
// For tests, benchmarks and fuzzers of the transport core that must not
// depend on a MIDI service.
#pragma once

#include <vx5/transport.h>

namespace vx5test {

class BareTransport : public TMIDITransport_vx5 {
public:
    BareTransport() : TMIDITransport_vx5(nullptr) {}
    int numberOfInputs() const override { return 0; }
    int numberOfOutputs() const override { return 0; }
    QUuid getInpPortDescriptor(int) const override { return {}; }
    QUuid getOutPortDescriptor(int) const override { return {}; }
    int openInput(int) override { return 0; }
    int closeInput() override { return 0; }
    int openOutput(int) override { return 0; }
    int closeOutput() override { return 0; }
    bool outputData(int, const void*) override { return false; }

    TMIDIEventPushThread* pusher() const { return m_pusher; }
};

} // namespace vx5test
