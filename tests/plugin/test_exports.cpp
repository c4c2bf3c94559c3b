// The DLL as a host sees it: loaded with LoadLibraryW, driven only through
// its exports and the object's virtual tables. Objects are renamed to a
// service that does not exist before anything can reach the SCM, so the test
// never touches an installed "tpeloraagent".
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eventlog_trace.h"
#include "test_support.h"
#include "tpeloractrl.h"

namespace {

const wchar_t kNoSuchService[] = L"tpelora-no-such-service";

// GetProcAddress's result as the function type it really has.
template <class F>
F proc(HMODULE module, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

class Dll : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        module_ = LoadLibraryW(kt_test::windows_path_w(TPELORA_PLUGIN_DLL).c_str());
        ASSERT_NE(module_, nullptr) << "LoadLibraryW failed: " << GetLastError();
        get_ = proc<GetAvailableInterfacesFn>(module_, "GetAvailableInterfaces");
        create_ = proc<CreatePluginFn>(module_, "CreatePlugin");
        dispose_ = proc<DisposePluginFn>(module_, "DisposePlugin");
    }
    static void TearDownTestSuite()
    {
        if (module_)
            FreeLibrary(module_);
        module_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(module_, nullptr);
        ASSERT_NE(get_, nullptr);
        ASSERT_NE(create_, nullptr);
        ASSERT_NE(dispose_, nullptr);
    }

    // A plug-in object aimed at a service that does not exist.
    static IServicePlugin *make()
    {
        Plugin *p = create_(TPELORACTRL_INTERFACE_NAME);
        if (!p)
            return nullptr;
        IServicePlugin *s = static_cast<IServicePlugin *>(p);
        s->SetServiceName(kNoSuchService);
        return s;
    }

    static inline HMODULE module_ = nullptr;
    static inline GetAvailableInterfacesFn get_ = nullptr;
    static inline CreatePluginFn create_ = nullptr;
    static inline DisposePluginFn dispose_ = nullptr;
};

// The events since mark whose text contains needle.
std::vector<kt_test::ReportedEvent> events_with(size_t mark, const std::string &needle)
{
    std::vector<kt_test::ReportedEvent> out;
    for (const auto &e : kt_test::EventTrace::since(mark))
        if (e.text.find(needle) != std::string::npos)
            out.push_back(e);
    return out;
}

std::string header(const char *function, const char *file, int line, const char *level)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "Function: %s\nThread Id: 0x%lX\nFile: %s\nLine: %d\nLevel: %s\n\n", function,
                  GetCurrentThreadId(), file, line, level);
    return buf;
}

TEST_F(Dll, CreatePluginRefusesEveryNameButTheExactOne)
{
    const std::string exact = TPELORACTRL_INTERFACE_NAME;
    std::string upper = exact;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::string refused[] = {
        "",
        upper,
        exact + " ",
        " " + exact,
        exact.substr(0, exact.size() - 1),
        "com.corvex.tidelink.service.peloraPosture",
    };
    EXPECT_EQ(create_(nullptr), nullptr);
    for (const std::string &name : refused)
        EXPECT_EQ(create_(name.c_str()), nullptr) << "name \"" << name << "\"";
}

TEST_F(Dll, EachCreateMakesAnIndependentObject)
{
    IServicePlugin *a = make();
    IServicePlugin *b = make();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    int cb = 0;
    ASSERT_EQ(b->SetServicePluginCB(reinterpret_cast<IServicePluginCallback *>(&cb)), 0);

    EXPECT_TRUE(dispose_(a));
    // b is whole: both tables still work.
    EXPECT_TRUE(b->SupportsInterface(TPELORACTRL_INTERFACE_NAME, 1));
    EXPECT_EQ(b->IsServiceRunning(), -1);
    EXPECT_EQ(b->ClearServicePluginCB(), 0);
    EXPECT_EQ(static_cast<IPhoneHome *>(b)->GetPhoneHomeData(&cb), 0);
    EXPECT_TRUE(dispose_(b));
}

TEST_F(Dll, DisposePluginOfNullIsTrue) { EXPECT_TRUE(dispose_(nullptr)); }

