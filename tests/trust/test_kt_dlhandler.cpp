// The verified loader with libraries signed at test time: what is refused
// before anything is read, what verification refuses, the trace of a
// successful load, and the hold on the file from verification to load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "eventlog_trace.h"
#include "test_support.h"
#include "trust_fixture.h"

using kt_test::counts;
using kt_test::counting_api;
using kt_test::signed_file;

namespace {

const char kMaker[] = TRUST_TEST_PUBLISHER;

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += (out.empty() ? "" : "\n") + l;
    return out;
}

// Calls of the load function since SetUp. It tells a refusal before loading (0) from a load that
// was tried and failed (1).
int g_loads;
HMODULE WINAPI counted_load(LPCWSTR path)
{
    g_loads++;
    return LoadLibraryW(path);
}

class Loader : public kt_test::TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        g_loads = 0;
        // From here kt_dl_load reaches LoadLibraryW through counted_load, so g_loads sees each
        // load that the code under test tries.
        use_load_library(counted_load);
    }
};

TEST_F(Loader, RefusedBeforeAnythingIsRead)
{
    std::string good = signed_file("maker_at.dll");
    std::string rel = "tests\\trust\\signed\\maker_at.dll";
    // Index 2 is the separator after the drive letter and the colon, so only the root separator
    // turns into a forward slash.
    std::string slash = good;
    slash[2] = '/';
    // Leads to the same existing file by way of a ".." step: it is the form of the path that is
    // refused, not a missing file.
    std::string dotdot = signed_file("..\\signed\\maker_at.dll");
    std::string unc = "\\\\localhost\\share\\maker_at.dll";
    struct {
        const char *path;
        const char *signer;
        std::string message;
    } cases[] = {
        {nullptr, kMaker, "error: invalid input"},
        {good.c_str(), nullptr, "error: invalid input"},
        {good.c_str(), "", "error: invalid input"},
        {"maker_at.dll", kMaker, "error: path not absolute, file signature not checked (maker_at.dll)"},
        {rel.c_str(), kMaker, "error: path not absolute, file signature not checked (" + rel + ")"},
        {slash.c_str(), kMaker, "error: path not absolute, file signature not checked (" + slash + ")"},
        {dotdot.c_str(), kMaker, "error: path not absolute, file signature not checked (" + dotdot + ")"},
        {unc.c_str(), kMaker, "error: path not absolute, file signature not checked (" + unc + ")"},
    };
    for (const auto &c : cases) {
        // Emptied for each row, so that the comparison below holds the row to exactly one message.
        kt_test::received().clear();
        EXPECT_EQ(kt_dl_load(c.path, c.signer), nullptr) << c.message;
        EXPECT_EQ(joined(logged()), c.message);
    }
    // The counts are not reset between the rows, so one sum of 0 covers all eight calls.
    EXPECT_EQ(counts().file_requests + counts().stores + counts().admins, 0);
    EXPECT_EQ(g_loads, 0);
}

