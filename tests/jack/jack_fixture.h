// A JACK server of the test process's own (jackd with the dummy driver and a
// unique name), started before the tests and stopped after them, and peer
// programs from JACK's example clients, started and stopped by process id.
#pragma once

#include <midi_service.h>

#include <jack/jack.h>

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vx5test {

// Starts a program with its standard output to `output` (or /dev/null).
inline pid_t spawn(const std::vector<std::string>& args, const std::string& output = {})
{
    const pid_t pid = fork();
    if (pid == 0) {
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

// Polls `done` every 10 ms for at most 20 s (a guard against hangs only).
template <typename F> bool eventually(F done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class JackServer {
public:
    // Starts jackd and waits until it answers; JACK_DEFAULT_SERVER names it
    // from then on, for this process and the peers it starts.
    bool start()
    {
        static int started = 0;
        m_name = "vx5test-" + std::to_string(getpid()) + "-" + std::to_string(++started);
        m_pid = spawn(
            {"jackd", "-n", m_name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"});
        setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        const bool up = eventually([] {
            jack_client_t* probe = jack_client_open("vx5test probe", JackNoStartServer, nullptr);
            if (probe)
                jack_client_close(probe);
            return probe != nullptr;
        });
        jack_set_error_function(nullptr);
        jack_set_info_function(nullptr);
        return up;
    }
    void stop()
    {
        vx5test::stop(m_pid);
        m_pid = -1;
    }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    pid_t m_pid = -1;
};

// One server for the whole test process, since the MIDI service chooses its
// backend once per process.
class JackEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Port identities go to a store of the test's own.
        ASSERT_TRUE(settings.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
        ASSERT_TRUE(server.start()) << "jackd did not come up";
        ASSERT_TRUE(vx5::midi::selectBackend(vx5::midi::Backend::Jack));
    }
    void TearDown() override { server.stop(); }
    JackServer server;
    QTemporaryDir settings;
};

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
