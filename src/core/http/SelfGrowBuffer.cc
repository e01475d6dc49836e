/*
 * Manages one heap block through `m_data`, `m_capacity` and `m_length`, with `Grow` as the only
 * place that replaces the storage. `Append` grows by doubling and keeps two spare bytes; `Reserve`
 * grows by the fixed step and hands out room for the caller to fill. `NameValuePairArray` uses the
 * same storage for variable-length records. A record is found by walking from offset 0 and adding
 * each record length, so every record length must be correct for lookups and iteration to stay in
 * step.
 */
#include "core/http/SelfGrowBuffer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/os/OS.h"

SelfGrowBuffer::SelfGrowBuffer(uint64_t initialSize, uint64_t growthStep)
    : m_initialSize(initialSize), m_growthStep(growthStep) {
    // With an initial size of 0 there is no storage yet; the first `Append` or `Reserve` allocates
    // it.
    if (initialSize != 0) Grow(initialSize);
}

SelfGrowBuffer::~SelfGrowBuffer() {
    VTMem_Free(m_data);
}

bool SelfGrowBuffer::Grow(uint64_t newCapacity) {
    // Each growth is a new block: the old length is copied over and the rest is zeroed, so the
    // bytes past the length start as zero.
    auto* fresh = static_cast<unsigned char*>(VTMem_Allocate(newCapacity));
    if (fresh == nullptr) return false;
    memset(fresh, 0, newCapacity);
    if (m_data != nullptr) memcpy(fresh, m_data, m_length);
    VTMem_Free(m_data);
    m_data = fresh;
    m_capacity = newCapacity;
    return true;
}

int SelfGrowBuffer::Append(const void* data, uint64_t n) {
    constexpr uint64_t kSlack = 2;  // keeps appended text NUL-terminated
    // Written as a subtraction so that length + n + 2 cannot wrap; a too-large n returns 0 with
    // nothing changed.
    if (n > UINT64_MAX - kSlack - m_length) return 0;
    uint64_t needed = m_length + n + kSlack;
    if (needed > m_capacity) {
        // Example: capacity 512, length 500, n 20 gives needed 522, and max(1024, 522) makes the
        // new capacity 1024. Doubling is capped at UINT64_MAX so it cannot wrap.
        uint64_t doubled = m_capacity > UINT64_MAX / 2 ? UINT64_MAX : m_capacity * 2;
        if (!Grow(std::max(doubled, needed))) return 0;
    }
    if (n != 0) memcpy(m_data + m_length, data, n);
    m_length += n;
    return 1;
}

unsigned char* SelfGrowBuffer::Reserve(uint64_t n) {
    if (n > UINT64_MAX - m_length) return nullptr;
    uint64_t needed = m_length + n;
    if (needed > m_capacity) {
        // Example: capacity 512, step 512, length 500, n 100 gives needed 600, and the capacity
        // grows to max(1024, 600) = 1024. Unlike `Append`, no spare bytes are kept.
        uint64_t stepped =
            m_capacity > UINT64_MAX - m_growthStep ? UINT64_MAX : m_capacity + m_growthStep;
        if (!Grow(std::max(stepped, needed))) return nullptr;
    }
    unsigned char* at = m_data + m_length;
    m_length += n;
    return at;
}

unsigned char* SelfGrowBuffer::GetBuffer(uint64_t* length) {
    if (length != nullptr) *length = m_length;
    return m_data;
}

unsigned char* SelfGrowBuffer::Detach(uint64_t* length) {
    unsigned char* data = m_data;
    if (length != nullptr) *length = m_length;
    m_data = nullptr;
    // With capacity 0, the next `Append` or `Reserve` starts a fresh allocation.
    m_capacity = 0;
    m_length = 0;
    return data;
}

int SelfGrowBuffer::RemoveDataBlock(uint64_t offset, uint64_t n) {
    // An empty block at the very end (offset == length, n == 0) is accepted and changes nothing.
    if (offset > m_length || n > m_length - offset) return 0;
    memmove(m_data + offset, m_data + offset + n, m_length - offset - n);
    m_length -= n;
    return 1;
}

SelfGrowBuffer* WOSHttpCreateSelfGrowBuffer() {
    return new SelfGrowBuffer(SelfGrowBuffer::kDefaultSize, SelfGrowBuffer::kDefaultSize);
}

void WOSHttpDestroySelfGrowBuffer(SelfGrowBuffer* buffer) {
    delete buffer;
}

int WOSHttpSelfGrowBufferAppend(SelfGrowBuffer* buffer, const void* data, uint64_t n) {
    return buffer == nullptr ? 0 : buffer->Append(data, n);
}

int WOSHttpSelfGrowBufferAppendStr(SelfGrowBuffer* buffer, const char* text) {
    if (buffer == nullptr || text == nullptr) return 0;
    return buffer->Append(text, strlen(text));
}

unsigned char* WOSHttpSelfGrowBufferGetBuffer(SelfGrowBuffer* buffer, uint64_t* length) {
    return buffer == nullptr ? nullptr : buffer->GetBuffer(length);
}

unsigned char* WOSHttpSelfGrowBufferDetach(SelfGrowBuffer* buffer, uint64_t* length) {
    return buffer == nullptr ? nullptr : buffer->Detach(length);
}

int WOSHttpSelfGrowBufferRemoveBlock(SelfGrowBuffer* buffer, uint64_t offset, uint64_t n) {
    return buffer == nullptr ? 0 : buffer->RemoveDataBlock(offset, n);
}