TEST_F(Loader, VerifiedLoadGetFuncUnload)
{
    std::string path = signed_file("maker_at.dll");
    kt_dl_handle h = kt_dl_load(path.c_str(), kMaker);
    ASSERT_NE(h, nullptr) << joined(logged());
    EXPECT_EQ(joined(logged()),
              joined({"trace: verifying file signature: file = [" + path + "], signer = [" + kMaker + "], type = [1]",
                      "trace: checking signature by file (" + path + ")",
                      "trace: checking signer by file (" + path + "):(" + kMaker + ")",
                      "trace: file signature verified by file.",
                      "warn: Falling back to old method to get timestamp for (" + path + ")",
                      "debug: time stamp used: legacy counter-signature (" + path + ")",
                      "trace: file signature verified(" + path + ")",
                      "trace: attempting to load library (" + path + ")",
                      "trace: library (" + path + ") loaded"}));
    EXPECT_EQ(g_loads, 1);

    auto answer = reinterpret_cast<int (*)(void)>(kt_dl_getfunc(h, "kt_fixture_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    kt_test::received().clear();
    EXPECT_EQ(kt_dl_getfunc(h, "kt_fixture_missing"), nullptr);
    EXPECT_EQ(kt_dl_getfunc(nullptr, "kt_fixture_answer"), nullptr);
    EXPECT_EQ(kt_dl_getfunc(h, nullptr), nullptr);
    EXPECT_EQ(joined(logged()), "warn: unable to get symbol kt_fixture_missing: 127\n"
                                "warn: unable to get symbol kt_fixture_answer: 87\n"
                                "warn: unable to get symbol (null): 87");

    EXPECT_EQ(kt_dl_unload(h), 0);
    EXPECT_EQ(GetModuleHandleW(L"maker_at.dll"), nullptr);
    EXPECT_EQ(kt_dl_unload(nullptr), 1);
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// A maker file stamped only with an RFC 3161 token after the kill date, as
// today's signing services stamp, is loaded.
TEST_F(Loader, LoadsAFileStampedWithAnRfc3161Token)
{
    std::string path = signed_file("token_after.dll");
    kt_dl_handle h = kt_dl_load(path.c_str(), kMaker);
    ASSERT_NE(h, nullptr) << joined(logged());
    std::vector<std::string> got = logged();
    EXPECT_NE(std::find(got.begin(), got.end(), "debug: time stamp used: RFC 3161 token (" + path + ")"), got.end());
    EXPECT_EQ(kt_dl_unload(h), 0);
    EXPECT_EQ(kt_dl_load(signed_file("token_before.dll").c_str(), kMaker), nullptr);
}

TEST_F(Loader, LoadedTwiceCountedTwice)
{
    std::string path = signed_file("maker_after.dll");
    kt_dl_handle a = kt_dl_load(path.c_str(), kMaker);
    kt_dl_handle b = kt_dl_load(path.c_str(), kMaker);
    ASSERT_NE(a, nullptr);
    // Windows keeps one module per file and counts its references, so both loads give the same
    // handle. The first unload only lowers the count, which is why b still finds the function, and
    // the second one removes the module.
    EXPECT_EQ(a, b);
    EXPECT_EQ(kt_dl_unload(a), 0);
    EXPECT_NE(kt_dl_getfunc(b, "kt_fixture_answer"), nullptr);
    EXPECT_EQ(kt_dl_unload(b), 0);
    EXPECT_EQ(GetModuleHandleW(L"maker_after.dll"), nullptr);
}

TEST_F(Loader, VerificationRefusesBeforeLoading)
{
    struct {
        const char *file;
        const char *signer;
        std::string cause;
    } cases[] = {
        {"maker_before.dll", kMaker, "error: timestamp expired for file: (@)."},
        {"maker_nostamp.dll", kMaker, "error: unable to get timestamp from file: (@)"},
        {"unsigned.dll", kMaker, "error: unable to verify file signature: (@)"},
        {"altered.dll", kMaker, "error: unable to verify file signature: (@)"},
        {"stranger.dll", kMaker, "error: unable to verify file signature: (@)"},
        {"lookalike.dll", kMaker, "error: unable to verify file signature: (@)"},
    };
    for (const auto &c : cases) {
        kt_test::received().clear();
        std::string path = signed_file(c.file);
        EXPECT_EQ(kt_dl_load(path.c_str(), c.signer), nullptr) << c.file;
        std::vector<std::string> got = logged();
        // Guards the two reads from the end of the log. The messages before them differ from row
        // to row and are not compared here.
        ASSERT_GE(got.size(), 3u) << joined(got);
        std::string cause = c.cause;
        // Each cause has exactly one "@", which becomes the path of the row's file.
        cause.replace(cause.find('@'), 1, path);
        EXPECT_EQ(got[got.size() - 2], cause);
        EXPECT_EQ(got.back(), "error: file signature invalid, not loading library (" + path + ").");
        // Widened character by character, which is exact because the fixtures' file names are
        // ASCII.
        std::wstring name(c.file, c.file + strlen(c.file));
        EXPECT_EQ(GetModuleHandleW(name.c_str()), nullptr) << c.file;
    }
    // Covers all rows together: a file that fails verification must not reach the load function,
    // since loading would already run its entry routine.
    EXPECT_EQ(g_loads, 0);
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

// The loader's reason: the check's when the check refused, its own when it
// refused the path or the load failed.
TEST_F(Loader, ReasonBesideTheResult)
{
    struct {
        std::string path;
        int code;
        unsigned long detail;
    } cases[] = {
        {signed_file("maker_before.dll"), KT_VERIFY_KILL_DATE, 0},
        {signed_file("stranger.dll"), KT_VERIFY_SIGNER_NAME, 0},
        {"maker_at.dll", KT_VERIFY_LOAD_PATH, 0},
        {signed_file("absent.dll"), KT_VERIFY_LOAD_PATH, 0},
        {signed_file("initfail_at.dll"), KT_VERIFY_LOAD_FAILED, ERROR_DLL_INIT_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kt_dl_load(c.path.c_str(), kMaker), nullptr);
        kt_verify_reason why = {-1, 1, "unset"};
        kt_verify_last_reason(&why);
        EXPECT_EQ(why.code, c.code);
        EXPECT_EQ(why.detail, c.detail);
    }
    kt_dl_handle h = kt_dl_load(signed_file("maker_at.dll").c_str(), kMaker);
    ASSERT_NE(h, nullptr);
    kt_verify_reason why = {-1, 1, "unset"};
    kt_verify_last_reason(&why);
    EXPECT_EQ(why.code, KT_VERIFY_OK);
    EXPECT_EQ(kt_dl_unload(h), KT_OK);
    EXPECT_TRUE(counts().balanced()) << counts().text();
}

TEST_F(Loader, VerifiedButNotLoadable)
{
    // This fixture passes verification, but its DllMain returns FALSE for DLL_PROCESS_ATTACH, so
    // LoadLibraryW fails with ERROR_DLL_INIT_FAILED. The log must show verification as passed and
    // the load as the step that failed.
    std::string path = signed_file("initfail_at.dll");
    EXPECT_EQ(kt_dl_load(path.c_str(), kMaker), nullptr);
    std::vector<std::string> got = logged();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[got.size() - 3], "trace: file signature verified(" + path + ")");
    EXPECT_EQ(got[got.size() - 2], "trace: attempting to load library (" + path + ")");
    EXPECT_EQ(got.back(), "warn: unable to load (" + path + "): " + std::to_string(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(g_loads, 1);
}

// ---------------------------------------------------------------------------
// The hold on the file: from before verification until the loader has
// returned, nobody may write or delete it; afterwards both work again.

std::wstring g_held;
// Tries to change the held file and how many were refused. Only ERROR_SHARING_VIOLATION counts as
// a refusal, so a try that succeeds, or fails for another reason, leaves the refused count below
// the tries.
struct Attempts {
    int writes = 0, writes_refused = 0, deletes = 0, deletes_refused = 0;
};
// One tally for each moment at which the hold must be in force: inside the trust call, and just
// before the library is loaded.
Attempts g_during_verify, g_before_load;

void try_to_change(Attempts &a)
{
    // Asks for write access while sharing everything itself, so a sharing violation can only come
    // from the way the holder opened the file. A write open that succeeds is closed unchanged, but
    // a delete that succeeds really removes the file, so g_held must name a copy.
    a.writes++;
    HANDLE h = CreateFileW(g_held.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        a.writes_refused += GetLastError() == ERROR_SHARING_VIOLATION;
    else
        CloseHandle(h);
    a.deletes++;
    if (!DeleteFileW(g_held.c_str()))
        a.deletes_refused += GetLastError() == ERROR_SHARING_VIOLATION;
}

LONG WINAPI verify_while_tampering(HWND w, GUID *a, LPVOID d)
{
    // The try comes before the real check and its result is only tallied; the verdict and the
    // counts stay those of the counting table.
    try_to_change(g_during_verify);
    return counting_api().win_verify_trust(w, a, d);
}

HMODULE WINAPI load_while_tampering(LPCWSTR path)
{
    try_to_change(g_before_load);
    return LoadLibraryW(path);
}

class Hold : public Loader {
protected:
    void SetUp() override
    {
        // The base class installs counted_load, and the last line here replaces it, so g_loads
        // stays 0 in the tests of this class. They read g_before_load.writes to see whether a load
        // was tried.
        Loader::SetUp();
        g_during_verify = g_before_load = Attempts();
        kt_verify_api api = counting_api();
        api.win_verify_trust = verify_while_tampering;
        use_api(api);
        use_load_library(load_while_tampering);
    }
    // A copy in a directory of the test's own, so it can be deleted.
    std::string copy(const char *file)
    {
        std::string to = dir.file(file);
        EXPECT_TRUE(kt_test::write_file(to, kt_test::read_file(signed_file(file))));
        // Must be set before kt_dl_load runs, since both hooks act on this path. Widening by
        // character is exact for an ASCII path only.
        g_held = std::wstring(to.begin(), to.end());
        return to;
    }
    // A member, so the directory outlives the test body and goes, with any copy still in it, when
    // the fixture object is destroyed.
    kt_test::TempDir dir;
};

TEST_F(Hold, FileCannotChangeBetweenVerificationAndLoad)
{
    std::string path = copy("maker_at.dll");
    kt_dl_handle h = kt_dl_load(path.c_str(), kMaker);
    ASSERT_NE(h, nullptr) << joined(logged());
    // One try, because just one request goes through win_verify_trust. The time-stamp request uses
    // win_verify_trust_ex, which is not replaced here.
    EXPECT_EQ(g_during_verify.writes, 1);
    EXPECT_EQ(g_during_verify.writes_refused, 1);
    EXPECT_EQ(g_during_verify.deletes_refused, 1);
    EXPECT_EQ(g_before_load.writes_refused, 1);
    EXPECT_EQ(g_before_load.deletes_refused, 1);
    EXPECT_EQ(kt_dl_unload(h), 0);
    EXPECT_TRUE(DeleteFileA(path.c_str()));  // released
}

TEST_F(Hold, ReleasedAfterRefusal)
{
    std::string path = copy("maker_before.dll");
    EXPECT_EQ(kt_dl_load(path.c_str(), kMaker), nullptr);
    EXPECT_EQ(g_during_verify.writes_refused, 1);
    EXPECT_EQ(g_before_load.writes, 0);
    // Share mode 0 asks to be the only opener, so this fails while any other handle to the file is
    // still open.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST_F(Hold, RefusedWhenTheFileCannotBeHeld)
{
    std::string path = copy("maker_at.dll");
    // This writer shares everything, so the conflict arises from the loader's own open, which does
    // not allow a writer beside it.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kt_dl_load(path.c_str(), kMaker), nullptr);
    CloseHandle(writer);
    std::string missing = dir.file("missing.dll");
    EXPECT_EQ(kt_dl_load(missing.c_str(), kMaker), nullptr);
    EXPECT_EQ(joined(logged()),
              joined({"error: unable to open (" + path + ") for verification: " + std::to_string(ERROR_SHARING_VIOLATION),
                      "error: unable to open (" + missing + ") for verification: " +
                          std::to_string(ERROR_FILE_NOT_FOUND)}));
    // Neither the trust call nor the load was reached: a file that cannot be held is refused
    // before it is verified.
    EXPECT_EQ(g_during_verify.writes + g_before_load.writes, 0);
    EXPECT_EQ(counts().stores, 0);
}

// ---------------------------------------------------------------------------
// What is loaded is what was verified: the path may not change under the
// check, and the module mapped must be the file checked.

// A final component without an extension would get ".dll" appended by the
// loader: the maker-signed "corvexlib" verifies, the unsigned "corvexlib.dll"
// beside it would be loaded.
TEST_F(Loader, NameWithoutExtensionRefused)
{
    std::string path = signed_file("noext/corvexlib");
    std::string dll = path + ".dll";
    EXPECT_EQ(kt_dl_load(path.c_str(), kMaker), nullptr);
    EXPECT_EQ(joined(logged()), "error: file name without extension, to which the loader would append \".dll\": "
                                "not loading library (" + path + ")");
    EXPECT_EQ(GetModuleHandleA(dll.c_str()), nullptr);
    EXPECT_EQ(g_loads, 0);
}

// A folder on the path that is a link (to Windows programs a reparse point
// under Wine; a junction or symbolic link on Windows) could be re-pointed
// between the check and the load. The same file through the folder itself
// loads.
TEST_F(Loader, ReparsePointOnThePathRefused)
{
    std::string linked = signed_file("linked/maker_at.dll");
    EXPECT_EQ(kt_dl_load(linked.c_str(), kMaker), nullptr);
    std::string folder = signed_file("linked");
    EXPECT_EQ(joined(logged()), "error: path component (" + folder +
                                    ") is a reparse point or not a folder, not loading library (" + linked + ")");
    EXPECT_EQ(g_loads, 0);
    EXPECT_EQ(counts().stores, 0);

    kt_test::received().clear();
    kt_dl_handle h = kt_dl_load(signed_file("real/maker_at.dll").c_str(), kMaker);
    ASSERT_NE(h, nullptr) << joined(logged());
    EXPECT_EQ(kt_dl_unload(h), 0);
}

// The folder renamed and replaced after the check and before the load, by
// the swapped load_library: where the folders cannot be renamed while held
// (Windows) the genuine file loads; where they can (Wine) the module is
// found not to be the file verified, unloaded and refused.
std::wstring g_swap_folder, g_planted;
BOOL g_swapped;
HMODULE WINAPI swap_folder_then_load(LPCWSTR path)
{
    g_loads++;
    g_swapped = MoveFileW(g_swap_folder.c_str(), (g_swap_folder + L".old").c_str());
    if (g_swapped) {
        EXPECT_TRUE(CreateDirectoryW(g_swap_folder.c_str(), nullptr) && CopyFileW(g_planted.c_str(), path, TRUE));
    }
    return LoadLibraryW(path);
}

TEST_F(Loader, FolderSwappedBetweenCheckAndLoad)
{
    kt_test::TempDir dir;
    std::string folder = dir.file("lib");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    std::string path = folder + "\\maker_at.dll";
    ASSERT_TRUE(kt_test::write_file(path, kt_test::read_file(signed_file("maker_at.dll"))));
    std::string planted = dir.file("planted.dll");
    ASSERT_TRUE(kt_test::write_file(planted, kt_test::read_file(signed_file("unsigned.dll"))));
    g_swap_folder = std::wstring(folder.begin(), folder.end());
    g_planted = std::wstring(planted.begin(), planted.end());
    use_load_library(swap_folder_then_load);

    kt_dl_handle h = kt_dl_load(path.c_str(), kMaker);
    EXPECT_EQ(g_loads, 1);
    if (!g_swapped) {
        ASSERT_NE(h, nullptr) << joined(logged());
        EXPECT_EQ(kt_dl_unload(h), 0);
        return;
    }
    EXPECT_EQ(h, nullptr);
    std::vector<std::string> got = logged();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "error: loaded module is not the file verified, unloaded (" + path + ")");
    EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr);
    kt_verify_reason why = {-1, 1, "unset"};
    kt_verify_last_reason(&why);
    EXPECT_EQ(why.code, KT_VERIFY_LOAD_MISMATCH);
}

}  // namespace

namespace {

// Each message carries the function and source-file name of its call: read
// back from the event-log output.
TEST_F(Loader, MessagesNameTheirFunctionAndSource)
{
    if (!kt_test::EventTrace::available())
        GTEST_SKIP() << "runs under wine-run --eventlog";
    ASSERT_GE(kt_log_init_ex(KT_LOG_ALL, 0, 0, nullptr, nullptr, "trust"), 0);  // 1: applied again
    size_t mark = kt_test::EventTrace::mark();
    std::string path = signed_file("maker_after.dll");
    kt_dl_handle h = kt_dl_load(path.c_str(), kMaker);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kt_dl_getfunc(h, "kt_fixture_missing"), nullptr);
    kt_dl_unload(h);

    std::vector<std::string> got;
    for (const kt_test::ReportedEvent &e : kt_test::EventTrace::since(mark)) {
        auto field = [&](const char *name) {
            size_t at = e.text.find(name);
            if (at == std::string::npos)
                return std::string("?");
            at += strlen(name);
            return e.text.substr(at, e.text.find('\n', at) - at);
        };
        got.push_back(field("File: ") + " " + field("Function: "));
    }
    EXPECT_EQ(joined(got), joined({"kt_file_verify_win kt_file_verify_with_killdate",
                                   "kt_file_verify_win check_signature_by_file",
                                   "kt_file_verify_win check_signer_by_file",
                                   "kt_file_verify_win kt_file_verify_with_killdate",
                                   "kt_file_verify_win GetTimestamp",
                                   "kt_file_verify_win GetTimestampFromFileSignatureByOID",
                                   "kt_dlhandler kt_dl_load",
                                   "kt_dlhandler kt_dl_load",
                                   "kt_dlhandler kt_dl_load",
                                   "kt_dlhandler kt_dl_getfunc"}));
}

}  // namespace
