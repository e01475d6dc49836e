// Reads the XML envelopes the client wraps its call arguments in, strictly: the declaration and
// quoting of the envelope style, the namespace, the root name and the argument elements in order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devcloud {

enum class Envelope {
    kDocument,  // XML declaration, xmlns in double quotes
    kCompact,   // no declaration, xmlns in single quotes
};

struct XmlCall {
    std::string root;
    std::vector<std::pair<std::string, std::string>> args;  // entity-decoded text

    const std::string& Arg(std::string_view name) const;
};

// Parses body as an envelope of the given style whose root is `root` and whose children are
// exactly `names`, in that order. Returns an empty text on success, else what was wrong.
std::string ParseEnvelope(std::string_view body, Envelope style, std::string_view ns,
                          std::string_view root, const std::vector<std::string_view>& names,
                          XmlCall& out);

}  // namespace devcloud
