// A stopped logger before and after every test, a callback output that
// collects what it receives, and what the logger writes of the calling thread.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kt_log.h"

namespace kt_test {

// The plain warning an encrypting file holds where flagged records could
// not go into it (kt_log, "kt_log_encrypt_text", line 1830, warn).
inline const char *lost_record_notice()
{
    return "A record could not be encrypted and was dropped, as are the ones after it until one can be written";
}

// The thread id as a record gives it after "Thread Id: 0x" (upper-case hex).
inline std::string hex_thread_id()
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%lX", GetCurrentThreadId());
    return buf;
}

struct Received {
    int level;
    std::string text;
};

// What collect() was given since the test began.
inline std::vector<Received> &received()
{
    static std::vector<Received> r;
    return r;
}

inline void collect(int level, const char *text) { received().push_back({level, text ? text : "(null)"}); }

// Declared after a test's temporary folder: stops the logger, closing its
// file, before the folder is removed.
struct StopLoggerFirst {
    ~StopLoggerFirst() { kt_log_free(); }
};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kt_log_free();
        received().clear();
    }
    void TearDown() override { kt_log_free(); }
};

}  // namespace kt_test
