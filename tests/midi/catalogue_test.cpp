// The port catalogue on an accessor over in-process ports.
#include "midi_test_support.h"

#include <cstdlib>

using namespace vx5::midi;

namespace {

// Tests here check what MIDIPorts() writes into a caller's record, and how friendlyName() and the
// descriptor calls translate between port numbers and identities. A test makes its endpoints
// first, then calls transport(), which stores the accessor that idOf() reads. The catalogue()
// helper turns the C-style record into Entry values, and idOf() supplies the expected identity
// from the accessor's own table, so the two routes are compared.
struct Entry {
    int port;
    QUuid id;
    QString name;
};

// Fills a record, takes its entries over and frees what it was handed.
std::vector<Entry> catalogue(IMIDIPortAccessor_vx5* a, bool output, int* count = nullptr)
{
    // The record has to start empty: one that already holds ports is left as it is.
    TMIDIPortList list{0, nullptr};
    TMIDITransport_vx5::MIDIPorts(a, output, &list);
    std::vector<Entry> out;
    for (int k = 0; k < list.count; ++k) {
        const TMIDIPortInfo& info = list.ports[k];
        const K_GUID_vx5& g = info.id;
        out.push_back({info.port,
                       QUuid(g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2],
                             g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]),
                       QString::fromUtf16(info.name)});
        // The QString above holds its own copy of the text, so the name can go now; the array
        // follows after the loop, because it holds the pointers to the names.
        std::free(info.name);
    }
    if (count)
        *count = list.count;
    std::free(list.ports);
    return out;
}

class Catalogue : public vx5test::MidiFixture {
protected:
    // Goes from user to used: the transport, then the accessor it was made on, then the endpoints
    // in the base class. The null checks cover a test that ends before transport() ran.
    void TearDown() override
    {
        if (m_transport)
            m_transport->Release();
        if (m_accessor)
            m_accessor->Release();
        MidiFixture::TearDown();
    }
    // An accessor over the ports made so far, and a transport on it.
    TMIDITransport_vx5& transport()
    {
        // Call this once per test: a second call would overwrite both pointers, and TearDown()
        // would release just the later pair.
        m_accessor = accessor();
        m_transport = MIDITransportInstance(m_accessor);
        return *m_transport;
    }
    // Needs transport() to have run, since it reads m_accessor. Gives a null identity when no
    // entry has that number.
    QUuid idOf(bool output, int port) const
    {
        // The table maps an identity to text of the form "number;name". Matching the number with
        // its semicolon keeps port 1 from also matching "10;Out 10".
        const QMap<QUuid, QString>& t = m_accessor->plugs(output);
        for (auto it = t.cbegin(); it != t.cend(); ++it)
            if (it.value().startsWith(QString::number(port) + ';'))
                return it.key();
        return QUuid();
    }

    IMIDIPortAccessor_vx5* m_accessor = nullptr;
    TMIDITransport_vx5* m_transport = nullptr;
};

TEST_F(Catalogue, ThreeInputsComeInNumberOrderWithIdentitiesAndMarkedNames)
{
    source(QByteArray("Keys"));
    source(QByteArray("Pads"));
    source(std::nullopt);
    destination(QByteArray("Synth"));
    transport();
    const auto entries = catalogue(m_accessor, false);
    // Stops the test on a wrong size, as the loop below indexes three entries.
    ASSERT_EQ(entries.size(), 3u);
    const QString names[] = {"Keys<[Inp]>", "Pads<[Inp]>", "Port #3<[Inp]>"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(entries[k].port, k + 1);
        EXPECT_EQ(entries[k].id, idOf(false, k + 1));
        EXPECT_EQ(entries[k].name, names[k]);
    }
    const auto outputs = catalogue(m_accessor, true);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, QStringLiteral("Synth<[Out]>"));
}

