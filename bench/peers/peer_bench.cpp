// Side by side with a peer on one JACK server that this program starts: one
// sender, and two receivers listening to it at once, our transport and
// RtMidi's JACK input. Then output: our outputData() and RtMidi's
// sendMessage() into one JACK reader. Prints Markdown tables.
//
//   peer_bench [--realtime] [--idle-only[=ROUNDS]] [--idle-seconds=N] [--idle-cpu=C]
//              [--serve=S]
//
// --idle-only runs only the idle rows, ROUNDS times (4 by default, as in a
// full run), each child idle for N seconds (10); --serve starts only the
// server and the sender, prints the server's name and waits S seconds.
// Both idle children run on one CPU, so that neither lands on a busier or
// slower one than the other (which moves their ratio by tens of percent):
// the least busy one over a second, or the one --idle-cpu names (-1: where
// the system puts them). They start one after the other, each first in
// every other round, which is also the order the sender wakes them in.
// --realtime runs the server as jackd -R (real-time scheduling; this needs
// the right to it, as root has); without it the server is --no-realtime.
//
// Latency is taken on JACK's own clock (jack_get_time, microseconds): from
// the moment the sender's process callback writes the event (for SysEx: its
// last piece) at the start of the cycle it is due in, to the receiver's
// callback. (The frame time that jack_frames_to_time estimates for the event
// drifts from real time by milliseconds on a loaded machine, so the sender
// stamps the event itself.)
#include "jack_server.h" // tests/jack: a jackd of our own
#include "latency.h"

#include <vx5/midi.h>
#include <vx5/transport.h>

#include <QSettings>
#include <QTemporaryDir>

#include <RtMidi.h>
#include <jack/midiport.h>
#include <jack/thread.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int kRate = 48000;
constexpr int kPeriod = 256;

// ---------------------------------------------------------------------------
// Messages: every one carries its number, so a receiver knows which it got.

Bytes noteMessage(unsigned id)
{
    return {static_cast<unsigned char>(0x90 | ((id >> 14) & 0x0F)),
            static_cast<unsigned char>((id >> 7) & 0x7F), static_cast<unsigned char>(id & 0x7F)};
}

Bytes sysexMessage(unsigned id, std::size_t size)
{
    Bytes m(size);
    m[0] = 0xF0;
    m[1] = 0x7D;
    m[2] = id & 0x7F;
    m[3] = (id >> 7) & 0x7F;
    m[4] = (id >> 14) & 0x7F;
    for (std::size_t i = 5; i + 1 < size; ++i)
        m[i] = static_cast<unsigned char>((i * 7 + id) & 0x7F);
    m[size - 1] = 0xF7;
    return m;
}

// The number a message carries, or -1 when it is none of ours.
long idOf(const unsigned char* p, std::size_t n)
{
    if (n == 3 && (p[0] & 0xF0) == 0x90)
        return ((p[0] & 0x0F) << 14) | (p[1] << 7) | p[2];
    if (n >= 6 && p[0] == 0xF0 && p[1] == 0x7D)
        return p[2] | (p[3] << 7) | (p[4] << 14);
    return -1;
}

struct Scenario {
    std::string name;
    std::vector<Bytes> messages;
    double perSecond; // sending rate
};

// What one receiver saw of one scenario.
class Tally {
public:
    void reset(const Scenario* scenario)
    {
        m_scenario = scenario;
        const std::size_t n = scenario->messages.size();
        m_arrived = std::make_unique<std::atomic<jack_time_t>[]>(n);
        for (std::size_t i = 0; i < n; ++i)
            m_arrived[i] = 0;
        m_differ = 0;
        m_duplicates = 0;
        m_strays = 0;
    }
    // From the receiver's callback, with the time it was called.
    void arrived(const unsigned char* p, std::size_t n, jack_time_t now)
    {
        const long id = idOf(p, n);
        if (id < 0 || static_cast<std::size_t>(id) >= m_scenario->messages.size()) {
            ++m_strays;
            return;
        }
        const Bytes& expected = m_scenario->messages[static_cast<std::size_t>(id)];
        if (expected.size() != n || std::memcmp(expected.data(), p, n) != 0)
            ++m_differ;
        jack_time_t none = 0;
        if (!m_arrived[static_cast<std::size_t>(id)].compare_exchange_strong(none, now))
            ++m_duplicates;
    }
    std::size_t received() const
    {
        std::size_t k = 0;
        for (std::size_t i = 0; i < m_scenario->messages.size(); ++i)
            k += m_arrived[i] != 0;
        return k;
    }
    jack_time_t arrivedAt(std::size_t id) const { return m_arrived[id]; }
    unsigned differ() const { return m_differ; }
    unsigned duplicates() const { return m_duplicates; }
    unsigned strays() const { return m_strays; }

private:
    const Scenario* m_scenario = nullptr;
    std::unique_ptr<std::atomic<jack_time_t>[]> m_arrived;
    std::atomic<unsigned> m_differ{0}, m_duplicates{0}, m_strays{0};
};

// ---------------------------------------------------------------------------
// The sender: a JACK client that writes the scenario's messages at their
// frames, in pieces as large as a cycle's buffer takes.

