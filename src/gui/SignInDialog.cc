// The sign-in dialog: access point, user name and password, a second-step code when the
// service asks for one, or single sign-on in the user's browser.
#include <vector>

#include "core/cloud/ZOZEvizo.h"
#include "core/filesys/VTFileSys.h"
#include "core/os/OS.h"
#include "core/settings/VTSettings.h"
#include "core/trace/Trace.h"
#include "drive/DidMount.h"
#include "drive/LoginInfo.h"
#include "gui/Desktop.h"
#include "gui/MainThread.h"
#include "gui/view/SignInView.h"
#include "gui/view/UiText.h"

namespace {
constexpr int kLogoSize = 96;
// Each of the five branding output buffers has this size; the call receives no lengths.
constexpr size_t kBrandBufferSize = 1024;
// The single sign-on link from branding is cut to this many characters before it is stored.
constexpr size_t kMaxSsoLink = 255;
constexpr const char* kHelpText =
    "Access Point points to a Vantrell Cloud. Leave it as default when you are connecting to "
    "Vantrell website. Or set it to the External URL field when you are connecting to Vantrell "
    "Cloud Enterprise";
}  // namespace

// Rows 0 to 10 of the grid are logo, text, access point with help, user, password, code hint,
// code, auto sign-in, status, single sign-on and version; the first step is shown until the
// service asks for a code.
SignInDialog::SignInDialog(const std::string& accessPoint, const std::string& user,
                           const std::string& builtInAccessPoint)
    : builtIn_(builtInAccessPoint) {
    set_title(UiText(1, ProductName().c_str()));
    set_position(Gtk::WIN_POS_CENTER);
    set_icon(LoadIcon("vantrell", kLogoSize));
    Gtk::Image* logo = Gtk::manage(new Gtk::Image(LoadIcon("vantrell", kLogoSize)));
    explain_.set_text(UiText(2, "Sign in to your cloud"));
    userLabel_.set_text(UiText(3, "User Name"));
    passwordLabel_.set_text(UiText(4, "Password"));
    accessLabel_.set_text(UiText(5, "Access Point"));
    autoSignIn_.set_label(UiText(8, "Sign in automatically"));
    // Checked by default; whether a token is actually kept also depends on the NoAutoLogon setting
    // at sign-in time.
    autoSignIn_.set_active(true);
    codeLabel_.set_text(UiText(-1, "Code"));
    codeHint_.set_text(UiText(-1, "Enter the code of your second sign-in step"));
    help_.set_label("?");
    help_.set_tooltip_text(UiText(-1, "Access Point"));
    sso_.set_label(UiText(-1, "Single Sign-On"));
    version_.set_text(VersionText());
    // The nested choice pairs each label with its entry, so that label mnemonics focus the right
    // field; code_ is the last case.
    for (Gtk::Label* label : {&accessLabel_, &userLabel_, &passwordLabel_, &codeLabel_}) {
        label->set_xalign(1);
        label->set_mnemonic_widget(label == &accessLabel_   ? accessPoint_
                                   : label == &userLabel_   ? userName_
                                   : label == &passwordLabel_ ? password_
                                                              : code_);
    }
    NameForAccess(accessPoint_, accessLabel_.get_text());
    NameForAccess(userName_, userLabel_.get_text());
    NameForAccess(password_, passwordLabel_.get_text());
    NameForAccess(code_, codeLabel_.get_text());
    NameForAccess(status_, "Status");
    // The placeholder shows builtIn_, which SignInAccessPoint receives when the field is used.
    accessPoint_.set_placeholder_text(builtInAccessPoint);
    accessPoint_.set_hexpand(true);
    password_.set_visibility(false);
    password_.set_activates_default(true);
    code_.set_activates_default(true);

    grid_.set_row_spacing(6);
    grid_.set_column_spacing(6);
    grid_.set_border_width(12);
    grid_.attach(*logo, 0, 0, 3, 1);
    grid_.attach(explain_, 0, 1, 3, 1);
    grid_.attach(accessLabel_, 0, 2, 1, 1);
    grid_.attach(accessPoint_, 1, 2, 1, 1);
    grid_.attach(help_, 2, 2, 1, 1);
    grid_.attach(userLabel_, 0, 3, 1, 1);
    grid_.attach(userName_, 1, 3, 2, 1);
    grid_.attach(passwordLabel_, 0, 4, 1, 1);
    grid_.attach(password_, 1, 4, 2, 1);
    grid_.attach(codeHint_, 0, 5, 3, 1);
    grid_.attach(codeLabel_, 0, 6, 1, 1);
    grid_.attach(code_, 1, 6, 2, 1);
    grid_.attach(autoSignIn_, 1, 7, 2, 1);
    Gtk::Box* statusRow = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    statusRow->pack_start(spinner_, Gtk::PACK_SHRINK);
    statusRow->pack_start(status_, Gtk::PACK_EXPAND_WIDGET);
    status_.set_xalign(0);
    status_.set_line_wrap(true);
    grid_.attach(*statusRow, 0, 8, 3, 1);
    grid_.attach(sso_, 0, 9, 3, 1);
    grid_.attach(version_, 0, 10, 3, 1);
    get_content_area()->pack_start(grid_);
    cancel_ = add_button(UiText(6, "Cancel"), Gtk::RESPONSE_CANCEL);
    signIn_ = add_button(UiText(7, "Sign In"), Gtk::RESPONSE_APPLY);
    signIn_->set_can_default(true);
    // Password and code entries activate the default, so pressing Enter in either one clicks Sign
    // In.
    set_default_response(Gtk::RESPONSE_APPLY);
    signIn_->grab_default();
    show_all();
    // show_all made everything visible, so the spinner and the single sign-on button are hidden
    // again; the button comes back only when branding returns a link.
    spinner_.hide();
    sso_.hide();

    accessPoint_.set_text(accessPoint);
    userName_.set_text(user);
    // The branding of this installation (access point, single sign-on page) comes from the
    // service: asked off the main thread, filled in when it answers.
    RunOffMain<std::pair<std::string, std::string>>(
        life_.Watch(),
        [] {
            // Vector storage starts zeroed, so any field the branding call leaves untouched reads
            // as an empty string.
            std::vector<char> url(kBrandBufferSize), product(kBrandBufferSize),
                icon(kBrandBufferSize), ssoName(kBrandBufferSize), ssoLink(kBrandBufferSize);
            WOSHttpLoadBrandingSettingsFromName(url.data(), product.data(), icon.data(),
                                                ssoName.data(), ssoLink.data());
            std::string link = ssoLink.data();
            if (link.size() > kMaxSsoLink) link.resize(kMaxSsoLink);
            return std::make_pair(std::string(url.data()), link);
        },
        [this, accessPoint](std::pair<std::string, std::string> branding) {
            webAccessPoint_ = branding.first;
            ssoLink_ = branding.second;
            // The service's access point fills the field only when none was passed in and the user
            // has not typed one while the request ran.
            if (accessPoint.empty() && accessPoint_.get_text().empty()) {
                accessPoint_.set_text(webAccessPoint_);
            }
            // The single sign-on button stays hidden during the second step, even when a link is
            // known.
            sso_.set_visible(!ssoLink_.empty() && !secondStep_);
        });
    // Hides the code row that show_all made visible, so the dialog opens on the first step.
    StartFirstStep();

    signIn_->signal_clicked().connect(sigc::mem_fun(*this, &SignInDialog::OnSignIn));
    help_.signal_clicked().connect(
        [this] { ShowMessage(this, UiText(-1, "Access Point"), UiText(-1, kHelpText)); });
    sso_.signal_clicked().connect(sigc::mem_fun(*this, &SignInDialog::OnSingleSignOn));
    (user.empty() ? userName_ : password_).grab_focus();
}

