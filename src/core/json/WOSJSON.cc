/*
 * Parses lenient JSON text into a tree of WOSJSONObject and WOSJSONArray nodes whose members are
 * WOSJSONValue entries kept in document order. WOSParseJSONObject runs a recursive-descent Reader
 * that fills the tree as it goes. Each value releases the nested container it holds, and each
 * ValueList releases its values, so releasing the root releases every node below it. The reader
 * skips ahead to the first brace, keeps unquoted tokens as text, treats stray commas as separators
 * and unescapes only \" and \\. Lookups by name ignore case and return the first match.
 */
#include "core/json/WOSJSON.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Deeper nesting is refused so that hostile text cannot exhaust the stack.
constexpr int kMaxDepth = 512;

class WOSJSONValue;

// Values of an object or array in document order. The vector grows geometrically: listings of
// many thousands of entries must not cost quadratic copying.
class ValueList {
public:
    // Releases every value it holds; a list owns each value that Add has taken.
    ~ValueList();
    void Add(WOSJSONValue* v);
    uint64_t Count() const { return values_.size(); }
    WOSJSONValueInterface** Data();
    WOSJSONValue* At(int i) const;
    WOSJSONValue* Find(const char* name) const;
    void DumpAll() const;

private:
    // Stored as interface pointers so that Data can hand out the vector's storage directly. At and
    // Find cast back, relying on Add taking only WOSJSONValue.
    std::vector<WOSJSONValueInterface*> values_;
};

// An array node; its element values carry no names.
class WOSJSONArray final : public WOSJSONArrayInterface {
public:
    void Destroy() override { delete this; }
    uint64_t GetValueCount() override { return values_.Count(); }
    WOSJSONValueInterface** GetValueArray() override { return values_.Data(); }
    void Dump() override { values_.DumpAll(); }
    const char* GetStringValue(int index) override;
    WOSJSONArrayInterface* GetArrayValue(int index) override;

    ValueList values_;
};

// An object node; members with the same name are all kept, but lookups reach only the first of
// them.
class WOSJSONObject final : public WOSJSONObjectInterface {
public:
    void Destroy() override { delete this; }
    uint64_t GetValueCount() override { return values_.Count(); }
    WOSJSONValueInterface** GetValues() override { return values_.Data(); }
    void Dump() override { values_.DumpAll(); }
    WOSJSONValueInterface* GetValueByName(const char* name) override;
    const char* GetStringValueByName(const char* name) override;
    WOSJSONArrayInterface* GetArrayValueByName(const char* name) override;
    WOSJSONObjectInterface* GetObjectValueByName(const char* name) override;

    ValueList values_;
};

// One member or element: a name if it is an object member, a type, and either text or one owned
// nested array or object. GetValue picks among these by type and returns null for an empty value.
class WOSJSONValue final : public WOSJSONValueInterface {
public:
    void Destroy() override { delete this; }
    const char* GetValueName() override { return hasName_ ? name_.c_str() : nullptr; }
    int GetValueType() override { return type_; }
    void* GetValue() override {
        switch (type_) {
            case WOS_JSON_TEXT:
                return text_.data();
            case WOS_JSON_ARRAY:
                return array_;
            case WOS_JSON_OBJECT:
                return object_;
            default:
                return nullptr;
        }
    }
    // Only nested containers are dumped; text values print nothing here.
    void Dump() override {
        if (array_ != nullptr) array_->Dump();
        if (object_ != nullptr) object_->Dump();
    }

    // Each typed accessor returns null on a type mismatch, so an array asked for by name as text
    // yields null.
    const char* Text() const { return type_ == WOS_JSON_TEXT ? text_.c_str() : nullptr; }
    WOSJSONArray* Array() const { return type_ == WOS_JSON_ARRAY ? array_ : nullptr; }
    WOSJSONObject* Object() const { return type_ == WOS_JSON_OBJECT ? object_ : nullptr; }

    bool hasName_ = false;
    std::string name_;
    int type_ = WOS_JSON_EMPTY;
    std::string text_;
    WOSJSONArray* array_ = nullptr;
    WOSJSONObject* object_ = nullptr;

private:
    // Private, so values are ended through Release or Destroy, never deleted from outside the
    // class.
    ~WOSJSONValue() override {
        if (array_ != nullptr) array_->Release();
        if (object_ != nullptr) object_->Release();
    }
};

ValueList::~ValueList() {
    for (WOSJSONValueInterface* v : values_) v->Release();
}

void ValueList::Add(WOSJSONValue* v) {
    values_.push_back(v);
}

