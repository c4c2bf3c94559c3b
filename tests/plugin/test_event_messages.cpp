// The DLL's message table and its registration as the event source's message
// file, against the prefix's registry and with the records the logger really
// reports. The tests hold the lock eventlog.source: they rewrite the source
// key and put back what was there.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kt_log.h"
#include "kt_log_internal.h"
#include "test_support.h"

namespace {

// Relative to HKEY_LOCAL_MACHINE. The helpers and the fixture read, write, unlock and delete
// exactly this key, so the saved copy and the restored key stay the same one.
const wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tpeloraagent";
// Passed whole to FormatMessageW, which looks messages up by the full 32-bit identifier.
const DWORD kEventId = 0x40000103;

std::wstring dll_path() { return kt_test::windows_path_w(KT_PLUGIN_DLL); }

// --- The records, as the logger hands them to ReportEventW ----------------

std::vector<std::wstring> g_strings;

// Non-null, so that it reads as a successful registration; the other two fakes ignore the handle,
// so it need not refer to anything.
HANDLE WINAPI record_register(LPCWSTR, LPCWSTR) { return reinterpret_cast<HANDLE>(0x100); }
BOOL WINAPI record_deregister(HANDLE) { return TRUE; }
BOOL WINAPI record_report(HANDLE, WORD, WORD, DWORD, PSID, WORD count, DWORD, LPCWSTR *strings, LPVOID)
{
    // One entry per report, even for a report without strings, so that the size of g_strings
    // counts the reports. Strings after the first are not kept.
    g_strings.push_back(count ? strings[0] : L"");
    return TRUE;
}

// The event's one string for a message the plug-in's logger reports.
std::wstring real_record(const char *message)
{
    // Static, so that the address given to the logger stays valid after this function returns.
    static const kt_log_eventlog_api api = {record_register, record_report, record_deregister};
    // Ends any logger set up earlier before the functions are swapped, so that the initialisation
    // below starts with the fakes in place.
    kt_log_free();
    kt_log_eventlog_set_api(&api);
    g_strings.clear();
    std::wstring text;
    if (kt_log_init_ex(15, 0, 0, nullptr, nullptr, "tpeloraagent") == 0) {
        kt_log_msg(KT_LOG_INFO, 0, "PeloraPostureServicePluginImplWin", "CPeloraPostureServicePlugin::StartService",
                   30, "%s", message);
        // Anything but exactly one report leaves the text empty, as a failed initialisation does;
        // callers must check for that before comparing.
        if (g_strings.size() == 1)
            text = g_strings[0];
    }
    // Freed while the fakes are still installed, so that whatever the logger does on closing
    // reaches them and not the real event log.
    kt_log_free();
    kt_log_eventlog_set_api(nullptr);
    return text;
}

// FormatMessageW from a module's table with the event's strings, as the
// Event Viewer renders a description; empty when the module has no such id.
std::wstring format_event(HMODULE module, DWORD id, const std::vector<std::wstring> &strings)
{
    // The array holds borrowed pointers into strings, which must stay unchanged until
    // FormatMessageW returns.
    std::vector<DWORD_PTR> args;
    for (const std::wstring &s : strings)
        args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
    wchar_t *out = nullptr;
    // The argument-array flag makes the last parameter a plain array of DWORD_PTR despite its
    // va_list type. With no strings there is no array to read, so inserts are ignored instead of
    // being fetched through a null pointer. ALLOCATE_BUFFER stores a new block's address in out,
    // hence the cast of &out.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY | (args.empty() ? FORMAT_MESSAGE_IGNORE_INSERTS : 0),
                             module, id, 0, reinterpret_cast<wchar_t *>(&out), 0,
                             args.empty() ? nullptr : reinterpret_cast<va_list *>(args.data()));
    // Copied by length before the system's buffer is released with LocalFree below.
    std::wstring text = n && out ? std::wstring(out, n) : std::wstring();
    if (out)
        LocalFree(out);
    return text;
}

// Owns one module handle. Loading as a data file gives access to the resources without running
// DllMain or resolving imports. A failed load leaves module null, which callers test. Copying is
// deleted because two owners would free the same handle twice.
struct DataFile {
    explicit DataFile(const std::wstring &path) : module(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~DataFile()
    {
        if (module)
            FreeLibrary(module);
    }
    DataFile(const DataFile &) = delete;
    DataFile &operator=(const DataFile &) = delete;
    HMODULE module;
};

}  // namespace

