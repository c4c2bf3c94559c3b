// A host as the platform compiler lays it out: built by clang in MSVC mode
// (one vftable slot per virtual destructor, thiscall members, MSVC
// multiple-inheritance layout), without a C runtime. It links the DLL
// through the MSVC import library tpeloractrl.lib, as the client's host is
// built, and goes through the three functions and every slot of both tables.
// Exit code 0 when every check held; each check prints one line.
//
// Also derives a class of its own from Plugin, which links Plugin's exported
// constructors, destructor, assignment and vftable through the import
// library, as a host subclass would.

// The few kernel32 functions the host needs: it has no C runtime, and the
// cross toolchain's SDK headers do not build in this mode.
extern "C" {
__declspec(dllimport) void *__stdcall LoadLibraryW(const wchar_t *name);
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *buf, unsigned long size, unsigned long *written,
                                              void *overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void *__stdcall GetModuleHandleW(const wchar_t *name);
}

#include "tpeloractrl.h"

// Plugin's vftable, exported as data: a host's own code never names it, so
// the test refers to it by its decorated name.
extern "C" __declspec(dllimport) void *const tpelora_plugin_vftable[2] __asm__("??_7Plugin@@6B@");

namespace {

int g_failures = 0;

unsigned length(const char *s)
{
    unsigned n = 0;
    while (s[n])
        ++n;
    return n;
}

void out(const char *s)
{
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), s, length(s), &written, nullptr);
}

void out_int(long v)
{
    char buf[16];
    int i = sizeof buf - 1;
    buf[i] = '\0';
    bool negative = v < 0;
    unsigned long u = negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (negative)
        buf[--i] = '-';
    out(buf + i);
}

void check(bool ok, const char *what, int line)
{
    out(ok ? "ok   " : "FAIL ");
    out(what);
    out(" (line ");
    out_int(line);
    out(")\r\n");
    if (!ok)
        ++g_failures;
}

void check_eq(long got, long want, const char *what, int line)
{
    check(got == want, what, line);
    if (got != want) {
        out("     got ");
        out_int(got);
        out(", expected ");
        out_int(want);
        out("\r\n");
    }
}

#define CHECK(cond) check((cond), #cond, __LINE__)
#define CHECK_EQ(got, want) check_eq((got), (want), #got " == " #want, __LINE__)

bool same(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

const wchar_t kNoSuchService[] = L"tpelora-no-such-service";

wchar_t g_dll_path[1024];

// The build gives the Unix path; Wine maps the Unix root to Z:.
const wchar_t *dll_path()
{
    const char *unix_path = TPELORA_PLUGIN_DLL;
    unsigned i = 0;
    g_dll_path[i++] = L'Z';
    g_dll_path[i++] = L':';
    for (; *unix_path && i + 1 < sizeof g_dll_path / sizeof g_dll_path[0]; ++unix_path)
        g_dll_path[i++] = *unix_path == '/' ? L'\\' : static_cast<wchar_t>(*unix_path);
    g_dll_path[i] = 0;
    return g_dll_path;
}

// A host's own Plugin: its construction, copy, assignment and destruction
// run Plugin's exported members.
class HostPlugin : public Plugin {
public:
    bool SupportsInterface(const char *, unsigned version) override { return version == 42; }
};

// Construction in place, without the C runtime's <new>.
struct Here {};

}  // namespace

void *operator new(decltype(sizeof 0), void *where, Here) noexcept { return where; }
// HostPlugin's deleting destructor refers to these; nothing here is ever
// allocated from a heap.
void operator delete(void *) noexcept {}
void operator delete(void *, decltype(sizeof 0)) noexcept {}

namespace {

// The table pointer of an object.
void *const *table_of(const void *object) { return *static_cast<void *const *const *>(object); }

void exercise_service_object()
{
    Plugin *plugin = CreatePlugin(TPELORACTRL_INTERFACE_NAME);
    CHECK(plugin != nullptr);
    if (!plugin)
        return;
    IServicePlugin *sp = static_cast<IServicePlugin *>(plugin);
    IPhoneHome *ph = sp;
    CHECK(static_cast<void *>(sp) == static_cast<void *>(plugin));
    CHECK(reinterpret_cast<char *>(ph) == reinterpret_cast<char *>(sp) + sizeof(void *));

    // Primary table.
    CHECK(plugin->SupportsInterface(TPELORACTRL_INTERFACE_NAME, 1));
    CHECK(!plugin->SupportsInterface(TPELORACTRL_INTERFACE_NAME, 2));
    CHECK(!plugin->SupportsInterface(nullptr, 1));
    sp->SetServiceName(kNoSuchService);
    sp->SetServiceOption(nullptr);
    sp->SetServiceOption(reinterpret_cast<void *>(0x1234));
    CHECK_EQ(sp->StartService(), -1);
    CHECK_EQ(sp->StopService(), -1);
    CHECK_EQ(sp->IsServiceRunning(), -1);
    // A service that does not exist has stopped; an empty name cannot be read.
    CHECK_EQ(sp->WaitForServiceStop(0), 0);
    sp->SetServiceName(L"");
    CHECK_EQ(sp->WaitForServiceStop(0), -12);
    sp->SetServiceName(kNoSuchService);
    CHECK_EQ(sp->SetServicePluginCB(nullptr), -4);
    int host_callback = 0;
    CHECK_EQ(sp->SetServicePluginCB(reinterpret_cast<IServicePluginCallback *>(&host_callback)), 0);
    CHECK_EQ(sp->ClearServicePluginCB(), 0);

    // Second table.
    CHECK_EQ(ph->GetPhoneHomeData(nullptr), 0);
    CHECK_EQ(ph->GetPhoneHomeData(&host_callback), 0);

    // Slot 1 of the primary table, by the library's own delete.
    CHECK(DisposePlugin(plugin));
}

}  // namespace