// Null for an empty list, so callers check Count first.
WOSJSONValueInterface** ValueList::Data() {
    return values_.empty() ? nullptr : values_.data();
}

// Every element was added as a WOSJSONValue.
WOSJSONValue* ValueList::At(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= values_.size()) return nullptr;
    return static_cast<WOSJSONValue*>(values_[static_cast<size_t>(i)]);
}

WOSJSONValue* ValueList::Find(const char* name) const {
    if (name == nullptr) return nullptr;
    for (size_t i = 0; i < values_.size(); i++) {
        auto* v = static_cast<WOSJSONValue*>(values_[i]);
        // For example, Find("etag") matches a member named "ETag". Unnamed array elements never
        // match.
        if (v->hasName_ && strcasecmp(v->name_.c_str(), name) == 0) return v;
    }
    return nullptr;
}

void ValueList::DumpAll() const {
    for (WOSJSONValueInterface* v : values_) v->Dump();
}

const char* WOSJSONArray::GetStringValue(int index) {
    WOSJSONValue* v = values_.At(index);
    return v == nullptr ? nullptr : v->Text();
}

WOSJSONArrayInterface* WOSJSONArray::GetArrayValue(int index) {
    WOSJSONValue* v = values_.At(index);
    return v == nullptr ? nullptr : v->Array();
}

WOSJSONValueInterface* WOSJSONObject::GetValueByName(const char* name) {
    return values_.Find(name);
}

const char* WOSJSONObject::GetStringValueByName(const char* name) {
    WOSJSONValue* v = values_.Find(name);
    return v == nullptr ? nullptr : v->Text();
}

WOSJSONArrayInterface* WOSJSONObject::GetArrayValueByName(const char* name) {
    WOSJSONValue* v = values_.Find(name);
    return v == nullptr ? nullptr : v->Array();
}

WOSJSONObjectInterface* WOSJSONObject::GetObjectValueByName(const char* name) {
    WOSJSONValue* v = values_.Find(name);
    return v == nullptr ? nullptr : v->Object();
}

// Recursive-descent reader over the NUL-terminated text.
class Reader {
public:
    explicit Reader(const char* text) : p_(text) {}

    uint32_t ParseObject(WOSJSONObject* obj, int depth);

private:
    bool AtEnd() const { return *p_ == '\0'; }
    void SkipBlanks() {
        while (!AtEnd() && isspace(static_cast<unsigned char>(*p_))) p_++;
    }
    std::string ReadQuoted();
    uint32_t ParseMember(WOSJSONObject* obj, int depth);
    uint32_t ParseValue(WOSJSONValue* v, int depth);
    uint32_t ParseArray(WOSJSONArray* arr, int depth);

    // The current position; every step of the reader only moves it forward.
    const char* p_;
};

// From the next quote to the closing one (or the end of text). Only \" and \\ are unescaped; any
// other backslash stays with the character after it.
std::string Reader::ReadQuoted() {
    // The quote is searched for from the current position, so anything before it is skipped. With
    // no quote left, the reader jumps to the end of the text and returns an empty string.
    const char* q = strchr(p_, '"');
    if (q == nullptr) {
        p_ += strlen(p_);
        return std::string();
    }
    p_ = q + 1;
    std::string out;
    while (!AtEnd() && *p_ != '"') {
        // For example, a\"b becomes a"b, while a\n keeps both the backslash and the n.
        if (*p_ == '\\' && (p_[1] == '"' || p_[1] == '\\')) {
            out += p_[1];
            p_ += 2;
            continue;
        }
        out += *p_++;
    }
    // An unterminated string stops at the NUL without moving past it.
    if (*p_ == '"') p_++;
    return out;
}

// Also parses the root. strchr finds the first '{' anywhere ahead, so any text before the object
// is ignored. Commas are skipped wherever they appear, so {,"a":"1",,} parses into one member.
uint32_t Reader::ParseObject(WOSJSONObject* obj, int depth) {
    // The root is depth 0 and each nested container adds 1, so depths 0 through 512 are accepted
    // and a container at depth 513 fails.
    if (depth > kMaxDepth) return WOS_JSON_TOO_DEEP;
    const char* brace = strchr(p_, '{');
    if (brace == nullptr) return WOS_JSON_NO_OBJECT;
    p_ = brace + 1;
    for (;;) {
        SkipBlanks();
        char c = *p_;
        if (c == '\0') return WOS_JSON_UNEXPECTED_END;
        if (c == '}') {
            p_++;
            return WOS_JSON_OK;
        }
        if (c == ',') {
            p_++;
            continue;
        }
        if (c == '"') {
            uint32_t rc = ParseMember(obj, depth);
            if (rc != WOS_JSON_OK) return rc;
            continue;
        }
        // Something that looks like a bare name is a member without quotes; anything else is
        // out of place in an object.
        if (isalnum(static_cast<unsigned char>(c)) || c == '_') return WOS_JSON_NO_MEMBER_NAME;
        return WOS_JSON_BAD_OBJECT_CHAR;
    }
}

