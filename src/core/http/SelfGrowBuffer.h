#pragma once
// A growable byte buffer for request bodies, result texts and lists, and a list of named values
// kept inside one.
//
// New storage is always zero-filled, so text appended to a buffer is followed by at least two
// zero bytes and can be read as a NUL-terminated string, as long as nothing was removed from it
// (removal does not clear the freed tail).
#include <cstdint>

class SelfGrowBuffer {
public:
    static constexpr uint64_t kDefaultSize = 512;

    // Allocates `initialSize` zero-filled bytes when it is not 0.
    explicit SelfGrowBuffer(uint64_t initialSize = kDefaultSize,
                            uint64_t growthStep = kDefaultSize);
    virtual ~SelfGrowBuffer();
    SelfGrowBuffer(const SelfGrowBuffer&) = delete;
    SelfGrowBuffer& operator=(const SelfGrowBuffer&) = delete;

    // Grows to max(2 x capacity, length + n + 2) when length + n + 2 exceeds the capacity.
    // 0 when memory runs out (nothing changes then).
    int Append(const void* data, uint64_t n);
    // Grows to max(capacity + growth step, length + n) when needed; returns the n bytes at the old
    // end for the caller to fill (the length already counts them), or null when memory runs out.
    unsigned char* Reserve(uint64_t n);
    // The buffer keeps ownership.
    unsigned char* GetBuffer(uint64_t* length);
    // The caller takes the storage (VTMem_Free); the buffer is left empty, without storage.
    unsigned char* Detach(uint64_t* length);
    // 0 when the block reaches past the length; else moves the tail down and returns 1.
    int RemoveDataBlock(uint64_t offset, uint64_t n);

    uint64_t GetLength() const { return m_length; }
    uint64_t GetCapacity() const { return m_capacity; }

protected:
    unsigned char* m_data = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_length = 0;

private:
    bool Grow(uint64_t newCapacity);

    uint64_t m_initialSize;
    uint64_t m_growthStep;
};

// C-style wrappers; buffers start at 512 bytes and grow by at least 512.
SelfGrowBuffer* WOSHttpCreateSelfGrowBuffer();
void WOSHttpDestroySelfGrowBuffer(SelfGrowBuffer* buffer);  // null is ignored
int WOSHttpSelfGrowBufferAppend(SelfGrowBuffer* buffer, const void* data, uint64_t n);
int WOSHttpSelfGrowBufferAppendStr(SelfGrowBuffer* buffer, const char* text);  // without its NUL
unsigned char* WOSHttpSelfGrowBufferGetBuffer(SelfGrowBuffer* buffer, uint64_t* length);
unsigned char* WOSHttpSelfGrowBufferDetach(SelfGrowBuffer* buffer, uint64_t* length);
int WOSHttpSelfGrowBufferRemoveBlock(SelfGrowBuffer* buffer, uint64_t offset, uint64_t n);

// Named values as consecutive records in insertion order. Names are unique ignoring case: adding a
// pair first removes any pair of the same name. Record layout (counts are 64-bit, native order):
// record length, name length (with NUL), value length, extra length (with NUL, 0 for none), then
// the name, the value bytes and the extra text.
//
// Pointers returned by the getters stay valid until the list is next changed.
class NameValuePairArray : public SelfGrowBuffer {
public:
    NameValuePairArray() : SelfGrowBuffer(kDefaultSize, kDefaultSize) {}

    // A text value stored with its NUL. Nothing happens if either is null.
    int AddValuePair_UTF8(const char* name, const char* value);
    int AddBinValuePair_UTF8(const char* name, const void* data, uint64_t n);
    // A text value and an extra text, each stored with its NUL (a null extra stores none).
    int AddValuePair_UTF8_Ex(const char* name, const char* value, const char* extra);
    int RemovePair_UTF8(const char* name);  // 1 if a pair was removed
    int GetItemOfffsetByName(const char* name, uint64_t* offset);
    // The value inside the buffer and its length; null (length untouched) if there is no such pair.
    const char* GetValue_UTF8(const char* name, uint64_t* length);

    // Iteration in insertion order; 0 at the end.
    int GetFirstPair(const char** name, const char** value, uint64_t* valueLength,
                     uint64_t* cursor);
    int GetNextPair(const char** name, const char** value, uint64_t* valueLength, uint64_t* cursor);
    int GetFirstPairEx(const char** name, const char** value, uint64_t* valueLength,
                       const char** extra, uint64_t* cursor);
    int GetNextPairEx(const char** name, const char** value, uint64_t* valueLength,
                      const char** extra, uint64_t* cursor);

private:
    int AppendRecord(const char* name, const void* value, uint64_t valueLength, const char* extra);
};
