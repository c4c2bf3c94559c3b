// The path tree against the real shell folders of the Wine prefix, and
// through the seam over the shell call for the lookups that fail. Each test
// works on an application name of its own and removes the directories it
// made.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kt_path.h"
#include "path_fixture.h"
#include "test_support.h"

using kt_test::creating;
using kt_test::creation_failed;
using kt_test::FolderSeam;
using kt_test::LogCapture;
using kt_test::LogRecord;
using kt_test::not_established;
using kt_test::path_record;
using kt_test::shell_folder;
using kt_test::without_lines;

namespace {

bool is_dir(const std::string &path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

class PathTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        FolderSeam::install();
        local_ = shell_folder(CSIDL_LOCAL_APPDATA);
        program_files_ = shell_folder(CSIDL_PROGRAM_FILES);
        ASSERT_FALSE(local_.empty());
        ASSERT_FALSE(program_files_.empty());
        local_maker_ = local_ + "\\Corvex";
        pf_maker_ = program_files_ + "\\Corvex";
        had_local_maker_ = is_dir(local_maker_);
        had_pf_maker_ = is_dir(pf_maker_);
        static int counter = 0;
        name_ = "kt_path test " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        root_ = local_maker_ + "\\" + name_;
        predeploy_ = pf_maker_ + "\\" + name_;
        ASSERT_FALSE(is_dir(root_));
        ASSERT_FALSE(is_dir(predeploy_));
    }
    void TearDown() override
    {
        FolderSeam::remove();
        kt_test::remove_tree(root_);
        kt_test::remove_tree(predeploy_);
        // The maker directories only when this test made them (and nothing
        // else is in them).
        if (!had_local_maker_)
            RemoveDirectoryA(local_maker_.c_str());
        if (!had_pf_maker_)
            RemoveDirectoryA(pf_maker_.c_str());
    }

    // The records the creation of the whole per-user tree gives, in order.
    std::vector<LogRecord> tree_created() const
    {
        std::vector<LogRecord> want;
        if (!had_local_maker_)
            want.push_back(creating(local_maker_));
        for (const char *dir : {"", "\\lib", "\\bin", "\\log"})
            want.push_back(creating(root_ + dir));
        return want;
    }

    std::string predeploy_path() const
    {
        char buf[4096];
        EXPECT_EQ(kt_path_get_predeploy(buf, sizeof buf), 0);
        return buf;
    }

    LogCapture log_;
    std::string local_, program_files_, local_maker_, pf_maker_, name_, root_, predeploy_;
    bool had_local_maker_ = false, had_pf_maker_ = false;
};

}  // namespace

