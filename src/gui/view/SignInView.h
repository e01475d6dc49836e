#pragma once
// The sign-in dialog's decisions: what a click on "sign in" may send, what a result means, and
// what is kept for the next start.
#include <optional>
#include <string>

// The service asks for a second-step code; the service allows only its web pages.
inline constexpr unsigned kSignInNeedsCode = 0xDEAD0098;
inline constexpr unsigned kSignInWebOnly = 0xDEAD0093;

enum class SignInStep { kFirst, kSecond };

struct SignInForm {
    SignInStep step = SignInStep::kFirst;
    std::string accessPoint, user, password, code;
};

// The status line's text when the form cannot be sent, or nothing.
std::optional<std::string> SignInRefusal(const SignInForm& form);

// The access point a sign-in goes to: the field's, or the built-in one when the field is empty.
std::string SignInAccessPoint(const SignInForm& form, const std::string& builtIn);

struct SignInOutcome {
    bool succeeded = false;
    bool toSecondStep = false;
    std::string status;  // the status line's text on failure
};
SignInOutcome ClassifySignIn(unsigned result);

// What a successful sign-in keeps.
struct SignInKeep {
    bool userName = false;  // only the first step knows it
    bool accessPoint = true;
    bool token = false;
    bool dropPassword = true;
};
SignInKeep SignInKeepFor(SignInStep step, bool autoSignIn, bool noAutoLogon);

// The single sign-on page with this client's web session: "&lsid=" and the session id.
std::string SingleSignOnAddress(const std::string& link, const std::string& webSessionId);
