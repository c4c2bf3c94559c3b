// pelorahost: drives tpeloractrl.dll from the command line the way the
// client's service host does, through its exports and the plug-in object.
//
//   pelorahost [--dll PATH] [--service NAME] COMMAND
//
// It also registers the DLL as the message file of the plug-in's event
// source for the installer (register-eventsource, unregister-eventsource).
//
// Exit status: 0 the operation succeeded (status: the service runs), 1 it
// failed (or the DLL could not be used), 2 usage error.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "cli_number.h"
#include "kt_product.h"
#include "cli_text.h"
#include "dll_search.h"
#include "tpeloractrl.h"
#include "tpeloractrl_messages.h"

#define TEXT_W2(s) L##s
#define TEXT_W(s) TEXT_W2(s)

namespace {

// Carries out one command per run, which wmain() picks from the arguments. The event source
// commands edit the registry lists under kSourceKey and return without running the DLL's code;
// they share read_list(), same_file() and write_list(), so that entries of other files survive.
// The other commands load the DLL and resolve its two exports, and all but "interfaces" then
// create the plug-in object, set the service name if one was given and call one operation. Each
// helper that reports an error returns the exit status, so callers can return its result directly.
const wchar_t kDllName[] = L"tpeloractrl.dll";
// The logger reports under its application name, the plug-in's "tpeloraagent".
const wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tpeloraagent";
// The plug-in's category is the highest it numbers.
const DWORD kCategoryCount = TPELORA_CATEGORY_PLUGIN;
// Written by register_source() only when the source has no such value yet.
const DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

void usage(FILE *to)
{
    put(to, std::wstring(L"usage: pelorahost [--dll PATH] [--service NAME] COMMAND\n"
                         L"\n"
                         L"commands:\n"
                         L"  interfaces  list the interfaces the DLL offers\n"
                         L"  start       start the service (StartService)\n"
                         L"  stop        send the service the stop control, without waiting (StopService)\n"
                         L"  status      tell whether the service is running (IsServiceRunning)\n"
                         L"  wait MS     wait up to MS milliseconds for the service to stop (WaitForServiceStop)\n"
                         L"  register-eventsource    add the DLL to the message files of the event source\n"
                         L"                          tpeloraagent, so that Event Viewer shows its events' text\n"
                         L"                          (run as administrator after installing the DLL)\n"
                         L"  unregister-eventsource  take the DLL out of them again and delete the values\n"
                         L"                          register-eventsource created, leaving every other value\n"
                         L"  secure-config-folder    create the configuration folder (in the all-users data\n"
                         L"                          folder) if needed and let only administrators and SYSTEM\n"
                         L"                          write it and what it holds (run as administrator)\n"
                         L"\n"
                         L"options:\n"
                         L"  --dll PATH      the plug-in DLL (default: ") +
                kDllName +
                L" beside this program);\n"
                L"                  registered under its full path\n"
                L"  --service NAME  the service to control (default: the plug-in's, tpeloraagent)\n"
                L"  --help          this text\n"
                L"\n"
                L"Exit status: 0 success (for status: running), 1 the operation failed, 2 usage error.\n"
                L"The plug-in reports the reasons of failures to the event log (source tpeloraagent).\n"
                L"The event source's registration is the registry key\n"
                L"  HKLM\\" +
                kSourceKey +
                L"\n"
                L"(values EventMessageFile, CategoryMessageFile, CategoryCount, TypesSupported).\n");
}

// One line that names what was wrong; the help is one option away.
int usage_error(const std::wstring &what)
{
    put_line(stderr, L"pelorahost: " + what + L"; see --help");
    return 2;
}

std::wstring default_dll_path()
{
    wchar_t self[MAX_PATH];
    // A path that does not fit is cut off and reported as MAX_PATH characters, so that case counts
    // as failure too. The bare name returned then leaves the search for the DLL to the system.
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return kDllName;
    std::wstring path(self, n);
    size_t slash = path.find_last_of(L"\\/");
    // The separator is kept: C:\tools\pelorahost.exe gives C:\tools\tpeloractrl.dll.
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + kDllName;
}

const char *meaning(int status)
{
    switch (status) {
    case TPELORACTRL_OK:
        return "success";
    case TPELORACTRL_FAILED:
        return "failed (the event log has the reason)";
    case TPELORACTRL_INVALID_POINTER:
        return "invalid pointer";
    case TPELORACTRL_TIMEOUT:
        return "timed out";
    default:
        return "unknown status";
    }
}

// Parses into 64 bits with the 32-bit maximum as limit, so 4294967296 is refused instead of
// wrapping to 0. ms is left alone on failure.
bool parse_ms(const wchar_t *text, unsigned &ms)
{
    std::string narrow;
    unsigned long long v = 0;
    if (!to_ansi(text, narrow) || !parse_number(narrow, 0, 0xFFFFFFFFull, &v))
        return false;
    ms = static_cast<unsigned>(v);
    return true;
}

// --- Event source registration ---------------------------------------------

// An open registry key, closed on every path out of its scope.
class RegKey {
public:
    // Takes over the handle. Copying is disabled because two owners would close the same key
    // twice.
    explicit RegKey(HKEY key) : key_(key) {}
    RegKey(const RegKey &) = delete;
    RegKey &operator=(const RegKey &) = delete;
    ~RegKey() { close(); }
    HKEY get() const { return key_; }
    // May be called before the scope ends, as unregister_source() does; clearing the handle keeps
    // the destructor from closing it again.
    void close()
    {
        if (key_)
            RegCloseKey(key_);
        key_ = nullptr;
    }

private:
    HKEY key_;
};

int registry_failure(const wchar_t *what, LONG error)
{
    put_line(stderr, std::wstring(L"pelorahost: cannot ") + what + L" HKLM\\" + kSourceKey + L": " +
                         system_text(static_cast<DWORD>(error), {std::wstring(L"HKLM\\") + kSourceKey}) +
                         (error == ERROR_ACCESS_DENIED ? L"; run it as administrator" : L""));
    return 1;
}

std::wstring trim(const std::wstring &s)
{
    // Text of blanks alone becomes empty, which read_list() then drops. For " a.dll " the first
    // kept index is 1 and the last 5, so 5 characters are copied.
    size_t b = s.find_first_not_of(L" \t");
    if (b == std::wstring::npos)
        return std::wstring();
    return s.substr(b, s.find_last_not_of(L" \t") - b + 1);
}

// The same file, as the event log would open it: environment references
// expanded, letters in either case.
bool same_file(const std::wstring &entry, const std::wstring &path)
{
    wchar_t expanded[MAX_PATH * 2];
    // The returned count includes the terminating null, so a count equal to the buffer size still
    // fits. On 0 or a larger count the entry is compared unexpanded.
    DWORD n = ExpandEnvironmentStringsW(entry.c_str(), expanded, MAX_PATH * 2);
    const wchar_t *e = n > 0 && n <= MAX_PATH * 2 ? expanded : entry.c_str();
    // Ordinal comparison does not depend on the user's locale. With SystemRoot set to C:\Windows,
    // "%SystemRoot%\a.dll" equals "c:\windows\A.DLL".
    return CompareStringOrdinal(e, -1, path.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A ';'-separated file list, as the event log reads it. A value that exists
// keeps its type (REG_SZ or REG_EXPAND_SZ) when it is written back.
struct FileList {
    // The type a new value gets: read_list() changes it only when the value exists.
    DWORD type = REG_EXPAND_SZ;
    std::vector<std::wstring> files;
};

// A value's text, with two NULs more than it holds (a string and a string
// list both end there); TYPE is REG_NONE when the value is absent, and BUF
// empty when it is not a string type.
LONG read_text(HKEY key, const wchar_t *name, DWORD &type, std::vector<wchar_t> &buf)
{
    DWORD size = 0;
    buf.clear();
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
        type = REG_NONE;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ))
        return rc;
    buf.assign(size / sizeof(wchar_t) + 2, L'\0');
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()), &size);
}

