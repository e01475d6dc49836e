/*
 * Checks a sign-in form before it is sent, maps the service's result code to the dialog's next
 * step, and decides what a successful sign-in stores.
 */
#include "gui/view/SignInView.h"

#include "gui/view/UiText.h"

std::optional<std::string> SignInRefusal(const SignInForm& form) {
    // The second step sends only the code, so user and password are not checked then; on the first
    // step the user name is checked before the password.
    if (form.step == SignInStep::kSecond) {
        if (form.code.empty()) return UiText(-1, "Code Empty");
        return std::nullopt;
    }
    if (form.user.empty()) return UiText(-1, "UserName_Empty");
    if (form.password.empty()) return UiText(-1, "Password_Empty");
    return std::nullopt;
}

std::string SignInAccessPoint(const SignInForm& form, const std::string& builtIn) {
    return form.accessPoint.empty() ? builtIn : form.accessPoint;
}

SignInOutcome ClassifySignIn(unsigned result) {
    SignInOutcome outcome;
    if (result == 0) {
        outcome.succeeded = true;
    } else if (result == kSignInNeedsCode) {
        outcome.toSecondStep = true;
    } else if (result == kSignInWebOnly) {
        outcome.status = UiText(-1, "Login failed: Only web access is allowed.");
    } else {
        outcome.status = UiText(-1, "Login_Failed");
    }
    return outcome;
}

SignInKeep SignInKeepFor(SignInStep step, bool autoSignIn, bool noAutoLogon) {
    SignInKeep keep;
    keep.userName = step == SignInStep::kFirst;
    // The token is kept only when automatic sign-in is chosen and noAutoLogon is not set;
    // accessPoint and dropPassword keep their defaults.
    keep.token = autoSignIn && !noAutoLogon;
    return keep;
}

std::string SingleSignOnAddress(const std::string& link, const std::string& webSessionId) {
    return link + "&lsid=" + webSessionId;
}
