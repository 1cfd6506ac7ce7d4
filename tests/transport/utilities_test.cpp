// The utility facilities the libraries build on.
#include <vx5/utilities.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// One buffer keeps its state through the whole test, so the order of calls matters: fill to 7,
// refuse 4, drain to 2, fill to 10, drain to 0.
TEST(CircularBuffer, WritesWholeOrNothingAndWrapsAround)
{
    CircularBuffer buffer(10);
    const unsigned char a[] = {1, 2, 3, 4, 5, 6, 7};
    unsigned char out[16] = {};

    EXPECT_EQ(buffer.write(a, 7), 7);
    EXPECT_EQ(buffer.avail(), 7);
    EXPECT_EQ(buffer.write(a, 4), 0) << "only 3 bytes free: nothing is written";
    EXPECT_EQ(buffer.avail(), 7);
    EXPECT_EQ(buffer.read(out, 5), 5);
    EXPECT_EQ(std::memcmp(out, a, 5), 0);

    // 2 bytes left at the end, 8 free: this write wraps.
    const unsigned char b[] = {10, 11, 12, 13, 14, 15, 16, 17};
    // 2 unread plus 8 new bytes make exactly 10, so the full capacity must be usable; a ring that
    // keeps one slot free would refuse this write.
    EXPECT_EQ(buffer.write(b, 8), 8);
    EXPECT_EQ(buffer.space(), 0);
    EXPECT_EQ(buffer.read(out, 16), 10) << "a read takes at most what is there";
    // The unread tail of a comes first, then all of b, in order across the wrap.
    const unsigned char expected[] = {6, 7, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(std::memcmp(out, expected, 10), 0);
    EXPECT_EQ(buffer.avail(), 0);
    EXPECT_EQ(buffer.read(out, 4), 0);
}

TEST(CircularBuffer, DegenerateCapacitiesAcceptNothing)
{
    for (long capacity : {0L, -3L}) {
        CircularBuffer buffer(capacity);
        const unsigned char x = 1;
        EXPECT_EQ(buffer.write(&x, 1), 0);
        EXPECT_EQ(buffer.avail(), 0);
    }
}

TEST(CreateOLEString, MallocedUtf16CopyWithTerminator)
{
    // The null string must still give an allocated, terminated result.
    const QString texts[] = {QString(), QStringLiteral("Keyboard<[Inp]>"),
                             QString::fromUtf8("Gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xb9")};
    for (const QString& text : texts) {
        char16_t* s = CreateOLEString(text);
        ASSERT_NE(s, nullptr);
        // Lengths count UTF-16 units: the last text's final four-byte sequence becomes a surrogate
        // pair, so its length is 7 for 6 characters.
        EXPECT_EQ(std::char_traits<char16_t>::length(s), static_cast<std::size_t>(text.size()));
        EXPECT_EQ(QString::fromUtf16(s), text);
        std::free(s);
    }
}

TEST(KGuid, SixteenBytesInFieldOrder)
{
    K_GUID_vx5 g(0x01020304u, 0x0506, 0x0708, 9, 10, 11, 12, 13, 14, 15, 16);
    EXPECT_EQ(g.data1, 0x01020304u);
    EXPECT_EQ(g.data2, 0x0506);
    EXPECT_EQ(g.data3, 0x0708);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(g.data4[i], 9 + i);
}

TEST(InterlockedExchangeAdd, ReturnsThePreviousValueAndIsAtomic)
{
    long value = 5;
    EXPECT_EQ(InterlockedExchangeAdd(&value, 1), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, -2), 6);
    // Adding 0 reads the value: 5 + 1 - 2 = 4.
    EXPECT_EQ(InterlockedExchangeAdd(&value, 0), 4);

    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // A lost update would leave the total below 8 * 100000.
            for (int i = 0; i < 100000; ++i)
                InterlockedExchangeAdd(&counter, 1);
        });
    for (auto& t : threads)
        t.join();
    // The joins order every increment before this plain read.
    EXPECT_EQ(counter, 800000);
}

TEST(MainThread, TrueOnlyOnTheInitialThread)
{
    EXPECT_TRUE(NS_Utilities::mainThreadRunning());
    // Starts true, so the check fails unless the worker stores false.
    bool onWorker = true;
    std::thread([&] { onWorker = NS_Utilities::mainThreadRunning(); }).join();
    EXPECT_FALSE(onWorker);
}

} // namespace
