#pragma once
// The JSON of the control socket: one request or answer per line. The reader is strict and
// bounded (nesting depth, text size), since any program of the user's can write to the socket;
// the writer escapes every control character so that an answer is always one line.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ControlJson {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    ControlJson() = default;
    static ControlJson Bool(bool value);
    static ControlJson Number(double value);
    static ControlJson String(std::string value);
    static ControlJson Array();
    static ControlJson Object();

    Type type() const { return type_; }
    bool IsObject() const { return type_ == Type::Object; }

    // Object members keep their order; Set replaces a member of the same name.
    ControlJson& Set(const std::string& name, ControlJson value);
    const ControlJson* Get(const std::string& name) const;
    // Array elements.
    void Push(ControlJson value);
    const std::vector<ControlJson>& Elements() const { return elements_; }

    // Typed member reads: the fallback when the member is missing or of another type.
    std::string Text(const std::string& name, const std::string& fallback = "") const;
    double Num(const std::string& name, double fallback = 0) const;
    bool Flag(const std::string& name, bool fallback = false) const;

    const std::string& text() const { return text_; }
    double number() const { return number_; }
    bool flag() const { return flag_; }

    std::string Dump() const;

private:
    void DumpTo(std::string& out) const;

    Type type_ = Type::Null;
    bool flag_ = false;
    double number_ = 0;
    std::string text_;
    std::vector<ControlJson> elements_;                     // array
    std::vector<std::pair<std::string, ControlJson>> members_;  // object
};

// Nesting deeper than this is refused; requests are flat and answers two levels deep.
constexpr int kControlJsonMaxDepth = 16;

// Parses one JSON text (surrounding white space allowed, nothing else after it). Nothing on
// failure, with the reason in *why.
std::optional<ControlJson> ParseControlJson(const std::string& text, std::string* why);