TEST_F(Dll, GetAvailableInterfacesReturnsTheOneStaticEntry)
{
    PluginInterfaceList first = get_();
    PluginInterfaceList second = get_();
    ASSERT_NE(first.interfaces, nullptr);
    EXPECT_EQ(first.interfaces, second.interfaces);
    EXPECT_EQ(first.count, 1u);
    EXPECT_EQ(second.count, 1u);
    EXPECT_STREQ(first.interfaces[0].name, "com.corvex.tidelink.service.peloraposture");
    EXPECT_EQ(first.interfaces[0].version, 1u);
    // What the table offers, CreatePlugin makes.
    Plugin *p = create_(first.interfaces[0].name);
    ASSERT_NE(p, nullptr);
    static_cast<IServicePlugin *>(p)->SetServiceName(kNoSuchService);
    EXPECT_TRUE(p->SupportsInterface(first.interfaces[0].name, first.interfaces[0].version));
    EXPECT_TRUE(dispose_(p));
}

TEST_F(Dll, SupportsInterfaceOnlyTheExactNameAtVersionOne)
{
    IServicePlugin *p = make();
    ASSERT_NE(p, nullptr);
    struct Case {
        const char *name;
        unsigned version;
        bool supported;
    } cases[] = {
        {"com.corvex.tidelink.service.peloraposture", 1, true},
        {"com.corvex.tidelink.service.peloraposture", 0, false},
        {"com.corvex.tidelink.service.peloraposture", 2, false},
        {"com.corvex.tidelink.service.peloraposture", 0xFFFFFFFFu, false},
        {nullptr, 1, false},
        {"", 1, false},
        {"COM.CORVEX.TIDELINK.SERVICE.PELORAPOSTURE", 1, false},
        {"com.corvex.tidelink.service.peloraposture ", 1, false},
        {"com.corvex.tidelink.service", 1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p->SupportsInterface(c.name, c.version), c.supported)
            << (c.name ? c.name : "(null)") << " version " << c.version;
    EXPECT_TRUE(dispose_(p));
}

TEST_F(Dll, NullCallbackIsRefusedWithAnErrorEvent)
{
    ASSERT_TRUE(kt_test::EventTrace::available());
    IServicePlugin *p = make();
    ASSERT_NE(p, nullptr);
    int host_cb[2] = {};
    IServicePluginCallback *cb = reinterpret_cast<IServicePluginCallback *>(&host_cb[0]);
    IServicePluginCallback *other_cb = reinterpret_cast<IServicePluginCallback *>(&host_cb[1]);

    size_t mark = kt_test::EventTrace::mark();
    EXPECT_EQ(p->SetServicePluginCB(nullptr), -4);
    std::vector<kt_test::ReportedEvent> events = kt_test::EventTrace::since(mark);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "tpeloraagent");
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[0].text,
              header("CPeloraPostureServicePluginBase::SetServicePluginCB", "PeloraPostureServicePluginBase", 71,
                     "error") +
                  "CPeloraPostureServicePluginBase::SetServicePluginCB - the interface pointer is invalid");

    // A pointer is taken quietly, replaced, cleared; clearing works in any state.
    mark = kt_test::EventTrace::mark();
    EXPECT_EQ(p->SetServicePluginCB(cb), 0);
    EXPECT_EQ(p->SetServicePluginCB(other_cb), 0);
    EXPECT_EQ(p->ClearServicePluginCB(), 0);
    EXPECT_EQ(p->ClearServicePluginCB(), 0);
    EXPECT_TRUE(kt_test::EventTrace::since(mark).empty());
    EXPECT_TRUE(dispose_(p));
}

TEST_F(Dll, PhoneHomeAndServiceOptionAcceptAnyArgument)
{
    IServicePlugin *p = make();
    ASSERT_NE(p, nullptr);
    IPhoneHome *ph = p;
    EXPECT_NE(static_cast<void *>(ph), static_cast<void *>(p));  // the second table's sub-object
    int x = 0;
    for (void *arg : {static_cast<void *>(nullptr), static_cast<void *>(&x), reinterpret_cast<void *>(~0u)}) {
        EXPECT_EQ(ph->GetPhoneHomeData(arg), 0);
        p->SetServiceOption(arg);
    }
    EXPECT_TRUE(dispose_(p));
}

// Deleting through IPhoneHome goes through that table's destructor slot and
// its this-adjustment: the whole object is destroyed, which shows as the
// destructor's stop request for the object's own service name.
TEST_F(Dll, DestructorSlotsDestroyTheWholeObject)
{
    ASSERT_TRUE(kt_test::EventTrace::available());
    const std::string stop_call = "Calling PeloraPosture Service Plugin StopService";
    const std::string stopping = "Stopping service: tpelora-no-such-service";

    IServicePlugin *p = make();
    ASSERT_NE(p, nullptr);
    size_t mark = kt_test::EventTrace::mark();
    tpeloractrl_delete(static_cast<IPhoneHome *>(p));
    EXPECT_EQ(events_with(mark, stop_call).size(), 1u);
    EXPECT_EQ(events_with(mark, stopping).size(), 1u);

    p = make();
    ASSERT_NE(p, nullptr);
    mark = kt_test::EventTrace::mark();
    EXPECT_TRUE(dispose_(p));
    std::vector<kt_test::ReportedEvent> calls = events_with(mark, stop_call);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, header("CPeloraPostureServicePlugin::StopService", "PeloraPostureServicePluginImplWin",
                                    41, "info") +
                                 stop_call);
    EXPECT_EQ(events_with(mark, stopping).size(), 1u);
}