// --- NameValuePairArray -------------------------------------------------------------------------

namespace {

struct RecordHeader {
    uint64_t recordLength;
    uint64_t nameLength;
    uint64_t valueLength;
    uint64_t extraLength;
};
// The on-buffer record layout depends on four packed 64-bit counts and no padding.
static_assert(sizeof(RecordHeader) == 32);

// Records sit at arbitrary offsets, so headers are copied out rather than cast in place.
RecordHeader HeaderAt(const unsigned char* data, uint64_t offset) {
    RecordHeader h;
    memcpy(&h, data + offset, sizeof h);
    return h;
}

}  // namespace

int NameValuePairArray::AppendRecord(const char* name, const void* value, uint64_t valueLength,
                                     const char* extra) {
    RecordHeader h;
    h.nameLength = strlen(name) + 1;
    h.valueLength = valueLength;
    h.extraLength = extra == nullptr ? 0 : strlen(extra) + 1;
    // Example: name "id" (3 with its NUL), text value "42" (3) and no extra give 32 + 3 + 3 + 0 =
    // 38.
    h.recordLength = sizeof h + h.nameLength + h.valueLength + h.extraLength;
    uint64_t start = m_length;
    if (!Append(&h, sizeof h) || !Append(name, h.nameLength) ||
        (valueLength != 0 && !Append(value, valueLength)) ||
        (extra != nullptr && !Append(extra, h.extraLength))) {
        // Only the length is rolled back; any storage grown on the way is kept.
        m_length = start;  // drop a half-written record
        return 0;
    }
    return 1;
}

int NameValuePairArray::AddValuePair_UTF8(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) return 0;
    // The stored value length counts the NUL, so "ab" is stored as 3 bytes.
    return AddBinValuePair_UTF8(name, value, strlen(value) + 1);
}

int NameValuePairArray::AddBinValuePair_UTF8(const char* name, const void* data, uint64_t n) {
    if (name == nullptr || (data == nullptr && n != 0)) return 0;
    // Removing first keeps names unique and moves a replaced pair to the end of the order.
    RemovePair_UTF8(name);
    return AppendRecord(name, data, n, nullptr);
}

int NameValuePairArray::AddValuePair_UTF8_Ex(const char* name, const char* value,
                                             const char* extra) {
    if (name == nullptr || value == nullptr) return 0;
    RemovePair_UTF8(name);
    return AppendRecord(name, value, strlen(value) + 1, extra);
}

int NameValuePairArray::RemovePair_UTF8(const char* name) {
    uint64_t offset = 0;
    if (!GetItemOfffsetByName(name, &offset)) return 0;
    // The record length read from the header is exactly the block to cut out, so the records after
    // it stay in step.
    return RemoveDataBlock(offset, HeaderAt(m_data, offset).recordLength);
}

int NameValuePairArray::GetItemOfffsetByName(const char* name, uint64_t* offset) {
    if (name == nullptr || m_data == nullptr) return 0;
    for (uint64_t at = 0; at < m_length;) {
        RecordHeader h = HeaderAt(m_data, at);
        // The name starts right after the 32-byte header and is stored with its NUL, so it
        // compares as a C string.
        if (strcasecmp(reinterpret_cast<const char*>(m_data + at + sizeof h), name) == 0) {
            if (offset != nullptr) *offset = at;
            return 1;
        }
        at += h.recordLength;
    }
    return 0;
}

const char* NameValuePairArray::GetValue_UTF8(const char* name, uint64_t* length) {
    uint64_t at = 0;
    if (!GetItemOfffsetByName(name, &at)) return nullptr;
    RecordHeader h = HeaderAt(m_data, at);
    if (length != nullptr) *length = h.valueLength;
    // The value follows the name; for a binary value this is a byte pointer, not necessarily a
    // string.
    return reinterpret_cast<const char*>(m_data + at + sizeof h + h.nameLength);
}

int NameValuePairArray::GetFirstPair(const char** name, const char** value, uint64_t* valueLength,
                                     uint64_t* cursor) {
    return GetFirstPairEx(name, value, valueLength, nullptr, cursor);
}

int NameValuePairArray::GetNextPair(const char** name, const char** value, uint64_t* valueLength,
                                    uint64_t* cursor) {
    return GetNextPairEx(name, value, valueLength, nullptr, cursor);
}

int NameValuePairArray::GetFirstPairEx(const char** name, const char** value, uint64_t* valueLength,
                                       const char** extra, uint64_t* cursor) {
    if (cursor == nullptr) return 0;
    *cursor = 0;
    return GetNextPairEx(name, value, valueLength, extra, cursor);
}

int NameValuePairArray::GetNextPairEx(const char** name, const char** value, uint64_t* valueLength,
                                      const char** extra, uint64_t* cursor) {
    // The cursor is the byte offset of the next record; reaching the length ends the iteration.
    if (cursor == nullptr || m_data == nullptr || *cursor >= m_length) return 0;
    uint64_t at = *cursor;
    RecordHeader h = HeaderAt(m_data, at);
    const char* base = reinterpret_cast<const char*>(m_data + at + sizeof h);
    if (name != nullptr) *name = base;
    if (value != nullptr) *value = base + h.nameLength;
    if (valueLength != nullptr) *valueLength = h.valueLength;
    if (extra != nullptr) {
        *extra = h.extraLength == 0 ? nullptr : base + h.nameLength + h.valueLength;
    }
    *cursor = at + h.recordLength;
    return 1;
}