// Each record goes in as the message's only insert and must come out identical, so the table's
// text may add nothing around it, not even a line end.
TEST(MessageTable, RecordsComeOutAsTheyWereReported)
{
    DataFile dll(dll_path());
    ASSERT_NE(dll.module, nullptr) << GetLastError();
    const std::string long_message(7000, 'x');
    // Line feeds alone and CR LF pairs, insert-like and percent text that the
    // insertion must not interpret, a trailing line end, the longest records.
    for (const char *message : {"Calling PeloraPosture Service Plugin StartService",
                                "first line\nsecond line\r\nthird line\n", "100% done: %1 %2!d! %n %% %0 end",
                                long_message.c_str()}) {
        std::wstring record = real_record(message);
        // This also rejects an empty record, which would equal the empty result of a failed
        // format_event and let the comparison below pass for nothing.
        ASSERT_NE(record.find(L"Function: CPeloraPostureServicePlugin::StartService\n"), std::wstring::npos);
        EXPECT_EQ(format_event(dll.module, kEventId, {record}), record) << message;
    }
}

TEST(MessageTable, CategoryOneIsThePlugInsName)
{
    DataFile dll(dll_path());
    ASSERT_NE(dll.module, nullptr) << GetLastError();
    std::wstring name = format_event(dll.module, 1, {});
    // Category names end with the line end of the compiled table.
    while (!name.empty() && (name.back() == L'\n' || name.back() == L'\r'))
        name.pop_back();
    EXPECT_EQ(name, L"Posture service plug-in");
    // An identifier the table lacks makes format_event return an empty string.
    EXPECT_EQ(format_event(dll.module, 2, {}), L"") << "only one category";
}

namespace {

// --- The source key -------------------------------------------------------

// A value as the test sets and expects it: REG_EXPAND_SZ / REG_SZ text, a
// REG_MULTI_SZ with its strings joined by '|', or a REG_DWORD number.
struct Value {
    DWORD type = REG_NONE;
    std::wstring text;
    DWORD number = 0;
    // Type counts as well: the same text as REG_SZ and as REG_EXPAND_SZ is unequal. The member a
    // type does not use must keep its default, as it does in read_key and the helpers below, or
    // equal values would compare as different.
    bool operator==(const Value &o) const { return type == o.type && text == o.text && number == o.number; }
};
using Values = std::map<std::wstring, Value>;

Value expand_sz(const std::wstring &t) { return {REG_EXPAND_SZ, t, 0}; }
Value dword(DWORD n) { return {REG_DWORD, L"", n}; }
// pelorahost's record of the values it created.
Value created(const std::wstring &names) { return {REG_MULTI_SZ, names, 0}; }
const wchar_t kCreated[] = L"tpeloractrl.Created";

std::string narrow(const std::wstring &w) { return kt_test::ansi(w.c_str()); }

std::string describe(const Values &values)
{
    std::string out;
    for (const auto &v : values)
        out += "  " + narrow(v.first) + " = " +
               (v.second.type == REG_DWORD ? std::to_string(v.second.number)
                                           : "\"" + narrow(v.second.text) + "\" (type " +
                                                 std::to_string(v.second.type) + ")") +
               "\n";
    return out.empty() ? "  (none)\n" : out;
}

// The key's values; false when the key does not exist.
bool read_key(Values &values, DWORD *subkeys = nullptr)
{
    values.clear();
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    if (subkeys)
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        BYTE data[8192];
        DWORD name_len = 256, size = sizeof data - sizeof(wchar_t), type = 0;
        if (RegEnumValueW(key, i, name, &name_len, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        Value v;
        v.type = type;
        if (type == REG_DWORD)
            v.number = *reinterpret_cast<DWORD *>(data);
        else if (type == REG_MULTI_SZ) {
            data[size] = data[size + 1] = 0;
            const wchar_t *w = reinterpret_cast<wchar_t *>(data);
            for (const wchar_t *p = w; *p; p += wcslen(p) + 1)
                v.text += (v.text.empty() ? L"" : L"|") + std::wstring(p);
        } else {
            data[size] = data[size + 1] = 0;
            v.text = reinterpret_cast<wchar_t *>(data);
        }
        values[name] = v;
    }
    RegCloseKey(key);
    return true;
}

void write_key(const Values &values)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto &v : values) {
        if (v.second.type == REG_DWORD)
            RegSetValueExW(key, v.first.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v.second.number), 4);
        else if (v.second.type == REG_MULTI_SZ) {
            std::wstring t = v.second.text;
            for (wchar_t &c : t)
                c = c == L'|' ? L'\0' : c;
            t += std::wstring(2, L'\0');
            RegSetValueExW(key, v.first.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(t.data()),
                           static_cast<DWORD>(t.size() * sizeof(wchar_t)));
        } else
            RegSetValueExW(key, v.first.c_str(), 0, v.second.type, reinterpret_cast<const BYTE *>(v.second.text.c_str()),
                           static_cast<DWORD>((v.second.text.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

// Grants everyone everything again on the key, which a test may have locked.
void unlock_key()
{
    HKEY key;
    // Asks for WRITE_DAC alone, because a key's owner keeps that right even when the access list
    // denies writing. A missing key is no error, since clear() also runs when there is none.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, WRITE_DAC, &key) != ERROR_SUCCESS)
        return;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;KA;;;WD)", SDDL_REVISION_1, &sd, nullptr)) {
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
        LocalFree(sd);
    }
    RegCloseKey(key);
}

using HostRun = kt_test::ProgramRun;

// pelorahost with these arguments, its standard output and error together.
HostRun pelorahost(const std::wstring &args)
{
    return kt_test::run_program(L"\"" + kt_test::windows_path_w(PELORAHOST_EXE) + L"\" " + args);
}

// Puts the source key back as the test found it (values; a key that was not
// there is deleted).
class SourceKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DWORD subkeys = 0;
        // Saved before clear() wipes the key. The result is kept apart from the values because a
        // key without values and a missing key both give an empty map.
        existed_ = read_key(saved_, &subkeys);
        ASSERT_EQ(subkeys, 0u) << "the source key has subkeys, which this test would not put back";
        clear();
    }
    void TearDown() override
    {
        // Removes what the test left before the old values are written, since write_key would
        // otherwise merge them with the leftovers.
        clear();
        if (existed_)
            write_key(saved_);
    }
    static void clear()
    {
        // Access comes first: the access list that LockedKeyIsAFailureWithItsReason sets would
        // refuse the deletion. The results of both deletions are ignored, since there may be
        // nothing to delete.
        unlock_key();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSourceKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
    }
    static std::wstring with_dll(const std::wstring &command) { return L"--dll \"" + dll_path() + L"\" " + command; }

