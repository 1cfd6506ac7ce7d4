// The rules by which a transport's read() splits a byte stream, stated over
// whole buffers, for the fuzzers to compare the transport against: what goes
// out directly, which messages are assembled, what is dropped, what read()
// returns, and where a message that outgrows `limit` is cut off.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace vx5fuzz {

using Bytes = std::vector<unsigned char>;

struct ReadModel {
    explicit ReadModel(std::size_t limit) : limit(limit) {}

    std::size_t limit;
    std::optional<Bytes> pending;
    bool discarding = false;
    unsigned dropped = 0;
    std::vector<Bytes> direct;
    std::vector<Bytes> assembled;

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
                direct.emplace_back(buffer + i, buffer + n);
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
                pending.emplace();
            }
            if (pending->size() + (end - i) > limit) {
                pending.reset();
                ++dropped;
                discarding = true;
                if (opened)
                    ++i;
                continue;
            }
            pending->insert(pending->end(), buffer + i, buffer + end);
            if (pending->back() == 0xF7) {
                assembled.push_back(std::move(*pending));
                pending.reset();
            }
            i = end;
        }
        return static_cast<int>(n);
    }
};

} // namespace vx5fuzz
