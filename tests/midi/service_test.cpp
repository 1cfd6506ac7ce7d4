// The MIDI service layer: packet-list layout, the string and UUID services,
// and the in-process backend's delivery and disposal rules.
#include "midi_test_support.h"

#include <byte_ring.h>
#include <inprocess/inprocess_backend.h>

#include <QSet>

#include <atomic>
#include <deque>
#include <functional>

using namespace vx5::midi;
using vx5test::Bytes;

namespace {

Bytes bytesOf(const void* p, std::size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    return Bytes(b, b + n);
}

// Collects the data of each packet the reader hands out; a packet without data becomes an empty
// entry. The loop ends at the end of the list or at the first packet that does not fit, and intact
// tells the two apart, which is why it is asked after the loop.
std::vector<Bytes> packetsOf(const void* list, std::size_t size, bool* intact = nullptr)
{
    PacketListReader reader(list, size);
    std::vector<Bytes> out;
    PacketView packet;
    while (reader.next(packet))
        out.push_back(Bytes(packet.data, packet.data + packet.length));
    if (intact)
        *intact = reader.intact();
    return out;
}

// ---------------------------------------------------------------------------
// Packet lists

TEST(PacketList, WriterLaysPacketsBackToBackWithoutPadding)
{
    alignas(8) std::uint8_t buffer[64];
    PacketListWriter writer(buffer, sizeof buffer);
    const std::uint8_t note[] = {0x90, 0x3C, 0x7F};
    ASSERT_TRUE(writer.add(0x0102030405060708ull, note, 3));
    // A null pointer is accepted when the length is 0.
    ASSERT_TRUE(writer.add(9, nullptr, 0));
    // The count takes 4 bytes, and each packet 8 for the time, 2 for the length and then its data:
    // 8 + 2 + 3 = 13 and 8 + 2 + 0 = 10, together 27.
    ASSERT_EQ(writer.size(), 4u + 13u + 10u);

    Bytes expected;
    // Copies the integers as they lie in memory, so the expected bytes follow the byte order of
    // the machine, as the list does.
    const auto put = [&](const void* p, std::size_t n) {
        const Bytes b = bytesOf(p, n);
        expected.insert(expected.end(), b.begin(), b.end());
    };
    const std::uint32_t count = 2;
    const std::uint64_t t1 = 0x0102030405060708ull, t2 = 9;
    const std::uint16_t l1 = 3, l2 = 0;
    put(&count, 4);
    put(&t1, 8);
    put(&l1, 2);
    put(note, 3);
    put(&t2, 8); // straight after the data: no alignment
    put(&l2, 2);
    EXPECT_EQ(bytesOf(buffer, writer.size()), expected);
}

TEST(PacketList, ServiceInitAndAddFillA4096ByteListUpTo4082Bytes)
{
    alignas(8) std::uint8_t buffer[4096];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    // One byte more than fits: 4096 less 4 for the count and 10 for the packet header leaves 4082.
    std::vector<std::uint8_t> data(4083, 0x42);

    std::uint8_t* first = MIDIPacketListInit(list);
    EXPECT_EQ(first, buffer + 4);
    // A refused packet leaves the count at 0, so the same position can be used for the next
    // attempt.
    EXPECT_EQ(MIDIPacketListAdd(list, sizeof buffer, first, 1, 4083, data.data()), nullptr);
    EXPECT_EQ(layout::packetCount(buffer), 0u);
    // The first packet goes to the very position that Init returned, and Add returns where the
    // packet starts, not where it ends.
    EXPECT_EQ(MIDIPacketListAdd(list, sizeof buffer, first, 1, 4082, data.data()), first);
    EXPECT_EQ(packetsOf(buffer, sizeof buffer),
              std::vector<Bytes>{Bytes(data.begin(), data.begin() + 4082)});
    // The list is full: not even an empty packet fits behind.
    EXPECT_EQ(MIDIPacketListAdd(list, sizeof buffer, first, 1, 0, nullptr), nullptr);
}

TEST(PacketList, ServiceAddAppendsBehindTheCurrentPacket)
{
    alignas(8) std::uint8_t buffer[64];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    const std::uint8_t a[] = {1, 2, 3}, b[] = {4};
    std::uint8_t* p = MIDIPacketListInit(list);
    // The returned pointer is passed on as the current packet, from whose length the next position
    // is found.
    p = MIDIPacketListAdd(list, sizeof buffer, p, 0, 3, a);
    ASSERT_NE(p, nullptr);
    p = MIDIPacketListAdd(list, sizeof buffer, p, 0, 1, b);
    // The second packet starts behind the count and the first packet, which takes 8 + 2 + 3 = 13
    // bytes.
    EXPECT_EQ(p, buffer + 4 + 13);
    EXPECT_EQ(packetsOf(buffer, sizeof buffer), (std::vector<Bytes>{{1, 2, 3}, {4}}));
}

TEST(PacketList, CheckedReaderStopsAtThePacketThatRunsPastTheEnd)
{
    alignas(8) std::uint8_t buffer[64];
    PacketListWriter writer(buffer, sizeof buffer);
    const std::uint8_t data[] = {0xF0, 1, 2, 0xF7};
    writer.add(0, data, 4);
    writer.add(0, data, 4);
    const std::size_t whole = writer.size(); // 4 + 14 + 14

    struct Case {
        const char* what;
        std::size_t size;
        std::size_t packets;
        bool intact;
    };
    // The stored count is 2 throughout; just the size given to the reader changes. Each packet
    // takes 14 bytes, so the whole is 32. At 31 the last data byte is missing, at 27 there are
    // nine of the ten header bytes, and at 17 the first packet lacks its last byte. Packets before
    // the cut are still handed out.
    const Case cases[] = {
        {"whole list", whole, 2, true},
        {"second packet's data cut", whole - 1, 1, false},
        {"second packet's header cut", 4 + 14 + 9, 1, false},
        {"first packet's data cut", 4 + 13, 0, false},
        {"no room for the count", 3, 0, false},
    };
    for (const Case& c : cases) {
        bool intact = true;
        EXPECT_EQ(packetsOf(buffer, c.size, &intact).size(), c.packets) << c.what;
        EXPECT_EQ(intact, c.intact) << c.what;
    }

    // A count larger than the packets there are.
    layout::setPacketCount(buffer, 3);
    bool intact = true;
    // Both real packets are delivered, and the list is found broken when the third has no bytes
    // left.
    EXPECT_EQ(packetsOf(buffer, whole, &intact).size(), 2u);
    EXPECT_FALSE(intact);
}

TEST(PacketList, BytesBeyondAPacketsLengthAreSplitIntoSeveralPackets)
{
    // Two full packets and a rest of 5 bytes. The values count up and wrap at 256, so a byte lost
    // or doubled at a seam shows in the joined result.
    std::vector<std::uint8_t> data(kMaxPacketData * 2 + 5);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    QByteArray list;
    // The time of 7 is given once for the whole run of bytes; the caller does not cut the data
    // itself.
    detail::appendPackets(list, 7, data.data(), data.size());
    const auto packets = packetsOf(list.constData(), static_cast<std::size_t>(list.size()));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].size(), kMaxPacketData);
    EXPECT_EQ(packets[2].size(), 5u);
    Bytes joined;
    for (const Bytes& p : packets)
        joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, Bytes(data.begin(), data.end()));
}

