#pragma once
// Lenient JSON reader: turns the service's result text into a read-only tree of reference-counted
// objects, values and arrays. Scalars (numbers, true, false, null) are kept as text, and quoted
// strings are only unescaped for \" and \\; callers decode the other escapes with InplaceUDecode.
//
// Everything a getter returns is owned by the tree: callers release only the root object.
#include <cstdint>

#include "core/encode/WOSComponentInterface.h"

// Value types.
constexpr int WOS_JSON_EMPTY = 0;
constexpr int WOS_JSON_TEXT = 1;
constexpr int WOS_JSON_ARRAY = 3;
constexpr int WOS_JSON_OBJECT = 4;

// Parse results.
constexpr uint32_t WOS_JSON_OK = 0;
constexpr uint32_t WOS_JSON_BAD_OBJECT_CHAR = 0xDEAD0075;  // not a member, "," or "}"
constexpr uint32_t WOS_JSON_NO_OBJECT = 0xDEAD0076;        // no "{" at all
constexpr uint32_t WOS_JSON_NO_MEMBER_NAME = 0xDEAD0077;   // member without a quoted name
constexpr uint32_t WOS_JSON_NO_COLON = 0xDEAD0078;         // no ":" after a member name
constexpr uint32_t WOS_JSON_UNEXPECTED_END = 0xDEAD0079;   // text ends inside a container
constexpr uint32_t WOS_JSON_TOO_DEEP = 0xDEAD007A;         // containers nested too deeply

class WOSJSONObjectInterface;
class WOSJSONArrayInterface;

class WOSJSONValueInterface : public WOSComponentInterface {
public:
    virtual const char* GetValueName() = 0;  // null for array elements
    virtual int GetValueType() = 0;
    // Text: char*; array: WOSJSONArrayInterface*; object: WOSJSONObjectInterface*; empty: null.
    virtual void* GetValue() = 0;
    virtual void Dump() = 0;
};

class WOSJSONObjectInterface : public WOSComponentInterface {
public:
    virtual uint64_t GetValueCount() = 0;
    virtual WOSJSONValueInterface** GetValues() = 0;  // in document order
    virtual void Dump() = 0;
    // The first member of that name in document order, ignoring case; null if none.
    virtual WOSJSONValueInterface* GetValueByName(const char* name) = 0;
    // Null unless the member exists and has the matching type.
    virtual const char* GetStringValueByName(const char* name) = 0;
    virtual WOSJSONArrayInterface* GetArrayValueByName(const char* name) = 0;
    virtual WOSJSONObjectInterface* GetObjectValueByName(const char* name) = 0;
};

class WOSJSONArrayInterface : public WOSComponentInterface {
public:
    virtual uint64_t GetValueCount() = 0;
    virtual WOSJSONValueInterface** GetValueArray() = 0;
    virtual void Dump() = 0;
    // Null when out of range or of another type.
    virtual const char* GetStringValue(int index) = 0;
    virtual WOSJSONArrayInterface* GetArrayValue(int index) = 0;
};

// Parses `text` into a new object tree stored in `object` (released by the caller) and returns
// WOS_JSON_OK; on failure returns the error and leaves `object` untouched.
[[nodiscard]] uint32_t WOSParseJSONObject(const char* text, WOSJSONObjectInterface** object);
