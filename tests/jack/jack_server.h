// A JACK server of a test's own (jackd with the dummy driver and a unique
// name), and peer programs started and stopped by process id.
#pragma once

#include "wait_limit.h"

#include <jack/jack.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vx5test {

// Starts a program with its standard output to `output` (or /dev/null). It
// ends when the test process ends.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& output = {})
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Goes with the test, also when the test dies without cleaning up.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int out = ::open(output.empty() ? "/dev/null" : output.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Stops a program started by spawn() and waits for it.
inline void stop(pid_t pid, int signal = SIGTERM)
{
    if (pid <= 0)
        return;
    kill(pid, signal);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Waits until a port of a client of the test's own can be connected with the
// port `name` (of either direction), and says whether it could. JACK lists a
// client's ports as soon as they are registered, but connects them only once
// the client is active, a moment later. One client does it for the whole
// wait, and tries only once it lists the port: on PipeWire, clients opened
// and closed at a high rate, or a connection made to a client that is still
// activating, can make a client that starts meanwhile fail to open or to
// activate.
inline bool waitUntilConnectable(const char* name)
{
    jack_client_t* probe = nullptr;
    jack_port_t* mine = nullptr;
    const bool connected = eventually([&] {
        if (!probe)
            probe = jack_client_open("vx5test probe", JackNoStartServer, nullptr);
        if (!probe)
            return false;
        bool listed = false;
        if (const char** ports = jack_get_ports(probe, nullptr, nullptr, 0)) {
            for (const char** p = ports; *p && !listed; ++p)
                listed = std::string(*p) == name;
            jack_free(ports);
        }
        jack_port_t* peer = listed ? jack_port_by_name(probe, name) : nullptr;
        if (!peer)
            return false;
        const bool output = jack_port_flags(peer) & JackPortIsOutput;
        if (!mine) {
            mine = jack_port_register(probe, "probe", JACK_DEFAULT_MIDI_TYPE,
                                      output ? JackPortIsInput : JackPortIsOutput, 0);
            if (!mine || jack_activate(probe) != 0)
                return false;
        }
        return output ? jack_connect(probe, name, jack_port_name(mine)) == 0
                      : jack_connect(probe, jack_port_name(mine), name) == 0;
    });
    if (probe)
        jack_client_close(probe);
    return connected;
}

// True when the tests run on PipeWire's JACK (the test command runs the
// JACK tests a second time so, under pw-jack, with VX5_TEST_PIPEWIRE=1).
inline bool onPipeWire()
{
    const char* flag = std::getenv("VX5_TEST_PIPEWIRE");
    return flag && *flag && std::string(flag) != "0";
}

class JackServer {
public:
    enum Option : unsigned { kRealtime = 1, kBulkData = 2 };

    // Starts jackd and waits until it answers; JACK_DEFAULT_SERVER names it
    // from then on, for this process and the peers it starts. On PipeWire,
    // starts a PipeWire of the test's own instead, in a runtime folder of
    // its own (no session manager, D-Bus or sound hardware needed).
    // `frames` is the server's period: its cycle is frames / 48000 s.
    // `options`: kRealtime runs jackd -R (its clients' threads SCHED_FIFO;
    // this needs the right to real-time scheduling), else --no-realtime;
    // kBulkData: see jackdArgs().
    bool start(int frames = 256, unsigned options = 0)
    {
        m_options = options;
        if (onPipeWire())
            return startPipeWire(frames);
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        // libjack keeps a machine-wide registry of eight servers, and an entry
        // left by a server that died is only taken back when a server of the
        // same name starts. So the names come from a pool of eight: a server
        // that dies frees its slot for the next test. While others' tests
        // hold a slot, jackd gives up at once and the next slot is tried,
        // round and round until one is free (a while at most).
        m_frames = frames;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(100);
        bool up = false;
        for (int slot = 0; !up && std::chrono::steady_clock::now() < limit; slot = (slot + 1) % 8) {
            m_name = "vx5test-" + std::to_string(slot);
            if (!reserve(slot)) { // another test process holds the name
                if (slot == 7)
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
            setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
            if (answers()) { // another test's server
                release();
                if (slot == 7)
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
            m_pid = spawn(jackdArgs());
            bool exited = false;
            up = eventually([&] {
                     int status = 0;
                     exited = waitpid(m_pid, &status, WNOHANG) == m_pid;
                     return exited || answers();
                 }) &&
                 !exited;
            if (up) {
                // A server that answered while ours was still giving up is
                // someone else's: ours must still run a moment later.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                int status = 0;
                exited = waitpid(m_pid, &status, WNOHANG) == m_pid;
                up = !exited;
            }
            if (exited) {
                m_pid = -1;
                release();
                if (slot == 7)
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
        jack_set_error_function(nullptr);
        jack_set_info_function(nullptr);
        return up;
    }
    void stop()
    {
        vx5test::stop(m_pid);
        m_pid = -1;
    }
    // Starts the server again under the same name, after stop(); real-time
    // or not as `realtime` says, when given.
    bool restart(std::optional<bool> realtime = {})
    {
        if (realtime)
            m_options = *realtime ? (m_options | kRealtime) : (m_options & ~unsigned{kRealtime});
        if (onPipeWire())
            return startPipeWire(m_frames);
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        m_pid = spawn(jackdArgs());
        const bool up = eventually([] { return answers(); });
        jack_set_error_function(nullptr);
        jack_set_info_function(nullptr);
        return up;
    }
    pid_t pid() const { return m_pid; }
    const std::string& name() const { return m_name; }

    JackServer() = default;
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;
    ~JackServer() { release(); }

private:
    // A test process holds its server's name from start() until the server
    // object goes, also while the server is stopped and before it is started
    // again: else another test could start a server of that name meanwhile,
    // which this process would take for its own. The lock goes with the
    // process, however it ends.
    bool reserve(int slot)
    {
        release();
        const std::string path = "/tmp/vx5test-" + std::to_string(slot) + ".lock";
        m_lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_lock >= 0 && flock(m_lock, LOCK_EX | LOCK_NB) == 0)
            return true;
        release();
        return false;
    }
    void release()
    {
        if (m_lock >= 0)
            ::close(m_lock);
        m_lock = -1;
    }

    std::vector<std::string> jackdArgs() const
    {
        // A long client timeout: machines that run tests are busy, and a
        // client that misses the default deadline is thrown out.
        std::vector<std::string> args = {
            "jackd", "-n", m_name, (m_options & kRealtime) ? "-R" : "--no-realtime", "-t", "10000"};
        // By default jackd does not wait for a client that is late: it runs
        // the next cycle over it, so the events of the cycle that client
        // missed are lost (it reports an xrun), and the cycles of clients
        // that share buffers overlap. With threads that are not real-time on
        // a loaded machine (the more so under a sanitizer) clients are late
        // often enough that megabytes of bulk data come short by an event;
        // so for tests of bulk data the server runs in synchronous mode,
        // where it waits for every client's cycle. Not for others: a client
        // that dies in the middle of its cycle then holds the server up for
        // ten times the client timeout (100 s), and the cases that stop or
        // end a server ran for minutes in that mode.
        if (m_options & kBulkData)
            args.push_back("-S");
        for (const char* a : {"-d", "dummy", "-r", "48000", "-p"})
            args.emplace_back(a);
        args.push_back(std::to_string(m_frames));
        return args;
    }

    bool startPipeWire(int frames)
    {
        m_frames = frames;
        if (m_runtime.empty()) {
            char folder[] = "/tmp/vx5-pipewire-XXXXXX";
            if (!mkdtemp(folder))
                return false;
            m_runtime = folder;
            setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
            const std::string quantum = std::to_string(frames) + "/48000";
            setenv("PIPEWIRE_QUANTUM", quantum.c_str(), 1);
        }
        m_name = "pipewire";
        m_pid = spawn({"pipewire"});
        return eventually([] { return answers(); });
    }

    static bool answers()
    {
        jack_client_t* probe = jack_client_open("vx5test probe", JackNoStartServer, nullptr);
        if (probe)
            jack_client_close(probe);
        return probe != nullptr;
    }

    std::string m_name;
    std::string m_runtime; // PipeWire's runtime folder
    int m_frames = 256;
    unsigned m_options = 0;
    pid_t m_pid = -1;
    int m_lock = -1; // the name's lock file, held (see reserve())
};

} // namespace vx5test