// Flags 0 destroys without freeing, through either table, and gives back the
// whole object; the block is then the caller's, from the same msvcrt heap.
TEST_F(Dll, DestructorSlotWithoutFreeLeavesTheBlock)
{
    ASSERT_TRUE(kt_test::EventTrace::available());
    const std::string stop_call = "Calling PeloraPosture Service Plugin StopService";
    for (bool through_phone_home : {false, true}) {
        IServicePlugin *p = make();
        ASSERT_NE(p, nullptr);
        size_t mark = kt_test::EventTrace::mark();
        void *self = through_phone_home ? static_cast<IPhoneHome *>(p)->DeletingDestructor(0)
                                        : static_cast<Plugin *>(p)->DeletingDestructor(0);
        EXPECT_EQ(self, static_cast<void *>(p)) << "through IPhoneHome: " << through_phone_home;
        EXPECT_EQ(events_with(mark, stop_call).size(), 1u) << "through IPhoneHome: " << through_phone_home;
        ::operator delete(self);
    }
}

TEST_F(Dll, ServiceOperationsOnAMissingServiceFail)
{
    ASSERT_TRUE(kt_test::EventTrace::available());
    IServicePlugin *p = make();
    ASSERT_NE(p, nullptr);
    const std::string cannot_open = "Unable to open service: tpelora-no-such-service. Null service handle returned.: ";

    size_t mark = kt_test::EventTrace::mark();
    EXPECT_EQ(p->StartService(), -1);
    std::vector<kt_test::ReportedEvent> events = kt_test::EventTrace::since(mark);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, header("CPeloraPostureServicePlugin::StartService", "PeloraPostureServicePluginImplWin",
                                     30, "info") +
                                  "Calling PeloraPosture Service Plugin StartService");
    EXPECT_EQ(events[0].type, 0);
    EXPECT_EQ(events[1].text,
              header("ServiceStart", "ServiceUtil", 54, "debug") + "Starting service : tpelora-no-such-service");
    std::string open_header = header("getServiceHandle", "ServiceUtil", 25, "error");
    EXPECT_EQ(events[2].text.substr(0, open_header.size() + cannot_open.size()), open_header + cannot_open);
    EXPECT_EQ(events[2].type, 1);

    mark = kt_test::EventTrace::mark();
    EXPECT_EQ(p->StopService(), -1);
    EXPECT_EQ(p->IsServiceRunning(), -1);
    EXPECT_EQ(events_with(mark, cannot_open).size(), 2u);

    // An empty name cannot be opened; a null one is ignored.
    p->SetServiceName(L"");
    EXPECT_EQ(p->IsServiceRunning(), -1);
    p->SetServiceName(nullptr);
    mark = kt_test::EventTrace::mark();
    EXPECT_EQ(p->IsServiceRunning(), -1);
    EXPECT_EQ(events_with(mark, "Unable to open service: . Null service handle returned.").size(), 1u);
    p->SetServiceName(kNoSuchService);
    EXPECT_TRUE(dispose_(p));
}

