// The MIDI service of a test process on a JACK server of its own, started
// before the tests and stopped after them.
#pragma once

#include "jack_ports.h"
#include "jack_server.h"

#include <midi_service.h>
#include <vx5/transport.h>

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vx5test {

// One server for the whole test process, since the MIDI service chooses its
// backend once per process.
class JackEnvironment : public ::testing::Environment {
public:
    // `bulkData`: as JackServer::start() takes it.
    explicit JackEnvironment(bool bulkData = false) : m_bulkData(bulkData) {}
    void SetUp() override
    {
        // Port identities go to a store of the test's own.
        ASSERT_TRUE(settings.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
        ASSERT_TRUE(server.start(256, m_bulkData ? JackServer::kBulkData : 0u))
            << "jackd did not come up";
        ASSERT_TRUE(vx5::midi::selectBackend(vx5::midi::Backend::Jack));
    }
    void TearDown() override { server.stop(); }
    JackServer server;
    QTemporaryDir settings;

private:
    bool m_bulkData;
};

// A transport that is released when the test ends.
struct Released {
    void operator()(TMIDITransport_vx5* t) const { t->Release(); }
};
using TransportPtr = std::unique_ptr<TMIDITransport_vx5, Released>;
inline TransportPtr newTransport(IMIDIPortAccessor_vx5* accessor = nullptr)
{
    return TransportPtr(MIDITransportInstance(accessor));
}

} // namespace vx5test