LONG read_list(HKEY key, const wchar_t *name, FileList &list)
{
    DWORD type = REG_NONE;
    std::vector<wchar_t> buf;
    LONG rc = read_text(key, name, type, buf);
    if (rc != ERROR_SUCCESS || type == REG_NONE)
        return rc;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATA;
    list.type = type;
    std::wstring text(buf.data());
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring file = trim(text.substr(start, end - start));
        if (!file.empty())
            list.files.push_back(file);
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

LONG write_list(HKEY key, const wchar_t *name, const FileList &list)
{
    // An empty list removes the value instead of storing an empty string; unregister_source()
    // relies on this when it counts what is left in the key.
    if (list.files.empty())
        return RegDeleteValueW(key, name);
    std::wstring text;
    for (const std::wstring &f : list.files)
        text += (text.empty() ? L"" : L";") + f;
    // The size is in bytes and includes the terminator: "a;b" is written as 8 bytes.
    return RegSetValueExW(key, name, 0, list.type, reinterpret_cast<const BYTE *>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// A missing value is a success with present false, and so is one of another type that fits in four
// bytes. The content of value counts only when present is true.
LONG read_dword(HKEY key, const wchar_t *name, bool &present, DWORD &value)
{
    DWORD type = 0, size = sizeof value;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    present = rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value;
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_SUCCESS ? ERROR_SUCCESS : rc;
}

LONG write_dword(HKEY key, const wchar_t *name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
}

// The order matters: unregister_source() pairs these by index with its kCompanions,
// EventMessageFile with TypesSupported and CategoryMessageFile with CategoryCount.
const wchar_t *const kListValues[] = {L"EventMessageFile", L"CategoryMessageFile"};

// The values register-eventsource created (REG_MULTI_SZ, kept in the
// source's key): unregister-eventsource deletes those and no other, so a
// count or a list another component set survives both. "CategoryCount=N"
// records a count raised from N, put back on unregistering.
const wchar_t kCreatedValue[] = L"tpeloractrl.Created";

LONG read_created(HKEY key, std::vector<std::wstring> &names)
{
    names.clear();
    DWORD type = REG_NONE;
    std::vector<wchar_t> buf;
    LONG rc = read_text(key, kCreatedValue, type, buf);
    // Absent, or not a list: nothing is known to be ours.
    if (rc != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return rc;
    for (const wchar_t *p = buf.data(); *p; p += wcslen(p) + 1)
        names.emplace_back(p);
    return ERROR_SUCCESS;
}

LONG write_created(HKEY key, const std::vector<std::wstring> &names)
{
    if (names.empty()) {
        LONG rc = RegDeleteValueW(key, kCreatedValue);
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    std::wstring text;
    for (const std::wstring &n : names)
        text += n + L'\0';
    text += L'\0';
    return RegSetValueExW(key, kCreatedValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(text.data()),
                          static_cast<DWORD>(text.size() * sizeof(wchar_t)));
}

bool value_exists(HKEY key, const wchar_t *name)
{
    return RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// NAME, or NAME=..., is in the record.
const std::wstring *created_entry(const std::vector<std::wstring> &names, const std::wstring &name)
{
    for (const std::wstring &n : names)
        if (n == name || n.compare(0, name.size() + 1, name + L"=") == 0)
            return &n;
    return nullptr;
}

// The DLL's full path, refused unless it holds the message table: a wrong
// path would register a file that renders nothing.
bool message_file_path(const std::wstring &dll, std::wstring &full)
{
    wchar_t buf[MAX_PATH];
    DWORD n = GetFullPathNameW(dll.c_str(), MAX_PATH, buf, nullptr);
    if (n == 0 || n >= MAX_PATH) {
        put_line(stderr, L"pelorahost: no full path for " + dll + L": " +
                             (n ? L"longer than " + std::to_wstring(MAX_PATH - 1) + L" characters"
                                : system_text(GetLastError(), {dll})));
        return false;
    }
    full.assign(buf, n);
    HMODULE module = LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        put_line(stderr, L"pelorahost: cannot load " + full + L": " + system_text(GetLastError(), {full}));
        return false;
    }
    DWORD_PTR probe[] = {reinterpret_cast<DWORD_PTR>(L"x")};
    wchar_t text[8] = L"";
    DWORD len = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, TPELORA_MSG_RECORD,
                               0, text, 8, reinterpret_cast<va_list *>(probe));
    FreeLibrary(module);
    if (len != 1 || text[0] != L'x') {
        put_line(stderr, L"pelorahost: " + full + L" has no message table for the plug-in's events");
        return false;
    }
    return true;
}

int register_source(const std::wstring &dll)
{
    std::wstring path;
    if (!message_file_path(dll, path))
        return 1;
    HKEY opened = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                              &opened, nullptr);
    if (rc != ERROR_SUCCESS)
        return registry_failure(L"create", rc);
    RegKey key(opened);

    std::vector<std::wstring> created;
    rc = read_created(key.get(), created);
    const size_t created_before = created.size();
    bool changed = false;
    for (const wchar_t *name : kListValues) {
        if (rc != ERROR_SUCCESS)
            break;
        FileList list;
        rc = read_list(key.get(), name, list);
        if (rc != ERROR_SUCCESS)
            break;
        bool existed = value_exists(key.get(), name);
        bool listed = false;
        for (const std::wstring &f : list.files)
            listed = listed || same_file(f, path);
        if (listed)
            continue;
        list.files.push_back(path);
        rc = write_list(key.get(), name, list);
        if (rc != ERROR_SUCCESS)
            break;
        if (!existed && !created_entry(created, name))
            created.emplace_back(name);
        changed = true;
    }
    // A larger count is another file's categories; ours is only number 1.
    bool present = false;
    DWORD value = 0;
    if (rc == ERROR_SUCCESS)
        rc = read_dword(key.get(), L"CategoryCount", present, value);
    if (rc == ERROR_SUCCESS && (!present || value < kCategoryCount)) {
        rc = write_dword(key.get(), L"CategoryCount", kCategoryCount);
        if (!created_entry(created, L"CategoryCount"))
            created.push_back(present ? L"CategoryCount=" + std::to_wstring(value) : L"CategoryCount");
        changed = true;
    }
    if (rc == ERROR_SUCCESS)
        rc = read_dword(key.get(), L"TypesSupported", present, value);
    if (rc == ERROR_SUCCESS && !present && !value_exists(key.get(), L"TypesSupported")) {
        rc = write_dword(key.get(), L"TypesSupported", kTypesSupported);
        if (!created_entry(created, L"TypesSupported"))
            created.emplace_back(L"TypesSupported");
        changed = true;
    }
    if (rc == ERROR_SUCCESS && created.size() != created_before)
        rc = write_created(key.get(), created);
    if (rc != ERROR_SUCCESS)
        return registry_failure(L"update", rc);
    put_line(stdout, changed ? L"registered " + path + L" as message file of the event source tpeloraagent"
                             : path + L" is already registered as message file of the event source tpeloraagent");
    return 0;
}

int unregister_source(const std::wstring &dll)
{
    wchar_t buf[MAX_PATH];
    DWORD n = GetFullPathNameW(dll.c_str(), MAX_PATH, buf, nullptr);
    std::wstring path = n > 0 && n < MAX_PATH ? std::wstring(buf, n) : dll;
    HKEY opened = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &opened);
    if (rc == ERROR_FILE_NOT_FOUND) {
        put_line(stdout, L"the event source tpeloraagent is not registered: nothing to do");
        return 0;
    }
    if (rc != ERROR_SUCCESS)
        return registry_failure(L"open", rc);
    RegKey key(opened);

    std::vector<std::wstring> created;
    rc = read_created(key.get(), created);
    bool removed = false;
    for (int i = 0; i < 2 && rc == ERROR_SUCCESS; ++i) {
        FileList list;
        rc = read_list(key.get(), kListValues[i], list);
        if (rc != ERROR_SUCCESS)
            break;
        FileList kept;
        kept.type = list.type;
        for (const std::wstring &f : list.files)
            if (!same_file(f, path))
                kept.files.push_back(f);
        if (kept.files.size() == list.files.size())
            continue;
        removed = true;
        // A list left with no file is nobody's registration: it goes, as
        // does a list that this tool created and nobody else joined.
        rc = write_list(key.get(), kListValues[i], kept);
    }
    // The file is in neither list now: the values this tool created (or
    // raised) go, or get their old value back; every other value stays as
    // it is.
    if (rc == ERROR_SUCCESS && !created.empty()) {
        for (const std::wstring &entry : created) {
            if (rc != ERROR_SUCCESS)
                break;
            size_t eq = entry.find(L'=');
            std::wstring name = entry.substr(0, eq);
            if (name != L"CategoryCount" && name != L"TypesSupported")
                continue;  // a list: emptied above, or another's file keeps it
            bool present = false;
            DWORD value = 0;
            rc = read_dword(key.get(), name.c_str(), present, value);
            if (rc != ERROR_SUCCESS)
                break;
            // A value someone changed since is theirs now.
            DWORD ours = name == L"CategoryCount" ? kCategoryCount : kTypesSupported;
            if (!present || value != ours)
                continue;
            if (eq == std::wstring::npos) {
                rc = RegDeleteValueW(key.get(), name.c_str());
                if (rc == ERROR_FILE_NOT_FOUND)
                    rc = ERROR_SUCCESS;
            } else {
                unsigned long long old = 0;
                std::string narrow;
                if (to_ansi(entry.substr(eq + 1), narrow) && parse_number(narrow, 0, 0xFFFFFFFFull, &old))
                    rc = write_dword(key.get(), name.c_str(), static_cast<DWORD>(old));
            }
            removed = true;
        }
        if (rc == ERROR_SUCCESS)
            rc = write_created(key.get(), {});
    }
    DWORD subkeys = 0, values = 0;
    if (rc == ERROR_SUCCESS)
        rc = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                              nullptr, nullptr, nullptr);
    // Closed before the key itself may be deleted.
    key.close();
    if (rc != ERROR_SUCCESS)
        return registry_failure(L"update", rc);
    if (subkeys == 0 && values == 0) {
        // Nothing of anyone's is left under the source.
        rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return registry_failure(L"delete", rc);
        put_line(stdout, removed ? L"unregistered " + path + L"; the event source tpeloraagent had no other files and is gone"
                                 : path + L" was not registered; the empty event source tpeloraagent is gone");
    } else {
        put_line(stdout, removed ? L"unregistered " + path + L"; the event source tpeloraagent keeps its other entries"
                                 : path + L" was not registered for the event source tpeloraagent: nothing to do");
    }
    return 0;
}

// --- The configuration folder ---------------------------------------------

// Administrators and SYSTEM may do anything, users and services read; the
// list is protected (nothing inherited from the data folder, whose list lets
// every user create files), and it is inherited by what the folder holds.
const wchar_t kConfigSddl[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)(A;OICI;0x1200a9;;;BU)";
// What the files in the folder get: no list of their own, the folder's.
const wchar_t kChildSddl[] = L"O:BAD:AI";

// The maker's folder, the product's and the configuration folder, under
// the all-users data folder; empty without it.
std::vector<std::wstring> config_levels()
{
    wchar_t data[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data)))
        return {};
    std::wstring maker = std::wstring(data) + L"\\" + TEXT_W(KT_MAKER_DIR);
    std::wstring product = maker + L"\\" + TEXT_W(KT_PRODUCT_DIR);
    return {maker, product, product + L"\\Pelora Posture"};
}

