// The logger's encrypt exemption reads the application name recorded by the
// path tree, once: its own program, since the answer is kept for the
// process.
#include <gtest/gtest.h>

#include "kt_log.h"
#include "kt_path.h"
#include "log_fixture.h"
#include "path_fixture.h"

using kt_test::collect;
using kt_test::FolderSeam;
using kt_test::LoggerTest;
using kt_test::received;

TEST_F(LoggerTest, ExemptNameSendsFlaggedMessagesToPlainOutputs)
{
    // Lookups fail, so recording the name makes no directory.
    FolderSeam::install();
    FolderSeam::hook = FolderSeam::fail;
    EXPECT_EQ(kt_path_init("Corvex Sentrel", 0), -1);
    ASSERT_STREQ(kt_path_get_appname(), "Corvex Sentrel");

    ASSERT_EQ(kt_log_init_ex(0, 0, 31, nullptr, collect, "app"), 0);
    kt_log_msg(KT_LOG_INFO, 1, "f", "fn", 1, "flagged, exempt");
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].text, "flagged, exempt");

    // The answer stays, whatever name the path tree records later.
    EXPECT_EQ(kt_path_init("Corvex Tidelink Wayfarer", 0), -1);
    received().clear();  // what the failed init reported
    kt_log_msg(KT_LOG_INFO, 1, "f", "fn", 1, "still exempt");
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].text, "still exempt");
    FolderSeam::remove();
}