TEST(ByteRing, RecordsCrossTheEndWholeAndInOrderBetweenTwoThreads)
{
    detail::ByteRing ring(64);
    std::uint8_t big[65] = {};
    // A record that is too large is refused as a whole, and nothing of it becomes readable.
    EXPECT_FALSE(ring.write(big, sizeof big)) << "more than it holds";
    EXPECT_EQ(ring.readSpace(), 0u);

    // Records of 1 to 20 bytes, each a header (its length) and data that
    // counts on from the record before: a lost, torn or reordered record
    // breaks the count.
    constexpr int kRecords = 100000;
    // One thread writes and one reads. Both keep an 8-bit count that wraps at 256 alike, so they
    // stay comparable over all records.
    std::thread producer([&] {
        std::uint8_t next = 0;
        for (int r = 0; r < kRecords; ++r) {
            // Lengths run 1, 2, up to 20 and begin again at r = 20. Twenty records with their
            // headers take 210 + 20 = 230 bytes, which is no multiple of 64, so the records meet
            // the end of the ring at shifting places.
            const std::uint8_t length = static_cast<std::uint8_t>(1 + r % 20);
            std::uint8_t data[20];
            for (int i = 0; i < length; ++i)
                data[i] = next++;
            // Header and data go in with one call. It fails while the ring lacks room for both,
            // and the same record is then tried again.
            while (!ring.write(&length, 1, data, length))
                std::this_thread::yield();
        }
    });
    std::uint8_t expected = 0;
    for (int r = 0; r < kRecords; ++r) {
        std::uint8_t length = 0;
        // Peeking leaves the length byte in the ring, so the space check below still counts it.
        while (!ring.peek(&length, 1))
            std::this_thread::yield();
        ASSERT_EQ(length, 1 + r % 20);
        ASSERT_GE(ring.readSpace(), 1u + length) << "a record is published whole";
        std::uint8_t data[20];
        // A null target skips the header byte that was already peeked.
        ring.read(nullptr, 1);
        ring.read(data, length);
        for (int i = 0; i < length; ++i)
            ASSERT_EQ(data[i], expected++) << "record " << r;
    }
    // Joined before the last check, so that the producer can no longer add to the ring.
    producer.join();
    EXPECT_EQ(ring.readSpace(), 0u);
}

