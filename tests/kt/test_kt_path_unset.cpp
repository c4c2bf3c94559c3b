// The path tree in a process where no folder lookup ever succeeds: the state
// as the process starts, and the empty root and predeploy paths that follow.
// Its own program, since the state lives for the process; the tests run in
// the order written.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt_path.h"
#include "path_fixture.h"

using kt_test::creating;
using kt_test::creation_failed;
using kt_test::FolderSeam;
using kt_test::LogCapture;
using kt_test::LogRecord;
using kt_test::not_established;
using kt_test::path_record;
using kt_test::without_lines;

namespace {

class UnsetPathTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        FolderSeam::install();
        FolderSeam::hook = FolderSeam::fail;
    }
    void TearDown() override { FolderSeam::remove(); }

    static std::string predeploy()
    {
        char buf[4096];
        EXPECT_EQ(kt_path_get_predeploy(buf, sizeof buf), 0);
        return buf;
    }

    LogCapture log_;
};

}  // namespace

TEST_F(UnsetPathTreeTest, StateStartsEmpty)
{
    EXPECT_STREQ(kt_path_get_appname(), "");
    EXPECT_EQ(predeploy(), "\\");
}

TEST_F(UnsetPathTreeTest, NullNameKeepsTheEmptyName)
{
    EXPECT_EQ(kt_path_init(nullptr, KT_PATH_LOCATION_PREDEPLOY), -1);
    EXPECT_EQ(without_lines(log_.take()),
              std::vector<LogRecord>{path_record("kt_path_init", "error", "no appname specified.")});
    EXPECT_STREQ(kt_path_get_appname(), "");
    EXPECT_TRUE(FolderSeam::lookups.empty());
}

TEST_F(UnsetPathTreeTest, EmptyRootFailsTheInit)
{
    EXPECT_EQ(kt_path_init("Corvex Tidelink Wayfarer", 0), -1);
    // The root was never composed: creating the empty path fails.
    std::vector<LogRecord> want = {
        creating(""),
        creation_failed(""),
        path_record("path_tree_init", "error", "unable to create root directory ()."),
        not_established("Corvex Tidelink Wayfarer"),
    };
    EXPECT_EQ(without_lines(log_.take()), want);
    // The name is recorded all the same.
    EXPECT_STREQ(kt_path_get_appname(), "Corvex Tidelink Wayfarer");
    // compose_paths asked for the local folder (with its roaming fallback)
    // and program files; kt_path_set_location asked for the local one again.
    std::vector<int> asked;
    for (const auto &l : FolderSeam::lookups)
        asked.push_back(l.csidl);
    EXPECT_EQ(asked, (std::vector<int>{0x1c, 0x1a, 0x26, 0x1c, 0x1a}));
}

TEST_F(UnsetPathTreeTest, PredeployIsASingleBackslash)
{
    // A library path built from it ("\tcorvexcrypto.dll") has no drive: the
    // loader refuses it as not absolute.
    EXPECT_EQ(predeploy(), "\\");
    char small[2];
    ASSERT_EQ(kt_path_get_predeploy(small, sizeof small), 0);
    EXPECT_STREQ(small, "\\");

    // The predeploy check looks at that backslash, the current drive's
    // root, which exists: only the root's failure is reported.
    EXPECT_EQ(kt_path_init("Corvex Tidelink Wayfarer", KT_PATH_LOCATION_PREDEPLOY), -1);
    std::vector<LogRecord> got = without_lines(log_.take());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], path_record("path_tree_init", "error", "unable to create root directory ()."));
    EXPECT_EQ(got[3], not_established("Corvex Tidelink Wayfarer"));
}
