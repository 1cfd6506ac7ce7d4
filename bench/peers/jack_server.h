// A JACK server of the harness's own: `jackd --no-realtime -d dummy` under a
// server name nobody else uses, started and stopped by the harness.
#pragma once

#include <jack/jack.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vx5bench {

class JackServer {
public:
    // Starts the server and points this process's JACK clients at it
    // (JACK_DEFAULT_SERVER). Check running() afterwards.
    JackServer(int rate, int period) : m_name("vx5peer-" + std::to_string(::getpid()))
    {
        ::setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Goes when we go, even when we crash: no server is left behind.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string r = "-r" + std::to_string(rate);
            const std::string p = "-p" + std::to_string(period);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execlp("jackd", "jackd", "-n", m_name.c_str(), "--no-realtime", "-d", "dummy",
                     r.c_str(), p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until a client can connect; libjack's complaints about a
        // server that is not up yet are not news.
        jack_set_error_function([](const char*) {});
        for (int i = 0; i < 200 && !m_running; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            jack_status_t status;
            if (jack_client_t* probe =
                    jack_client_open("vx5peer-probe", JackNoStartServer, &status)) {
                jack_client_close(probe);
                m_running = true;
            }
        }
        jack_set_error_function([](const char* m) { std::fprintf(stderr, "jack: %s\n", m); });
    }
    ~JackServer()
    {
        jack_set_error_function([](const char*) {});
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool running() const { return m_running; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    pid_t m_pid = -1;
    bool m_running = false;
};

} // namespace vx5bench