    bool existed_ = false;
    Values saved_;
};

// Kept with the variable unexpanded. The tests compare the raw text, so a registration that wrote
// back the expanded path would fail.
const wchar_t kAgentMessages[] = L"%SystemRoot%\\System32\\tpeloraagent_msg.dll";
const wchar_t kAgentCategories[] = L"C:\\Program Files\\Agent\\categories.dll";

struct Step {
    const wchar_t *command;  // register-eventsource or unregister-eventsource
    bool default_dll;        // without --dll: the DLL beside pelorahost
};

struct RegistrationCase {
    const char *name;
    Values before;  // the key is absent when empty
    std::vector<Step> steps;
    // Needed besides the values, because an empty map alone cannot tell a deleted key from one
    // that stayed without values.
    bool key_after;
    Values after;   // {D} in a text stands for the DLL's full path
};

std::wstring fill(std::wstring text)
{
    // Each pass searches from the start again, so the loop ends only because the DLL's path does
    // not itself contain {D}.
    for (size_t at; (at = text.find(L"{D}")) != std::wstring::npos;)
        text.replace(at, 3, dll_path());
    return text;
}

const Step kRegister = {L"register-eventsource", false};
const Step kUnregister = {L"unregister-eventsource", false};

}  // namespace

TEST_F(SourceKeyTest, RegistrationKeepsWhatOthersRegistered)
{
    const Values ours = {{L"EventMessageFile", expand_sz(L"{D}")},
                         {L"CategoryMessageFile", expand_sz(L"{D}")},
                         {L"CategoryCount", dword(1)},
                         {L"TypesSupported", dword(7)}};
    Values ours_created = ours;
    ours_created[kCreated] = created(L"EventMessageFile|CategoryMessageFile|CategoryCount|TypesSupported");
    const Values agent = {{L"EventMessageFile", expand_sz(kAgentMessages)},
                          {L"CategoryMessageFile", {REG_SZ, kAgentCategories, 0}},
                          {L"CategoryCount", dword(3)},
                          {L"TypesSupported", dword(4)}};
    const Values agent_and_ours = {{L"EventMessageFile", expand_sz(std::wstring(kAgentMessages) + L";{D}")},
                                   // A REG_SZ list stays one.
                                   {L"CategoryMessageFile", {REG_SZ, std::wstring(kAgentCategories) + L";{D}", 0}},
                                   {L"CategoryCount", dword(3)},
                                   {L"TypesSupported", dword(4)}};
    const std::wstring a = L"C:\\a.dll", b = L"C:\\b.dll";
    // Ours among others, in upper case and with blanks around the entries.
    std::wstring spaced = a + L" ;  " + fill(L"{D}") + L" ; " + b;
    CharUpperBuffW(&spaced[0], static_cast<DWORD>(spaced.size()));
    const Values spaced_ours = {{L"EventMessageFile", expand_sz(spaced)}, {L"CategoryMessageFile", expand_sz(spaced)}};
    Values spaced_counted = spaced_ours;
    spaced_counted[L"CategoryCount"] = dword(1);
    spaced_counted[L"TypesSupported"] = dword(7);
    std::wstring others = a + L";" + b;
    CharUpperBuffW(&others[0], static_cast<DWORD>(others.size()));
    Values spaced_left = {{L"EventMessageFile", expand_sz(others)},
                          {L"CategoryMessageFile", expand_sz(others)},
                          {L"CategoryCount", dword(1)},
                          {L"TypesSupported", dword(7)}};
    Values spaced_counted_created = spaced_counted;
    spaced_counted_created[kCreated] = created(L"CategoryCount|TypesSupported");
    Values only_ours_and_parameters = ours;
    only_ours_and_parameters[L"ParameterMessageFile"] = expand_sz(kAgentMessages);
    // The agent's own count and list: registering adds a category list and
    // the types; unregistering takes exactly those away again.
    const Values agent_counted = {{L"EventMessageFile", expand_sz(kAgentMessages)}, {L"CategoryCount", dword(3)}};
    const Values agent_counted_and_ours = {{L"EventMessageFile", expand_sz(std::wstring(kAgentMessages) + L";{D}")},
                                           {L"CategoryMessageFile", expand_sz(L"{D}")},
                                           {L"CategoryCount", dword(3)},
                                           {L"TypesSupported", dword(7)},
                                           {kCreated, created(L"CategoryMessageFile|TypesSupported")}};
    // A count too small for our category is raised, and put back after.
    const Values agent_zero = {{L"EventMessageFile", expand_sz(kAgentMessages)}, {L"CategoryCount", dword(0)}};

    const RegistrationCase cases[] = {
        {"fresh source", {}, {kRegister}, true, ours_created},
        {"the DLL beside pelorahost by default", {}, {{L"register-eventsource", true}}, true, ours_created},
        {"registered twice", {}, {kRegister, kRegister}, true, ours_created},
        {"another file listed first", agent, {kRegister}, true, agent_and_ours},
        {"another file, twice", agent, {kRegister, kRegister}, true, agent_and_ours},
        {"already listed in another case", spaced_counted, {kRegister}, true, spaced_counted},
        {"count and types added, lists untouched", spaced_ours, {kRegister}, true, spaced_counted_created},
        {"the agent's count kept, what was added recorded", agent_counted, {kRegister}, true, agent_counted_and_ours},
        {"the agent's count kept, what was added removed", agent_counted, {kRegister, kUnregister}, true,
         agent_counted},
        {"a raised count put back", agent_zero, {kRegister, kUnregister}, true, agent_zero},
        {"unregistered alone: the key goes", {}, {kRegister, kUnregister}, false, {}},
        {"unregistered by default path", {}, {kRegister, {L"unregister-eventsource", true}}, false, {}},
        {"unregistered beside another file", agent, {kRegister, kUnregister}, true, agent},
        {"unregistered from the middle", spaced_counted, {kUnregister}, true, spaced_left},
        // Lists left empty go; a count and types nobody recorded as ours stay.
        {"other values keep the key", only_ours_and_parameters, {kUnregister}, true,
         {{L"ParameterMessageFile", expand_sz(kAgentMessages)},
          {L"CategoryCount", dword(1)},
          {L"TypesSupported", dword(7)}}},
        {"unregistered when not listed", agent, {kUnregister}, true, agent},
        {"unregistered when there is no source", {}, {kUnregister}, false, {}},
    };
    for (const RegistrationCase &c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        if (!c.before.empty()) {
            Values before;
            for (const auto &v : c.before)
                before[v.first] = {v.second.type, fill(v.second.text), v.second.number};
            write_key(before);
        }
        for (const Step &step : c.steps) {
            HostRun r = pelorahost(step.default_dll ? step.command : with_dll(step.command));
            EXPECT_EQ(r.exit_code, 0u) << narrow(step.command) << ":\n" << r.output;
        }
        Values expected, actual;
        for (const auto &v : c.after)
            expected[v.first] = {v.second.type, fill(v.second.text), v.second.number};
        EXPECT_EQ(read_key(actual), c.key_after);
        EXPECT_TRUE(actual == expected) << "expected:\n" << describe(expected) << "actual:\n" << describe(actual);
    }
}