class Sender {
public:
    bool open()
    {
        jack_status_t status;
        m_client = jack_client_open("vx5peer-sender", JackNoStartServer, &status);
        if (!m_client)
            return false;
        m_port = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &Sender::process, this);
        jack_set_xrun_callback(
            m_client,
            [](void* arg) {
                static_cast<Sender*>(arg)->m_xruns.fetch_add(1, std::memory_order_relaxed);
                return 0;
            },
            this);
        return m_port && jack_activate(m_client) == 0;
    }
    ~Sender()
    {
        if (m_client)
            jack_client_close(m_client);
    }

    void start(const Scenario& s)
    {
        m_sent = std::make_unique<std::atomic<jack_time_t>[]>(s.messages.size());
        m_scenario = &s;
        m_next = 0;
        m_offset = 0;
        // Fractional frames: 10 000/s is 4.8 frames apart, not 4.
        m_framesApart = kRate / s.perSecond;
        m_startFrame = jack_frame_time(m_client) + kPeriod;
        m_running.store(true, std::memory_order_release);
    }
    bool done() const { return !m_running.load(std::memory_order_acquire); }
    // The real-time priority of the server's clients; 0 when it runs none.
    int realTimePriority() const
    {
        return jack_is_realtime(m_client) ? jack_client_real_time_priority(m_client) : 0;
    }
    // The server's xruns since this client was activated.
    unsigned xruns() const { return m_xruns.load(std::memory_order_relaxed); }
    jack_time_t sentAt(std::size_t id) const { return m_sent[id]; }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        static_cast<Sender*>(arg)->cycle(frames);
        return 0;
    }

    void cycle(jack_nframes_t frames)
    {
        void* buffer = jack_port_get_buffer(m_port, frames);
        jack_midi_clear_buffer(buffer);
        if (!m_running.load(std::memory_order_acquire))
            return;
        const jack_nframes_t cycleStart = jack_last_frame_time(m_client);
        const auto& messages = m_scenario->messages;
        while (m_next < messages.size()) {
            const jack_nframes_t due =
                m_startFrame + static_cast<jack_nframes_t>(
                                   std::llround(static_cast<double>(m_next) * m_framesApart));
            if (static_cast<int32_t>(due - (cycleStart + frames)) >= 0)
                break; // due in a later cycle
            // Every event goes at the start of the cycle it is due in, so its
            // frame time is the moment it entered the graph.
            const jack_nframes_t offset = 0;
            const Bytes& m = messages[m_next];
            const std::size_t room = jack_midi_max_event_size(buffer);
            if (room == 0)
                break;
            const std::size_t piece = std::min(room, m.size() - m_offset);
            if (jack_midi_event_write(buffer, offset, m.data() + m_offset, piece) != 0)
                break;
            m_offset += piece;
            if (m_offset < m.size())
                break; // the rest in the next cycle
            m_sent[m_next] = jack_get_time();
            m_offset = 0;
            ++m_next;
        }
        if (m_next == messages.size())
            m_running.store(false, std::memory_order_release);
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    const Scenario* m_scenario = nullptr;
    std::unique_ptr<std::atomic<jack_time_t>[]> m_sent;
    std::size_t m_next = 0, m_offset = 0;
    double m_framesApart = 1;
    jack_nframes_t m_startFrame = 0;
    std::atomic<bool> m_running{false};
    std::atomic<unsigned> m_xruns{0};
};

// ---------------------------------------------------------------------------
// The two receivers

// Milliseconds a receiver spends on each message (the slow-observer row).
std::atomic<int> g_slowMs{0};