// ---------------------------------------------------------------------------
// Strings and identities

TEST(ServiceText, ValidUtf8IsTheNameAndAnythingElseIsNone)
{
    // No value means that the bytes are refused. That differs from an empty name, which is a
    // value.
    struct Case {
        QByteArray text;
        std::optional<QString> name;
    };
    // A byte order mark is kept as the character U+FEFF. Some literals are split in two because a
    // hexadecimal escape takes in all hex digits that follow: without the split, the "B" of "BOM"
    // would belong to it.
    const Case cases[] = {
        {"Keyboard", QStringLiteral("Keyboard")},
        {"", QString()},
        {"Clavier \xc3\xa9t\xc3\xa9", QString::fromUtf8("Clavier \xc3\xa9t\xc3\xa9")},
        {"\xef\xbb\xbf"
         "BOM",
         QString(QChar(0xFEFF)) + QStringLiteral("BOM")},
        {"tab\tnew\nline\x01", QStringLiteral("tab\tnew\nline\x01")},
        {"\xff", std::nullopt},         // never a UTF-8 byte
        {"cut \xc3", std::nullopt},     // sequence cut short
        {"\xc0\x80", std::nullopt},     // overlong NUL
        {"\xed\xa0\x80", std::nullopt}, // a surrogate
        {"Mac \x8e"
         "a",
         std::nullopt}, // 8-bit text of another code page
    };
    for (const Case& c : cases) {
        const auto got = stringFromServiceText(c.text);
        // Failures name the input in hexadecimal, since many of the texts cannot be printed as
        // they are.
        EXPECT_EQ(got.has_value(), c.name.has_value()) << c.text.toHex().constData();
        // The contents are compared when both sides have one; reading an empty optional would be
        // undefined.
        if (got && c.name) {
            EXPECT_EQ(*got, *c.name) << c.text.toHex().constData();
        }
    }
}

TEST(Identity, BytesMapToFieldsInNetworkOrder)
{
    // The rule by which 16 bytes in network order become a QUuid: data1 to
    // data3 big-endian, data4 in order, so that the text is the bytes.
    const std::uint8_t bytes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x88, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff};
    const QUuid id =
        QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(bytes), sizeof bytes));
    EXPECT_EQ(id.toString(), QStringLiteral("{00010203-0405-0607-8809-0a0b0c0d0eff}"));
    // The fields are numbers, so they read the same on machines of either byte order: the bytes 04
    // 05 give 0x0405.
    EXPECT_EQ(id.data1, 0x00010203u);
    EXPECT_EQ(id.data2, 0x0405);
    EXPECT_EQ(id.data3, 0x0607);
    EXPECT_EQ(id.data4[0], 0x88);
}

