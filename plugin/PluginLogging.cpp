#include "PluginLogging.h"

#include "ConfigData.h"
#include "kt_log.h"

int InitPluginLogging(const char *appName)
{
    // Reads the configuration file; a missing or unreadable one gives the
    // built-in defaults (trace off, 5 MiB).
    ConfigData config;

    long level = 0;
    // LogTrace: non-zero adds trace messages.
    config.GetNumericParameter(ConfigParameter::LogTrace, level);
    int mask = level != 0 ? KT_LOG_ALL : (KT_LOG_ERROR | KT_LOG_WARN | KT_LOG_INFO | KT_LOG_DEBUG);
    int started = kt_log_init_ex(mask, 0, 0, nullptr, nullptr, appName);
    if (started < 0)
        return started;

    long size = 0;
    // LogFileSize, in mebibytes.
    config.GetNumericParameter(ConfigParameter::LogFileSize, size);
    // Unsigned 32-bit product: only its low 32 bits count, so 4096 MiB
    // becomes 0, which the logger refuses like any 0.
    kt_log_set_max_size(static_cast<unsigned>(size) << 20);
    return 0;
}