void beSlow()
{
    if (const int ms = g_slowMs.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class OurReceiver : public TMIDIReaderRefConInterface {
public:
    explicit OurReceiver(Tally& tally) : m_tally(tally) {}
    int read(int length, const void* data, bool, bool) override
    {
        const jack_time_t now = jack_get_time();
        beSlow();
        const auto* p = static_cast<const unsigned char*>(data);
        if (p[0] == 0xF0) {
            m_tally.arrived(p, static_cast<std::size_t>(length), now);
            return length;
        }
        // A direct call may hold several channel messages.
        for (int i = 0; i + 3 <= length; i += 3)
            m_tally.arrived(p + i, 3, now);
        return length;
    }

private:
    Tally& m_tally;
};

void rtmidiCallback(double, std::vector<unsigned char>* message, void* user)
{
    const jack_time_t now = jack_get_time();
    beSlow(); // RtMidi calls back on JACK's real-time thread
    static_cast<Tally*>(user)->arrived(message->data(), message->size(), now);
}

struct Row {
    std::string scenario, receiver;
    std::size_t sent, received;
    unsigned differ, duplicates, strays;
    double p50, p99, max;
};

Row summarise(const Scenario& s, const char* receiver, const Tally& tally,
              const std::function<jack_time_t(std::size_t)>& sentAt)
{
    vx5bench::Latencies lat;
    for (std::size_t i = 0; i < s.messages.size(); ++i) {
        const jack_time_t got = tally.arrivedAt(i), sent = sentAt(i);
        if (got && sent)
            lat.add(std::chrono::microseconds(static_cast<long long>(got) -
                                              static_cast<long long>(sent)));
    }
    return {s.name,           receiver,          s.messages.size(),
            tally.received(), tally.differ(),    tally.duplicates(),
            tally.strays(),   lat.quantile(0.5), lat.quantile(0.99),
            lat.quantile(1.0)};
}

void printRows(const std::vector<Row>& rows)
{
    std::printf(
        "| scenario | receiver | sent | lost | bytes differ | duplicates | strays | p50 µs | "
        "p99 µs | max µs |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : rows)
        std::printf("| %s | %s | %zu | %zu | %u | %u | %u | %.1f | %.1f | %.1f |\n",
                    r.scenario.c_str(), r.receiver.c_str(), r.sent, r.sent - r.received, r.differ,
                    r.duplicates, r.strays, r.p50, r.p99, r.max);
}

void printRatios(const std::vector<Row>& rows)
{
    std::printf("\n| scenario | p50 ours / RtMidi | p99 ours / RtMidi | p50 ours − RtMidi µs | "
                "p99 ours − RtMidi µs |\n|---|---|---|---|---|\n");
    for (std::size_t i = 0; i + 1 < rows.size(); i += 2)
        std::printf("| %s | %.2f | %.2f | %+.0f | %+.0f |\n", rows[i].scenario.c_str(),
                    rows[i + 1].p50 > 0 ? rows[i].p50 / rows[i + 1].p50 : 0.0,
                    rows[i + 1].p99 > 0 ? rows[i].p99 / rows[i + 1].p99 : 0.0,
                    rows[i].p50 - rows[i + 1].p50, rows[i].p99 - rows[i + 1].p99);
}

// The cold wake-up floor: a thread asleep on a semaphore, posted by another
// thread minUs to maxUs after it went to sleep, from the post to the moment
// the sleeper runs, on JACK's clock. What one hand-off to a sleeping
// thread costs on this machine: the receive thread's wake-up after an
// isolated message, the push thread's after a SysEx. `priority` > 0 runs
// both threads SCHED_FIFO at it.
struct WakeFloor {
    double p50 = 0, p99 = 0, max = 0;
    bool scheduled = true; // the priority was granted
};

WakeFloor coldWakeFloor(int priority, int minUs, int maxUs, int samples)
{
    sem_t asleep, posted;
    sem_init(&asleep, 0, 0);
    sem_init(&posted, 0, 0);
    std::atomic<jack_time_t> postedAt{0};
    std::vector<jack_time_t> woke(static_cast<std::size_t>(samples));
    std::atomic<bool> granted{true};
    const auto raise = [&] {
        if (priority <= 0)
            return;
        sched_param param{};
        param.sched_priority = priority;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
            granted = false;
    };
    std::thread sleeper([&] {
        raise();
        for (int i = 0; i < samples; ++i) {
            sem_post(&asleep);
            while (sem_wait(&posted) != 0) {
            }
            woke[static_cast<std::size_t>(i)] = jack_get_time() - postedAt.load();
        }
    });
    std::thread poster([&] {
        raise();
        for (int i = 0; i < samples; ++i) {
            while (sem_wait(&asleep) != 0) {
            }
            std::this_thread::sleep_for(
                std::chrono::microseconds(minUs + (i * 997) % (maxUs - minUs)));
            postedAt.store(jack_get_time());
            sem_post(&posted);
        }
    });
    sleeper.join();
    poster.join();
    sem_destroy(&asleep);
    sem_destroy(&posted);
    vx5bench::Latencies lat;
    for (jack_time_t us : woke)
        lat.add(std::chrono::microseconds(static_cast<long long>(us)));
    return {lat.quantile(0.5), lat.quantile(0.99), lat.quantile(1.0), granted.load()};
}

void printWakeFloor(int serverPriority)
{
    std::printf("\n### Cold wake-up floor: a thread asleep on a semaphore, posted by another\n\n"
                "| threads | asleep for | p50 µs | p99 µs | max µs |\n|---|---|---|---|---|\n");
    // A few milliseconds: long enough for the sleeper's core to have gone
    // idle. 50 to 100 ms: as between the isolated messages above.
    const struct {
        const char* asleep;
        int minUs, maxUs, samples;
    } spans[] = {{"2-5 ms", 2000, 5000, 300}, {"50-100 ms", 50000, 100000, 100}};
    for (const auto& span : spans) {
        const WakeFloor plain = coldWakeFloor(0, span.minUs, span.maxUs, span.samples);
        std::printf("| as started (SCHED_OTHER) | %s | %.1f | %.1f | %.1f |\n", span.asleep,
                    plain.p50, plain.p99, plain.max);
        if (serverPriority <= 1)
            continue;
        const WakeFloor raised =
            coldWakeFloor(serverPriority - 1, span.minUs, span.maxUs, span.samples);
        if (raised.scheduled)
            std::printf("| SCHED_FIFO %d (just below JACK's clients) | %s | %.1f | %.1f | %.1f |\n",
                        serverPriority - 1, span.asleep, raised.p50, raised.p99, raised.max);
        else
            std::printf("| SCHED_FIFO %d | %s | refused | | |\n", serverPriority - 1, span.asleep);
    }
}

int rtmidiPort(RtMidi& midi, const std::string& name)
{
    for (unsigned i = 0; i < midi.getPortCount(); ++i)
        if (midi.getPortName(i).find(name) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------
// Output: a JACK reader that stamps every event it gets.

class Reader {
public:
    bool open(Tally& tally)
    {
        m_tally = &tally;
        jack_status_t status;
        m_client = jack_client_open("vx5peer-reader", JackNoStartServer, &status);
        if (!m_client)
            return false;
        m_port = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(m_client, &Reader::process, this);
        return m_port && jack_activate(m_client) == 0;
    }
    ~Reader()
    {
        if (m_client)
            jack_client_close(m_client);
    }
    // From now on every event's bytes go into one stream, up to `capacity`
    // bytes, instead of to the tally.
    void captureStream(std::size_t capacity)
    {
        m_capturing.store(false, std::memory_order_release);
        waitMs(50); // a cycle that still writes has ended
        m_stream.assign(capacity, 0);
        m_streamSize.store(0, std::memory_order_relaxed);
        m_events.store(0, std::memory_order_relaxed);
        m_lastAt.store(0, std::memory_order_relaxed);
        m_capturing.store(true, std::memory_order_release);
    }
    void stopCapture() { m_capturing.store(false, std::memory_order_release); }
    std::size_t streamSize() const { return m_streamSize.load(std::memory_order_acquire); }
    const unsigned char* stream() const { return m_stream.data(); }
    unsigned events() const { return m_events.load(std::memory_order_relaxed); }
    jack_time_t lastAt() const { return m_lastAt.load(std::memory_order_relaxed); }

private:
    static void waitMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    static int process(jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<Reader*>(arg);
        void* buffer = jack_port_get_buffer(self->m_port, frames);
        const jack_time_t now = jack_get_time();
        const jack_nframes_t n = jack_midi_get_event_count(buffer);
        const bool capturing = self->m_capturing.load(std::memory_order_acquire);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buffer, i) != 0)
                continue;
            if (!capturing) {
                self->m_tally->arrived(ev.buffer, ev.size, now);
                continue;
            }
            const std::size_t at = self->m_streamSize.load(std::memory_order_relaxed);
            const std::size_t k = std::min(ev.size, self->m_stream.size() - at);
            std::memcpy(self->m_stream.data() + at, ev.buffer, k);
            self->m_streamSize.store(at + k, std::memory_order_release);
            self->m_events.fetch_add(1, std::memory_order_relaxed);
            self->m_lastAt.store(now, std::memory_order_relaxed);
        }
        return 0;
    }
    std::vector<unsigned char> m_stream;
    std::atomic<std::size_t> m_streamSize{0};
    std::atomic<unsigned> m_events{0};
    std::atomic<jack_time_t> m_lastAt{0};
    std::atomic<bool> m_capturing{false};
    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    Tally* m_tally = nullptr;
};

// Copies every event from its input to its output, as a loop for JACK's own
// latency test.
class PassThrough {
public:
    bool open()
    {
        jack_status_t status;
        m_client = jack_client_open("vx5peer-loop", JackNoStartServer, &status);
        if (!m_client)
            return false;
        m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &PassThrough::process, this);
        return m_in && m_out && jack_activate(m_client) == 0;
    }
    ~PassThrough()
    {
        if (m_client)
            jack_client_close(m_client);
    }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<PassThrough*>(arg);
        void* in = jack_port_get_buffer(self->m_in, frames);
        void* out = jack_port_get_buffer(self->m_out, frames);
        jack_midi_clear_buffer(out);
        const jack_nframes_t n = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, in, i) == 0)
                jack_midi_event_write(out, ev.time, ev.buffer, ev.size);
        }
        return 0;
    }
    jack_client_t* m_client = nullptr;
    jack_port_t* m_in = nullptr;
    jack_port_t* m_out = nullptr;
};