void SignInDialog::StartFirstStep() {
    secondStep_ = false;
    for (Gtk::Widget* w : std::vector<Gtk::Widget*>{&accessLabel_, &accessPoint_, &userLabel_,
                                                    &userName_, &passwordLabel_, &password_,
                                                    &help_, &autoSignIn_}) {
        w->show();
    }
    codeLabel_.hide();
    code_.hide();
    codeHint_.hide();
}

// The first-step entries are only hidden and keep their text; OnSignIn still reads the user name
// from them.
void SignInDialog::StartSecondStep() {
    secondStep_ = true;
    for (Gtk::Widget* w : std::vector<Gtk::Widget*>{&accessLabel_, &accessPoint_, &userLabel_,
                                                    &userName_, &passwordLabel_, &password_,
                                                    &help_, &autoSignIn_}) {
        w->hide();
    }
    codeLabel_.show();
    code_.show();
    codeHint_.show();
    code_.grab_focus();
}

// Cancel stays sensitive, so the dialog can still be closed while a sign-in is running.
void SignInDialog::Busy(bool busy) {
    spinner_.set_visible(busy);
    if (busy) {
        spinner_.start();
    } else {
        spinner_.stop();
    }
    signIn_->set_sensitive(!busy);
    sso_.set_sensitive(!busy);
}