// The one rooted-path rule: the configuration reader reads a file only at a
// rooted path, the loader loads only from a drive root without "..".
TEST(PathRoot, Rule)
{
    struct {
        const char *path;
        int root;
    } cases[] = {
        {"C:\\ProgramData\\x.xml", KT_PATH_ROOT_DRIVE},
        {"7:\\x", KT_PATH_ROOT_DRIVE},  // any first character
        {"C:\\", KT_PATH_ROOT_DRIVE},
        {"C:\\lib\\..\\x.dll", KT_PATH_ROOT_DRIVE},  // ".." is the loader's own refusal
        {"\\\\server\\share\\x.xml", KT_PATH_ROOT_NETWORK},
        {"\\\\", KT_PATH_ROOT_NETWORK},
        {"\\Pelora Posture\\PeloraPostureCFG.xml", KT_PATH_ROOT_NONE},  // the current drive's
        {"\\", KT_PATH_ROOT_NONE},
        {"C:/ProgramData/x.xml", KT_PATH_ROOT_NONE},
        {"C:x.xml", KT_PATH_ROOT_NONE},
        {"C:", KT_PATH_ROOT_NONE},
        {"x.xml", KT_PATH_ROOT_NONE},
        {"", KT_PATH_ROOT_NONE},
        {nullptr, KT_PATH_ROOT_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kt_path_root(c.path), c.root) << (c.path ? c.path : "(null)");
}

TEST(PathIsAbsolute, Rule)
{
    struct {
        const char *path;
        int absolute;
    } cases[] = {
        {"C:\\lib\\x.dll", 1},
        {"z:\\x.dll", 1},
        {"7:\\x", 1},  // any first character
        {"C:\\", 1},
        {"C:\\a.b\\c..d", 0},
        {"C:\\lib\\..\\x.dll", 0},
        {"C:\\..", 0},
        {"C:/lib/x.dll", 0},
        {"C:lib\\x.dll", 0},
        {"\\\\server\\share\\x.dll", 0},
        {"\\lib\\x.dll", 0},
        {"lib\\x.dll", 0},
        {"x.dll", 0},
        {"C:", 0},
        {"C", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kt_path_is_absolute(c.path), c.absolute) << (c.path ? c.path : "(null)");
}

TEST_F(PathTreeTest, FolderGettersGiveTheShellsFolders)
{
    char buf[4096];
    ASSERT_EQ(kt_path_get_local_appdata(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), local_);
    ASSERT_EQ(kt_path_get_common_appdata(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), shell_folder(CSIDL_COMMON_APPDATA));
    // The prefix's all-users folder, as the configuration tests rely on.
    EXPECT_STRCASEEQ(buf, "C:\\ProgramData");
    ASSERT_EQ(kt_path_get_program_files(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), program_files_);

    // Each asked once, with its folder value and create flag, no owner.
    ASSERT_EQ(FolderSeam::lookups.size(), 3u);
    EXPECT_EQ(FolderSeam::lookups[0].csidl, 0x1c);
    EXPECT_EQ(FolderSeam::lookups[0].create, TRUE);
    EXPECT_EQ(FolderSeam::lookups[1].csidl, 0x23);
    EXPECT_EQ(FolderSeam::lookups[1].create, FALSE);
    EXPECT_EQ(FolderSeam::lookups[2].csidl, 0x26);
    EXPECT_EQ(FolderSeam::lookups[2].create, TRUE);
    for (const auto &l : FolderSeam::lookups)
        EXPECT_FALSE(l.owner);
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(PathTreeTest, FolderGettersRefuseBadBuffersAndCutToSize)
{
    ASSERT_EQ(kt_path_init(name_.c_str(), 0), 0);  // a predeploy path to cut
    using Getter = int (*)(char *, int);
    for (Getter get : {kt_path_get_local_appdata, kt_path_get_common_appdata, kt_path_get_program_files,
                       kt_path_get_predeploy}) {
        char buf[8] = "keep";
        EXPECT_EQ(get(nullptr, 10), -1);
        EXPECT_EQ(get(buf, 0), -1);
        EXPECT_EQ(get(buf, -1), -1);
        EXPECT_STREQ(buf, "keep");
        // Cut to size - 1 characters, and still a success.
        EXPECT_EQ(get(buf, 4), 0);
        EXPECT_EQ(std::strlen(buf), 3u);
        EXPECT_EQ(get(buf, 1), 0);
        EXPECT_STREQ(buf, "");
    }
    char buf[8];
    ASSERT_EQ(kt_path_get_common_appdata(buf, 4), 0);
    EXPECT_EQ(std::string(buf), shell_folder(CSIDL_COMMON_APPDATA).substr(0, 3));
    // Refused before the shell is asked.
    FolderSeam::lookups.clear();
    kt_path_get_local_appdata(nullptr, 10);
    kt_path_get_common_appdata(buf, 0);
    EXPECT_TRUE(FolderSeam::lookups.empty());
}

TEST_F(PathTreeTest, LocalLookupFallsBackToRoaming)
{
    FolderSeam::hook = [](LPWSTR path, int csidl, BOOL create) -> BOOL {
        return csidl == CSIDL_LOCAL_APPDATA ? FALSE : SHGetSpecialFolderPathW(nullptr, path, csidl, create);
    };
    char buf[4096];
    ASSERT_EQ(kt_path_get_local_appdata(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), shell_folder(CSIDL_APPDATA));
    ASSERT_EQ(FolderSeam::lookups.size(), 2u);
    EXPECT_EQ(FolderSeam::lookups[0].csidl, 0x1c);
    EXPECT_EQ(FolderSeam::lookups[1].csidl, 0x1a);
    EXPECT_EQ(FolderSeam::lookups[1].create, TRUE);
}

TEST_F(PathTreeTest, FailedLookupsLeaveTheBufferAlone)
{
    FolderSeam::hook = FolderSeam::fail;
    using Getter = int (*)(char *, int);
    for (Getter get : {kt_path_get_local_appdata, kt_path_get_common_appdata, kt_path_get_program_files}) {
        char buf[16] = "untouched";
        EXPECT_EQ(get(buf, sizeof buf), -1);
        EXPECT_STREQ(buf, "untouched");
    }
    // The local lookup tried both folders.
    ASSERT_EQ(FolderSeam::lookups.size(), 4u);
    EXPECT_EQ(FolderSeam::lookups[1].csidl, 0x1a);

    // Only an answer of exactly 1 counts: another non-zero answer, even with
    // a path written, is a failure.
    FolderSeam::hook = [](LPWSTR path, int, BOOL) -> BOOL {
        wcscpy(path, L"C:\\written");
        return 2;
    };
    char buf[16] = "untouched";
    EXPECT_EQ(kt_path_get_common_appdata(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(PathTreeTest, FolderIsGivenInTheAnsiCodePage)
{
    static const wchar_t kFolder[] = L"C:\\D\u00e4t\u00e4 \u00e9t\u00e9";
    FolderSeam::hook = [](LPWSTR path, int, BOOL) -> BOOL {
        wcscpy(path, kFolder);
        return TRUE;
    };
    char want[64] = {0};
    WideCharToMultiByte(CP_ACP, 0, kFolder, -1, want, sizeof want, nullptr, nullptr);
    char buf[64];
    ASSERT_EQ(kt_path_get_program_files(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, want);
}

TEST_F(PathTreeTest, InitCreatesThePerUserTreeInOrder)
{
    ASSERT_EQ(kt_path_init(name_.c_str(), 0), 0);
    EXPECT_STREQ(kt_path_get_appname(), name_.c_str());
    EXPECT_EQ(without_lines(log_.take()), tree_created());
    for (const char *dir : {"", "\\lib", "\\bin", "\\log"})
        EXPECT_TRUE(is_dir(root_ + dir)) << root_ + dir;
    // The predeploy directory is composed but neither created nor needed.
    EXPECT_EQ(predeploy_path(), predeploy_ + "\\");
    EXPECT_FALSE(is_dir(predeploy_));
}

TEST_F(PathTreeTest, SecondInitFindsTheTreeAndIsSilent)
{
    ASSERT_EQ(kt_path_init(name_.c_str(), 0), 0);
    log_.take();
    ASSERT_EQ(kt_path_init(name_.c_str(), 0), 0);
    EXPECT_TRUE(log_.take().empty());
    ASSERT_EQ(kt_path_set_location(0), 0);
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(PathTreeTest, PredeployLocationNeedsThePredeployDirectory)
{
    EXPECT_EQ(kt_path_init(name_.c_str(), KT_PATH_LOCATION_PREDEPLOY), -1);
    std::vector<LogRecord> want = tree_created();
    want.push_back(path_record("kt_path_set_location", "error",
                               "Corvex predeploy directory corrupt (" + predeploy_ + "\\)"));
    want.push_back(not_established(name_));
    EXPECT_EQ(without_lines(log_.take()), want);
    // The per-user tree was made all the same; the name is recorded.
    EXPECT_TRUE(is_dir(root_ + "\\log"));
    EXPECT_STREQ(kt_path_get_appname(), name_.c_str());

    // With the installation directory in place, the same call succeeds.
    ASSERT_TRUE(CreateDirectoryA(pf_maker_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CreateDirectoryA(predeploy_.c_str(), nullptr));
    EXPECT_EQ(kt_path_init(name_.c_str(), KT_PATH_LOCATION_PREDEPLOY), 0);
    EXPECT_EQ(kt_path_set_location(KT_PATH_LOCATION_PREDEPLOY), 0);
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(PathTreeTest, OtherLocationsIgnoreThePredeployDirectory)
{
    for (int location : {0, 1, 3, -1}) {
        EXPECT_EQ(kt_path_init(name_.c_str(), location), 0) << location;
        EXPECT_EQ(kt_path_set_location(location), 0) << location;
    }
    EXPECT_EQ(without_lines(log_.take()), tree_created());
    EXPECT_FALSE(is_dir(predeploy_));
}

TEST_F(PathTreeTest, UncreatableRootFailsTheInit)
{
    // A file where the root directory belongs.
    ASSERT_TRUE(CreateDirectoryA(local_maker_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(kt_test::write_file(root_, "not a directory"));
    EXPECT_EQ(kt_path_init(name_.c_str(), 0), -1);
    std::vector<LogRecord> want = {
        creating(root_),
        creation_failed(root_),
        path_record("path_tree_init", "error", "unable to create root directory (" + root_ + ")."),
        not_established(name_),
    };
    EXPECT_EQ(without_lines(log_.take()), want);

    // The predeploy check runs after a failed tree as well.
    EXPECT_EQ(kt_path_init(name_.c_str(), KT_PATH_LOCATION_PREDEPLOY), -1);
    want.insert(want.end() - 1, path_record("kt_path_set_location", "error",
                                            "Corvex predeploy directory corrupt (" + predeploy_ + "\\)"));
    EXPECT_EQ(without_lines(log_.take()), want);
}

TEST_F(PathTreeTest, UncreatableSubdirectoryFailsTheInitAtThatLevel)
{
    const char *const subdirs[] = {"lib", "bin", "log"};
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(subdirs[failing]);
        kt_test::remove_tree(root_);
        ASSERT_TRUE(CreateDirectoryA(local_maker_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateDirectoryA(root_.c_str(), nullptr));
        // The levels before the failing one exist already; a file takes
        // the failing one's place.
        for (int i = 0; i < failing; ++i)
            ASSERT_TRUE(CreateDirectoryA((root_ + "\\" + subdirs[i]).c_str(), nullptr));
        const std::string blocked = root_ + "\\" + subdirs[failing];
        ASSERT_TRUE(kt_test::write_file(blocked, "not a directory"));
        log_.take();

        EXPECT_EQ(kt_path_init(name_.c_str(), 0), -1);
        std::vector<LogRecord> want = {
            creating(blocked),
            creation_failed(blocked),
            path_record("path_tree_init", "error", std::string("unable to create ") + subdirs[failing] + " directory."),
            not_established(name_),
        };
        EXPECT_EQ(without_lines(log_.take()), want);
        // Nothing after the failing level was made.
        for (int i = failing + 1; i < 3; ++i)
            EXPECT_FALSE(is_dir(root_ + "\\" + subdirs[i]));
    }
}

TEST_F(PathTreeTest, NullNameChangesNothing)
{
    ASSERT_EQ(kt_path_init(name_.c_str(), 0), 0);
    const std::string predeploy = predeploy_path();
    log_.take();
    FolderSeam::lookups.clear();

    EXPECT_EQ(kt_path_init(nullptr, 0), -1);
    EXPECT_EQ(without_lines(log_.take()),
              std::vector<LogRecord>{path_record("kt_path_init", "error", "no appname specified.")});
    EXPECT_STREQ(kt_path_get_appname(), name_.c_str());
    EXPECT_EQ(predeploy_path(), predeploy);
    EXPECT_TRUE(FolderSeam::lookups.empty());
}

TEST_F(PathTreeTest, NullRootAndNullPathAreRefused)
{
    EXPECT_EQ(path_tree_init(nullptr), -1);
    EXPECT_EQ(without_lines(log_.take()),
              std::vector<LogRecord>{path_record("path_tree_init", "error", "no root specified")});
    EXPECT_EQ(create_path(nullptr), -1);
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(PathTreeTest, FailedLookupsKeepTheStaleTree)
{
    ASSERT_EQ(kt_path_init(name_.c_str(), 0), 0);
    const std::string predeploy = predeploy_path();
    log_.take();

    // Every lookup fails from now on: a new name is recorded, but root and
    // predeploy stay as the first call composed them, so the existing tree
    // passes and no directory of the new name is made.
    FolderSeam::hook = FolderSeam::fail;
    const std::string other = name_ + " other";
    EXPECT_EQ(kt_path_init(other.c_str(), 0), 0);
    EXPECT_TRUE(log_.take().empty());
    EXPECT_STREQ(kt_path_get_appname(), other.c_str());
    EXPECT_EQ(predeploy_path(), predeploy);
    EXPECT_FALSE(is_dir(local_maker_ + "\\" + other));

    // The stale predeploy path is the one checked.
    EXPECT_EQ(kt_path_init(other.c_str(), KT_PATH_LOCATION_PREDEPLOY), -1);
    std::vector<LogRecord> want = {
        path_record("kt_path_set_location", "error", "Corvex predeploy directory corrupt (" + predeploy + ")"),
        not_established(other),
    };
    EXPECT_EQ(without_lines(log_.take()), want);
}

TEST_F(PathTreeTest, LongNameIsCutTo4095Characters)
{
    // Lookups fail, so nothing is made on disk for the name.
    ASSERT_EQ(kt_path_init(name_.c_str(), 0), 0);
    FolderSeam::hook = FolderSeam::fail;
    const std::string name(5000, 'n');
    EXPECT_EQ(kt_path_init(name.c_str(), 0), 0);
    EXPECT_EQ(std::string(kt_path_get_appname()), name.substr(0, 4095));
}

TEST_F(PathTreeTest, RecordedNameDecidesTheEncryptExemption)
{
    // The logger reads the path tree's name at its first flagged message;
    // a name other than the exempt one keeps flagged messages off the
    // plain outputs (here the event log).
    ASSERT_EQ(kt_path_init(name_.c_str(), 0), 0);
    log_.take();
    kt_log_msg(KT_LOG_INFO, 1, "f", "fn", 1, "flagged");
    kt_log_msg(KT_LOG_INFO, 0, "f", "fn", 1, "plain");
    std::vector<LogRecord> got = log_.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "plain");
}