// The owner of an existing folder is one that may decide its list: SYSTEM,
// Administrators, TrustedInstaller, or whoever runs this (an administrator:
// a user cannot set the list below). A folder a user made beforehand is
// theirs, and they could rename what it holds: refused.
bool trusted_owner(const std::wstring &path, std::wstring &why)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                     nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        why = L"cannot read the owner of " + path + L": " + system_text(rc, {path});
        return false;
    }
    bool ok = IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    PSID installer = nullptr;
    if (!ok && ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer)) {
        ok = EqualSid(owner, installer) != FALSE;
        LocalFree(installer);
    }
    HANDLE token = nullptr;
    if (!ok && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        BYTE buf[256];
        DWORD n = 0;
        if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &n))
            ok = EqualSid(owner, reinterpret_cast<TOKEN_USER *>(buf)->User.Sid) != FALSE;
        CloseHandle(token);
    }
    if (!ok) {
        wchar_t *text = nullptr;
        ConvertSidToStringSidW(owner, &text);
        why = path + L" belongs to " + (text ? text : L"another account") +
              L", not to SYSTEM or the administrators: whoever made it could change what is in it; "
              L"check it and delete it before running this again";
        if (text)
            LocalFree(text);
    }
    LocalFree(sd);
    return ok;
}

