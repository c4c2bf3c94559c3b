// The interface of tpeloractrl.dll as a host sees it: the exported
// functions, the interface descriptor and the abstract classes through which
// the plug-in object is driven. What each export and operation does, returns
// and may block, on which threads, and who owns what: HOST.md
// (share/doc/tpeloractrl/ in the package, docs/ in the source tree), with a
// sample host in samples/host/ beside it.
//
// The object layout is the platform compiler's (MSVC's): the order of the
// bases and of the virtual operations below is the binary interface and must
// not change. A virtual destructor takes ONE slot there, the scalar deleting
// destructor (thiscall, flags argument, bit 0 = free, returns this). g++
// would give it two, so for g++ that slot is declared as an explicit virtual
// function; this is the only place where the two declarations differ.
//
// Include it before or after <windows.h>, which defines StartService as
// StartServiceW or StartServiceA: the class is declared with that macro put
// aside and put back afterwards, and p->StartService() reaches the
// operation whichever name the macro gives it. The host's own calls of the
// Win32 StartService after this header still call the Win32 function.
#ifndef TPELORACTRL_H
#define TPELORACTRL_H

#ifndef __cplusplus
// The rest is skipped, so that this is the one error a C compiler reports.
#error "tpeloractrl.h is a C++ header: the plug-in is driven through C++ classes; compile the host as C++"
#else

// C++ only: wchar_t is a keyword there, nothing needs including.

#if defined(_MSC_VER) && !defined(TPELORACTRL_NO_IMPORT)
#define TPELORACTRL_API __declspec(dllimport)
#else
#define TPELORACTRL_API
#endif

// The one interface the library offers.
#define TPELORACTRL_INTERFACE_NAME "com.corvex.tidelink.service.peloraposture"
#define TPELORACTRL_INTERFACE_VERSION 1u

// Status values of the service operations.
#define TPELORACTRL_OK 0
#define TPELORACTRL_FAILED (-1)
#define TPELORACTRL_INVALID_POINTER (-4)
#define TPELORACTRL_TIMEOUT (-12)

struct PluginInterfaceInfo {
    const char *name;
    unsigned version;
};

// Returned by value: 8 bytes, in EDX:EAX.
struct PluginInterfaceList {
    const PluginInterfaceInfo *interfaces;
    unsigned count;
};

// The host's callback interface. The plug-in stores the pointer and never
// calls through it.
class IServicePluginCallback;

class TPELORACTRL_API Plugin {
public:
    virtual bool SupportsInterface(const char *name, unsigned version) = 0;
#if defined(_MSC_VER)
    virtual ~Plugin();
#else
    // Slot 1, MSVC's scalar deleting destructor: destroys the object, frees
    // it when bit 0 of flags is set, returns this.
    virtual void *DeletingDestructor(unsigned flags) = 0;
#endif

#if defined(_MSC_VER)
    // Exported by the library (??0Plugin@@QAE@XZ and friends).
    Plugin();
    Plugin(const Plugin &);
    Plugin &operator=(const Plugin &);
#endif
};

class IPhoneHome {
public:
    virtual int GetPhoneHomeData(void *data) = 0;
#if defined(_MSC_VER)
    virtual ~IPhoneHome() {}
#else
    virtual void *DeletingDestructor(unsigned flags) = 0;
#endif
};

// <windows.h>'s StartService, if it is defined yet, is put aside for the
// declaration and put back after it.
#pragma push_macro("StartService")
#undef StartService

class IServicePlugin : public Plugin, public IPhoneHome {
public:
#if !defined(_MSC_VER)
    // One override for both bases, as a virtual destructor would be.
    virtual void *DeletingDestructor(unsigned flags) = 0;
#endif
    virtual void SetServiceName(const wchar_t *name) = 0;
    virtual void SetServiceOption(void *option) = 0;
    virtual int StartService() = 0;
    virtual int StopService() = 0;
    virtual int IsServiceRunning() = 0;
    virtual int WaitForServiceStop(unsigned timeoutMs) = 0;
    virtual int SetServicePluginCB(IServicePluginCallback *callback) = 0;
    virtual int ClearServicePluginCB() = 0;

    // Where <windows.h> is included, before or after this header, its macro
    // turns p->StartService() into one of these: each calls the operation.
    // Not virtual, so the object layout is unchanged.
    int StartServiceW() { return StartService(); }
    int StartServiceA() { return StartService(); }
};

#pragma pop_macro("StartService")

// Deletes a plug-in object through its virtual destructor, whichever
// compiler built the caller, from a Plugin, IPhoneHome or IServicePlugin
// pointer.
template <class Interface>
inline void tpeloractrl_delete(Interface *p)
{
#if defined(_MSC_VER)
    delete p;
#else
    if (p)
        p->DeletingDestructor(1);
#endif
}

extern "C" {
// Exported under these plain names. __cdecl is spelt out, so that a host
// compiled with another default convention (/Gz, /Gv, /Gr) calls them as
// the library defines them.
TPELORACTRL_API PluginInterfaceList __cdecl GetAvailableInterfaces(void);
TPELORACTRL_API Plugin *__cdecl CreatePlugin(const char *interfaceName);
TPELORACTRL_API bool __cdecl DisposePlugin(Plugin *plugin);

// For hosts that load the library at run time (GetProcAddress by the plain
// names above).
typedef PluginInterfaceList(__cdecl *GetAvailableInterfacesFn)(void);
typedef Plugin *(__cdecl *CreatePluginFn)(const char *interfaceName);
typedef bool(__cdecl *DisposePluginFn)(Plugin *plugin);
}

#endif  // __cplusplus
#endif
