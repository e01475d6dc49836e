/*
 * Checks a call envelope strictly and pulls out its arguments. Reader is a cursor that only moves
 * forward over the body text. ParseEnvelope uses it to check the declaration, the root name, and
 * the xmlns quoting and value. It then stores each child element as a name/value pair in out.args
 * and finally matches those pairs against the expected names in order. It returns an empty string
 * on success, otherwise a message saying what was wrong. out.args is only appended to, so any
 * entries already in it count toward the expected total.
 */
#include "Xml.h"

#include <cctype>

#include "Codec.h"

namespace devcloud {
namespace {

constexpr std::string_view kDeclaration = "<?xml version='1.0' encoding='utf-8' ?>";

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':';
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool AtEnd() const { return pos_ >= text_.size(); }
    // Consumes s only on an exact match. substr clamps at the end of the text, so a short tail
    // simply fails without moving pos_.
    bool Take(std::string_view s) {
        if (text_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }
    bool Peek(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
    void SkipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Can return an empty view when no name character follows; callers either compare it or reject
    // the empty name.
    std::string_view Name() {
        size_t start = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // Stops before c without consuming it, or at the end of the text. An unterminated value
    // therefore makes the caller's following Take of c fail.
    std::string_view Until(char c) {
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != c) ++pos_;
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

const std::string& XmlCall::Arg(std::string_view name) const {
    // Static so the returned reference outlives the call. A missing name and an argument with an
    // empty value give the same result, and with duplicate names the first one wins.
    static const std::string kEmpty;
    for (const auto& [n, v] : args) {
        if (n == name) return v;
    }
    return kEmpty;
}

std::string ParseEnvelope(std::string_view body, Envelope style, std::string_view ns,
                          std::string_view root, const std::vector<std::string_view>& names,
                          XmlCall& out) {
    Reader r(body);
    bool document = style == Envelope::kDocument;
    if (document) {
        if (!r.Take(kDeclaration)) return "document envelope without its XML declaration";
    } else if (r.Peek("<?xml")) {
        return "compact envelope with an XML declaration";
    }
    if (!r.Take("<")) return "body is not an XML element";
    out.root = std::string(r.Name());
    if (out.root != root)
        return "root element is '" + out.root + "', expected '" + std::string(root) + "'";
    // The document envelope puts exactly two blanks before its namespace attribute.
    if (document && !r.Take("  xmlns=")) {
        return "document root element does not have exactly two blanks before xmlns";
    }
    if (!document) {
        r.SkipSpace();
        if (!r.Take("xmlns=")) return "root element has no xmlns attribute";
    }
    char quote = document ? '"' : '\'';
    // The string_view points at the local quote char, which stays alive for both Take calls.
    if (!r.Take(std::string_view(&quote, 1))) {
        return document ? "xmlns not in double quotes" : "xmlns not in single quotes";
    }
    std::string_view uri = r.Until(quote);
    if (!r.Take(std::string_view(&quote, 1))) return "unterminated xmlns attribute";
    if (uri != ns) return "xmlns is '" + std::string(uri) + "', expected '" + std::string(ns) + "'";
    r.SkipSpace();
    if (!r.Take(">")) return "root element start tag not closed";
    // Each pass either closes the root and stops, or reads exactly one child. A self-closing child
    // such as <a/> is stored with an empty value.
    while (true) {
        if (r.Take("</")) {
            if (r.Name() != root || !r.Take(">")) return "bad closing tag of the root element";
            r.SkipSpace();
            if (!r.AtEnd()) return "text after the root element";
            break;
        }
        if (!r.Take("<")) return "text directly inside the root element";
        std::string name(r.Name());
        if (name.empty()) return "element without a name";
        std::string value;
        if (r.Take("/>")) {
            out.args.emplace_back(name, "");
            continue;
        }
        if (!r.Take(">")) return "element '" + name + "' has attributes or a bad start tag";
        // Stops at the next tag, so nested markup fails just below. For <a><b>x</b></a>, raw is
        // empty and Take("</") then fails on "<b>".
        std::string_view raw = r.Until('<');
        auto decoded = EntityDecode(raw);
        if (!decoded) return "bad entity in element '" + name + "'";
        if (!r.Take("</") || r.Name() != name || !r.Take(">")) {
            return "element '" + name + "' is not closed or holds markup";
        }
        out.args.emplace_back(name, std::move(*decoded));
    }
    // For names {"user","token"} and a body holding only <user>, this returns "expected 2 argument
    // elements, got 1".
    if (out.args.size() != names.size()) {
        return "expected " + std::to_string(names.size()) + " argument elements, got " +
               std::to_string(out.args.size());
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (out.args[i].first != names[i]) {
            return "argument " + std::to_string(i + 1) + " is '" + out.args[i].first +
                   "', expected '" + std::string(names[i]) + "'";
        }
    }
    return "";
}

}  // namespace devcloud