extern "C" void mainCRTStartup()
{
    // The import library has loaded the DLL already; loading it by path must
    // give that same module.
    void *module = LoadLibraryW(dll_path());
    CHECK(module != nullptr);
    CHECK(module == GetModuleHandleW(L"tpeloractrl.dll"));
    if (!module) {
        out("LoadLibraryW failed, error ");
        out_int(static_cast<long>(GetLastError()));
        out("\r\n");
        ExitProcess(2);
    }

    // The list comes back by value, in EDX:EAX.
    PluginInterfaceList list = GetAvailableInterfaces();
    CHECK_EQ(static_cast<long>(list.count), 1);
    CHECK(list.interfaces != nullptr);
    if (list.interfaces) {
        CHECK(same(list.interfaces[0].name, "com.corvex.tidelink.service.peloraposture"));
        CHECK_EQ(static_cast<long>(list.interfaces[0].version), 1);
    }
    CHECK(GetAvailableInterfaces().interfaces == list.interfaces);

    CHECK(CreatePlugin(nullptr) == nullptr);
    CHECK(CreatePlugin("") == nullptr);
    CHECK(CreatePlugin("COM.CORVEX.TIDELINK.SERVICE.PELORAPOSTURE") == nullptr);
    CHECK(CreatePlugin("com.corvex.tidelink.service.peloraposture ") == nullptr);
    CHECK(DisposePlugin(nullptr));

    exercise_service_object();

    // A fresh object aimed at a service that does not exist, so that its
    // destruction stops nothing real.
    auto fresh = []() -> IServicePlugin * {
        Plugin *plugin = CreatePlugin(TPELORACTRL_INTERFACE_NAME);
        CHECK(plugin != nullptr);
        IServicePlugin *sp = static_cast<IServicePlugin *>(plugin);
        if (sp)
            sp->SetServiceName(kNoSuchService);
        return sp;
    };

    // The virtual destructor through each table: delete through Plugin (the
    // primary slot) and through IPhoneHome (the second table's slot, which
    // adjusts this back to the whole object).
    if (IServicePlugin *sp = fresh())
        delete static_cast<Plugin *>(sp);
    if (IServicePlugin *sp = fresh())
        delete static_cast<IPhoneHome *>(sp);
    // And through the IServicePlugin pointer CreatePlugin's result is used
    // by, whose destructor slot is Plugin's.
    if (IServicePlugin *sp = fresh())
        delete sp;
    // An explicit destructor call through IPhoneHome: the same slot with
    // flags 0, which destroys the object and leaves its memory alone (one
    // object of this short-lived process stays allocated).
    if (IServicePlugin *sp = fresh())
        static_cast<IPhoneHome *>(sp)->~IPhoneHome();

    // Plugin's exported members, linked through the import library by their
    // decorated names: construction, copy and assignment run them, and
    // Plugin's destructor leaves Plugin's own exported table in place.
    {
        void *const *exported_table = tpelora_plugin_vftable;
        alignas(void *) char storage[2][sizeof(HostPlugin)];
        HostPlugin *a = new (storage[0], Here()) HostPlugin;
        HostPlugin *b = new (storage[1], Here()) HostPlugin(*a);
        CHECK(a->SupportsInterface("x", 42) && !a->SupportsInterface("x", 1));
        CHECK(b->SupportsInterface("x", 42));
        CHECK(&(*b = *a) == b);
        CHECK(b->SupportsInterface("x", 42));
        a->~HostPlugin();
        b->~HostPlugin();
        CHECK(table_of(storage[0]) == exported_table);
        CHECK(table_of(storage[1]) == exported_table);
        // Slot 1, the scalar deleting destructor, with flags 0: destroys and
        // returns this, frees nothing.
        typedef void *(__thiscall * DeletingFn)(void *self, unsigned flags);
        void *c = storage[0];
        CHECK(reinterpret_cast<DeletingFn>(exported_table[1])(c, 0) == c);
        CHECK(table_of(c) == exported_table);
    }

    out(g_failures ? "FAILED\r\n" : "PASSED\r\n");
    ExitProcess(g_failures ? 1 : 0);
}
