/* The entry point of a host that clang-cl builds without the platform
   compiler's C runtime: msvcrt.dll (through mingw's import library) gives
   printf and exit, and exit flushes the host's output. */
int main(void);
__declspec(dllimport) void __cdecl exit(int status);

void __cdecl mainCRTStartup(void) { exit(main()); }