// One state read per started 300 ms of the time-out, at least one, each
// followed by a 300 ms pause; a failed read is "not stopped". An empty name
// cannot be read (a name that does not exist would have stopped): its
// failure is reported once, and its repeats by their count.
TEST_F(Dll, WaitForServiceStopReadsOncePerStartedStep)
{
    ASSERT_TRUE(kt_test::EventTrace::available());
    IServicePlugin *p = make();
    ASSERT_NE(p, nullptr);
    p->SetServiceName(L"");
    const std::string cannot_open = "Unable to open service: . Null service handle returned.";
    struct Case {
        unsigned timeout;
        size_t reads;
    } cases[] = {{0, 1}, {300, 1}, {301, 2}, {600, 2}, {601, 3}};
    for (const Case &c : cases) {
        size_t mark = kt_test::EventTrace::mark();
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(p->WaitForServiceStop(c.timeout), -12) << "time-out " << c.timeout;
        ULONGLONG elapsed = GetTickCount64() - start;
        EXPECT_EQ(events_with(mark, cannot_open).size(), 1u) << "time-out " << c.timeout;
        const std::string repeated =
            "WaitForServiceStop: the failure above occurred " + std::to_string(c.reads) + " times in a row";
        EXPECT_EQ(events_with(mark, repeated).size(), c.reads > 1 ? 1u : 0u) << "time-out " << c.timeout;
        // Tick granularity is about 16 ms; the upper bound leaves room for a busy machine.
        EXPECT_GE(elapsed + 32, 300 * c.reads) << "time-out " << c.timeout;
        EXPECT_LT(elapsed, 300 * c.reads + 10000) << "time-out " << c.timeout;
    }
    // A service that does not exist is not running: the wait ends at once.
    p->SetServiceName(kNoSuchService);
    size_t mark = kt_test::EventTrace::mark();
    EXPECT_EQ(p->WaitForServiceStop(0xFFFFFFFFu), 0);
    EXPECT_EQ(events_with(mark, "WaitForServiceStop: the service does not exist, so it has stopped").size(), 1u);
    EXPECT_TRUE(dispose_(p));
}

// The slots by number, as the host's compiler fixed them, called through
// the raw tables rather than through this header's declarations: a change
// of order in the header would move every caller built from it alike, and
// only this shows it. Each call is told apart by its result or its events.
TEST_F(Dll, VirtualTableSlotsInTheirFixedOrder)
{
    ASSERT_TRUE(kt_test::EventTrace::available());
    typedef bool(__attribute__((thiscall)) * SupportsFn)(void *, const char *, unsigned);
    typedef void *(__attribute__((thiscall)) * DeletingFn)(void *, unsigned);
    typedef void(__attribute__((thiscall)) * NameFn)(void *, const wchar_t *);
    typedef void(__attribute__((thiscall)) * OptionFn)(void *, void *);
    typedef int(__attribute__((thiscall)) * StatusFn)(void *);
    typedef int(__attribute__((thiscall)) * WaitFn)(void *, unsigned);
    typedef int(__attribute__((thiscall)) * PointerFn)(void *, void *);

    Plugin *plugin = create_(TPELORACTRL_INTERFACE_NAME);
    ASSERT_NE(plugin, nullptr);
    void *self = plugin;
    void *const *primary = *static_cast<void *const *const *>(self);
    void *phone = static_cast<char *>(self) + sizeof(void *);
    void *const *second = *static_cast<void *const *const *>(phone);
    auto slot = [primary](int i) { return primary[i]; };

    EXPECT_TRUE(reinterpret_cast<SupportsFn>(slot(0))(self, TPELORACTRL_INTERFACE_NAME, 1));
    EXPECT_FALSE(reinterpret_cast<SupportsFn>(slot(0))(self, TPELORACTRL_INTERFACE_NAME, 2));

    // 2 renames; 6 then fails to open the new name and logs only that.
    reinterpret_cast<NameFn>(slot(2))(self, L"tpelora-slot-two");
    size_t mark = kt_test::EventTrace::mark();
    EXPECT_EQ(reinterpret_cast<StatusFn>(slot(6))(self), -1);
    std::vector<kt_test::ReportedEvent> events = kt_test::EventTrace::since(mark);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].text.find("Unable to open service: tpelora-slot-two."), std::string::npos);

    // 3 takes its argument and does nothing: the name stays (slot 6 below).
    wchar_t option[] = L"tpelora-slot-three";
    mark = kt_test::EventTrace::mark();
    reinterpret_cast<OptionFn>(slot(3))(self, option);
    EXPECT_TRUE(kt_test::EventTrace::since(mark).empty());

    struct Op {
        int slot;
        const char *first_event;
    } ops[] = {{4, "Calling PeloraPosture Service Plugin StartService"},
               {5, "Calling PeloraPosture Service Plugin StopService"},
               {6, "Unable to open service: tpelora-slot-two."}};
    for (const Op &op : ops) {
        SCOPED_TRACE(op.slot);
        mark = kt_test::EventTrace::mark();
        EXPECT_EQ(reinterpret_cast<StatusFn>(slot(op.slot))(self), -1);
        events = kt_test::EventTrace::since(mark);
        ASSERT_FALSE(events.empty());
        EXPECT_NE(events[0].text.find(op.first_event), std::string::npos) << events[0].text;
    }

    // 7 waits: a service that does not exist has stopped, and it says so.
    mark = kt_test::EventTrace::mark();
    EXPECT_EQ(reinterpret_cast<WaitFn>(slot(7))(self, 0), 0);
    events = kt_test::EventTrace::since(mark);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].text.find("WaitForServiceStop: the service does not exist"), std::string::npos);
    int host_cb = 0;
    EXPECT_EQ(reinterpret_cast<PointerFn>(slot(8))(self, nullptr), -4);
    EXPECT_EQ(reinterpret_cast<PointerFn>(slot(8))(self, &host_cb), 0);
    EXPECT_EQ(reinterpret_cast<StatusFn>(slot(9))(self), 0);

    // The second table: 0 is GetPhoneHomeData, 1 the deleting destructor,
    // which gives back the whole object and, with bit 0, frees it.
    EXPECT_EQ(reinterpret_cast<PointerFn>(second[0])(phone, &host_cb), 0);
    mark = kt_test::EventTrace::mark();
    EXPECT_EQ(reinterpret_cast<DeletingFn>(second[1])(phone, 1), self);
    EXPECT_EQ(events_with(mark, "Calling PeloraPosture Service Plugin StopService").size(), 1u);
    EXPECT_EQ(events_with(mark, "Stopping service: tpelora-slot-two").size(), 1u);

    // Slot 1 of the primary table, the same with flags 0 on a fresh object.
    plugin = create_(TPELORACTRL_INTERFACE_NAME);
    ASSERT_NE(plugin, nullptr);
    self = plugin;
    primary = *static_cast<void *const *const *>(self);
    reinterpret_cast<NameFn>(primary[2])(self, kNoSuchService);
    mark = kt_test::EventTrace::mark();
    EXPECT_EQ(reinterpret_cast<DeletingFn>(primary[1])(self, 0), self);
    EXPECT_EQ(events_with(mark, "Calling PeloraPosture Service Plugin StopService").size(), 1u);
    ::operator delete(self);
}