// Unregistering normally deletes a key left without values; here a subkey of another name must
// keep the key alive while its values go.
TEST_F(SourceKeyTest, SubkeyKeepsTheSource)
{
    ASSERT_EQ(pelorahost(with_dll(L"register-eventsource")).exit_code, 0u);
    HKEY sub;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kSourceKey) + L"\\Other").c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    HostRun r = pelorahost(with_dll(L"unregister-eventsource"));
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    Values left;
    // The key has to exist and be empty; checking the map alone would also pass for a deleted key.
    EXPECT_TRUE(read_key(left));
    EXPECT_TRUE(left.empty()) << describe(left);
}

// As the Event Viewer renders an event: the message files from the registry,
// each loaded as data, the first that knows the identifier formats it.
TEST_F(SourceKeyTest, EventViewerFindsTheTextThroughTheRegistry)
{
    // Files before ours: one that is missing, one that exists but lacks the id.
    write_key({{L"EventMessageFile", expand_sz(L"C:\\no-such-dir\\agent.dll; %SystemRoot%\\system32\\kernel32.dll")}});
    HostRun r = pelorahost(with_dll(L"register-eventsource"));
    ASSERT_EQ(r.exit_code, 0u) << r.output;

    Values values;
    ASSERT_TRUE(read_key(values));
    std::wstring list = values[L"EventMessageFile"].text;
    const std::wstring record = real_record("Service tpeloraagent started\nwith two lines");
    // An empty record would equal an empty rendering at the end, and the test would pass with
    // nothing found.
    ASSERT_FALSE(record.empty());
    std::wstring rendered;
    int files = 0;
    // Stops at the first file that formats the event. Otherwise the last entry sets end to the
    // list's size and start to one past it: a list of 3 characters with its separator at 1 gives
    // starts 0 and 2, then 4, which ends the loop.
    for (size_t start = 0; start <= list.size() && rendered.empty();) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos)
            end = list.size();
        std::wstring entry = list.substr(start, end - start);
        start = end + 1;
        // Drops the blanks after a separator, such as the one before %SystemRoot% in the list
        // written above; with it, the path would not name the file.
        entry.erase(0, entry.find_first_not_of(L' '));
        wchar_t path[MAX_PATH];
        ASSERT_GT(ExpandEnvironmentStringsW(entry.c_str(), path, MAX_PATH), 0u);
        DataFile file(path);
        ++files;
        if (file.module)
            rendered = format_event(file.module, kEventId, {record});
    }
    // Three files opened means that the missing one and the one without the identifier were both
    // passed over, and that the DLL was added behind them.
    EXPECT_EQ(files, 3);
    EXPECT_EQ(rendered, record);
}

