// One transport's output aimed at another transport's input, on the JACK
// server that the process runs on: the loop that the JACK tests and the JACK
// benchmarks send through. Our own ports are never listed, so the loop goes
// through a client of another program's that passes on what it gets (see
// tests/jack/jack_loopback.h).
#pragma once

#include "../jack/jack_loopback.h"
#include "../jack/jack_ports.h"
#include "recording_observer.h"

#include <vx5/transport.h>

#include <atomic>
#include <chrono>
#include <string>

namespace vx5test {

// A sender and a receiver, with the sender's output connected to the
// loopback client's input and the receiver's input to its output. open()
// hands the receiver's calls to the observer only once the loop carries
// data and nothing of its own priming is still on the way, so the observer
// sees only what the test sends. The observer must outlive the loop.
class JackLoop {
public:
    explicit JackLoop(const char* name = "vx5loop") : loopback(name) {}
    JackLoop(const JackLoop&) = delete;
    JackLoop& operator=(const JackLoop&) = delete;
    ~JackLoop()
    {
        receiver->Release();
        sender->Release();
        m_accessor->Release();
    }

    // False (with `error` saying why) when a step failed.
    bool open(TMIDIReaderRefConInterface* observer, std::string* error = nullptr)
    {
        const auto fail = [&](const char* why) {
            if (error)
                *error = why;
            return false;
        };
        if (!loopback.ok())
            return fail("the loopback client did not start");
        receiver->registerMIDIobserver(&m_relay);
        // Opened by the accessor's numbers, not by positions in the present
        // list, which a port of another client that comes or goes meanwhile
        // would shift.
        if (waitForPort(loopback.output(), false) == 0 ||
            receiver->openInput(listedNumber(m_accessor, loopback.output(), false)) == 0)
            return fail("the receiver could not open the loopback's output");
        if (waitForPort(loopback.input(), true) == 0 ||
            sender->openOutput(listedNumber(m_accessor, loopback.input(), true)) == 0)
            return fail("the sender could not open the loopback's input");
        // A server may take a moment before new connections carry data
        // (PipeWire does): a primer goes round until one comes back. Then a
        // marker, sent after every primer and waited for, is the fence
        // behind which no primer is still on the way.
        const unsigned char primer[] = {0xB0, 0x7B, 0x00};
        const bool carries = eventually([&] {
            sender->outputData(sizeof primer, primer);
            return m_relay.priming.waitFor(1, std::chrono::milliseconds(40));
        });
        if (!carries)
            return fail("nothing came round the loop");
        const Bytes marker = {0xB0, 0x79, 0x00};
        if (!sender->outputData(int(marker.size()), marker.data()) ||
            !m_relay.priming.waitForMessage(marker))
            return fail("the marker after the primers did not come round");
        m_relay.to.store(observer, std::memory_order_release);
        return true;
    }

    JackLoopback loopback; // goes after the transports

private:
    IMIDIPortAccessor_vx5* const m_accessor =
        MIDIPortAccessor(QStringLiteral("vx5-tests"), QStringLiteral("loop"));

public:
    TMIDITransport_vx5* const receiver = MIDITransportInstance(m_accessor);
    TMIDITransport_vx5* const sender = MIDITransportInstance(m_accessor);

private:
    // Records the priming, then passes every call on to the observer.
    struct Relay : TMIDIReaderRefConInterface {
        int read(int length, const void* data, bool strictStart, bool reserved) override
        {
            if (TMIDIReaderRefConInterface* o = to.load(std::memory_order_acquire))
                return o->read(length, data, strictStart, reserved);
            return priming.read(length, data, strictStart, reserved);
        }
        std::atomic<TMIDIReaderRefConInterface*> to{nullptr};
        RecordingObserver priming;
    };
    Relay m_relay;
};

} // namespace vx5test