// Plugin's exported members, called as an MSVC-built derived class would
// call them: thiscall, constructors returning this.
typedef void *(__attribute__((thiscall)) * CtorFn)(void *self);
typedef void *(__attribute__((thiscall)) * CopyFn)(void *self, const void *other);
typedef void(__attribute__((thiscall)) * DtorFn)(void *self);
typedef void *(__attribute__((thiscall)) * DeletingFn)(void *self, unsigned flags);

TEST_F(Dll, PluginMembersKeepTheTablePointerOnPluginsOwnTable)
{
    auto ctor = proc<CtorFn>(module_, "??0Plugin@@QAE@XZ");
    auto copy = proc<CopyFn>(module_, "??0Plugin@@QAE@ABV0@@Z");
    auto dtor = proc<DtorFn>(module_, "??1Plugin@@UAE@XZ");
    auto assign = proc<CopyFn>(module_, "??4Plugin@@QAEAAV0@ABV0@@Z");
    auto table = reinterpret_cast<void *const *>(GetProcAddress(module_, "??_7Plugin@@6B@"));
    ASSERT_TRUE(ctor && copy && dtor && assign && table);
    ASSERT_NE(table[0], nullptr);
    ASSERT_NE(table[1], nullptr);
    auto deleting = reinterpret_cast<DeletingFn>(table[1]);

    void *a = nullptr, *b = nullptr;
    EXPECT_EQ(ctor(&a), &a);
    EXPECT_EQ(a, table);
    EXPECT_EQ(copy(&b, &a), &b);
    EXPECT_EQ(b, table);
    void *other = &b;
    EXPECT_EQ(assign(&other, &a), &other);
    EXPECT_EQ(other, static_cast<void *>(&b));  // nothing copied
    b = nullptr;
    dtor(&b);
    EXPECT_EQ(b, table);
    b = nullptr;
    EXPECT_EQ(deleting(&b, 0), &b);  // flags 0: destroyed, not freed
    EXPECT_EQ(b, table);

    // Bit 0 frees: the block comes from the same msvcrt heap as the DLL's.
    void *heap = ::operator new(sizeof(void *));
    EXPECT_EQ(deleting(heap, 1), heap);
}

TEST_F(Dll, PluginsPureSlotEndsTheProcess)
{
    auto table = reinterpret_cast<void *const *>(GetProcAddress(module_, "??_7Plugin@@6B@"));
    ASSERT_NE(table, nullptr);
    typedef bool(__attribute__((thiscall)) * SupportsFn)(void *self, const char *, unsigned);
    auto pure = reinterpret_cast<SupportsFn>(table[0]);
    EXPECT_EXIT(
        {
            void *obj = nullptr;
            pure(&obj, "x", 1);
            std::exit(0);
        },
        // msvcrt's pure-virtual handler ends the process with 255.
        ::testing::ExitedWithCode(255), "");
}

}  // namespace