void SignInDialog::OnSignIn() {
    TracePrintf(0, "[Login]step1\n");
    SignInForm form;
    // In the second step the hidden user entry is still read, and its text may be saved as the
    // user name once the code is accepted.
    form.step = secondStep_ ? SignInStep::kSecond : SignInStep::kFirst;
    form.accessPoint = accessPoint_.get_text();
    form.user = userName_.get_text();
    form.password = password_.get_text();
    form.code = code_.get_text();
    // Checked before any core call; a refusal goes to the status line and the fields keep their
    // values.
    if (const std::optional<std::string> refusal = SignInRefusal(form)) {
        status_.set_text(*refusal);
        return;
    }
    status_.set_text(UiText(-1, "Logging in ..."));
    Busy(true);
    TracePrintf(0, "[Login]step2\n");
    // Resolved once on the main thread, so the worker and the saved login use the same access
    // point.
    const std::string accessPoint = SignInAccessPoint(form, builtIn_);
    TracePrintf(0, "[Login]step3\n");
    RunOffMain<unsigned>(
        life_.Watch(),
        [form, accessPoint] {
            // The second step sends only the code, with the access point; the password is not sent
            // again.
            if (form.step == SignInStep::kSecond) {
                return VTFileSys_SecondStepLogin(accessPoint.c_str(), form.code.c_str());
            }
            return VTFileSys_Login(accessPoint.c_str(), form.user.c_str(),
                                   form.password.c_str());
        },
        [this, form, accessPoint](unsigned rc) {
            TracePrintf(0, "[Login]step4\n");
            Busy(false);
            const SignInOutcome outcome = ClassifySignIn(rc);
            // A code asking for the second step switches the form and clears the status, keeping
            // the entered values for the next click.
            if (outcome.toSecondStep) {
                status_.set_text("");
                StartSecondStep();
                return;
            }
            if (!outcome.succeeded) {
                status_.set_text(outcome.status);
                return;
            }
            TracePrintf(0, "[Login]step5\n");
            // SignInKeepFor decides, from the step, the check box and NoAutoLogon, whether the
            // user name and the token are kept.
            const SignInKeep keep = SignInKeepFor(
                form.step, autoSignIn_.get_active(), VTSettings_GetBoolean("NoAutoLogon", FALSE));
            const std::optional<StoredLogin> before = ReadLoginInfo();
            StoredLogin login;
            login.accessPoint = accessPoint;
            // When the name is not kept, the previously stored name is carried over, or left empty
            // when nothing is stored.
            login.userName = keep.userName ? form.user : (before ? before->userName : "");
            if (keep.token) {
                // The core's token string is copied and then freed; a null token is saved as
                // empty.
                char* token = VTFileSys_GetToken();
                login.token = token != nullptr ? token : "";
                VTMem_Free(token);
            }
            // Saved before response() so that the handler of RESPONSE_OK can already read the
            // stored sign-in.
            SaveLoginInfo(login);
            if (keep.userName) user_ = form.user;
            TracePrintf(0, "[Login]step6\n");
            succeeded_ = true;
            hide();
            response(Gtk::RESPONSE_OK);
            TracePrintf(0, "[Login]step7\n");
        });
}

void SignInDialog::OnSingleSignOn() {
    // Static, so one id is made per process and reused by every single sign-on attempt; the
    // browser address and VTFileSys_WebLogin therefore always carry the same id.
    static const std::string webSessionId = [] {
        GUID guid;
        UuidCreate(&guid);
        char* text = GetStringFromGUID(&guid);
        std::string id = text != nullptr ? text : "";
        VTMem_Free(text);
        return id;
    }();
    DriveOpenDetached("xdg-open", SingleSignOnAddress(ssoLink_, webSessionId));
    // Minimised while the user signs in in the browser, and brought back only if the web sign-in
    // fails.
    iconify();
    Busy(true);
    // Uses the access point the branding supplied, copied now, rather than the text in the access
    // point field.
    const std::string accessPoint = webAccessPoint_;
    RunOffMain<unsigned>(
        life_.Watch(),
        [accessPoint] { return VTFileSys_WebLogin(accessPoint.c_str(), webSessionId.c_str()); },
        [this, accessPoint](unsigned rc) {
            Busy(false);
            if (rc != 0) {
                // On failure the window is restored and raised so the user sees the status
                // message.
                deiconify();
                present();
                status_.set_text(UiText(-1, "Login_Failed"));
                return;
            }
            StoredLogin login;
            login.accessPoint = accessPoint;
            const std::optional<StoredLogin> before = ReadLoginInfo();
            // Single sign-on gives no user name, so the stored one is kept when a previous sign-in
            // exists.
            if (before) login.userName = before->userName;
            // The token is kept under the same two conditions as in the first step: the check box
            // is on and NoAutoLogon is not set; otherwise the saved sign-in has no token.
            if (autoSignIn_.get_active() && !VTSettings_GetBoolean("NoAutoLogon", FALSE)) {
                char* token = VTFileSys_GetToken();
                login.token = token != nullptr ? token : "";
                VTMem_Free(token);
            }
            SaveLoginInfo(login);
            user_ = login.userName;
            succeeded_ = true;
            hide();
            response(Gtk::RESPONSE_OK);
            TracePrintf(0, "[Login]step7-1\n");
        });
}
