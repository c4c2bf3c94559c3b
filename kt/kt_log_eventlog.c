/* The logger's event-log output: one event per text, under the application
 * name as event source, registered and deregistered around every event. */
#include "kt_log_internal.h"

#include <string.h>

#include "tpeloractrl_messages.h"

static const kt_log_eventlog_api g_real_api = {
    .register_source = RegisterEventSourceW,
    .report = ReportEventW,
    .deregister = DeregisterEventSource,
};
static kt_log_eventlog_api g_api = g_real_api;

void kt_log_eventlog_set_api(const kt_log_eventlog_api *api)
{
    g_api = api ? *api : g_real_api;
}

const kt_log_eventlog_api *kt_log_eventlog_real_api(void)
{
    return &g_real_api;
}

void kt_log_write_eventlog(int level, const char *text)
{
    if (!text || !kt_log_is_running())
        return;

    /* Texts reach here from the 8192-byte output buffer at most; one narrow
     * byte never makes more than one UTF-16 unit. */
    wchar_t wtext[KT_LOG_OUT_SIZE];
    unsigned int length = kt_strnlen(text, KT_LOG_OUT_SIZE - 1);
    kt_str_to_wide(wtext, text, length + 1);

    wchar_t source[KT_PATH_SIZE];
    source[0] = L'\0';
    kt_log_state *s = kt_log_acquire();
    if (s) {
        kt_str_to_wide(source, s->app_name, kt_strnlen(s->app_name, KT_PATH_SIZE - 1) + 1);
        kt_log_release();
    }

    HANDLE log = g_api.register_source(NULL, source);
    if (!log)
        return;
    LPCWSTR strings[1] = {wtext};
    g_api.report(log, kt_log_event_type(level), TPELORA_CATEGORY_PLUGIN, TPELORA_MSG_RECORD, NULL, 1, 0, strings, NULL);
    g_api.deregister(log);
}
