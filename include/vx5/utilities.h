/// \file
/// The small utility facilities shared by the vx5 libraries: a byte ring
/// buffer, a wide-string maker, a 16-byte GUID value, an atomic add and a
/// main-thread test.
///
/// Threading: every function here may be called from any thread.
/// InterlockedExchangeAdd() is atomic; a CircularBuffer is not, and callers
/// that share one between threads guard every call with a lock of their own.
/// None of them blocks or takes a lock; all but the CircularBuffer
/// constructor and destructor and CreateOLEString(), which allocate or free
/// memory, are fit for a real-time thread.
///
/// Ownership: a CircularBuffer owns its storage and frees it when destroyed;
/// the string that CreateOLEString() returns belongs to the caller, who frees
/// it with `free()`. K_GUID_vx5 is a plain value.
#pragma once

#include <vx5/export.h>

#include <QString>

#include <cstdint>

/// A fixed-capacity byte FIFO. Not safe for concurrent use: callers that share
/// one buffer between threads guard every call with a lock of their own.
class VX5_EXPORT CircularBuffer {
public:
    /// An empty queue of `capacity` bytes (a capacity below 1 gives an empty,
    /// zero-sized queue that accepts nothing).
    explicit CircularBuffer(long capacity);
    /// Frees the buffer's storage; bytes still queued are dropped.
    ~CircularBuffer();

    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    /// Stores all `length` bytes behind those already queued and returns
    /// `length`, or stores nothing and returns 0 when they do not all fit:
    /// a write is never split, so fixed-size items stay whole.
    long write(const unsigned char* data, long length);

    /// Moves the min(length, avail()) oldest bytes to `data` and returns how
    /// many were moved.
    long read(unsigned char* data, long length);

    /// Bytes written and not yet read.
    long avail() const;

    /// Bytes that can be written now.
    long space() const;

    /// The size given at construction (0 when it was below 1).
    long capacity() const;

private:
    unsigned char* m_data;
    long m_capacity;
    long m_head; // index of the oldest byte
    long m_size; // bytes queued
};

/// A new NUL-terminated UTF-16 copy of `text`, allocated with malloc. The
/// receiver owns it and frees it with free(). Never null for a valid string;
/// throws std::bad_alloc when memory runs out.
VX5_EXPORT char16_t* CreateOLEString(const QString& text);

/// A GUID as 16 bytes: data1 (32-bit), data2, data3 (16-bit), data4[8], each
/// field in the machine's own byte order. No other state.
struct VX5_EXPORT K_GUID_vx5 {
    /// The nil GUID: every byte zero.
    K_GUID_vx5() = default;
    /// A GUID from its fields, as a GUID is written:
    /// `{data1-data2-data3-b0b1-b2b3b4b5b6b7}`.
    K_GUID_vx5(unsigned int data1, unsigned short data2, unsigned short data3, unsigned char b0,
               unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4,
               unsigned char b5, unsigned char b6, unsigned char b7);

    std::uint32_t data1 = 0;    ///< The first 8 hexadecimal digits.
    std::uint16_t data2 = 0;    ///< The next 4 hexadecimal digits.
    std::uint16_t data3 = 0;    ///< The next 4 hexadecimal digits.
    std::uint8_t data4[8] = {}; ///< The last 16 hexadecimal digits, byte by byte.
};
static_assert(sizeof(K_GUID_vx5) == 16, "K_GUID_vx5 is exactly 16 bytes");

/// Adds `value` to `*addend` atomically (sequentially consistent) and returns
/// the value from before the addition.
VX5_EXPORT long InterlockedExchangeAdd(long* addend, long value);

/// The utility functions that live in a namespace of their own.
namespace NS_Utilities {
/// True on the process's initial thread, the one that ran main(): the host's
/// event-loop thread, where GUI state may be touched and torn down.
VX5_EXPORT bool mainThreadRunning();
} // namespace NS_Utilities