DWORD apply_sddl(const std::wstring &path, const wchar_t *sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                                             : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t *>(path.c_str()), SE_FILE_OBJECT, what, owner, nullptr,
                                     dacl, nullptr);
    LocalFree(sd);
    return rc;
}

int secure_config_folder()
{
    std::vector<std::wstring> levels = config_levels();
    if (levels.empty()) {
        put_line(stderr, L"pelorahost: no all-users data folder");
        return 1;
    }
    // Each level made if missing, and its owner checked: the owner of a
    // parent could move the folder away and put another in its place.
    for (const std::wstring &level : levels) {
        if (!CreateDirectoryW(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            DWORD e = GetLastError();
            put_line(stderr, L"pelorahost: cannot create " + level + L": " + system_text(e, {level}) +
                                 (e == ERROR_ACCESS_DENIED ? L"; run it as administrator" : L""));
            return 1;
        }
        std::wstring why;
        if (!trusted_owner(level, why)) {
            put_line(stderr, L"pelorahost: " + why);
            return 1;
        }
    }
    const std::wstring &folder = levels.back();
    DWORD rc = apply_sddl(folder, kConfigSddl);
    // What the folder already holds takes the folder's list and owner.
    WIN32_FIND_DATAW found;
    HANDLE find = rc == ERROR_SUCCESS ? FindFirstFileW((folder + L"\\*").c_str(), &found) : INVALID_HANDLE_VALUE;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L".." && rc == ERROR_SUCCESS)
                rc = apply_sddl(folder + L"\\" + name, kChildSddl);
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    if (rc != ERROR_SUCCESS) {
        put_line(stderr, L"pelorahost: cannot set the access list of " + folder + L": " + system_text(rc, {folder}) +
                             (rc == ERROR_ACCESS_DENIED || rc == ERROR_PRIVILEGE_NOT_HELD ? L"; run it as administrator"
                                                                                        : L""));
        return 1;
    }
    put_line(stdout, L"only administrators and SYSTEM may write " + folder);
    return 0;
}