// JACK's own MIDI latency test through the loop above: the server's floor.
std::string jackLatencyFloor()
{
    PassThrough loop;
    if (!loop.open())
        return "the loop client could not open";
    FILE* p = ::popen("timeout 60 jack_midi_latency_test -s 500 -t 5 vx5peer-loop:in "
                      "vx5peer-loop:out 2>&1",
                      "r");
    if (!p)
        return "jack_midi_latency_test could not start";
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, p))
        text += line;
    const int status = ::pclose(p);
    return status == 0 ? text : "jack_midi_latency_test failed:\n" + text;
}

void waitMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// CPU seconds (user + system) this process, or this thread, has used, up
// to the moment of the call (getrusage leaves out the running thread's time
// since it last went to sleep).
double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int g_idleSeconds = 10;
// The CPU both idle children run on; -1: where the system puts them, -2: the
// least busy one, chosen when the idle rows start.
int g_idleCpu = -2;

// One thread of this process as the kernel counts it: CPU time (from
// schedstat, in nanoseconds, not the clock ticks of stat) and wake-ups.
struct ThreadUse {
    long tid = 0;
    std::string name;
    double cpu = 0; // seconds
    long voluntary = 0, involuntary = 0;
};

std::string readText(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

long fieldOf(const std::string& status, const char* key)
{
    const std::size_t at = status.find(key);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(key));
}

std::vector<ThreadUse> threadUse()
{
    std::vector<ThreadUse> threads;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return threads;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        ThreadUse t;
        t.tid = std::atol(entry->d_name);
        t.name = readText(task + "/comm");
        while (!t.name.empty() && (t.name.back() == '\n' || t.name.back() == ' '))
            t.name.pop_back();
        std::replace(t.name.begin(), t.name.end(), ' ', '_');
        t.cpu = std::atof(readText(task + "/schedstat").c_str()) / 1e9;
        const std::string status = readText(task + "/status");
        t.voluntary = fieldOf(status, "\nvoluntary_ctxt_switches:");
        t.involuntary = fieldOf(status, "\nnonvoluntary_ctxt_switches:");
        threads.push_back(t);
    }
    closedir(dir);
    return threads;
}

// What each thread used between two readings; threads that came or went
// meanwhile count from zero or not at all.
std::vector<ThreadUse> threadUseSince(const std::vector<ThreadUse>& before)
{
    std::vector<ThreadUse> now = threadUse();
    for (ThreadUse& t : now) {
        for (const ThreadUse& b : before) {
            if (b.tid != t.tid)
                continue;
            t.cpu -= b.cpu;
            t.voluntary -= b.voluntary;
            t.involuntary -= b.involuntary;
        }
    }
    return now;
}

