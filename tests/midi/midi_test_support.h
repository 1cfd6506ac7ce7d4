// Fixtures for the tests that run on the in-process MIDI service: a settings
// store of the test's own, in-process endpoints that go away with the test,
// and recorders of what observers and destinations receive.
#pragma once

#include "recorder.h"

#include <midi_service.h>
#include <vx5/transport.h>

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vx5test {

// Makes sure the process runs on the in-process service.
inline void useInProcessService()
{
    ASSERT_TRUE(vx5::midi::selectBackend(vx5::midi::Backend::InProcess));
}

// A test's own system-wide settings store in a temporary folder, and the
// endpoints it made, disposed when it ends.
class MidiFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        useInProcessService();
        ASSERT_TRUE(m_dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, m_dir.path());
        // Every test starts with no ports.
        ASSERT_EQ(vx5::midi::MIDIGetNumberOfSources(), 0u);
        ASSERT_EQ(vx5::midi::MIDIGetNumberOfDestinations(), 0u);
    }

    void TearDown() override
    {
        for (vx5::midi::MIDIEndpointRef e : m_endpoints)
            vx5::midi::disposeEndpoint(e);
    }

    vx5::midi::MIDIEndpointRef source(const std::optional<QByteArray>& name)
    {
        const auto e = vx5::midi::createSource(name);
        m_endpoints.push_back(e);
        return e;
    }

    // A destination whose packets' data go to `into`, one call per packet.
    vx5::midi::MIDIEndpointRef destination(const std::optional<QByteArray>& name,
                                           Recorder* into = nullptr)
    {
        const auto e = vx5::midi::createDestination(
            name, [into](const vx5::midi::MIDIPacketList* list, std::size_t size) {
                vx5::midi::PacketListReader reader(list, size);
                vx5::midi::PacketView packet;
                while (reader.next(packet))
                    if (into)
                        into->add(Bytes(packet.data, packet.data + packet.length));
            });
        m_endpoints.push_back(e);
        return e;
    }

    void forget(vx5::midi::MIDIEndpointRef endpoint)
    {
        vx5::midi::disposeEndpoint(endpoint);
        std::erase(m_endpoints, endpoint);
    }

    std::unique_ptr<QSettings> store() const
    {
        return std::make_unique<QSettings>(QSettings::SystemScope, domain(), product());
    }
    QStringList stored(const char* key) const { return store()->value(key).toStringList(); }
    QString domain() const { return QStringLiteral("vx5-tests"); }
    QString product() const
    {
        return QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    IMIDIPortAccessor_vx5* accessor() const { return MIDIPortAccessor(domain(), product()); }

    QTemporaryDir m_dir;
    std::vector<vx5::midi::MIDIEndpointRef> m_endpoints;
};

} // namespace vx5test
