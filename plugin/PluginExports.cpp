// The library's exports: the three entry points and the members of Plugin
// under the platform compiler's decorated names (see tpeloractrl.def).
#include <windows.h>

#include <cstdlib>
#include <new>

#include "PeloraPostureServicePluginImplWin.h"

namespace {

const PluginInterfaceInfo kInterfaces[] = {
    {TPELORACTRL_INTERFACE_NAME, TPELORACTRL_INTERFACE_VERSION},
};

}  // namespace

extern "C" PluginInterfaceList __cdecl GetAvailableInterfaces(void)
{
    PluginInterfaceList list = {kInterfaces, sizeof kInterfaces / sizeof kInterfaces[0]};
    return list;
}

extern "C" Plugin *__cdecl CreatePlugin(const char *interfaceName)
{
    if (!IsPostureInterfaceName(interfaceName))
        return nullptr;
    try {
        return new (std::nothrow) CPeloraPostureServicePlugin;
    } catch (...) {
        // Construction ran out of memory; the new-expression has freed the block.
        return nullptr;
    }
}

extern "C" bool __cdecl DisposePlugin(Plugin *plugin)
{
    if (plugin)
        plugin->DeletingDestructor(1);
    return true;
}

// Plugin's own members as an MSVC-built host links them: thiscall, the
// constructors and the assignment return this. Plugin has no data, so each
// of them only sets or keeps the table pointer.

extern "C" int __cdecl _purecall(void);

namespace {

typedef void (*VSlot)(void);

// Slot 0 of Plugin's table: a pure virtual called. msvcrt's handler reports
// it and ends the process; abort() only if it ever came back.
void pluginPureCall(void)
{
    _purecall();
    std::abort();
}

}  // namespace

extern "C" void *__attribute__((thiscall)) tpelora_Plugin_deleting_dtor(void *self, unsigned flags);

extern "C" const VSlot tpelora_Plugin_vftable[2] = {
    pluginPureCall,
    reinterpret_cast<VSlot>(tpelora_Plugin_deleting_dtor),
};

namespace {
void setPluginTable(void *self) { *static_cast<const VSlot **>(self) = tpelora_Plugin_vftable; }
}  // namespace

// ??0Plugin@@QAE@XZ
extern "C" void *__attribute__((thiscall)) tpelora_Plugin_ctor(void *self)
{
    setPluginTable(self);
    return self;
}

// ??0Plugin@@QAE@ABV0@@Z: there is nothing to copy.
extern "C" void *__attribute__((thiscall)) tpelora_Plugin_copy_ctor(void *self, const void *)
{
    setPluginTable(self);
    return self;
}

// ??1Plugin@@UAE@XZ: frees nothing.
extern "C" void __attribute__((thiscall)) tpelora_Plugin_dtor(void *self) { setPluginTable(self); }

// ??4Plugin@@QAEAAV0@ABV0@@Z: copies nothing.
extern "C" void *__attribute__((thiscall)) tpelora_Plugin_assign(void *self, const void *) { return self; }

// Slot 1 of Plugin's table, the scalar deleting destructor.
extern "C" void *__attribute__((thiscall)) tpelora_Plugin_deleting_dtor(void *self, unsigned flags)
{
    tpelora_Plugin_dtor(self);
    if (flags & 1)
        ::operator delete(self);
    return self;
}
