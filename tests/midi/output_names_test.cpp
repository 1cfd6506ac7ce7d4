// Output ports are numbered across every transport of the process, from 1.
// A process of its own, so that no other test has made an output port first.
#include "midi_test_support.h"

#include <mac_midi_p.h>

using namespace vx5::midi;

namespace {

QByteArray nameOf(int port)
{
    std::optional<QByteArray> name;
    MIDIObjectGetStringProperty(MIDIPortRef(port), MIDIPropertyID::Name, &name);
    return name.value_or("<none>");
}

TEST(OutputPortNames, CountAcrossTransportsAndReopenings)
{
    vx5test::useInProcessService();
    TMacMIDI_vx5 first(nullptr), second(nullptr);
    EXPECT_EQ(nameOf(first.openOutput(1)), "Zelmora #1");
    EXPECT_EQ(nameOf(first.openOutput(1)), "Zelmora #1") << "an open port is kept";
    first.closeOutput();
    EXPECT_EQ(nameOf(first.openOutput(1)), "Zelmora #2");
    EXPECT_EQ(nameOf(second.openOutput(1)), "Zelmora #3");

    TMacMIDI_vx5 third(nullptr);
    third.openInput(1);
    EXPECT_EQ(nameOf(third.openOutput(1)), "Zelmora #4");
}

TEST(OutputPortNames, TheClientAndInputPortAreNamedToo)
{
    vx5test::useInProcessService();
    struct Peek : TMacMIDI_vx5 {
        using TMacMIDI_vx5::m_handles;
        using TMacMIDI_vx5::TMacMIDI_vx5;
    } t(nullptr);
    t.openInput(1);
    EXPECT_EQ(nameOf(int(t.m_handles->client)), "MIDI Client");
    EXPECT_EQ(nameOf(int(t.m_handles->inputPort)), "Input port");
}

} // namespace
