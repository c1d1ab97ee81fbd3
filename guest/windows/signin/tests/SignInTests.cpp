// The sign-in provider on the Windows model's sign-in screen, talking to a scripted host over the
// console port (a Unix socket): the module's COM answers, the port protocol, the tile's requests,
// the Negotiate logon it packs, and where the password may and may not be found afterwards.
#include "guest/windows/signin/Credential.h"
#include "guest/windows/signin/LineFormat.h"
#include "guest/windows/signin/SignInLog.h"
#include "guest/windows/signin/SignInModule.h"
#include "platform/windows/SignInScreen.h"
#include "platform/windows/Win32Model.h"
#include "platform/windows/WindowsKernel.h"

#include "foundation/Base64.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

using windowsmodel::SignInScreen;
using windowsmodel::Win32Model;
using windowsmodel::WindowsKernel;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "correct horse battery";

// The host's end of the console port: one connection at a time, lines in and out.
class ScriptedHost {
public:
    explicit ScriptedHost(const std::filesystem::path& path) : m_path(path) {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(m_listener, 4), 0);
    }
    ~ScriptedHost() {
        hangUp();
        close(m_listener);
        std::filesystem::remove(m_path);
    }
    bool accept(std::chrono::milliseconds within = 5s) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, int(within.count())) != 1) return false;
        m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_connection >= 0;
    }
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::send(m_connection, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void sendRaw(const std::string& bytes) {
        ASSERT_EQ(::send(m_connection, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // The next line from the guest, or nothing within the time (or at the end of the stream).
    std::optional<std::string> line(std::chrono::milliseconds within = 5s) {
        for (;;) {
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string out = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return out;
            }
            pollfd p{m_connection, POLLIN, 0};
            if (::poll(&p, 1, int(within.count())) != 1) return std::nullopt;
            char chunk[4096];
            const ssize_t n = recv(m_connection, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, size_t(n));
        }
    }
    // Sends "poll" and returns the answer.
    std::optional<std::string> poll() {
        send("poll");
        return line();
    }
    void hangUp() {
        if (m_connection >= 0) close(m_connection);
        m_connection = -1;
        m_buffer.clear();
    }

private:
    std::filesystem::path m_path;
    int m_listener = -1;
    int m_connection = -1;
    std::string m_buffer;
};

std::string b64(const std::string& text) { return brisel::base64Encode(text); }

class SignIn : public testing::Test {
protected:
    void SetUp() override {
        WindowsKernel::takeFaults();
        Win32Model::reset();
        root = std::filesystem::temp_directory_path() /
               ("signin-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root / "Windows" / "Temp");
        Win32Model::setWindowsFolder((root / "Windows").string());
        Win32Model::setConsolePort((root / "port").string());
        Win32Model::plantSecret(kPassword);
        host = std::make_unique<ScriptedHost>(root / "port");
    }
    void TearDown() override {
        screen.reset();
        host.reset();
        EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
        std::filesystem::remove_all(root);
    }

    static SignInScreen::Module module() {
        return {&DllMain, &DllGetClassObject, &DllCanUnloadNow, signin::providerClassId};
    }
    void open(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON,
              std::vector<SignInScreen::Account> users = {{u"PC\\User", u"S-1-5-21-1", u"correct horse battery"},
                                                          {u"PC\\other", u"S-1-5-21-2", u"x"}}) {
        screen = std::make_unique<SignInScreen>(module(), scenario, std::move(users));
        ASSERT_EQ(screen->load(), S_OK);
        ASSERT_TRUE(host->accept());
        ASSERT_EQ(host->line(), std::string("hello 2 ") + (scenario == CPUS_UNLOCK_WORKSTATION ? "unlock" : "logon"));
    }
    // The host names its account and the tile appears.
    void nameAccount(const std::string& account = "user") {
        const int before = screen->credentialsChanged();
        host->send("account " + b64(account));
        ASSERT_TRUE(screen->pump(5s, [&] { return screen->credentialsChanged() > before; }));
    }
    // Selects the tile; the "touch-id" line that went to the host, and its request id.
    std::string askForTouchID() {
        BOOL autoLogon = TRUE;
        EXPECT_EQ(screen->tile()->SetSelected(&autoLogon), S_OK);
        EXPECT_EQ(autoLogon, FALSE);
        auto request = host->poll();
        EXPECT_TRUE(request && request->rfind("touch-id ", 0) == 0) << request.value_or("(none)");
        return request ? request->substr(9, 36) : std::string();
    }
    void sendPassword(const std::string& verb, const std::string& id, const std::string& password) {
        const int before = screen->credentialsChanged();
        host->send(verb + " " + id + " " + b64(password));
        ASSERT_TRUE(screen->pump(5s, [&] { return screen->credentialsChanged() > before; }));
    }
    std::string log() {
        std::ifstream in(root / "Windows" / "Temp" / "Brisel Sign-In.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path root;
    std::unique_ptr<ScriptedHost> host;
    std::unique_ptr<SignInScreen> screen;
};

TEST_F(SignIn, TheModuleAnswersAsACOMServer) {
    void* object = reinterpret_cast<void*>(1);
    const CLSID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(DllGetClassObject(signin::providerClassId, IID_ICredentialProvider, &object), E_NOINTERFACE);
    EXPECT_EQ(DllGetClassObject(signin::providerClassId, IID_IClassFactory, nullptr), E_POINTER);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(signin::providerClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_ICredentialProvider, &object),
              CLASS_E_NOAGGREGATION);
    const LONG live = signin::liveObjects();
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(signin::liveObjects(), live) << "a refused interface ends the new object at once";
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    factory->LockServer(TRUE);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    factory->LockServer(FALSE);

    ICredentialProvider* provider = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProvider, reinterpret_cast<void**>(&provider)), S_OK);
    for (auto scenario : {CPUS_CREDUI, CPUS_CHANGE_PASSWORD, CPUS_PLAP})
        EXPECT_EQ(provider->SetUsageScenario(scenario, 0), E_NOTIMPL);
    DWORD count = 0;
    EXPECT_EQ(provider->GetFieldDescriptorCount(&count), S_OK);
    EXPECT_EQ(count, 4u);
    const std::pair<CREDENTIAL_PROVIDER_FIELD_TYPE, std::u16string> rows[] = {
        {CPFT_TILE_IMAGE, u"Touch ID"}, {CPFT_SMALL_TEXT, u"Touch ID"}, {CPFT_SMALL_TEXT, u"Status"},
        {CPFT_COMMAND_LINK, u"Try again"}};
    for (DWORD i = 0; i < 4; ++i) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
        ASSERT_EQ(provider->GetFieldDescriptorAt(i, &descriptor), S_OK);
        EXPECT_EQ(descriptor->dwFieldID, i);
        EXPECT_EQ(descriptor->cpft, rows[i].first);
        EXPECT_EQ(std::u16string(descriptor->pszLabel), rows[i].second);
        EXPECT_EQ(descriptor->guidFieldType == CPFG_CREDENTIAL_PROVIDER_LOGO, i == 0);
        CoTaskMemFree(descriptor->pszLabel);
        CoTaskMemFree(descriptor);
    }
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* none = nullptr;
    EXPECT_EQ(provider->GetFieldDescriptorAt(4, &none), E_INVALIDARG);
    DWORD tiles = 9, defaultTile = 0;
    BOOL autoLogon = TRUE;
    EXPECT_EQ(provider->GetCredentialCount(&tiles, &defaultTile, &autoLogon), S_OK);
    EXPECT_EQ(tiles, 0u);
    EXPECT_EQ(defaultTile, CREDENTIAL_PROVIDER_NO_DEFAULT);
    EXPECT_EQ(autoLogon, FALSE);
    provider->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(SignIn, TheTileFollowsTheAccountTheHostNames) {
    open();
    EXPECT_EQ(screen->offer().count, 0u) << "no account yet, no tile";
    nameAccount("user");
    auto offer = screen->offer();
    EXPECT_EQ(offer.count, 1u);
    EXPECT_EQ(offer.defaultIndex, 0u);
    EXPECT_EQ(offer.autoLogon, FALSE);
    EXPECT_EQ(screen->fieldText(2), u"Use Touch ID on your Mac to sign in.");
    EXPECT_EQ(host->poll(), "idle");

    // The same account again changes nothing; another one that Windows doesn't have drops the tile.
    host->send("account " + b64("user"));
    host->send("account " + b64("nobody"));
    ASSERT_TRUE(screen->pump(5s, [&] { return screen->offer().count == 0; }));
    nameAccount("PC\\other");
    EXPECT_EQ(screen->offer().count, 1u);
    const int before = screen->credentialsChanged();
    host->send("account-off extra words");
    ASSERT_TRUE(screen->pump(5s, [&] { return screen->credentialsChanged() > before; }));
    EXPECT_EQ(screen->offer().count, 0u);
    EXPECT_NE(log().find("Touch ID is offered"), std::string::npos);
    EXPECT_NE(log().find("Brisel's account isn't among Windows' users here"), std::string::npos);
}

TEST_F(SignIn, TouchIDSignsInWithTheHostsPasswordOnce) {
    open();
    nameAccount("user");
    const std::string id = askForTouchID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;
    EXPECT_EQ(host->poll(), "idle") << "one request, sent once";
    BOOL autoLogon = FALSE;
    screen->tile()->SetSelected(&autoLogon);
    EXPECT_EQ(host->poll(), "idle") << "selecting again while a request is pending asks nothing new";

    host->send("credentials 00000000-0000-0000-0000-000000000000 " + b64("wrong id"));
    sendPassword("credentials", id, kPassword);
    EXPECT_EQ(screen->offer().autoLogon, TRUE);
    auto logon = screen->submit();
    ASSERT_TRUE(logon.loggedOn);
    EXPECT_EQ(logon.status, 0);
    EXPECT_EQ(logon.messageType, 2u);
    EXPECT_EQ(logon.domain, u"PC");
    EXPECT_EQ(logon.user, u"User");
    EXPECT_TRUE(logon.passwordProtected);
    EXPECT_EQ(logon.package, 0u);
    EXPECT_TRUE(logon.provider == signin::providerClassId);
    EXPECT_EQ(screen->offer().autoLogon, FALSE) << "the password is packed once";
    EXPECT_EQ(host->poll(), "result " + id + " 0 0");
    EXPECT_FALSE(Win32Model::secretInLiveBlocks());
    EXPECT_EQ(log().find(kPassword), std::string::npos);
}

TEST_F(SignIn, ARefusedPasswordIsReportedAndTheTileSaysSo) {
    open();
    nameAccount("user");
    screen->setPassword(u"PC\\User", u"changed in the guest");
    const std::string id = askForTouchID();
    sendPassword("credentials", id, kPassword);
    auto logon = screen->submit();
    ASSERT_TRUE(logon.loggedOn);
    EXPECT_EQ(logon.status, STATUS_WRONG_PASSWORD);
    EXPECT_EQ(logon.reportedText, u"The password Brisel keeps didn't work.");
    EXPECT_EQ(logon.reportedIcon, CPSI_ERROR);
    EXPECT_EQ(screen->fieldText(2), std::u16string(signin::refusedText));
    EXPECT_EQ(host->poll(), "result " + id + " C000006A 0");
}

TEST_F(SignIn, TheHostsOwnSignInAndOneForAnAccountWithoutATile) {
    open(CPUS_UNLOCK_WORKSTATION);
    nameAccount("user");
    sendPassword("sign-in", "6F9619FF-8B86-D011-B42D-00C04FC964FF", kPassword);
    auto logon = screen->submit();
    ASSERT_TRUE(logon.loggedOn);
    EXPECT_EQ(logon.messageType, 7u) << "an unlock";
    EXPECT_EQ(host->poll(), "result 6F9619FF-8B86-D011-B42D-00C04FC964FF 0 0");

    nameAccount("nobody");
    host->send("sign-in AAAA " + b64(kPassword));
    auto answer = host->poll();
    for (int i = 0; i < 50 && answer == "idle"; ++i) {
        screen->pump(100ms, [] { return false; });
        answer = host->poll();
    }
    EXPECT_EQ(answer, "unavailable AAAA");
    EXPECT_NE(log().find("the password came for an account Windows doesn't list here"), std::string::npos);
    EXPECT_FALSE(Win32Model::secretInLiveBlocks());
}

TEST_F(SignIn, ACancelShowsTheHostsTextAndTryAgainAsksAnew) {
    open();
    nameAccount("user");
    const std::string first = askForTouchID();
    const int before = screen->fieldChanges().size();
    host->send("cancelled " + first + " " + b64("Touch ID didn't sign in."));
    ASSERT_TRUE(screen->pump(5s, [&] { return int(screen->fieldChanges().size()) > before; }));
    EXPECT_EQ(screen->fieldText(2), u"Touch ID didn't sign in.");
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    screen->tile()->GetFieldState(3, &state, &interactive);
    EXPECT_EQ(state, CPFS_DISPLAY_IN_SELECTED_TILE) << "Try again is shown";

    BOOL autoLogon;
    screen->tile()->SetSelected(&autoLogon);
    EXPECT_EQ(host->poll(), "idle") << "after a cancel, only Try again asks";
    EXPECT_EQ(screen->tile()->CommandLinkClicked(2), E_INVALIDARG);
    EXPECT_EQ(screen->tile()->CommandLinkClicked(3), S_OK);
    auto again = host->poll();
    ASSERT_TRUE(again && again->rfind("touch-id ", 0) == 0);
    const std::string second = again->substr(9, 36);
    EXPECT_NE(second, first);
    screen->tile()->GetFieldState(3, &state, &interactive);
    EXPECT_EQ(state, CPFS_HIDDEN);
    // Try again while that request is pending withdraws it first.
    screen->tile()->CommandLinkClicked(3);
    EXPECT_EQ(host->poll(), "withdrawn " + second);
    auto third = host->poll();
    ASSERT_TRUE(third && third->rfind("touch-id ", 0) == 0);
    // Leaving the tile withdraws the pending request.
    screen->tile()->SetDeselected();
    EXPECT_EQ(host->poll(), "withdrawn " + third->substr(9, 36));
}

TEST_F(SignIn, OnlyTheExactHelloAndPollAreAnswered) {
    open();
    nameAccount("user");
    // None of these is answered; "hello" is, and it re-sends nothing while no request is pending.
    for (const char* line : {"POLL", " poll", "poll ", "Hello", "hello 2", ""}) host->send(line);
    host->send("hello");
    EXPECT_EQ(host->line(), "hello 2 logon");
    host->sendRaw("poll\r\n");
    EXPECT_EQ(host->line(), "idle") << "CR LF counts as LF";

    // A pending request's "touch-id" goes out again after the host's hello, once.
    BOOL autoLogon;
    screen->tile()->SetSelected(&autoLogon);
    host->send("hello");
    EXPECT_EQ(host->line(), "hello 2 logon");
    auto first = host->poll();
    ASSERT_TRUE(first && first->rfind("touch-id ", 0) == 0);
    host->send("hello");
    EXPECT_EQ(host->line(), "hello 2 logon");
    EXPECT_EQ(host->poll(), *first) << "queued again once it had gone out";
    EXPECT_EQ(host->poll(), "idle");
}

TEST_F(SignIn, BadBase64AndWrongWordCountsChangeNothing) {
    open();
    nameAccount("user");
    const int before = screen->credentialsChanged();
    const std::vector<std::string> ignored = {"account Zm9v-", "account Zm9v.", "account " + b64("a") + " extra",
                                              "account", "credentials " + b64("x"), "cancelled a b c d",
                                              "unknown " + b64("user")};
    for (const auto& line : ignored) host->send(line);
    // Padding is optional: "dXNlcg" and "dXNlcg==" name the same account (no change either way).
    host->send("account dXNlcg");
    host->send("hello");
    EXPECT_EQ(host->line(), "hello 2 logon");
    screen->pump(200ms, [] { return false; });
    EXPECT_EQ(screen->credentialsChanged(), before);
    EXPECT_EQ(screen->offer().count, 1u);
}

TEST_F(SignIn, QueuedLinesGoOutBeforeThePortCloses) {
    open();
    nameAccount("user");
    BOOL autoLogon;
    screen->tile()->SetSelected(&autoLogon);
    // The request is still queued (nothing has polled) when LogonUI lets the provider go.
    EXPECT_TRUE(screen->unload());
    auto touch = host->line();
    ASSERT_TRUE(touch && touch->rfind("touch-id ", 0) == 0) << touch.value_or("(none)");
    EXPECT_EQ(host->line(), "withdrawn " + touch->substr(9, 36));
    EXPECT_EQ(host->line(1s), std::nullopt) << "then the port closes";
}

TEST_F(SignIn, TheTileImageIsTheWhiteSymbolOnOpaqueGrey) {
    struct Case {
        std::vector<std::u16string> fonts;
        std::u16string face;
    };
    const Case cases[] = {{{u"Segoe Fluent Icons", u"Segoe MDL2 Assets"}, u"Segoe Fluent Icons"},
                          {{u"Segoe MDL2 Assets"}, u"Segoe MDL2 Assets"}};
    open();
    nameAccount("user");
    for (const auto& c : cases) {
        Win32Model::setInstalledFonts(c.fonts);
        HBITMAP bitmap = nullptr;
        ASSERT_EQ(screen->tile()->GetBitmapValue(0, &bitmap), S_OK);
        ASSERT_NE(bitmap, nullptr);
        const auto drawing = Win32Model::lastDrawing();
        EXPECT_EQ(drawing.text, std::u16string(1, char16_t(0xE928)));
        EXPECT_EQ(drawing.face, c.face);
        EXPECT_EQ(drawing.color, 0xFFFFFFu);
        EXPECT_EQ(drawing.backgroundMode, TRANSPARENT);
        // The model draws its glyph as a white square with a half-tone edge at the centre.
        int width = 0;
        const auto pixels = Win32Model::bitmapPixels(bitmap, &width);
        ASSERT_EQ(width, 96);
        ASSERT_EQ(pixels.size(), 96u * 96u * 4u);
        auto pixel = [&](int x, int y) { return std::vector<uint8_t>(pixels.begin() + (y * 96 + x) * 4, pixels.begin() + (y * 96 + x) * 4 + 4); };
        EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{48, 48, 48, 255})) << "the background is opaque grey 48";
        EXPECT_EQ(pixel(48, 48), (std::vector<uint8_t>{255, 255, 255, 255})) << "the glyph is white";
        EXPECT_EQ(pixel(27, 48), (std::vector<uint8_t>{151, 151, 151, 255})) << "edges scale: 48 + 127 * 207 / 255";
        DeleteObject(bitmap);
        EXPECT_EQ(screen->tile()->GetBitmapValue(1, &bitmap), E_INVALIDARG);
    }
}

