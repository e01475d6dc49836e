// The windows' view logic: texts, bars, buttons and icons per state, list parsing and the
// dialogs' refusals.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/FormatBytes.h"
#include "gui/view/FolderView.h"
#include "gui/view/SignInView.h"
#include "gui/view/StatusView.h"
#include "gui/view/TaskView.h"
#include "gui/view/UiText.h"

namespace {
// Binary units, matching the sizes FormatBytes and GetSizeStr print as MB and GB below.
constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t kGiB = 1ULL << 30;

// The service's strings for one test; restored to none afterwards.
class ServiceStrings {
public:
    // The map is copied into the lambda, so the lookup stays valid after the argument is gone; an
    // id not in the map returns an empty string.
    explicit ServiceStrings(std::map<int, std::string> strings) {
        UiText_SetLookup([strings](int id) {
            const auto it = strings.find(id);
            return it == strings.end() ? std::string() : it->second;
        });
    }
    // Resetting to a lookup that always returns empty keeps one test's strings from reaching the
    // next.
    ~ServiceStrings() { UiText_SetLookup([](int) { return std::string(); }); }
};

class GuiView : public ::testing::Test {
protected:
    // Each test starts with no service strings, so the expected texts are the built-in English
    // ones.
    void SetUp() override { UiText_SetLookup([](int) { return std::string(); }); }
};

// Marks the state as read; every other field keeps its default, so there is no transfer and the
// system is not offline.
TaskSnapshot Task(unsigned state, uint64_t total, uint64_t remaining) {
    TaskSnapshot s;
    s.haveState = true;
    s.state = state;
    s.total = total;
    s.remaining = remaining;
    return s;
}

// Items done are total minus remaining, so Task(1, 20, 5) shows 15 of 20 and 15 * 100 / 20 = 75
// percent; a count above one million drops the number from the text, and a task with nothing in it
// shows no bar.
TEST_F(GuiView, StatusLinesPerState) {
    TaskSnapshot offline = Task(1, 20, 5);
    offline.offline = true;
    TaskSnapshot unknown;
    struct Case {
        const char* what;
        TaskSnapshot snapshot;
        std::string text;
        bool bar;
        int percent;
        SyncButton button;
    } cases[] = {
        {"running", Task(1, 20, 5), "Syncing 15 of 20 items", true, 75, SyncButton::kPause},
        {"offline", offline, "System is offline.", false, 0, SyncButton::kNone},
        {"no state", unknown, "Failed to get sync status", false, 0, SyncButton::kNone},
        {"failed", Task(3, 20, 5), "Sync Task Failed. 5 of 20 items pending sync", true, 75,
         SyncButton::kStart},
        {"scheduled", Task(0, 20, 5), "5 items pending sync", true, 75, SyncButton::kStart},
        {"paused", Task(2, 8, 8), "8 items pending sync", true, 0, SyncButton::kStart},
        {"a million", Task(0, 1000000, 1000000), "1000000 items pending sync", true, 0,
         SyncButton::kStart},
        {"over a million", Task(0, 1000001, 1000001), "pending sync", true, 0,
         SyncButton::kStart},
        {"all synced", Task(0, 0, 0), "All data has been synced to cloud", false, 0,
         SyncButton::kSync},
        {"paused, nothing left", Task(2, 0, 0), "Sync task paused!", false, 0,
         SyncButton::kSync},
        // The counts are read one after the other: more left than there are is none done.
        {"raced counts", Task(1, 4, 9), "Syncing 0 of 4 items", true, 0, SyncButton::kPause},
    };
    for (const Case& c : cases) {
        const StatusLines lines = BuildStatusLines(c.snapshot);
        EXPECT_EQ(lines.text, c.text) << c.what;
        EXPECT_EQ(lines.showBar, c.bar) << c.what;
        EXPECT_EQ(lines.percent, c.percent) << c.what;
        EXPECT_EQ(lines.button, c.button) << c.what;
        // No case sets haveTransfer, so the transfer line stays hidden throughout.
        EXPECT_FALSE(lines.showTransfer) << c.what;
    }
}

// Two of four items are done, 50 percent; the running transfer adds its 75 percent of one item's
// quarter, 75 / 4 = 18 in integer steps, for 68.
TEST_F(GuiView, TransferLineAndItsShareOfTheOverallBar) {
    TaskSnapshot s = Task(1, 4, 2);
    s.haveTransfer = true;
    s.transferName = "report.pdf";
    s.transferDone = 3 * kMiB;
    s.transferSize = 4 * kMiB;
    const StatusLines lines = BuildStatusLines(s);
    EXPECT_TRUE(lines.showTransfer);
    // A one-digit size is padded with a leading space, so both sizes line up.
    EXPECT_EQ(lines.transferText, " 3.000 MB of  4.000 MB - report.pdf");
    EXPECT_EQ(lines.transferPercent, 75);
    EXPECT_EQ(lines.percent, 50 + 75 / 4);

    // A transfer of no known size shows an empty bar instead of dividing by zero.
    s.transferSize = 0;
    s.transferDone = 0;
    EXPECT_EQ(BuildStatusLines(s).transferPercent, 0);
    // Bytes beyond the size (the file grew) fill the bar, never more.
    s.transferSize = 10;
    s.transferDone = 50;
    EXPECT_EQ(BuildStatusLines(s).transferPercent, 100);
    // The overall bar is capped as well, even with the transfer's excess added.
    EXPECT_LE(BuildStatusLines(s).percent, 100);
}

// Half of UINT64_MAX over UINT64_MAX gives 49, not 50, and UINT64_MAX - 1 gives 99: the cases show
// the result truncates and does not overflow from multiplying by 100.
TEST_F(GuiView, PercentNeverDividesByZeroNorOverflows) {
    struct Case {
        uint64_t part, whole;
        int percent;
    } cases[] = {{0, 0, 0},          {5, 0, 0},       {1, 3, 33},          {2, 3, 66},
                 {3, 3, 100},        {9, 3, 100},     {UINT64_MAX - 1, UINT64_MAX, 99},
                 {UINT64_MAX / 2, UINT64_MAX, 49}};
    for (const Case& c : cases) {
        EXPECT_EQ(Percent(c.part, c.whole), c.percent) << c.part << "/" << c.whole;
    }
}

TEST_F(GuiView, QuotaLine) {
    const QuotaLine withQuota = BuildQuotaLine(10 * kGiB, kGiB);
    // The quota reads as whole gigabytes, 10 GiB as "10 GB", and 1 GiB used of 10 gives 10
    // percent.
    EXPECT_EQ(withQuota.text, " 1.000 GB used of 10 GB ");
    EXPECT_TRUE(withQuota.showBar);
    EXPECT_EQ(withQuota.percent, 10);
    // Whole gigabytes of the quota.
    EXPECT_EQ(BuildQuotaLine(kGiB + kGiB / 2, 1024).text, "1024 Bytes used of 1 GB ");
    // Over the quota: a full bar.
    EXPECT_EQ(BuildQuotaLine(kGiB, 2 * kGiB).percent, 100);
    // A quota of zero means none: the text reports only the space used and the bar is hidden.
    const QuotaLine noQuota = BuildQuotaLine(0, 3 * kMiB);
    EXPECT_EQ(noQuota.text, " 3.000 MB Storage Space Used");
    EXPECT_FALSE(noQuota.showBar);
}

// A replacement is taken only when its conversions match the English format's, as the running line
// (two numbers) and the quota line (two strings) show; the pending-sync lines stay English, so the
// empty entry and the one with other conversions are passed over, and the English quota text's
// trailing space is not added to the replacement.
TEST_F(GuiView, ServiceStringsReplaceTheEnglishOnlyWithTheSameConversions) {
    ServiceStrings strings({{23, "Synchronisation %lu / %lu"},
                            {17, "Hors ligne."},
                            {22, "%s%s%s%s%n"},  // would read and write through garbage
                            {21, ""},
                            {15, "%s utilises sur %s"}});
    EXPECT_EQ(BuildStatusLines(Task(1, 20, 5)).text, "Synchronisation 15 / 20");
    TaskSnapshot offline;
    offline.offline = true;
    EXPECT_EQ(BuildStatusLines(offline).text, "Hors ligne.");
    EXPECT_EQ(BuildStatusLines(Task(0, 20, 5)).text, "5 items pending sync");
    EXPECT_EQ(BuildStatusLines(Task(0, 2000000, 2000000)).text, "pending sync");
    EXPECT_EQ(BuildQuotaLine(10 * kGiB, kGiB).text, " 1.000 GB utilises sur 10 GB");
}

// A service format must have the same conversions in the same order as the English one; flags,
// width and a literal %% are allowed, while a different count or type, %n, a * width, positional
// arguments or a lone trailing % are refused.
TEST_F(GuiView, FormatCompatibility) {
    struct Case {
        const char* given;
        const char* expected;
        bool ok;
    } cases[] = {
        {"%lu of %lu", "Syncing %lu of %lu items", true},
        {"%5lu%% %lu", "%lu of %lu", true},
        {"%lu", "%lu of %lu", false},
        {"%lu of %lu of %lu", "%lu of %lu", false},
        {"%s of %lu", "%lu of %lu", false},
        {"%d of %d", "%lu of %lu", false},
        {"%n%lu %lu", "%lu %lu", false},
        {"%*lu %lu", "%lu %lu", false},
        {"%2$lu %1$lu", "%lu %lu", false},
        {"100%", "100", false},
        {"100%%", "100", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UiFormatsCompatible(c.given, c.expected), c.ok) << c.given;
    }
}

// Every byte of an invalid sequence becomes one replacement character: a three-byte sequence cut
// after two bytes gives two, the overlong form two, the encoded surrogate three and the value
// above the Unicode range four.
TEST_F(GuiView, TextsFromOutsideAreMadeValidUtf8) {
    struct Case {
        std::string given, shown;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.given), c.shown) << c.given;
    // A transfer's name from the cloud and a string from the service pass through it.
    TaskSnapshot s = Task(1, 1, 1);
    s.haveTransfer = true;
    s.transferName = "bad\xFF.txt";
    s.transferSize = 1;
    // Nothing done of a one-byte file shows as 0.000 of 0.001 KB, and the name's bad byte is
    // replaced.
    EXPECT_EQ(BuildStatusLines(s).transferText, " 0.000 KB of  0.001 KB - bad\xEF\xBF\xBD.txt");
    ServiceStrings strings({{17, "off\xFEline"}});
    TaskSnapshot offline;
    offline.offline = true;
    // Strings from the service are repaired the same way before they are shown.
    EXPECT_EQ(BuildStatusLines(offline).text, "off\xEF\xBF\xBDline");
}