TEST(Identity, NewIdentitiesAreRandomVersion4AndDistinctAndFollowTheByteRule)
{
    QSet<QUuid> seen;
    for (int i = 0; i < 2000; ++i) {
        const QUuid id = newUuid();
        ASSERT_EQ(id.version(), QUuid::Random);
        ASSERT_EQ(id.variant(), QUuid::DCE);
        // The version and variant sit in bytes 6 and 8 of the network
        // order, and the text form is those bytes in hexadecimal.
        const QByteArray bytes = id.toRfc4122();
        // Version 4 is the upper half of byte 6, as in 0x4F >> 4 = 4. The variant is the top two
        // bits of byte 8, binary 10, so values from 0x80 to 0xBF give 2.
        ASSERT_EQ(static_cast<unsigned char>(bytes[6]) >> 4, 4);
        ASSERT_EQ(static_cast<unsigned char>(bytes[8]) >> 6, 2);
        // The Id128 form is the 32 digits without braces or dashes, which makes it comparable with
        // the plain hex of the bytes.
        ASSERT_EQ(id.toString(QUuid::Id128), QString::fromLatin1(bytes.toHex()));
        ASSERT_EQ(QUuid::fromRfc4122(bytes), id);
        seen.insert(id);
    }
    // A set drops duplicates, so the full size means that no identity came twice.
    EXPECT_EQ(seen.size(), 2000);
}

// ---------------------------------------------------------------------------
// The in-process backend, on an instance of the test's own

struct Inbox {
    // What one input port received. The receive thread fills it while the test thread looks on,
    // hence the atomics.
    vx5test::Recorder recorder;
    std::atomic<bool> disposed{false};
    std::atomic<int> callsAfterDispose{0};
    // Called after the packets are recorded, so a test that has waited for the recorder may find
    // this function still running.
    std::function<void()> during; // runs inside each call, if set
};

// The read procedure shared by most ports here. It finds its inbox through the pointer given to
// connectSource, so one function can serve several ports.
void recordPackets(const MIDIPacketList* list, void* /*readProcRefCon*/, void* connRefCon)
{
    auto* inbox = static_cast<Inbox*>(connRefCon);
    // Asked on entry, before anything is recorded. A call that comes in after the test has set the
    // flag is counted here.
    if (inbox->disposed.load())
        inbox->callsAfterDispose.fetch_add(1);
    // No size is passed to a read procedure, so the reader has to go by the count and the lengths
    // in the list itself.
    PacketListReader reader = readTrusted(list);
    PacketView packet;
    while (reader.next(packet))
        inbox->recorder.add(Bytes(packet.data, packet.data + packet.length));
    if (inbox->during)
        inbox->during();
}

class InProcess : public ::testing::Test {
protected:
    // Creates a port and connects it in one step, with the inbox as the connection's pointer, so
    // it must stay in place while the port can be called. EXPECT is used because gtest's ASSERT
    // macros cannot return from a function with a result.
    MIDIPortRef inputPort(Inbox& inbox, MIDIEndpointRef source)
    {
        MIDIPortRef port = 0;
        EXPECT_EQ(service.createInputPort(client, "in", recordPackets, nullptr, &port), kStatusOK);
        EXPECT_EQ(service.connectSource(port, source, &inbox), kStatusOK);
        return port;
    }
    // Packs the bytes into a packet list with time 0. The status is returned unchecked, since
    // several tests inject into endpoints that must be refused.
    OSStatus inject(MIDIEndpointRef source, Bytes bytes)
    {
        QByteArray list;
        detail::appendPackets(list, 0, bytes.data(), bytes.size());
        return service.inject(source, list);
    }

    void SetUp() override { ASSERT_EQ(service.createClient("test", &client), kStatusOK); }

