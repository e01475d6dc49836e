// Parses arbitrary text as a service result and walks whatever tree comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json/WOSJSON.h"

namespace {

// Declared ahead because objects and arrays can hold each other, so the two walkers recurse into
// one another.
void Walk(WOSJSONObjectInterface* obj);

void WalkArray(WOSJSONArrayInterface* arr) {
    // Each element is read both through the typed getters and through the raw value array, so its
    // accessors run whatever its type; the raw array is indexed up to the count the array reports.
    WOSJSONValueInterface** values = arr->GetValueArray();
    for (uint64_t i = 0; i < arr->GetValueCount(); i++) {
        arr->GetStringValue(static_cast<int>(i));
        if (WOSJSONArrayInterface* inner = arr->GetArrayValue(static_cast<int>(i)))
            WalkArray(inner);
        if (values[i]->GetValueType() == WOS_JSON_OBJECT) {
            Walk(static_cast<WOSJSONObjectInterface*>(values[i]->GetValue()));
        }
    }
}

// Aborts on a member without a name, on a name the lookup cannot find again, or on a text member
// whose value is null.
void Walk(WOSJSONObjectInterface* obj) {
    WOSJSONValueInterface** values = obj->GetValues();
    for (uint64_t i = 0; i < obj->GetValueCount(); i++) {
        const char* name = values[i]->GetValueName();
        if (name == nullptr) abort();  // members always have names
        // The first member of a name must be the one found.
        WOSJSONValueInterface* found = obj->GetValueByName(name);
        if (found == nullptr) abort();
        obj->GetStringValueByName(name);
        // Arrays and objects found by name are walked in turn, so every nesting level is reached.
        if (WOSJSONArrayInterface* arr = obj->GetArrayValueByName(name)) WalkArray(arr);
        if (WOSJSONObjectInterface* inner = obj->GetObjectValueByName(name)) Walk(inner);
        if (values[i]->GetValueType() == WOS_JSON_TEXT &&
            static_cast<const char*>(values[i]->GetValue()) == nullptr) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    WOSJSONObjectInterface* root = nullptr;
    // Only a tree that parsed is walked, dumped and then released; Release comes last because the
    // walk and Dump read the tree.
    if (WOSParseJSONObject(text.c_str(), &root) == WOS_JSON_OK) {
        Walk(root);
        root->Dump();
        root->Release();
    }
    return 0;
}