TEST_F(Catalogue, TwelveOutputsComeInTheOrderOfTheirText)
{
    for (int i = 1; i <= 12; ++i)
        destination(QByteArray("Out ") + QByteArray::number(i));
    transport();
    std::vector<int> order;
    for (const Entry& e : catalogue(m_accessor, true)) {
        order.push_back(e.port);
        EXPECT_EQ(e.name, QStringLiteral("Out %1<[Out]>").arg(e.port));
        EXPECT_EQ(e.id, idOf(true, e.port));
    }
    // Entries sort as text, not by number: "10;" comes before "1;" because '0' (0x30) is lower
    // than ';' (0x3B), and "2;" follows them all.
    EXPECT_EQ(order, (std::vector<int>{10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(Catalogue, AnEmptyOrFilledRecordOrNoAccessorIsLeftAlone)
{
    source(QByteArray("Keys"));
    transport();
    int count = -1;
    EXPECT_TRUE(catalogue(m_accessor, true, &count).empty());
    EXPECT_EQ(count, 0);

    TMIDIPortList list{0, nullptr};
    TMIDITransport_vx5::MIDIPorts(m_accessor, false, &list);
    ASSERT_EQ(list.count, 1);
    // Both pointers are kept to show that the second call neither replaces nor reallocates
    // anything, and to free the memory by hand afterwards.
    TMIDIPortInfo* const first = list.ports;
    char16_t* const name = first->name;
    TMIDITransport_vx5::MIDIPorts(m_accessor, false, &list);
    EXPECT_EQ(list.ports, first);
    EXPECT_EQ(list.ports->name, name);
    EXPECT_EQ(list.count, 1);
    std::free(name);
    std::free(first);

    // The odd count of 7 shows that without an accessor the record isn't even reset to zero.
    TMIDIPortList untouched{7, nullptr};
    TMIDITransport_vx5::MIDIPorts(nullptr, false, &untouched);
    EXPECT_EQ(untouched.count, 7);
    EXPECT_EQ(untouched.ports, nullptr);
}

TEST_F(Catalogue, AnIdentityFollowsItsPortWhateverTheNameHolds)
{
    source(QByteArray("a<;>b"));
    source(QByteArray("c;d"));
    transport();
    // The first port's text is "1;a<;>b<[Inp]>". Cutting its name at the next semicolon leaves
    // "a<" and loses the marker too, while idOf() looks at the number alone and still finds the
    // port.
    const auto entries = catalogue(m_accessor, false);
    ASSERT_EQ(entries.size(), 2u);
    for (const Entry& e : entries)
        EXPECT_EQ(e.id, idOf(false, e.port)) << e.name.toStdString();
    // Names are read back cut at their first ";".
    EXPECT_EQ(entries[0].name, QStringLiteral("a<"));
    EXPECT_EQ(entries[1].name, QStringLiteral("c"));
}

TEST_F(Catalogue, FriendlyNamesDropTheMarkersOrFallBackToTheIdentitysText)
{
    source(QByteArray("Piano"));
    source(QByteArray("Keyboard"));
    source(QByteArray(""));
    // Holds both markers inside the name itself; the expected "Inside" shows that they are dropped
    // wherever they stand, not just at the end.
    source(QByteArray("In<[Inp]>side<[Out]>"));
    destination(QByteArray("Keyboard"));
    TMIDITransport_vx5& t = transport();
    const QUuid unknown = QUuid::createUuid();
    struct Case {
        QUuid id;
        QString name;
    };
    const Case cases[] = {
        {idOf(false, 2), "Keyboard"},
        {idOf(true, 1), "Keyboard"},
        {idOf(false, 3), idOf(false, 3).toString(QUuid::WithBraces)},
        {idOf(false, 4), "Inside"},
        {unknown, unknown.toString(QUuid::WithBraces)},
        // The fallback is the identity's text with braces, written out.
        {QUuid(), "{00000000-0000-0000-0000-000000000000}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.friendlyName(c.id), c.name) << c.id.toString().toStdString();
    // With no accessor there is no table to look in, so even an identity known to the other
    // transport comes back as its text.
    TMacMIDI_vx5 bare(nullptr);
    EXPECT_EQ(bare.friendlyName(idOf(false, 2)), idOf(false, 2).toString());
}

TEST_F(Catalogue, PortNumbersAndIdentitiesTranslateWithinOneDirection)
{
    source(QByteArray("A"));
    source(QByteArray("B"));
    destination(QByteArray("C"));
    TMIDITransport_vx5& t = transport();
    const QUuid in2 = idOf(false, 2), out1 = idOf(true, 1);

    EXPECT_EQ(t.getInpDescriptorPort(in2), 2);
    EXPECT_EQ(t.getOutDescriptorPort(out1), 1);
    // Port numbers start at 1, which leaves 0 free to mean that no port was found.
    EXPECT_EQ(t.getOutDescriptorPort(in2), 0) << "an input's identity is no output";
    EXPECT_EQ(t.getInpDescriptorPort(out1), 0);
    EXPECT_EQ(t.getInpDescriptorPort(QUuid::createUuid()), 0);

    EXPECT_EQ(t.getInpPortDescriptor(2), in2);
    EXPECT_EQ(t.getOutPortDescriptor(1), out1);
    // Tries zero, a negative number and one past the two inputs.
    for (int port : {0, -1, 3})
        EXPECT_TRUE(t.getInpPortDescriptor(port).isNull()) << port;
    EXPECT_TRUE(t.getOutPortDescriptor(2).isNull());

    TMacMIDI_vx5 bare(nullptr);
    EXPECT_TRUE(bare.getInpPortDescriptor(1).isNull());
    EXPECT_EQ(bare.getInpDescriptorPort(in2), 0);
}

} // namespace