    // Inboxes outlive the service, whose receive thread may still be
    // delivering to them when a test ends.
    Inbox& inbox() { return inboxes.emplace_back(); }
    // A deque does not move its elements when it grows at the end, so references and the pointers
    // held by connections stay valid. Members are destroyed in reverse order, so being declared
    // before the service keeps the inboxes alive until it is gone.
    std::deque<Inbox> inboxes;
    detail::InProcessBackend service;
    MIDIClientRef client = 0;
};

TEST_F(InProcess, EndpointsAreListedInOrderWithOptionalNames)
{
    const auto a = service.createEndpoint(true, QByteArray("A"), {});
    const auto b = service.createEndpoint(true, std::nullopt, {});
    // A destination is created with a callback, even if it does nothing, while sources are given
    // none.
    const auto d = service.createEndpoint(false, QByteArray(""), [](auto, auto) {});
    EXPECT_EQ(service.sourceCount(), 2u);
    EXPECT_EQ(service.source(0), a);
    EXPECT_EQ(service.source(1), b);
    // An index past the end gives 0 and not an error.
    EXPECT_EQ(service.source(2), 0u);
    EXPECT_EQ(service.destination(0), d);
    EXPECT_EQ(service.destination(1), 0u);

    std::optional<QByteArray> name;
    EXPECT_EQ(service.name(a, &name), kStatusOK);
    EXPECT_EQ(name, QByteArray("A"));
    // Cleared first, so that "A" left over from the call above cannot pass for a result.
    name.reset();
    EXPECT_NE(service.name(b, &name), kStatusOK);
    EXPECT_FALSE(name.has_value()) << "an unnamed endpoint has no name property";
    // An empty name is a name: the call succeeds and yields an empty text, unlike the endpoint
    // without one.
    EXPECT_EQ(service.name(d, &name), kStatusOK);
    EXPECT_EQ(name, QByteArray(""));

    service.disposeEndpoint(a);
    EXPECT_EQ(service.source(0), b) << "later endpoints move up";
}

TEST_F(InProcess, InjectedBytesReachEveryConnectedPortInOrderOnOneReceiveThread)
{
    const auto src = service.createEndpoint(true, QByteArray("src"), {});
    const auto other = service.createEndpoint(true, QByteArray("other"), {});
    // Two ports share a source and the third listens to another one, which shows that delivery
    // follows the connection.
    Inbox &first = inbox(), &second = inbox(), &unrelated = inbox();
    inputPort(first, src);
    inputPort(second, src);
    inputPort(unrelated, other);

    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(inject(src, {0x90, static_cast<unsigned char>(i), 0x7F}), kStatusOK);
    // Injecting does not wait for delivery, so the test waits for both ports before it looks at
    // what came.
    ASSERT_TRUE(first.recorder.waitFor(100));
    ASSERT_TRUE(second.recorder.waitFor(100));

    const auto calls = first.recorder.calls();
    // Taking the front is allowed because the wait above has proved 100 calls.
    const auto receiver = calls.front().thread;
    EXPECT_NE(receiver, std::this_thread::get_id());
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(calls[i].bytes, (Bytes{0x90, static_cast<unsigned char>(i), 0x7F}));
        EXPECT_EQ(calls[i].thread, receiver);
    }
    // The second port is served by the same thread as the first, so there is not one thread per
    // port.
    EXPECT_EQ(second.recorder.calls().front().thread, receiver);
    EXPECT_TRUE(unrelated.recorder.calls().empty());
}

