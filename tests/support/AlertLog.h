#pragma once
// What the client told the user, collected through the alert sink for tests to look through,
// and the path headers of recorded requests decoded the way the service reads them.
#include <mutex>
#include <string>
#include <vector>

namespace vt::test {

struct AlertLog {
    std::mutex lock;
    std::vector<std::string> texts;  // "title: text"
};
inline AlertLog& Alerts() {
    static AlertLog log;
    return log;
}
// The sink: VantAlert_SetSink(vt::test::CollectAlert).
inline void CollectAlert(const char* title, const char* text) {
    std::lock_guard<std::mutex> hold(Alerts().lock);
    Alerts().texts.push_back(std::string(title != nullptr ? title : "") + ": " +
                             (text != nullptr ? text : ""));
}
inline bool AlertSeen(const std::string& part) {
    std::lock_guard<std::mutex> hold(Alerts().lock);
    for (const std::string& a : Alerts().texts) {
        if (a.find(part) != std::string::npos) return true;
    }
    return false;
}
inline std::vector<std::string> AlertTexts() {
    std::lock_guard<std::mutex> hold(Alerts().lock);
    return Alerts().texts;
}
inline void ClearAlerts() {
    std::lock_guard<std::mutex> hold(Alerts().lock);
    Alerts().texts.clear();
}

// A path header as the client sends it ("%2e" for "."), decoded.
inline std::string DecodedHeader(const std::string& header) {
    std::string out;
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '%' && i + 2 < header.size()) {
            out.push_back(static_cast<char>(std::stoi(header.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(header[i]);
        }
    }
    return out;
}

}  // namespace vt::test
