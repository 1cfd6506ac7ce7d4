// jack_midi_dump, run by a test as the peer that our output goes to, and
// what it shows read back as bytes.
#pragma once

#include "jack_ports.h"
#include "jack_server.h"
#include "recording_observer.h"

#include <vx5/transport.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace vx5test {

class MidiDump {
public:
    MidiDump()
        : m_log(m_dir.filePath("dump.txt")),
          m_pid(spawn({"stdbuf", "-oL", "jack_midi_dump"}, m_log.toStdString()))
    {
    }
    ~MidiDump() { stop(m_pid, SIGINT); }
    MidiDump(const MidiDump&) = delete;
    MidiDump& operator=(const MidiDump&) = delete;

    // The destination number of its input once it is listed and active; 0
    // when it never is.
    static int port() { return waitForPort("midi-monitor:input", true); }

    // The events it has shown so far, one a line: "<frame>: <hex bytes>
    // <description>".
    std::vector<Bytes> events() const
    {
        std::vector<Bytes> seen;
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return seen;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            Bytes bytes;
            for (const QByteArray& word : line.mid(colon + 1).simplified().split(' ')) {
                bool ok = false;
                const uint value = word.toUInt(&ok, 16);
                if (!ok || word.size() != 2)
                    break;
                bytes.push_back(static_cast<unsigned char>(value));
            }
            seen.push_back(bytes);
        }
        return seen;
    }

    // A server may take a moment before a new connection carries data
    // (PipeWire does): `kPrimer` goes out from `output` until the dump has
    // shown one. False when it never does.
    static inline const Bytes kPrimer = {0xB0, 0x7B, 0x00};
    bool prime(TMIDITransport_vx5& output) const
    {
        return eventually([&] {
            output.outputData(int(kPrimer.size()), kPrimer.data());
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            return !events().empty();
        });
    }

private:
    QTemporaryDir m_dir;
    QString m_log;
    pid_t m_pid;
};

} // namespace vx5test