TEST_F(InProcess, WrongHandlesAreRefused)
{
    const auto src = service.createEndpoint(true, QByteArray("src"), {});
    const auto dst = service.createEndpoint(false, QByteArray("dst"), [](auto, auto) {});
    MIDIPortRef in = 0, out = 0;
    ASSERT_EQ(service.createInputPort(client, "in", recordPackets, nullptr, &in), kStatusOK);
    ASSERT_EQ(service.createOutputPort(client, "out", &out), kStatusOK);
    // A count of 1 on a little-endian machine, followed by a header of ten zero bytes: one empty
    // packet, 4 + 10 = 14 bytes. The list itself is well formed, so the refusals below are due to
    // the handles.
    const std::uint8_t list[14] = {1};

    // A handle of the wrong kind and one that does not exist are told apart for endpoints, while a
    // port of the wrong direction is reported just like an unknown port.
    EXPECT_EQ(service.connectSource(in, dst, nullptr), kStatusWrongEndpointType);
    EXPECT_EQ(service.connectSource(in, 12345, nullptr), kStatusUnknownEndpoint);
    EXPECT_EQ(service.connectSource(out, src, nullptr), kStatusInvalidPort);
    EXPECT_EQ(service.send(out, src, reinterpret_cast<const MIDIPacketList*>(list), 14),
              kStatusWrongEndpointType);
    EXPECT_EQ(service.send(in, dst, reinterpret_cast<const MIDIPacketList*>(list), 14),
              kStatusInvalidPort);
    EXPECT_EQ(inject(dst, {0x90}), kStatusWrongEndpointType);
    MIDIPortRef none = 0;
    EXPECT_EQ(service.createOutputPort(999999, "x", &none), kStatusInvalidClient);
    // A failed creation leaves the caller's handle as it was.
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(service.disposePort(999999), kStatusInvalidPort);
}

TEST_F(InProcess, SendingReachesTheDestinationsCallbackOnTheSendingThread)
{
    std::vector<Bytes> got;
    std::thread::id thread;
    // The callback writes to locals without a lock. That works because send runs it on the calling
    // thread before it returns, as the checks below show.
    const auto dst = service.createEndpoint(false, QByteArray("dst"),
                                            [&](const MIDIPacketList* l, std::size_t n) {
                                                got = packetsOf(l, n);
                                                thread = std::this_thread::get_id();
                                            });
    MIDIPortRef out = 0;
    ASSERT_EQ(service.createOutputPort(client, "out", &out), kStatusOK);
    QByteArray list;
    const std::uint8_t bytes[] = {0xB0, 7, 100};
    detail::appendPackets(list, 0, bytes, 3);
    EXPECT_EQ(service.send(out, dst, reinterpret_cast<const MIDIPacketList*>(list.constData()),
                           static_cast<std::size_t>(list.size())),
              kStatusOK);
    EXPECT_EQ(got, std::vector<Bytes>{Bytes(bytes, bytes + 3)});
    EXPECT_EQ(thread, std::this_thread::get_id());

    // The list and the port are still good; the send fails for the missing destination alone.
    service.disposeEndpoint(dst);
    EXPECT_EQ(service.send(out, dst, reinterpret_cast<const MIDIPacketList*>(list.constData()),
                           static_cast<std::size_t>(list.size())),
              kStatusUnknownEndpoint);
}

TEST_F(InProcess, DisposingASourceOrTheClientEndsDelivery)
{
    const auto src = service.createEndpoint(true, QByteArray("src"), {});
    const auto src2 = service.createEndpoint(true, QByteArray("src2"), {});
    Inbox &gone = inbox(), &inbox2 = inbox();
    inputPort(gone, src);
    const MIDIPortRef port2 = inputPort(inbox2, src2);
    service.disposeEndpoint(src);
    EXPECT_EQ(inject(src, {0x90, 1, 1}), kStatusUnknownEndpoint);

    ASSERT_EQ(service.disposeClient(client), kStatusOK);
    EXPECT_EQ(service.disposePort(port2), kStatusInvalidPort) << "went with its client";
    inbox2.disposed = true;
    // The source does not belong to the client: it still accepts data after the client has gone,
    // though its former port must not see it.
    ASSERT_EQ(inject(src2, {0x90, 2, 2}), kStatusOK);

    // A port of a second client, made after the injection, proves that the
    // receive thread has passed it.
    MIDIClientRef other = 0;
    service.createClient("other", &other);
    Inbox& witness = inbox();
    MIDIPortRef port = 0;
    service.createInputPort(other, "w", recordPackets, nullptr, &port);
    // Connected to the same source as the lost port. Lists are delivered in order, so once the
    // witness has received something, the one injected before it was connected has been dealt
    // with, and the empty inboxes are final.
    service.connectSource(port, src2, &witness);
    ASSERT_EQ(inject(src2, {0x90, 3, 3}), kStatusOK);
    ASSERT_TRUE(witness.recorder.waitFor(1));
    EXPECT_TRUE(gone.recorder.calls().empty());
    EXPECT_TRUE(inbox2.recorder.calls().empty());
}

