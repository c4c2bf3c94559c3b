#include "PluginLogging.h"

#include "kt_log.h"

namespace {

const int kLogFileSizeId = 9;  // LogFileSize, in mebibytes
const int kLogTraceId = 10;    // LogTrace: non-zero adds trace messages

// The two logging parameters of the posture configuration. Until the
// configuration reader exists these are the values a missing configuration
// file gives (its built-in defaults); the reader replaces this class and
// keeps the call: code of the lookup, number untouched on -1.
class LoggingParameters {
public:
    int GetNumericParameter(int id, long &number) const
    {
        switch (id) {
        case kLogFileSizeId:
            number = 5;
            return 1;
        case kLogTraceId:
            number = 0;
            return 1;
        default:
            return -1;
        }
    }
};

}  // namespace

int InitPluginLogging(const char *appName)
{
    LoggingParameters config;

    long level = 0;
    config.GetNumericParameter(kLogTraceId, level);
    int mask = level != 0 ? KT_LOG_ALL : (KT_LOG_ERROR | KT_LOG_WARN | KT_LOG_INFO | KT_LOG_DEBUG);
    int started = kt_log_init_ex(mask, 0, 0, nullptr, nullptr, appName);
    if (started < 0)
        return started;

    long size = 0;
    config.GetNumericParameter(kLogFileSizeId, size);
    // Unsigned 32-bit product: only its low 32 bits count, so 4096 MiB
    // becomes 0, which the logger refuses like any 0.
    kt_log_set_max_size(static_cast<unsigned>(size) << 20);
    return 0;
}
