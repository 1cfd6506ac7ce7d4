// Drill: 1000 cycles of open, stream, closeInput and Release while a peer
// streams notes and SysEx at full rate, on the in-process service or (built
// a second time with VX5_DRILL_JACK) on a JACK server of the test's own.
// Every cycle must see the notes arrive directly and the whole SysEx through
// the push thread, byte for byte, and nothing after Release() has returned;
// nothing may crash, hang or leak.
#include "midi_test_support.h"
#ifdef VX5_DRILL_JACK
#include "jack_fixture.h"

#include <jack/jack_backend.h>
#include <jack/midiport.h>
#endif

#include <vx5/midi.h>
#include <vx5/transport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr int kCycles = 1000;

const unsigned char kNote[] = {0x90, 0x3C, 0x40};
const unsigned char kSysexHead[] = {0xF0, 0x7D, 0x01, 0x02, 0x03};
const unsigned char kSysexTail[] = {0x04, 0x05, 0xF7};
const vx5test::Bytes kNoteBytes(kNote, kNote + sizeof kNote);
const vx5test::Bytes kSysex = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7};

// One cycle's observer: what came in, on which path, and whether anything
// came after the transport was released.
class DrillObserver : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        vx5test::Bytes bytes(p, p + length);
        std::lock_guard lock(m_mutex);
        if (m_released)
            ++m_late;
        if (bytes == kNoteBytes)
            m_noteThreads.insert(std::this_thread::get_id());
        else if (bytes == kSysex)
            m_sysexThreads.insert(std::this_thread::get_id());
        else if (m_wrong.empty())
            m_wrong = bytes;
        m_changed.notify_all();
        return length;
    }

    // Until a note and a whole SysEx message arrived.
    bool waitForBoth()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, vx5test::kWaitLimit, [&] {
            return !m_noteThreads.empty() && !m_sysexThreads.empty();
        });
    }

    void released()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }

    // Empty when all is well, else what went wrong.
    std::string fault()
    {
        std::lock_guard lock(m_mutex);
        if (m_late)
            return std::to_string(m_late) + " calls after Release() returned";
        if (!m_wrong.empty())
            return "a call with " + std::to_string(m_wrong.size()) +
                   " bytes that are neither the note nor the whole SysEx";
        if (m_noteThreads.size() != 1 || m_sysexThreads.size() != 1)
            return "notes or SysEx on more than one thread";
        if (*m_noteThreads.begin() == *m_sysexThreads.begin())
            return "the SysEx came on the thread of the direct calls, not the push thread";
        return {};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    unsigned m_late = 0;
    std::set<std::thread::id> m_noteThreads, m_sysexThreads;
    vx5test::Bytes m_wrong;
};

#ifdef VX5_DRILL_JACK
// A JACK client that writes a note, a SysEx head and its tail every cycle.
class Streamer {
public:
    bool open()
    {
        m_client = jack_client_open("vx5drill-streamer", JackNoStartServer, nullptr);
        if (!m_client)
            return false;
        m_port = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(
            m_client,
            [](jack_nframes_t frames, void* arg) {
                auto* self = static_cast<Streamer*>(arg);
                vx5::midi::detail::JackBackend::otherClientCycle(true);
                void* buffer = jack_port_get_buffer(self->m_port, frames);
                jack_midi_clear_buffer(buffer);
                for (jack_nframes_t f = 0; f + 16 < frames; f += 16)
                    jack_midi_event_write(buffer, f, kNote, sizeof kNote);
                jack_midi_event_write(buffer, frames - 8, kSysexHead, sizeof kSysexHead);
                jack_midi_event_write(buffer, frames - 1, kSysexTail, sizeof kSysexTail);
                vx5::midi::detail::JackBackend::otherClientCycle(false);
                return 0;
            },
            this);
        return m_port && jack_activate(m_client) == 0;
    }
    ~Streamer()
    {
        if (m_client)
            jack_client_close(m_client);
    }

private:
    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
};
#else
// A thread that injects notes and SysEx pieces into an in-process source.
class Streamer {
public:
    bool open()
    {
        m_source = vx5::midi::createSource(QByteArray("drill streamer"));
        if (!m_source)
            return false;
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                vx5::midi::sendFromSource(m_source, kNote, sizeof kNote);
                vx5::midi::sendFromSource(m_source, kSysexHead, sizeof kSysexHead);
                vx5::midi::sendFromSource(m_source, kSysexTail, sizeof kSysexTail);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        return true;
    }
    ~Streamer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        vx5::midi::disposeEndpoint(m_source);
    }

private:
    vx5::midi::MIDIEndpointRef m_source = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
#endif

TEST(Drill, CloseWhileReceivingAThousandTimes)
{
#ifdef VX5_DRILL_JACK
    static vx5test::JackEnvironment* env = nullptr;
    if (!env) {
        env = new vx5test::JackEnvironment;
        env->SetUp();
    }
    const QByteArray sourceName = "vx5drill-streamer:out";
#else
    vx5test::useInProcessService();
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
    const QByteArray sourceName = "drill streamer";
#endif
    // Closed before the server stops: libjack was seen to deadlock when this
    // client closed after the server had gone, while the service's watch
    // thread closed its own lost client.
    std::optional<Streamer> streamer;
    streamer.emplace();
    ASSERT_TRUE(streamer->open());
#ifdef VX5_DRILL_JACK
    const int port = vx5test::waitForPort(sourceName, false);
#else
    const int port = 1;
#endif
    ASSERT_NE(port, 0);

    // Each cycle's observer stays alive to the end, so that a call that
    // comes after its transport is gone is seen, not a use after free.
    std::vector<std::unique_ptr<DrillObserver>> observers;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        DrillObserver& observer = *observers.emplace_back(std::make_unique<DrillObserver>());
        TMIDITransport_vx5* transport = MIDITransportInstance(nullptr);
        transport->registerMIDIobserver(&observer);
        ASSERT_NE(transport->openInput(port), 0) << "cycle " << cycle;
        ASSERT_TRUE(observer.waitForBoth())
            << "no note or no whole SysEx arrived in cycle " << cycle;
        // Half the cycles close first, half leave closing to Release().
        if (cycle % 2 == 0) {
            EXPECT_EQ(transport->closeInput(), 0);
        }
        EXPECT_EQ(transport->Release(), 0);
        observer.released();
        const std::string fault = observer.fault();
        ASSERT_TRUE(fault.empty()) << "cycle " << cycle << ": " << fault;
    }
    for (std::size_t cycle = 0; cycle < observers.size(); ++cycle) {
        const std::string fault = observers[cycle]->fault();
        EXPECT_TRUE(fault.empty()) << "cycle " << cycle << ": " << fault;
    }
    streamer.reset();
#ifdef VX5_DRILL_JACK
    env->TearDown();
#endif
}

} // namespace