template <class F>
F proc(HMODULE module, const char *name)
{
    // A missing export comes back as null, which the caller must test. Nothing checks F against
    // the real function, so the type named at the call has to match the export.
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    restrict_dll_search();
    std::wstring dll;
    const wchar_t *service = nullptr;
    std::wstring command;
    unsigned wait_ms = 0;

    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        if (arg == L"--help" || arg == L"-h") {
            usage(stdout);
            return 0;
        } else if (arg == L"--dll" || arg == L"--service") {
            if (i + 1 >= argc)
                return usage_error(arg + L" needs a value");
            std::wstring value = argv[++i];
            if (value.empty())
                return usage_error(arg + (arg == L"--dll" ? L" needs a path, not \"\"" : L" needs a name, not \"\""));
            if (arg == L"--dll")
                dll = value;
            else
                service = argv[i];
        } else if (!arg.empty() && arg[0] == L'-') {
            return usage_error(L"unknown option '" + arg + L"'");
        } else if (command.empty()) {
            command = arg;
            if (command == L"wait") {
                if (i + 1 >= argc)
                    return usage_error(L"wait needs a time in milliseconds (0 to 4294967295)");
                if (!parse_ms(argv[i + 1], wait_ms))
                    return usage_error(L"wait takes milliseconds from 0 to 4294967295, not '" +
                                       std::wstring(argv[i + 1]) + L"'");
                ++i;
            } else if (command != L"interfaces" && command != L"start" && command != L"stop" &&
                       command != L"status" && command != L"register-eventsource" &&
                       command != L"unregister-eventsource" && command != L"secure-config-folder") {
                return usage_error(L"unknown command '" + arg + L"'");
            }
        } else {
            return usage_error(L"one command only, not also '" + arg + L"'");
        }
    }
    if (command.empty())
        return usage_error(L"no command");
    if (dll.empty())
        dll = default_dll_path();
    if (command == L"register-eventsource")
        return register_source(dll);
    if (command == L"unregister-eventsource")
        return unregister_source(dll);
    if (command == L"secure-config-folder")
        return secure_config_folder();

    // Loaded by its full path: with the search narrowed, a bare or
    // relative name would be looked for in the system folder only.
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(dll.c_str(), MAX_PATH, full, nullptr);
    if (n > 0 && n < MAX_PATH)
        dll.assign(full, n);
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) {
        put_line(stderr, L"pelorahost: cannot load " + dll + L": " + system_text(GetLastError(), {dll}));
        return 1;
    }
    auto get = proc<GetAvailableInterfacesFn>(module, "GetAvailableInterfaces");
    auto create = proc<CreatePluginFn>(module, "CreatePlugin");
    if (!get || !create) {
        put_line(stderr, L"pelorahost: " + dll + L" lacks the plug-in exports");
        return 1;
    }

    if (command == L"interfaces") {
        PluginInterfaceList list = get();
        for (unsigned i = 0; i < list.count; ++i)
            std::printf("%s version %u\n", list.interfaces[i].name ? list.interfaces[i].name : "(null)",
                        list.interfaces[i].version);
        return 0;
    }

    Plugin *plugin = create(TPELORACTRL_INTERFACE_NAME);
    if (!plugin) {
        std::fprintf(stderr, "pelorahost: CreatePlugin(\"%s\") gave no object\n", TPELORACTRL_INTERFACE_NAME);
        return 1;
    }
    // The object is deliberately never given back: its destructor stops the
    // service, which would undo "start" and surprise "status". The process
    // ends right after the one operation.
    IServicePlugin *sp = static_cast<IServicePlugin *>(plugin);
    if (service)
        sp->SetServiceName(service);

    int status;
    if (command == L"start") {
        status = sp->StartService();
        std::printf("StartService: %d, %s\n", status, meaning(status));
    } else if (command == L"stop") {
        status = sp->StopService();
        std::printf("StopService: %d, %s\n", status, meaning(status));
    } else if (command == L"status") {
        status = sp->IsServiceRunning();
        std::printf("IsServiceRunning: %d, %s\n", status,
                    status == TPELORACTRL_OK ? "running" : "not running, or its state could not be read");
    } else {
        status = sp->WaitForServiceStop(wait_ms);
        std::printf("WaitForServiceStop(%u): %d, %s\n", wait_ms, status,
                    status == TPELORACTRL_OK ? "stopped" : meaning(status));
    }
    std::fflush(stdout);
    return status == TPELORACTRL_OK ? 0 : 1;
}
