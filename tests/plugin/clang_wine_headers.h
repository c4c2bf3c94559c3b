// Force-included (/FI) before Wine's Windows headers when clang-cl builds a
// host for i686: those headers define inline InterlockedAnd64 and its
// siblings for 32-bit x86 under the names of compiler intrinsics, which
// clang 14 has as builtins there ("definition of builtin function"). Other
// names for the inline versions; a host calls them by the same names as before.
#pragma once
#define _InterlockedAnd64 tpelora_InterlockedAnd64
#define _InterlockedCompareExchangePointer tpelora_InterlockedCompareExchangePointer
#define _InterlockedDecrement64 tpelora_InterlockedDecrement64
#define _InterlockedExchangeAdd64 tpelora_InterlockedExchangeAdd64
#define _InterlockedExchangePointer tpelora_InterlockedExchangePointer
#define _InterlockedIncrement64 tpelora_InterlockedIncrement64
#define _InterlockedOr64 tpelora_InterlockedOr64
#define _InterlockedXor64 tpelora_InterlockedXor64
