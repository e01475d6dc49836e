/*
 * Builds, reads and writes the JSON values of the control socket. A ControlJson is a tagged value:
 * type_ picks which of flag_, number_, text_, elements_ or members_ means anything, and each
 * factory sets the tag and one payload. The local Parser walks the text once with a single forward
 * cursor, descending from Value into the object, array, string and number readers while counting
 * nesting depth; the first failure is kept and reported with the cursor's offset. Dump writes a
 * value back on one line, escaping every control byte so that no line feed appears inside an
 * answer.
 */
#include "app/ControlJson.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

ControlJson ControlJson::Bool(bool value) {
    ControlJson j;
    j.type_ = Type::Bool;
    j.flag_ = value;
    return j;
}

ControlJson ControlJson::Number(double value) {
    ControlJson j;
    j.type_ = Type::Number;
    j.number_ = value;
    return j;
}

ControlJson ControlJson::String(std::string value) {
    ControlJson j;
    j.type_ = Type::String;
    j.text_ = std::move(value);
    return j;
}

ControlJson ControlJson::Array() {
    ControlJson j;
    j.type_ = Type::Array;
    return j;
}

ControlJson ControlJson::Object() {
    ControlJson j;
    j.type_ = Type::Object;
    return j;
}

// Linear search keeps member order and makes a repeated name replace the earlier value in its
// first position; for the parser this means {"a":1,"a":2} holds one member a with value 2.
ControlJson& ControlJson::Set(const std::string& name, ControlJson value) {
    for (auto& member : members_) {
        if (member.first == name) {
            member.second = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(name, std::move(value));
    return *this;
}

// The pointer points into members_, so it stays valid only until a later Set appends (which may
// reallocate) or the object goes away.
const ControlJson* ControlJson::Get(const std::string& name) const {
    for (const auto& member : members_) {
        if (member.first == name) return &member.second;
    }
    return nullptr;
}

void ControlJson::Push(ControlJson value) {
    elements_.push_back(std::move(value));
}

// The typed readers never convert: a member "size":"12" read with Num gives the fallback, not 12.
std::string ControlJson::Text(const std::string& name, const std::string& fallback) const {
    const ControlJson* v = Get(name);
    return v != nullptr && v->type_ == Type::String ? v->text_ : fallback;
}

double ControlJson::Num(const std::string& name, double fallback) const {
    const ControlJson* v = Get(name);
    return v != nullptr && v->type_ == Type::Number ? v->number_ : fallback;
}

bool ControlJson::Flag(const std::string& name, bool fallback) const {
    const ControlJson* v = Get(name);
    return v != nullptr && v->type_ == Type::Bool ? v->flag_ : fallback;
}

namespace {
void DumpString(const std::string& s, std::string& out) {
    out += '"';
    for (const unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    snprintf(esc, sizeof(esc), "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}
}  // namespace

void ControlJson::DumpTo(std::string& out) const {
    switch (type_) {
        case Type::Null: out += "null"; break;
        case Type::Bool: out += flag_ ? "true" : "false"; break;
        case Type::Number: {
            // Whole values below 1e18 in magnitude fit a long long and print as integers, e.g.
            // 4096.0 gives 4096; other finite values use %.17g, enough digits to read back the
            // same double (0.1 gives 0.10000000000000001). NaN and the infinities have no JSON
            // form and are written as null.
            char num[40];
            // Counts and byte sizes are whole numbers; print them without an exponent.
            if (std::isfinite(number_) && number_ == std::floor(number_) &&
                std::fabs(number_) < 1e18) {
                snprintf(num, sizeof(num), "%lld", static_cast<long long>(number_));
            } else if (std::isfinite(number_)) {
                snprintf(num, sizeof(num), "%.17g", number_);
            } else {
                snprintf(num, sizeof(num), "null");
            }
            out += num;
            break;
        }
        case Type::String: DumpString(text_, out); break;
        case Type::Array:
            out += '[';
            for (size_t i = 0; i < elements_.size(); ++i) {
                if (i != 0) out += ',';
                elements_[i].DumpTo(out);
            }
            out += ']';
            break;
        case Type::Object:
            out += '{';
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i != 0) out += ',';
                // Member names take the same escaping as string values, so any name the parser
                // accepted dumps back as valid JSON.
                DumpString(members_[i].first, out);
                out += ':';
                members_[i].second.DumpTo(out);
            }
            out += '}';
            break;
    }
}

std::string ControlJson::Dump() const {
    std::string out;
    DumpTo(out);
    return out;
}

namespace {
// Holds a reference to the text, not a copy, so the text must outlive the parser. pos_ only moves
// forward, and error_ stays empty until the first Fail.
class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    // Every path that returns nothing has gone through Fail, so error_ decides the outcome.
    // Trailing text is skipped over first, so for "{} x" the reported offset is 3, where the x
    // stands; two values on one line, as in {}{}, fail the same way.
    std::optional<ControlJson> Run(std::string* why) {
        std::optional<ControlJson> value = Value(0);
        if (value) {
            SkipSpace();
            if (pos_ != s_.size()) Fail("text after the value");
        }
        if (!error_.empty()) {
            if (why != nullptr) *why = error_ + " at offset " + std::to_string(pos_);
            return std::nullopt;
        }
        return value;
    }

private:
    // Only the first message is kept; the offset is appended later in Run.
    std::optional<ControlJson> Fail(const char* what) {
        if (error_.empty()) error_ = what;
        return std::nullopt;
    }

    void SkipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // compare with a length past the end compares only what remains, so at a final "tr" the match
    // fails instead of reading beyond the text.
    bool Literal(const char* word) {
        const std::string w = word;
        if (s_.compare(pos_, w.size(), w) != 0) return false;
        pos_ += w.size();
        return true;
    }

    // depth counts the containers around the value: the outermost value is at 0 and each member or
    // element is one deeper, so a value inside 17 containers is refused and recursion stays
    // bounded. The first character picks the reader; input such as "trux" matches no literal and
    // no number and ends as an unexpected character.
    std::optional<ControlJson> Value(int depth) {
        if (depth > kControlJsonMaxDepth) return Fail("nested too deeply");
        SkipSpace();
        if (pos_ >= s_.size()) return Fail("unexpected end");
        const char c = s_[pos_];
        if (c == '{') return ObjectValue(depth);
        if (c == '[') return ArrayValue(depth);
        if (c == '"') {
            std::optional<std::string> text = StringValue();
            if (!text) return std::nullopt;
            return ControlJson::String(std::move(*text));
        }
        if (Literal("true")) return ControlJson::Bool(true);
        if (Literal("false")) return ControlJson::Bool(false);
        if (Literal("null")) return ControlJson();
        if (c == '-' || (c >= '0' && c <= '9')) return NumberValue();
        return Fail("unexpected character");
    }

    // Entered with the cursor on '{'. After a comma a member name is required, so a trailing comma
    // as in {"a":1,} fails with "expected a member name".
    std::optional<ControlJson> ObjectValue(int depth) {
        ++pos_;
        ControlJson obj = ControlJson::Object();
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return obj;
        }
        for (;;) {
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected a member name");
            std::optional<std::string> name = StringValue();
            if (!name) return std::nullopt;
            SkipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
            ++pos_;
            std::optional<ControlJson> value = Value(depth + 1);
            if (!value) return std::nullopt;
            obj.Set(*name, std::move(*value));
            SkipSpace();
            if (pos_ >= s_.size()) return Fail("unexpected end");
            if (s_[pos_] == '}') {
                ++pos_;
                return obj;
            }
            if (s_[pos_] != ',') return Fail("expected ',' or '}'");
            ++pos_;
        }
    }

    // Same shape as ObjectValue; [1,] fails because Value then meets ']' and reports an unexpected
    // character.
    std::optional<ControlJson> ArrayValue(int depth) {
        ++pos_;
        ControlJson arr = ControlJson::Array();
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return arr;
        }
        for (;;) {
            std::optional<ControlJson> value = Value(depth + 1);
            if (!value) return std::nullopt;
            arr.Push(std::move(*value));
            SkipSpace();
            if (pos_ >= s_.size()) return Fail("unexpected end");
            if (s_[pos_] == ']') {
                ++pos_;
                return arr;
            }
            if (s_[pos_] != ',') return Fail("expected ',' or ']'");
            ++pos_;
        }
    }

    // Follows the JSON number grammar: optional minus, no leading zero before another digit (01
    // and -01 are refused, 0 and 0.5 are not), and at least one digit after a point and after an
    // exponent. Only the accepted span reaches strtod; a value too large for a double, such as
    // 1e999, becomes infinity and would dump as null.
    std::optional<ControlJson> NumberValue() {
        const size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        if (pos_ + 1 < s_.size() && s_[pos_] == '0' && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
            return Fail("bad number");
        }
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ > from;
        };
        if (!digits()) return Fail("bad number");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return Fail("bad number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return Fail("bad number");
        }
        const std::string text = s_.substr(start, pos_ - start);
        return ControlJson::Number(strtod(text.c_str(), nullptr));
    }

    // Encodes a code point in one to four bytes by its range; for example 0xE9 is below 0x800 and
    // gives 0xC3 0xA9.
    static void AppendUtf8(uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Needs exactly four hex digits of either case; fewer remaining bytes or any other character
    // gives false.
    bool Hex4(uint32_t* cp) {
        if (pos_ + 4 > s_.size()) return false;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v |= static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v |= static_cast<uint32_t>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        *cp = v;
        return true;
    }

    // Entered with the cursor on the opening quote; returns the decoded bytes. Raw bytes below
    // 0x20 are refused, so a parsed string never holds a literal line feed, while bytes of 0x80
    // and above are kept as they are.
    std::optional<std::string> StringValue() {
        ++pos_;  // the opening quote
        std::string out;
        while (pos_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return out;
            if (c < 0x20) {
                Fail("control character in a string");
                return std::nullopt;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // A backslash as the last byte leaves the loop and is reported as an unterminated
            // string.
            if (pos_ >= s_.size()) break;
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!Hex4(&cp)) {
                        Fail("bad \\u escape");
                        return std::nullopt;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                            Fail("lone surrogate");
                            return std::nullopt;
                        }
                        pos_ += 2;
                        if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
                            Fail("lone surrogate");
                            return std::nullopt;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        Fail("lone surrogate");
                        return std::nullopt;
                    }
                    AppendUtf8(cp, out);
                    break;
                }
                default:
                    Fail("bad escape");
                    return std::nullopt;
            }
        }
        Fail("unterminated string");
        return std::nullopt;
    }

    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};
}  // namespace

// The temporary Parser lives to the end of this statement, covering all of Run; why may be null.
std::optional<ControlJson> ParseControlJson(const std::string& text, std::string* why) {
    return Parser(text).Run(why);
}
