/*
 * Keeps bytes in a fixed-size ring and adds stand-alone helpers for strings, GUID values, atomic
 * addition and thread identity. The ring stores a read position and a fill count; write() derives
 * its tail from both, and read() moves the head on. It takes no lock, so threads sharing a ring
 * must serialise their calls.
 */
#include <vx5/utilities.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/syscall.h>
#include <unistd.h>

CircularBuffer::CircularBuffer(long capacity)
    : m_data(nullptr), m_capacity(capacity > 0 ? capacity : 0), m_head(0), m_size(0)
{
    if (m_capacity > 0)
        m_data = new unsigned char[static_cast<std::size_t>(m_capacity)];
}

CircularBuffer::~CircularBuffer()
{
    delete[] m_data;
}

long CircularBuffer::write(const unsigned char* data, long length)
{
    // All or nothing: a block that does not fit leaves the ring unchanged. Zero capacity also ends
    // here, before the modulo could divide by zero.
    if (length <= 0 || length > m_capacity - m_size)
        return 0;
    long tail = (m_head + m_size) % m_capacity;
    // With capacity 8, head 6 and size 1, the tail is 7: of 3 bytes, 1 goes at the end and 2 at
    // the front.
    long first = std::min(length, m_capacity - tail);
    std::memcpy(m_data + tail, data, static_cast<std::size_t>(first));
    std::memcpy(m_data, data + first, static_cast<std::size_t>(length - first));
    m_size += length;
    return length;
}

long CircularBuffer::read(unsigned char* data, long length)
{
    // Unlike write(), takes what is there when fewer bytes are held.
    long n = std::min(length, m_size);
    if (n <= 0)
        return 0;
    long first = std::min(n, m_capacity - m_head);
    std::memcpy(data, m_data + m_head, static_cast<std::size_t>(first));
    std::memcpy(data + first, m_data, static_cast<std::size_t>(n - first));
    m_head = (m_head + n) % m_capacity;
    m_size -= n;
    return n;
}

long CircularBuffer::avail() const
{
    return m_size;
}

long CircularBuffer::space() const
{
    return m_capacity - m_size;
}

long CircularBuffer::capacity() const
{
    return m_capacity;
}

char16_t* CreateOLEString(const QString& text)
{
    const auto n = static_cast<std::size_t>(text.size());
    // The caller releases this with free(), not delete[].
    auto* out = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
    if (!out)
        throw std::bad_alloc();
    std::memcpy(out, text.utf16(), n * sizeof(char16_t));
    out[n] = u'\0';
    return out;
}

K_GUID_vx5::K_GUID_vx5(unsigned int d1, unsigned short d2, unsigned short d3, unsigned char b0,
                       unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4,
                       unsigned char b5, unsigned char b6, unsigned char b7)
    : data1(d1), data2(d2), data3(d3), data4{b0, b1, b2, b3, b4, b5, b6, b7}
{
}

long InterlockedExchangeAdd(long* addend, long value)
{
    // Returns the value before the addition: adding 3 to 5 gives 5.
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

namespace NS_Utilities {
bool mainThreadRunning()
{
    // On Linux the initial thread's id is the process id.
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}
} // namespace NS_Utilities