// Races disposePort against a receive thread that is kept busy by a feeder. Each round connects a
// slow port, disposes it, and checks two things: that the read procedure is not running when the
// call returns, and that it is not entered later. The second needs proof that the receive thread
// has moved on, which the fences give.
TEST_F(InProcess, AfterDisposeReturnsTheReadProcedureIsNotRunningAndNeverRunsAgain)
{
    const auto src = service.createEndpoint(true, QByteArray("src"), {});
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop) {
            inject(src, {0x90, 0x3C, 0x7F});
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // A port connected to the same source that looks out for the fences, and
    // does nothing else, so that the receive thread keeps up with the feeder.
    struct FenceWatch {
        std::mutex mutex;
        std::condition_variable seen;
        Bytes awaited;
        bool arrived = false;
    } watch;
    MIDIPortRef watcher = 0;
    // On every way out, a failed assertion too: the feeder stops, and the
    // watch is let go of before it goes.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        stop = true;
        // The thread must be joined before its object is destroyed, or the program would be
        // terminated. Being declared after the feeder and the watch, this object is destroyed
        // before them.
        feeder.join();
        service.disposePort(watcher);
    }};
    // A lambda without captures can serve as a plain function pointer, so the watch reaches it
    // through the connection's pointer.
    ASSERT_EQ(service.createInputPort(
                  client, "fences",
                  [](const MIDIPacketList* list, void*, void* refCon) {
                      auto* w = static_cast<FenceWatch*>(refCon);
                      PacketListReader reader = readTrusted(list);
                      PacketView packet;
                      while (reader.next(packet)) {
                          std::lock_guard lock(w->mutex);
                          // The whole packet must match, so the feeder's notes and the first fence
                          // pass unnoticed.
                          if (Bytes(packet.data, packet.data + packet.length) == w->awaited) {
                              w->arrived = true;
                              w->seen.notify_all();
                          }
                      }
                  },
                  nullptr, &watcher),
              kStatusOK);
    ASSERT_EQ(service.connectSource(watcher, src, &watch), kStatusOK);
    for (int round = 0; round < 300; ++round) {
        Inbox& inbox = this->inbox();
        // Lives for one round and is captured by reference below, so the read procedure must be
        // done with it before the round ends.
        std::atomic<bool> inside{false};
        // A slow read procedure widens the window in which dispose meets it.
        inbox.during = [&] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            inside = false;
        };
        const MIDIPortRef port = inputPort(inbox, src);
        // Odd rounds dispose a port that has already been called, even rounds one that may not
        // have had its first call yet.
        if (round % 2) {
            ASSERT_TRUE(inbox.recorder.waitFor(1)) << "round " << round;
        }
        ASSERT_EQ(service.disposePort(port), kStatusOK);
        // If dispose had returned in the middle of a call, the flag could still be true here.
        EXPECT_FALSE(inside.load()) << "round " << round;
        // Set after dispose has returned, so a call that was under way during it is not counted as
        // late.
        inbox.disposed = true;
        // Two fences injected after the dispose: once the watch sees the
        // second, the receive thread is done with every port for the first.
        const auto lo = static_cast<unsigned char>(round & 0x7F);
        const auto hi = static_cast<unsigned char>(round >> 7);
        const Bytes fence1 = {0xA0, lo, hi}, fence2 = {0xA1, lo, hi};
        {
            std::lock_guard lock(watch.mutex);
            // Set before the fences are injected. Otherwise the second fence could pass the watch
            // before it knew what to look for.
            watch.awaited = fence2;
            watch.arrived = false;
        }
        ASSERT_EQ(inject(src, fence1), kStatusOK);
        ASSERT_EQ(inject(src, fence2), kStatusOK);
        {
            std::unique_lock lock(watch.mutex);
            // The condition is checked before waiting too, so a fence that has already arrived is
            // not missed, and a wake-up without cause does not count.
            ASSERT_TRUE(
                watch.seen.wait_for(lock, vx5test::kWaitLimit, [&] { return watch.arrived; }))
                << "the fences did not come through, round " << round;
        }
        // The function refers to a local of this round. It is cleared once the fences have shown
        // that the receive thread is past this port, so nobody is reading it at that time.
        inbox.during = nullptr;
        ASSERT_EQ(inbox.callsAfterDispose.load(), 0) << "round " << round;
    }
}