// The CPU, of those this process may run on, that was the least busy over
// the next second (by /proc/stat); -1 when that cannot be told.
int leastBusyCpu()
{
    const auto busy = [] {
        std::vector<std::pair<unsigned long long, unsigned long long>> cpus; // busy, all
        std::istringstream stat(readText("/proc/stat"));
        std::string line;
        while (std::getline(stat, line)) {
            if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !std::isdigit(line[3]))
                continue;
            std::istringstream fields(line.substr(line.find(' ')));
            unsigned long long value = 0, all = 0, idle = 0;
            for (int i = 0; fields >> value; ++i) {
                all += value;
                if (i == 3 || i == 4) // idle, iowait
                    idle += value;
            }
            cpus.emplace_back(all - idle, all);
        }
        return cpus;
    };
    const auto before = busy();
    waitMs(1000);
    const auto after = busy();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || before.size() != after.size())
        return -1;
    int best = -1;
    double least = 2;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto all = after[i].second - before[i].second;
        if (!CPU_ISSET(i, &allowed) || all == 0)
            continue;
        const double share = static_cast<double>(after[i].first - before[i].first) / all;
        if (share < least) {
            least = share;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// Waits for the parent's word: a line, or the end of standard input.
void awaitWord()
{
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return;
}

// The child of the idle row: one input open on the sender, no traffic. Says
// "ready" once it is, waits for the parent's word, then stays idle for
// g_idleSeconds and prints the CPU it used meanwhile, in seconds, then a line
// per thread ("tid name cpu-seconds voluntary involuntary") and "end". It
// keeps its client open until its standard input ends: the parent closes it
// once both children have finished, so that neither is told, while it
// measures, of the other's client coming or going.
int idleChild(bool ours)
{
    if (g_idleCpu >= 0) {
        // Before any thread starts: they all inherit it.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(g_idleCpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            return 1;
    }
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
    double before = 0, after = 0;
    std::vector<ThreadUse> threads;
    const auto measure = [&] {
        waitMs(500);
        std::printf("ready\n");
        std::fflush(stdout);
        awaitWord();
        const std::vector<ThreadUse> start = threadUse();
        const double mainBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        before = cpuSeconds();
        waitMs(g_idleSeconds * 1000);
        after = cpuSeconds();
        const double mainAfter = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        threads = threadUseSince(start);
        // This thread's own figure without the readings of /proc around it.
        for (ThreadUse& t : threads)
            if (t.tid == static_cast<long>(getpid())) {
                t.name = "main";
                t.cpu = mainAfter - mainBefore;
            }
        std::printf("%.6f\n", after - before);
        // Busiest first; the threads that keep the program's name are
        // libjack's (the transport names its own).
        std::sort(threads.begin(), threads.end(),
                  [](const ThreadUse& x, const ThreadUse& y) { return x.cpu > y.cpu; });
        const std::string program = ThreadUse{0, readText("/proc/self/comm")}.name;
        int unnamed = 0;
        for (ThreadUse& t : threads)
            if (t.name + "\n" == program)
                t.name = "libjack-" + std::to_string(++unnamed);
        for (const ThreadUse& t : threads)
            std::printf("%ld %s %.6f %ld %ld\n", t.tid, t.name.c_str(), t.cpu, t.voluntary,
                        t.involuntary);
        std::printf("end\n");
        std::fflush(stdout);
        awaitWord();
    };
    if (ours) {
        if (!vx5::midi::selectBackend(vx5::midi::Backend::Jack))
            return 1;
        IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5", "peer-bench-idle");
        TMIDITransport_vx5* transport = MIDITransportInstance(accessor);
        const int port = transport->getInpDescriptorPort(
            accessor->portIdentity(QStringLiteral("vx5peer-sender:out<[Inp]>"), false));
        if (port == 0 || transport->openInput(port) == 0)
            return 1;
        measure();
        transport->Release();
        accessor->Release();
    } else {
        RtMidiIn in(RtMidi::UNIX_JACK, "vx5peer-rtmidi-idle");
        const int port = rtmidiPort(in, "vx5peer-sender:out");
        if (port < 0)
            return 1;
        in.openPort(static_cast<unsigned>(port), "in");
        in.setCallback([](double, std::vector<unsigned char>*, void*) {}, nullptr);
        measure();
    }
    return 0;
}

struct IdleResult {
    double cpu = -1; // seconds; negative when the child failed
    std::vector<ThreadUse> threads;
};

// This program run as an idle child (see idleChild), with a pipe each way.
class IdleChild {
public:
    IdleChild(const char* self, bool ours)
    {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0)
            return;
        if (::pipe2(up, O_CLOEXEC) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return;
        }
        const std::string seconds = "--idle-seconds=" + std::to_string(g_idleSeconds);
        const std::string cpu = "--idle-cpu=" + std::to_string(g_idleCpu);
        const std::string who = std::string("--idle=") + (ours ? "ours" : "rtmidi");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(down[0], 0);
            dup2(up[1], 1);
            execl(self, self, seconds.c_str(), cpu.c_str(), who.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(down[0]);
        ::close(up[1]);
        m_to = down[1];
        m_from = ::fdopen(up[0], "r");
    }
    ~IdleChild() { release(); }
    IdleChild(const IdleChild&) = delete;
    IdleChild& operator=(const IdleChild&) = delete;

    bool ready() { return line() == "ready"; }
    void go() { tell(); }
    IdleResult result()
    {
        IdleResult r;
        if (std::sscanf(line().c_str(), "%lf", &r.cpu) != 1)
            return {};
        for (std::string text = line(); text != "end"; text = line()) {
            ThreadUse t;
            char name[64];
            if (std::sscanf(text.c_str(), "%ld %63s %lf %ld %ld", &t.tid, name, &t.cpu,
                            &t.voluntary, &t.involuntary) != 5)
                return {};
            t.name = name;
            r.threads.push_back(t);
        }
        return r;
    }
    // Lets the child close its client and end; false when it failed.
    bool release()
    {
        if (m_to >= 0)
            ::close(m_to);
        m_to = -1;
        if (m_from)
            std::fclose(m_from);
        m_from = nullptr;
        int status = 1;
        if (m_pid > 0 && waitpid(m_pid, &status, 0) != m_pid)
            status = 1;
        m_pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // The child's next line, without its end; empty at the end of its output.
    std::string line()
    {
        char text[256];
        if (!m_from || !std::fgets(text, sizeof text, m_from))
            return {};
        std::string read = text;
        while (!read.empty() && read.back() == '\n')
            read.pop_back();
        return read;
    }
    void tell()
    {
        if (m_to >= 0 && ::write(m_to, "go\n", 3) != 3) {
        }
    }
    pid_t m_pid = -1;
    int m_to = -1;
    FILE* m_from = nullptr;
};

// The idle children, ours and RtMidi's at once (which of them starts first
// alternates from round to round), `rounds` times; a table of their CPU per
// round, and one of each thread's CPU and wake-ups.
void idleRows(const char* self, int rounds)
{
    if (g_idleCpu == -2)
        g_idleCpu = leastBusyCpu();
    std::vector<IdleResult> oursRuns, theirsRuns;
    for (int round = 0; round < rounds; ++round) {
        // One after the other, so that the first is also first in the
        // server's order: the sender wakes it first in every cycle.
        const bool oursFirst = round % 2 == 0;
        IdleChild first(self, oursFirst);
        const bool firstReady = first.ready();
        IdleChild second(self, !oursFirst);
        IdleResult a, b;
        if (firstReady && second.ready()) {
            first.go();
            second.go();
            a = first.result();
            b = second.result();
        }
        if (!first.release())
            a.cpu = -1;
        if (!second.release())
            b.cpu = -1;
        oursRuns.push_back(oursFirst ? a : b);
        theirsRuns.push_back(oursFirst ? b : a);
    }
    // JACK's process thread: the one that wakes every cycle.
    const auto perCycle = [](const IdleResult& r) {
        double cpu = 0;
        long most = -1;
        for (const ThreadUse& t : r.threads)
            if (t.voluntary > most) {
                most = t.voluntary;
                cpu = t.cpu;
            }
        return most > 0 ? 1e6 * cpu / static_cast<double>(most) : 0.0;
    };
    std::printf("\n### Idle: one JACK input open, no traffic, %d s, both processes at once, "
                "%s\n\n",
                g_idleSeconds,
                g_idleCpu >= 0 ? ("on CPU " + std::to_string(g_idleCpu)).c_str() : "unpinned");
    std::printf("| round | vx5 CPU ms | RtMidi CPU ms | vx5 / RtMidi | vx5 process thread µs "
                "per wake-up | RtMidi's |\n|---|---|---|---|---|---|\n");
    std::vector<double> ratios, byOrder[2]; // [0]: vx5 first
    double oursTotal = 0, theirsTotal = 0, apart = 0;
    for (int round = 0; round < rounds; ++round) {
        const double o = oursRuns[round].cpu, t = theirsRuns[round].cpu;
        if (o > 0 && t > 0) {
            ratios.push_back(o / t);
            byOrder[round % 2].push_back(o / t);
            oursTotal += o;
            theirsTotal += t;
            apart += perCycle(oursRuns[round]) - perCycle(theirsRuns[round]);
        }
        std::printf("| %d%s | %.1f | %.1f | %.2f | %.1f | %.1f |\n", round + 1,
                    round % 2 == 0 ? " (vx5 started first)" : "", 1000 * o, 1000 * t,
                    t > 0 ? o / t : 0.0, perCycle(oursRuns[round]), perCycle(theirsRuns[round]));
    }
    // Which process the sender wakes first can matter more than what the
    // process does (on one CPU, with the server real-time, the second finds
    // the CPU awake and pays about half): the rounds take both orders in
    // turn, and the totals count them alike.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        if (v.empty())
            return 0.0;
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    if (!ratios.empty())
        std::printf("\nvx5 / RtMidi, all rounds' CPU: %.3f (rounds %.2f to %.2f; median %.2f "
                    "with vx5 first, %.2f with RtMidi first); the process thread, vx5 − RtMidi: "
                    "%+.2f µs per wake-up on average.\n",
                    oursTotal / theirsTotal, *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), median(byOrder[0]),
                    median(byOrder[1]), apart / static_cast<double>(ratios.size()));
    // Each thread over all rounds (the ones that never ran are left out).
    std::printf("\n| process | thread | CPU ms, all rounds | wake-ups/s | preempted/s |\n"
                "|---|---|---|---|---|\n");
    for (int who = 0; who < 2; ++who) {
        std::vector<ThreadUse> total;
        for (const IdleResult& r : who == 0 ? oursRuns : theirsRuns)
            for (const ThreadUse& t : r.threads) {
                auto same = std::find_if(total.begin(), total.end(),
                                         [&](const ThreadUse& u) { return u.name == t.name; });
                if (same == total.end()) {
                    total.push_back(t);
                    continue;
                }
                same->cpu += t.cpu;
                same->voluntary += t.voluntary;
                same->involuntary += t.involuntary;
            }
        const double span = static_cast<double>(g_idleSeconds) * rounds;
        for (const ThreadUse& t : total)
            if (t.cpu > 0 || t.voluntary > 0 || t.involuntary > 0)
                std::printf("| %s | %s | %.2f | %.2f | %.2f |\n", who == 0 ? "vx5" : "RtMidi",
                            t.name.c_str(), 1000 * t.cpu, static_cast<double>(t.voluntary) / span,
                            static_cast<double>(t.involuntary) / span);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool realtime = false, idleOnly = false;
    int idleRounds = 4, serveSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* prefix, int& to) {
            const std::size_t n = std::strlen(prefix);
            if (arg.compare(0, n, prefix) != 0)
                return false;
            to = std::atoi(arg.c_str() + n);
            return true;
        };
        if (arg == "--realtime")
            realtime = true;
        else if (arg == "--idle=ours" || arg == "--idle=rtmidi")
            return idleChild(arg == "--idle=ours");
        else if (value("--idle-cpu=", g_idleCpu))
            continue;
        else if (arg == "--idle-only")
            idleOnly = true;
        else if (value("--idle-only=", idleRounds))
            idleOnly = true;
        else if (value("--idle-seconds=", g_idleSeconds) || value("--serve=", serveSeconds))
            continue;
        else {
            std::fprintf(stderr, "usage: peer_bench [--realtime] [--idle-only[=ROUNDS]] "
                                 "[--idle-seconds=N] [--idle-cpu=CPU] [--serve=SECONDS]\n");
            return 2;
        }
    }
    vx5test::JackServer server;
    if (!server.start(kPeriod, realtime ? vx5test::JackServer::kRealtime : 0u)) {
        std::fprintf(stderr, "peer_bench: jackd did not start\n");
        return 1;
    }
    std::printf("Server: jackd %s, dummy driver, %d frames at %d Hz.\n\n",
                realtime ? "-R (real-time)" : "--no-realtime", kPeriod, kRate);
    if (idleOnly || serveSeconds > 0) {
        // Only the sender, which the idle children listen to; --serve keeps
        // it and the server up for a while, for tools run by hand
        // (JACK_DEFAULT_SERVER=<name> peer_bench --idle=ours).
        Sender sender;
        if (!sender.open()) {
            std::fprintf(stderr, "peer_bench: cannot open the sender\n");
            return 1;
        }
        if (serveSeconds > 0) {
            std::printf("JACK_DEFAULT_SERVER=%s\n", server.name().c_str());
            std::fflush(stdout);
            waitMs(serveSeconds * 1000);
        } else {
            idleRows(argv[0], idleRounds);
        }
        return 0;
    }
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
    if (!vx5::midi::selectBackend(vx5::midi::Backend::Jack)) {
        std::fprintf(stderr, "peer_bench: our transport cannot reach the JACK server\n");
        return 1;
    }

    std::vector<Scenario> scenarios;
    auto notes = [](const char* name, double rate, unsigned count) {
        Scenario s{name, {}, rate};
        for (unsigned i = 0; i < count; ++i)
            s.messages.push_back(noteMessage(i));
        return s;
    };
    auto sysex = [](const char* name, std::size_t size, unsigned count, double rate) {
        Scenario s{name, {}, rate};
        for (unsigned i = 0; i < count; ++i)
            s.messages.push_back(sysexMessage(i, size));
        return s;
    };
    // Isolated notes: 100 ms apart, long after the receive thread has had
    // any reason to stay awake (20 cycles), and 100 of them for a real p99.
    scenarios.push_back(notes("notes isolated (1 per 100 ms)", 10, 100));
    scenarios.push_back(notes("notes 1000/s", 1000, 2000));
    scenarios.push_back(notes("notes 10000/s", 10000, 10000));
    // SysEx: enough of each that their p50 is not one message's and their
    // p99 lies below the largest.
    scenarios.push_back(sysex("SysEx 4 KiB", 4096, 100, 20));
    scenarios.push_back(sysex("SysEx 64 KiB", 65536, 50, 4));

    Sender sender;
    Reader reader;
    Tally ours, theirs, outputTally;
    if (!sender.open() || !reader.open(outputTally)) {
        std::fprintf(stderr, "peer_bench: cannot open the sender or reader client\n");
        return 1;
    }

    // Input: both receivers listen to the sender at once.
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5", "peer-bench");
    TMIDITransport_vx5* transport = MIDITransportInstance(accessor);
    OurReceiver ourReceiver(ours);
    transport->registerMIDIobserver(&ourReceiver);
    const int senderPort = transport->getInpDescriptorPort(
        accessor->portIdentity(QStringLiteral("vx5peer-sender:out<[Inp]>"), false));
    if (senderPort == 0 || transport->openInput(senderPort) == 0) {
        std::fprintf(stderr, "peer_bench: our transport does not list the sender\n");
        return 1;
    }
    RtMidiIn rtIn(RtMidi::UNIX_JACK, "vx5peer-rtmidi-in");
    rtIn.ignoreTypes(false, true, true);
    rtIn.setCallback(rtmidiCallback, &theirs);
    const int rtPort = rtmidiPort(rtIn, "vx5peer-sender:out");
    if (rtPort < 0) {
        std::fprintf(stderr, "peer_bench: RtMidi does not list the sender\n");
        return 1;
    }
    rtIn.openPort(static_cast<unsigned>(rtPort), "in");
    waitMs(300);

    std::vector<Row> rows;
    for (const Scenario& s : scenarios) {
        ours.reset(&s);
        theirs.reset(&s);
        sender.start(s);
        while (!sender.done())
            waitMs(5);
        waitMs(500); // stragglers
        auto sentAt = [&](std::size_t i) { return sender.sentAt(i); };
        rows.push_back(summarise(s, "vx5 transport", ours, sentAt));
        rows.push_back(summarise(s, "RtMidi", theirs, sentAt));
    }
    std::printf("### Input: one JACK sender, two receivers at once\n\n");
    printRows(rows);
    printRatios(rows);
    printWakeFloor(realtime ? sender.realTimePriority() : 0);

    // A slow observer (12 ms per message, 50 messages/s), on one receiver at
    // a time, with the server's xruns counted meanwhile.
    {
        const Scenario slow = notes("slow observer (12 ms each, 50/s)", 50, 200);
        std::vector<Row> slowRows;
        std::vector<unsigned> xruns;
        for (int who = 0; who < 2; ++who) {
            if (who == 0)
                rtIn.closePort();
            else {
                transport->closeInput();
                rtIn.openPort(static_cast<unsigned>(rtmidiPort(rtIn, "vx5peer-sender:out")), "in");
            }
            waitMs(300);
            Tally& tally = who == 0 ? ours : theirs;
            tally.reset(&slow);
            g_slowMs = 12;
            const unsigned before = sender.xruns();
            sender.start(slow);
            while (!sender.done())
                waitMs(5);
            waitMs(1000);
            xruns.push_back(sender.xruns() - before);
            g_slowMs = 0;
            slowRows.push_back(summarise(slow, who == 0 ? "vx5 transport" : "RtMidi", tally,
                                         [&](std::size_t i) { return sender.sentAt(i); }));
        }
        std::printf("\n### Input: a slow observer, one receiver at a time\n\n");
        printRows(slowRows);
        std::printf("\n| receiver | JACK xruns |\n|---|---|\n| vx5 transport | %u |\n| RtMidi | %u "
                    "|\n",
                    xruns[0], xruns[1]);
    }

    // Output: the same notes from each sender in turn into one reader.
    const int readerPort = transport->getOutDescriptorPort(
        accessor->portIdentity(QStringLiteral("vx5peer-reader:in<[Out]>"), true));
    RtMidiOut rtOut(RtMidi::UNIX_JACK, "vx5peer-rtmidi-out");
    const int rtOutPort = rtmidiPort(rtOut, "vx5peer-reader:in");
    if (readerPort == 0 || transport->openOutput(readerPort) == 0 || rtOutPort < 0) {
        std::fprintf(stderr, "peer_bench: the reader is not listed\n");
        return 1;
    }
    rtOut.openPort(static_cast<unsigned>(rtOutPort), "out");
    waitMs(300);
    std::vector<Row> outRows;
    const Scenario out = notes("notes 1000/s", 1000, 2000);
    for (int who = 0; who < 2; ++who) {
        outputTally.reset(&out);
        std::vector<jack_time_t> sentAt(out.messages.size());
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < out.messages.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
            const Bytes& m = out.messages[i];
            sentAt[i] = jack_get_time();
            if (who == 0)
                transport->outputData(static_cast<int>(m.size()), m.data());
            else
                rtOut.sendMessage(m.data(), m.size());
        }
        waitMs(500);
        outRows.push_back(summarise(out, who == 0 ? "vx5 outputData" : "RtMidi sendMessage",
                                    outputTally, [&](std::size_t i) { return sentAt[i]; }));
    }
    std::printf("\n### Output: into one JACK reader, call to the reader's cycle\n\n");
    printRows(outRows);
    printRatios(outRows);

    // Bulk output: a 1 MiB SysEx, and 10 000 short messages sent as fast as
    // each sender takes them, into the same reader; byte-exact check of
    // everything the reader got, and the time from the first call to the
    // reader's cycle with the last byte. outputData() takes at most 4082
    // bytes (one packet), so ours sends the SysEx in pieces of that size; a
    // call refused because the output is full is tried again 1 ms later.
    {
        Bytes big = sysexMessage(0, std::size_t(1) << 20);
        Bytes shorts;
        for (unsigned i = 0; i < 10000; ++i) {
            const Bytes m = noteMessage(i);
            shorts.insert(shorts.end(), m.begin(), m.end());
        }
        std::printf("\n### Output in bulk: into one JACK reader\n\n| what | sender | bytes "
                    "sent | bytes arrived | byte-exact | JACK events | refused calls | ms to "
                    "deliver |\n|---|---|---|---|---|---|---|---|\n");
        // The notes first: a refused SysEx must not stand in their way.
        for (int what : {1, 0}) {
            const Bytes& payload = what == 0 ? big : shorts;
            const std::size_t unit = what == 0 ? 4082 : 3;
            for (int who = 0; who < 2; ++who) {
                reader.captureStream(payload.size() + 65536);
                unsigned refused = 0;
                std::string note;
                const jack_time_t start = jack_get_time();
                if (who == 0) {
                    for (std::size_t at = 0; at < payload.size();) {
                        const std::size_t n = std::min(unit, payload.size() - at);
                        if (transport->outputData(static_cast<int>(n), payload.data() + at)) {
                            at += n;
                        } else if (++refused > 100000) {
                            note = " (gave up)";
                            break;
                        } else {
                            waitMs(1);
                        }
                    }
                } else {
                    try {
                        if (what == 0)
                            rtOut.sendMessage(payload.data(), payload.size());
                        else
                            for (std::size_t at = 0; at < payload.size(); at += unit)
                                rtOut.sendMessage(payload.data() + at, unit);
                    } catch (const RtMidiError& e) {
                        note = std::string(" (") + e.getMessage() + ")";
                    }
                }
                // Done when nothing more has come for 500 ms.
                std::size_t seen = 0;
                for (int quiet = 0; quiet < 10; ++quiet) {
                    waitMs(50);
                    if (reader.streamSize() != seen) {
                        seen = reader.streamSize();
                        quiet = 0;
                    }
                }
                reader.stopCapture();
                const std::size_t got = reader.streamSize();
                const bool exact =
                    got == payload.size() && std::memcmp(reader.stream(), payload.data(), got) == 0;
                const double ms = got ? static_cast<double>(reader.lastAt() - start) / 1000.0 : 0.0;
                std::printf("| %s | %s%s | %zu | %zu | %s | %u | %u | %.1f |\n",
                            what == 0 ? "SysEx 1 MiB" : "10 000 notes",
                            who == 0 ? "vx5 outputData" : "RtMidi sendMessage", note.c_str(),
                            payload.size(), got, exact ? "yes" : "no", reader.events(), refused,
                            ms);
            }
        }
        std::printf("\nRtMidi's JACK output writes everything it has queued into the next "
                    "cycle, at its first frame: what does not fit the port's buffer is lost "
                    "(libjack prints \"JackMidiBuffer::ReserveEvent\" for each), a burst longer "
                    "than its queue can lose all of it, and no error reaches the caller. Ours "
                    "waits for room, and paces what the buffer cannot take across cycles.\n");
    }

    std::printf("\n### The server's floor: jack_midi_latency_test through a pass-through "
                "client\n\n```\n%s```\n",
                jackLatencyFloor().c_str());

    // Idle: a process with one JACK input open and no traffic, ours and
    // RtMidi's side by side.
    idleRows(argv[0], idleRounds);

    transport->Release();
    accessor->Release();
    // The server goes when this process has gone (it was started so), after
    // every client here has closed.
    return 0;
}