// FormatBytes counts plain bytes up to 1024 and moves to the next unit only past 1024 of the
// current one, so exactly 1 MiB reads 1024.000 KB; GetSizeStr starts at KB even for zero.
TEST_F(GuiView, ByteTexts) {
    struct Case {
        uint64_t n;
        const char* formatted;
        const char* size;
    } cases[] = {
        {0, "0 Bytes", " 0.000 KB"},
        {1024, "1024 Bytes", " 1.000 KB"},
        {1025, " 1.001 KB", " 1.001 KB"},
        {1048576, "1024.000 KB", "1024.000 KB"},
        {1048577, " 1.000 MB", " 1.000 MB"},
        {1073741823, "1024.000 MB", "1024.000 MB"},
        {1073741824, " 1.000 GB", " 1.000 GB"},
        {1099511627776, "1024.000 GB", "1024.000 GB"},
        {1099511627777, " 1.000 TB", " 1.000 TB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatBytes(c.n), c.formatted) << c.n;
        EXPECT_EQ(GetSizeStr(c.n), c.size) << c.n;
    }
}

// Each call with a running task advances one frame, upload1 to upload4, then wraps; frames are 500
// ms apart.
TEST_F(GuiView, IconPerStateAndFrame) {
    IconAnimator icon;
    IconInput running{false, true, 1, false};
    EXPECT_EQ(icon.Next(running).icon, "vantrell-upload1");
    EXPECT_EQ(icon.Next(running).icon, "vantrell-upload2");
    EXPECT_EQ(icon.Next(running).icon, "vantrell-upload3");
    const IconStep fourth = icon.Next(running);
    EXPECT_EQ(fourth.icon, "vantrell-upload4");
    EXPECT_EQ(fourth.nextMs, 500u);
    EXPECT_EQ(icon.Next(running).icon, "vantrell-upload1");

    // A set first field gives the offline icon and a 2000 ms wait whatever else is set; otherwise
    // state 3 gives the failed icon, states 0 and 2 the normal one, and a set last field turns
    // both failed and normal into the branded icon.
    struct Case {
        IconInput input;
        const char* name;
        unsigned nextMs;
    } cases[] = {
        {{true, true, 1, false}, "vantrell-offline", 2000},
        {{true, true, 3, true}, "vantrell-offline", 2000},
        {{false, true, 3, false}, "vantrell-failed", 500},
        {{false, true, 3, true}, "vantrell-branded", 500},
        {{false, true, 0, false}, "vantrell-normal", 500},
        {{false, true, 2, false}, "vantrell-normal", 500},
        {{false, false, 0, false}, "vantrell-normal", 500},
        {{false, true, 0, true}, "vantrell-branded", 500},
    };
    for (const Case& c : cases) {
        // A fresh animator per case keeps earlier frames from affecting the result.
        IconAnimator fresh;
        const IconStep step = fresh.Next(c.input);
        EXPECT_EQ(step.icon, c.name) << c.name;
        EXPECT_EQ(step.nextMs, c.nextMs) << c.name;
    }
}

// The failed icon repeats on every call; a running input restarts the animation at its first
// frame.
TEST_F(GuiView, FailedIconStaysWhileTheTaskStaysFailed) {
    IconAnimator icon;
    const IconInput failed{false, true, 3, false};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(icon.Next(failed).icon, "vantrell-failed") << i;
    EXPECT_EQ(icon.Next({false, true, 1, false}).icon, "vantrell-upload1");
    EXPECT_EQ(icon.Next(failed).icon, "vantrell-failed");
}

// Closed by the user, the window stays hidden even with a download running and asks for no further
// check.
TEST_F(GuiView, SyncStatusWindow) {
    SyncWindowInput closed;
    closed.closedByUser = true;
    closed.haveDownload = true;
    closed.downloadTotal = 10;
    const SyncWindowView closedView = BuildSyncWindowView(closed);
    EXPECT_FALSE(closedView.visible);
    EXPECT_EQ(closedView.nextCheckMs, 0u);

    SyncWindowInput quiet;
    quiet.noSyncProgress = true;
    quiet.task = Task(1, 20, 5);
    // With sync progress turned off the window hides and checks again after 5000 ms.
    EXPECT_FALSE(BuildSyncWindowView(quiet).visible);
    EXPECT_EQ(BuildSyncWindowView(quiet).nextCheckMs, 5000u);

    SyncWindowInput download;
    download.haveDownload = true;
    download.downloadDone = kMiB;
    download.downloadTotal = 4 * kMiB;
    SyncWindowView view = BuildSyncWindowView(download);
    EXPECT_TRUE(view.visible);
    EXPECT_EQ(view.nextCheckMs, 1000u);
    EXPECT_EQ(view.lines.text, "Downloading ...");
    // 1 MiB is exactly 1024 KB, so it stays in KB; 1 of 4 MiB gives 25 percent.
    EXPECT_EQ(view.lines.transferText, "1024.000 KB of  4.000 MB");
    EXPECT_EQ(view.lines.percent, 25);
    // A download of no known size must not divide by zero.
    download.downloadTotal = 0;
    EXPECT_EQ(BuildSyncWindowView(download).lines.percent, 0);

    SyncWindowInput running;
    running.task = Task(1, 20, 5);
    view = BuildSyncWindowView(running);
    EXPECT_TRUE(view.visible);
    EXPECT_EQ(view.lines.text, "Syncing 15 of 20 items");
    EXPECT_EQ(view.nextCheckMs, 1000u);
    // Paused with items left: hidden.
    SyncWindowInput paused;
    paused.task = Task(2, 20, 5);
    // Shown states recheck every 1000 ms, hidden ones every 5000 ms.
    EXPECT_FALSE(BuildSyncWindowView(paused).visible);
    SyncWindowInput done;
    done.task = Task(0, 20, 0);
    EXPECT_FALSE(BuildSyncWindowView(done).visible);
    EXPECT_EQ(BuildSyncWindowView(done).nextCheckMs, 5000u);
    SyncWindowInput failedRead;
    // A default input has no state read, so the window opens with the failure text.
    view = BuildSyncWindowView(failedRead);
    EXPECT_TRUE(view.visible);
    EXPECT_EQ(view.lines.text, "Failed to get sync status");
}

// Among the states tried, 2, 5 and 9 read Unknown and 8 reads Failed like 3; only state 2 offers
// Resume.
TEST_F(GuiView, TaskManagerTexts) {
    const std::pair<unsigned, const char*> states[] = {
        {0, "Pending"}, {1, "Running"}, {2, "Unknown"}, {3, "Failed"},
        {5, "Unknown"}, {8, "Failed"},  {9, "Unknown"}};
    for (const auto& [state, text] : states) EXPECT_EQ(SubTaskStateText(state), text) << state;
    EXPECT_EQ(PauseItemFor(2).label, "Resume");
    EXPECT_TRUE(PauseItemFor(2).resumes);
    for (unsigned state : {0u, 1u, 3u}) {
        EXPECT_EQ(PauseItemFor(state).label, "Pause") << state;
        EXPECT_FALSE(PauseItemFor(state).resumes) << state;
    }
    // Service ids 64 and 63 replace the Pending and Resume texts.
    ServiceStrings strings({{64, "En attente"}, {63, "Reprendre"}});
    EXPECT_EQ(SubTaskStateText(0), "En attente");
    EXPECT_EQ(PauseItemFor(2).label, "Reprendre");
}

// Only two of these lines survive: a row needs exactly three tab-separated fields and a third
// whose low eight bits are non-zero, so 0, 256, the two-field and four-field lines and the blank
// line are dropped.
TEST_F(GuiView, AttachedFolderList) {
    const std::string setting =
        "/home/a/Docs\tDocs\t0\n"
        "/home/a/Docs\tDocs\t1\n"
        "/home/a/Two\tTwo\n"
        "\n"
        "/home/a/Big\tBig\t256\n"   // low 8 bits are 0
        "/home/a/Odd\tOdd\t257\n"
        "/home/a/Tab\tT\tab\t3\n";  // the third field is "ab"
    const std::vector<AttachedFolderRow> rows = ParseAttachedFolders(setting);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Docs");
    EXPECT_EQ(rows[0].localPath, "/home/a/Docs");
    EXPECT_EQ(rows[1].name, "Odd");
    EXPECT_TRUE(ParseAttachedFolders("").empty());

    // Offline folders are one per line, with blank lines skipped.
    const std::vector<std::string> offline = ParseOfflineFolders("/Team\n\n/Docs/2024\n");
    ASSERT_EQ(offline.size(), 2u);
    EXPECT_EQ(offline[0], "/Team");
    EXPECT_EQ(offline[1], "/Docs/2024");
}

// Paths are normalised before comparison, so .. and doubled slashes cannot get round a forbidden
// root; matching is by whole path component, so /mediaplayer and the drive's sibling ending in "
// 2" pass, while /home/a is refused because the drive lies inside it.
TEST_F(GuiView, AttachDialogRefusals) {
    const std::string drive = "/home/a/Vazar Oraru";
    struct Case {
        const char* location;
        const char* name;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"", "x", "Location is empty"},
        {"/home/a/x", "", "Name is empty"},
        {"/media/USB/x", "x", "It is not allowed to attach a folder under /media"},
        {"/media", "media", "It is not allowed to attach a folder under /media"},
        {"/mnt/disk", "disk", "It is not allowed to attach a folder under /mnt"},
        {"/run/media/a/USB", "USB", "It is not allowed to attach a folder under /run/media"},
        {"/home/../media/USB", "USB", "It is not allowed to attach a folder under /media"},
        {"//media//USB", "USB", "It is not allowed to attach a folder under /media"},
        {"/home/a/Vazar Oraru/Team", "Team",
         "It is not allowed to attach a folder under /home/a/Vazar Oraru"},
        {"/home/a", "a", "It is not allowed to attach a folder under /home/a/Vazar Oraru"},
        {"Docs", "Docs", "Location must be a full path"},
        {"/home/a/Docs", "Docs", nullptr},
        {"/mediaplayer/x", "x", nullptr},
        {"/home/a/Vazar Oraru 2", "x", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> refusal = AttachRefusal(c.location, c.name, drive);
        if (c.refusal == nullptr) {
            EXPECT_FALSE(refusal.has_value()) << c.location << ": " << refusal.value_or("");
        } else {
            EXPECT_EQ(refusal.value_or("accepted"), c.refusal) << c.location;
        }
    }
    // A trailing slash does not count as an empty last component.
    EXPECT_EQ(FolderNameOf("/home/a/Docs/"), "Docs");
}

TEST_F(GuiView, OfflineDialog) {
    const std::string drive = "/home/a/Vazar Oraru";
    // A path inside the drive maps to a drive path starting with /, and the drive itself to /; a
    // sibling sharing the prefix or a path leaving through .. has none.
    EXPECT_EQ(DrivePathOf("/home/a/Vazar Oraru/Team/x", drive).value_or("-"), "/Team/x");
    EXPECT_EQ(DrivePathOf("/home/a/Vazar Oraru", drive).value_or("-"), "/");
    EXPECT_EQ(DrivePathOf("/home/a/Vazar Oraru/", drive).value_or("-"), "/");
    EXPECT_FALSE(DrivePathOf("/home/a/Vazar Oraru 2/x", drive).has_value());
    EXPECT_FALSE(DrivePathOf("/home/a/Vazar Oraru/../x", drive).has_value());
    EXPECT_FALSE(DrivePathOf("/home/a/Docs", drive).has_value());

    // An empty location is refused first; a false second argument refuses an otherwise valid
    // folder.
    EXPECT_EQ(OfflineRefusal("", true).value_or(""), "Location is empty");
    EXPECT_EQ(OfflineRefusal("/Team", false).value_or(""),
              "Offline access for this folder is disabled by administrator");
    EXPECT_FALSE(OfflineRefusal("/Team", true).has_value());
}

TEST_F(GuiView, SignInDialogDecisions) {
    SignInForm form;
    form.password = "pw";
    // Refusals come in order: user name, then password, then at the second step the code.
    EXPECT_EQ(SignInRefusal(form).value_or(""), "UserName_Empty");
    form.user = "u";
    form.password.clear();
    EXPECT_EQ(SignInRefusal(form).value_or(""), "Password_Empty");
    form.password = "pw";
    EXPECT_FALSE(SignInRefusal(form).has_value());
    form.step = SignInStep::kSecond;
    EXPECT_EQ(SignInRefusal(form).value_or(""), "Code Empty");
    form.code = "123456";
    EXPECT_FALSE(SignInRefusal(form).has_value());

    // A non-empty access point on the form wins over the built-in one.
    EXPECT_EQ(SignInAccessPoint(form, "https://built.in"), "https://built.in");
    form.accessPoint = "https://mine";
    EXPECT_EQ(SignInAccessPoint(form, "https://built.in"), "https://mine");

    // Result 0 succeeds; the code tried next moves to the second step without counting as success,
    // and other codes become status texts.
    EXPECT_TRUE(ClassifySignIn(0).succeeded);
    EXPECT_TRUE(ClassifySignIn(0xDEAD0098).toSecondStep);
    EXPECT_FALSE(ClassifySignIn(0xDEAD0098).succeeded);
    EXPECT_EQ(ClassifySignIn(0xDEAD0093).status, "Login failed: Only web access is allowed.");
    EXPECT_EQ(ClassifySignIn(0xDEAD0001).status, "Login_Failed");
    EXPECT_FALSE(ClassifySignIn(0xDEAD0001).toSecondStep);

    struct Keep {
        SignInStep step;
        bool autoSignIn, noAutoLogon, user, token;
    } keeps[] = {
        {SignInStep::kFirst, true, false, true, true},
        {SignInStep::kFirst, false, false, true, false},
        {SignInStep::kFirst, true, true, true, false},
        {SignInStep::kSecond, true, false, false, true},
    };
    // Across these cases the user name is kept only at the first step, the token only with
    // automatic sign-in set and not forbidden, the access point always and the password never.
    for (const Keep& k : keeps) {
        const SignInKeep keep = SignInKeepFor(k.step, k.autoSignIn, k.noAutoLogon);
        EXPECT_EQ(keep.userName, k.user);
        EXPECT_EQ(keep.token, k.token);
        EXPECT_TRUE(keep.accessPoint);
        EXPECT_TRUE(keep.dropPassword);
    }
    // The address already has a query, so lsid is appended with &.
    EXPECT_EQ(SingleSignOnAddress("https://sso/page?x=1", "abc"), "https://sso/page?x=1&lsid=abc");
}
}  // namespace
