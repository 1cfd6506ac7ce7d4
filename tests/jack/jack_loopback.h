// A JACK client of the test's own in the test process, not one of the MIDI
// service's: what reaches its input goes out of its output in the same
// cycle. It stands for another program between two of our transports, whose
// own ports the service never lists.
#pragma once

#include <jack/jack_backend.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <QByteArray>

namespace vx5test {

class JackLoopback {
public:
    explicit JackLoopback(const char* name = "vx5loop")
    {
        m_client = jack_client_open(name, JackNoStartServer, nullptr);
        if (!m_client)
            return;
        m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, process, this);
        if (jack_activate(m_client) != 0) {
            jack_client_close(m_client);
            m_client = nullptr;
        }
    }
    ~JackLoopback()
    {
        if (m_client)
            jack_client_close(m_client);
    }
    JackLoopback(const JackLoopback&) = delete;
    JackLoopback& operator=(const JackLoopback&) = delete;

    bool ok() const { return m_client != nullptr; }
    QByteArray input() const { return QByteArray(jack_get_client_name(m_client)) + ":in"; }
    QByteArray output() const { return QByteArray(jack_get_client_name(m_client)) + ":out"; }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<JackLoopback*>(arg);
        vx5::midi::detail::JackBackend::otherClientCycle(true);
        void* in = jack_port_get_buffer(self.m_in, frames);
        void* out = jack_port_get_buffer(self.m_out, frames);
        jack_midi_clear_buffer(out);
        const jack_nframes_t count = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) == 0 &&
                event.size <= jack_midi_max_event_size(out))
                jack_midi_event_write(out, event.time, event.buffer, event.size);
        }
        vx5::midi::detail::JackBackend::otherClientCycle(false);
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_in = nullptr;
    jack_port_t* m_out = nullptr;
};

} // namespace vx5test