TEST_F(SourceKeyTest, LockedKeyIsAFailureWithItsReason)
{
    // Everyone may read the key but not write it: what a user who is not an
    // administrator gets.
    write_key({{L"EventMessageFile", expand_sz(kAgentMessages)}});
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, WRITE_DAC, &key), ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The deny entry stands first because entries are evaluated in order; naming everyone, it also
    // holds for an administrator running the test.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;0x6;;;WD)(A;;KR;;;WD)", SDDL_REVISION_1,
                                                                     &sd, nullptr));
    // The result is kept until the descriptor and the key are released, so that a failed
    // assertion, which returns at once, leaks neither.
    LONG set = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    RegCloseKey(key);
    ASSERT_EQ(set, ERROR_SUCCESS);
    HKEY probe;
    // Tries the access that was just denied. Where it is still granted, the commands below could
    // not fail as expected, so the test is skipped; TearDown still restores the key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_SET_VALUE, &probe) == ERROR_SUCCESS) {
        RegCloseKey(probe);
        GTEST_SKIP() << "Wine grants write access despite the key's DACL";
    }
    for (const wchar_t *command : {L"register-eventsource", L"unregister-eventsource"}) {
        HostRun r = pelorahost(with_dll(command));
        EXPECT_EQ(r.exit_code, 1u) << narrow(command) << ":\n" << r.output;
        // 5 is ERROR_ACCESS_DENIED; the output must carry the system's reason as well as the
        // advice checked next.
        EXPECT_NE(r.output.find("error 5"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("run it as administrator"), std::string::npos) << r.output;
    }
    unlock_key();
    Values left;
    ASSERT_TRUE(read_key(left));
    // Neither refused command may leave a partial change: the one value is as written, and no
    // count or types value has appeared beside it.
    EXPECT_TRUE(left == (Values{{L"EventMessageFile", expand_sz(kAgentMessages)}})) << describe(left);
}