TEST_F(SignIn, TheLogIsNotWrittenThroughALinkAndStartsOverWhenLarge) {
    const auto logPath = root / "Windows" / "Temp" / "Brisel Sign-In.log";
    const auto elsewhere = root / "elsewhere";
    std::ofstream(elsewhere) << "keep";
    std::filesystem::create_symlink(elsewhere, logPath);
    signin::writeLog("through a link %s", "no");
    std::filesystem::remove(logPath);
    std::filesystem::create_hard_link(elsewhere, logPath);
    signin::writeLog("through a second name %s", "no");
    {
        std::ifstream in(elsewhere);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    }
    std::filesystem::remove(logPath);

    std::ofstream(logPath) << std::string(262145, 'x');
    signin::writeLog("connected (%s)", "logon");
    const std::string text = log();
    EXPECT_LT(text.size(), 200u) << "the next line empties a file over 256 KiB";
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+\] connected \(logon\)\r\n$)")))
        << text;
}

TEST(SignInLines, Base64AndFormatting) {
    struct Case {
        std::string text;
        bool decodes;
        std::string bytes;
    };
    const Case cases[] = {{"", true, ""},          {"dXNlcg==", true, "user"}, {"dXNlcg", true, "user"},
                          {"dXNlcg=junk", true, "user"}, {"dXN-cg", false, ""}, {std::string("dX\0N", 4), false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        signin::NarrowText out;
        EXPECT_EQ(signin::decodeBase64(c.text.data(), c.text.size(), out), c.decodes);
        EXPECT_EQ(std::string(out.data(), out.length()), c.bytes);
    }
    for (const std::string bytes : {"", "a", "ab", "abc", "abcd", "\xff\x00\x80"}) {
        signin::NarrowText encoded;
        ASSERT_TRUE(signin::encodeBase64(bytes.data(), bytes.size(), encoded));
        EXPECT_EQ(std::string(encoded.data(), encoded.length()), brisel::base64Encode(bytes));
    }
    char line[128];
    signin::formatLine(line, sizeof line, "result %s %lX %lX", "ID", uint32_t(0xC000006A), uint32_t(0));
    EXPECT_STREQ(line, "result ID C000006A 0");
    signin::formatLine(line, sizeof line, "%08lX-%04X-%02X|%03d|%lu", uint32_t(0xAB), 0x1Fu, 0x5u, 7, uint32_t(42));
    EXPECT_STREQ(line, "000000AB-001F-05|007|42");
    char small[8];
    EXPECT_EQ(signin::formatLine(small, sizeof small, "%s", "a longer text"), 7u);
    EXPECT_STREQ(small, "a longe");
}

}  // namespace

#include "guest/windows/signin/SignInFuzzing.h"

namespace {

TEST(SignInLines, SavedFuzzInputsReplay) {
    WindowsKernel::takeFaults();
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SIGNIN_FUZZ_INPUTS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        signin::fuzzPortLines(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
    EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
}

}  // namespace
