// The rules by which a transport's read() splits a byte stream, stated over
// whole buffers, for the fuzzers to compare the transport against: what goes
// out directly, which messages are assembled, what is dropped, what read()
// returns, and where a message that outgrows `limit` is cut off.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vx5fuzz {

using Bytes = std::vector<unsigned char>;

// A run of byte strings in one flat buffer: cleared, it keeps its storage,
// so that a fuzzer that reuses one allocates nothing per input.
class Messages {
public:
    void add(const unsigned char* p, std::size_t n)
    {
        m_bytes.insert(m_bytes.end(), p, p + n);
        m_ends.push_back(m_bytes.size());
    }
    void clear()
    {
        m_bytes.clear();
        m_ends.clear();
    }
    std::size_t size() const { return m_ends.size(); }
    // True when one of the messages is exactly these bytes.
    bool contains(const unsigned char* p, std::size_t n) const
    {
        std::size_t begin = 0;
        for (const std::size_t end : m_ends) {
            if (end - begin == n && std::equal(p, p + n, m_bytes.begin() + std::ptrdiff_t(begin)))
                return true;
            begin = end;
        }
        return false;
    }
    bool operator==(const Messages& other) const
    {
        return m_ends == other.m_ends && m_bytes == other.m_bytes;
    }

private:
    std::vector<unsigned char> m_bytes;
    std::vector<std::size_t> m_ends;
};

struct ReadModel {
    explicit ReadModel(std::size_t limit) : limit(limit) {}

    // Back to a fresh transport's state; storage is kept.
    void reset()
    {
        pending = false;
        message.clear();
        discarding = false;
        dropped = 0;
        direct.clear();
        assembled.clear();
    }

    std::size_t limit;
    bool pending = false; // a message is being assembled, in `message`
    Bytes message;
    bool discarding = false;
    unsigned dropped = 0;
    Messages direct;
    Messages assembled;

    static bool isChannel(unsigned char b) { return b >= 0x80 && b < 0xF0; }

    int feed(const unsigned char* buffer, std::size_t n, bool strictStart)
    {
        std::size_t i = 0;
        while (i < n) {
            if (discarding) {
                // After a message that was too long: skipped up to a 0xF0 or
                // a channel status byte.
                while (i < n && buffer[i] != 0xF0 && !isChannel(buffer[i]))
                    ++i;
                if (i == n)
                    break;
                discarding = false;
            }
            const unsigned char lead = buffer[i];
            if (isChannel(lead)) {
                // The rest of the buffer goes out as it is.
                direct.add(buffer + i, n - i);
                return static_cast<int>(n - i);
            }
            std::size_t end = i;
            while (end < n && buffer[end] != 0xF7)
                ++end;
            end = end < n ? end + 1 : n;
            const bool opened = !pending;
            if (opened) {
                if (strictStart && lead != 0xF0)
                    return static_cast<int>(n); // may not open a message: dropped
                pending = true;
                message.clear();
            }
            if (message.size() + (end - i) > limit) {
                pending = false;
                ++dropped;
                discarding = true;
                if (opened)
                    ++i;
                continue;
            }
            message.insert(message.end(), buffer + i, buffer + end);
            if (message.back() == 0xF7) {
                assembled.add(message.data(), message.size());
                pending = false;
            }
            i = end;
        }
        return static_cast<int>(n);
    }
};

} // namespace vx5fuzz
