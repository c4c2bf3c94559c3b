// The storage paths under the prefix's real all-users folder, under a folder
// the lookup is made to give, and with the lookup failing.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigData.h"
#include "StoragePath.h"
#include "config_file.h"
#include "path_fixture.h"

using kt_test::FolderSeam;
using kt_test::LogCapture;
using kt_test::LogRecord;

namespace {

// The one record each failed folder lookup leaves. It names GetProgramDataPath whichever function
// was called, because the other two build on that one.
const LogRecord kNoFolder = kt_test::expected_record("StoragePath", "StoragePath::GetProgramDataPath", 259, "error",
                                                     "Couldn't retreive appdata directory");

class StoragePathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        // Without a hook the real lookup still answers and the seam only notes the calls, so a
        // test that needs another answer sets FolderSeam::hook itself.
        FolderSeam::install();
    }
    void TearDown() override { FolderSeam::remove(); }

    LogCapture log_;
};

// True for folders as well as files.
bool exists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST_F(StoragePathTest, PathsUnderTheAllUsersFolder)
{
    const std::string folder = kt_test::common_appdata();
    ASSERT_STRCASEEQ(folder.c_str(), "C:\\ProgramData");
    const std::string program = folder + "\\Corvex\\Corvex Tidelink Wayfarer";
    // The folder may already be there from something else, so the check at the end is that its
    // state has not changed, not that it is absent.
    const bool had_maker = exists(folder + "\\Corvex");

    EXPECT_EQ(StoragePath::GetProgramDataPath(), program);
    EXPECT_EQ(StoragePath::GetPostureDataPath(), program + "\\Pelora Posture");
    EXPECT_EQ(StoragePath::GetPostureFilePath("PeloraPostureCFG.xml"),
              program + "\\Pelora Posture\\PeloraPostureCFG.xml");
    // An empty name still gets the separator, so the result ends in a backslash.
    EXPECT_EQ(StoragePath::GetPostureFilePath(""), program + "\\Pelora Posture\\");

    // Each call asks for the folder again, without creating it; nothing is
    // made on disk.
    ASSERT_EQ(FolderSeam::lookups.size(), 4u);
    for (const auto &l : FolderSeam::lookups) {
        // Checked for each of the four calls above, as each path function does its own lookup and
        // passes the same arguments.
        EXPECT_EQ(l.csidl, 0x23);
        EXPECT_EQ(l.create, FALSE);
    }
    EXPECT_EQ(exists(folder + "\\Corvex"), had_maker);
    EXPECT_TRUE(log_.take().empty());
}

TEST_F(StoragePathTest, TheFolderAsTheLookupGivesIt)
{
    // A folder on another drive shows that the paths follow the lookup's answer and contain no
    // fixed root.
    FolderSeam::hook = [](LPWSTR path, int, BOOL) -> BOOL {
        wcscpy(path, L"D:\\Data");
        return TRUE;
    };
    EXPECT_EQ(StoragePath::GetPostureFilePath("PeloraPostureCFG.xml"),
              "D:\\Data\\Corvex\\Corvex Tidelink Wayfarer\\Pelora Posture\\PeloraPostureCFG.xml");
    EXPECT_EQ(StoragePath::GetPostureFilePath("a b.txt"),
              "D:\\Data\\Corvex\\Corvex Tidelink Wayfarer\\Pelora Posture\\a b.txt");
}

TEST_F(StoragePathTest, FailedLookupGivesRelativePathsAndAnErrorEachCall)
{
    FolderSeam::hook = FolderSeam::fail;
    EXPECT_EQ(StoragePath::GetProgramDataPath(), "");
    EXPECT_EQ(log_.take(), std::vector<LogRecord>{kNoFolder});
    // The maker and product folders are missing too: on failure the program path is empty as a
    // whole, and only the later parts are appended to it.
    EXPECT_EQ(StoragePath::GetPostureDataPath(), "\\Pelora Posture");
    EXPECT_EQ(log_.take(), std::vector<LogRecord>{kNoFolder});
    EXPECT_EQ(StoragePath::GetPostureFilePath("PeloraPostureCFG.xml"), "\\Pelora Posture\\PeloraPostureCFG.xml");
    EXPECT_EQ(log_.take(), std::vector<LogRecord>{kNoFolder});
    EXPECT_EQ(StoragePath::GetPostureFilePath(""), "\\Pelora Posture\\");
    EXPECT_EQ(log_.take(), std::vector<LogRecord>{kNoFolder});
}

// Without the folder the composed path has no root and would name
// "\Pelora Posture\PeloraPostureCFG.xml" on the current drive, a folder any
// local user can create: the reader must not read it, and keeps its defaults.
TEST_F(StoragePathTest, ReaderWithoutTheFolderReadsNoPathWithoutARoot)
{
    char old_cwd[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryA(sizeof old_cwd, old_cwd), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    const std::string planted_dir = "C:\\Pelora Posture";
    const std::string planted = planted_dir + "\\PeloraPostureCFG.xml";
    struct Cleanup {
        std::string dir, cwd;
        ~Cleanup()
        {
            kt_test::remove_tree(dir);
            SetCurrentDirectoryA(cwd.c_str());
        }
    } cleanup{planted_dir, old_cwd};
    ASSERT_TRUE(CreateDirectoryA(planted_dir.c_str(), nullptr));
    ASSERT_TRUE(kt_test::write_file(planted, "<cfg><LogTrace>1</LogTrace></cfg>"));
    ASSERT_TRUE(exists("\\Pelora Posture\\PeloraPostureCFG.xml")) << "the planted file is not on the current drive";

    FolderSeam::hook = FolderSeam::fail;
    ConfigData config;
    EXPECT_EQ(log_.take(), (std::vector<LogRecord>{kNoFolder, kt_test::not_found()}));
    long n = -1;
    EXPECT_EQ(config.GetNumericParameter(ConfigParameter::LogTrace, n), 1);
    EXPECT_EQ(n, 0) << "the file without a root was read";
    EXPECT_EQ(log_.take(), (std::vector<LogRecord>{kNoFolder, kt_test::not_found()}));
}