TEST_F(InProcess, APortDisposedFromWithinItsOwnReadProcedureDoesNotDeadlock)
{
    const auto src = service.createEndpoint(true, QByteArray("src"), {});
    Inbox& self = inbox();
    MIDIPortRef port = 0;
    // Written by the receive thread and read by the test, hence atomic.
    std::atomic<OSStatus> status{1};
    // Set before the port is connected, as the receive thread may call it from then on. The port
    // handle is captured by reference and is filled in before the first list is injected.
    self.during = [&] { status = service.disposePort(port); };
    port = inputPort(self, src);
    inject(src, {0x90, 1, 1});
    // Comes after the list whose delivery disposes the port, so it must not be recorded.
    inject(src, {0x90, 2, 2});
    ASSERT_TRUE(self.recorder.waitFor(1));
    // The second list proves the receive thread went on; the port got none.
    Inbox& witness = inbox();
    inputPort(witness, src);
    inject(src, {0x90, 3, 3});
    // The recorder is filled before the dispose call inside the read procedure, so waiting for it
    // alone would not show that dispose has returned. A later delivery to the witness on the same
    // thread does.
    ASSERT_TRUE(witness.recorder.waitFor(1));
    EXPECT_EQ(status.load(), kStatusOK);
    EXPECT_EQ(self.recorder.calls().size(), 1u);
}

// ---------------------------------------------------------------------------
// The process-wide service and its host functions

TEST(Service, TheInProcessBackendServesOnceChosen)
{
    // The tests in this group share the service of the process, unlike the fixture above, which
    // has a backend for each test.
    vx5test::useInProcessService();
    EXPECT_EQ(activeBackend(), Backend::InProcess);
    // A refused choice changes nothing: the backend chosen first stays active.
    EXPECT_FALSE(selectBackend(Backend::Jack)) << "the choice is made once per process";
    EXPECT_EQ(activeBackend(), Backend::InProcess);
}

TEST(Service, AListInjectedByTheHostMustLieWithinItsSize)
{
    vx5test::useInProcessService();
    const auto src = createSource(QByteArray("host"));
    std::uint8_t buffer[32];
    PacketListWriter writer(buffer, sizeof buffer);
    const std::uint8_t note[] = {0x90, 1, 2};
    writer.add(0, note, 3);
    // The list takes 4 + 13 = 17 bytes. With 16 the last data byte lies outside, and with 2 there
    // is not even room for the count.
    EXPECT_EQ(sendPacketListFromSource(src, buffer, writer.size() - 1), kStatusInvalidPacketList);
    EXPECT_EQ(sendPacketListFromSource(src, buffer, 2), kStatusInvalidPacketList);
    EXPECT_EQ(sendPacketListFromSource(src, buffer, writer.size()), kStatusOK);
    // No bytes where some are promised: refused, nothing read.
    EXPECT_EQ(sendPacketListFromSource(src, nullptr, writer.size()), kStatusInvalidPacketList);
    EXPECT_EQ(sendFromSource(src, nullptr, 3), kStatusInvalidPacketList);
    // With a length of 0 nothing is promised, so a null pointer is accepted.
    EXPECT_EQ(sendFromSource(src, nullptr, 0), kStatusOK);
    // A destination without a callback is not created, and the handle 0 reports that.
    EXPECT_EQ(createDestination(QByteArray("no callback"), {}), 0u);
    // The source lives in the shared service and would stay listed for later tests if it were not
    // removed here.
    EXPECT_EQ(disposeEndpoint(src), kStatusOK);
    EXPECT_EQ(sendFromSource(src, note, 3), kStatusUnknownEndpoint);
}

} // namespace