// Builds the value first and releases it on any error, so a failed member leaves the object
// unchanged. The colon is searched for anywhere ahead, so text between the name and the colon is
// skipped.
uint32_t Reader::ParseMember(WOSJSONObject* obj, int depth) {
    auto* v = new WOSJSONValue();
    v->hasName_ = true;
    v->name_ = ReadQuoted();
    const char* colon = strchr(p_, ':');
    if (colon == nullptr) {
        v->Release();
        return WOS_JSON_NO_COLON;
    }
    p_ = colon + 1;
    // The depth is passed on unchanged, because ParseValue adds 1 only when it opens a container.
    uint32_t rc = ParseValue(v, depth);
    if (rc != WOS_JSON_OK) {
        v->Release();
        return rc;
    }
    obj->values_.Add(v);
    return WOS_JSON_OK;
}

// The type comes from the first non-blank character.
uint32_t Reader::ParseValue(WOSJSONValue* v, int depth) {
    SkipBlanks();
    char c = *p_;
    switch (c) {
        case '\0':
            return WOS_JSON_UNEXPECTED_END;
        case '"':
            v->type_ = WOS_JSON_TEXT;
            v->text_ = ReadQuoted();
            return WOS_JSON_OK;
        // A comma right after the colon, as in "a":, gives an empty value and consumes the comma.
        // ParseArray skips commas before calling here, so array elements never take this path.
        case ',':
            v->type_ = WOS_JSON_EMPTY;
            p_++;
            return WOS_JSON_OK;
        case '[':
            v->type_ = WOS_JSON_ARRAY;
            v->array_ = new WOSJSONArray();
            // On error the partly filled container stays attached to v, so the caller's Release of
            // v releases it as well.
            return ParseArray(v->array_, depth + 1);
        case '{':
            v->type_ = WOS_JSON_OBJECT;
            v->object_ = new WOSJSONObject();
            return ParseObject(v->object_, depth + 1);
        default: {
            // A bare token is kept as written, trailing blanks included.
            size_t n = strcspn(p_, "\",]}");
            // For example, "n": 42 } yields the text "42 ". true, false, null and numbers all
            // become WOS_JSON_TEXT, and the token ends at a quote, comma, ']', '}' or the end of
            // the text.
            v->type_ = WOS_JSON_TEXT;
            v->text_.assign(p_, n);
            p_ += n;
            return WOS_JSON_OK;
        }
    }
}

// Entered with p_ on the '['. Empty elements add nothing, so [1,,2] gives two values, "1" and "2".
uint32_t Reader::ParseArray(WOSJSONArray* arr, int depth) {
    if (depth > kMaxDepth) return WOS_JSON_TOO_DEEP;
    p_++;  // past "["
    for (;;) {
        SkipBlanks();
        char c = *p_;
        if (c == ']') {
            p_++;
            return WOS_JSON_OK;
        }
        if (c == '\0') return WOS_JSON_UNEXPECTED_END;
        if (c == ',') {
            p_++;  // empty elements are skipped
            continue;
        }
        // A "}" would be read as an empty token again and again without moving on.
        if (c == '}') return WOS_JSON_BAD_OBJECT_CHAR;
        auto* v = new WOSJSONValue();
        uint32_t rc = ParseValue(v, depth);
        if (rc != WOS_JSON_OK) {
            v->Release();
            return rc;
        }
        arr->values_.Add(v);
    }
}

}  // namespace

// Returns the reader's status code, and a tree is handed out only on WOS_JSON_OK. A null
// out-pointer still parses and then releases the result, so the call can serve as a validity
// check. Text after the closing brace of the root is not examined.
uint32_t WOSParseJSONObject(const char* text, WOSJSONObjectInterface** object) {
    if (text == nullptr) return WOS_JSON_NO_OBJECT;
    auto* obj = new WOSJSONObject();
    Reader reader(text);
    uint32_t rc = reader.ParseObject(obj, 0);
    // The partly built tree is released, and *object is left untouched.
    if (rc != WOS_JSON_OK) {
        obj->Release();
        return rc;
    }
    if (object != nullptr) {
        *object = obj;
    } else {
        obj->Release();
    }
    return WOS_JSON_OK;
}
