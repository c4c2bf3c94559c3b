/* Holds a file open the way a viewer or backup tool does: read access,
 * sharing read and write but not delete, so that it cannot be moved or
 * deleted. Prints "held" once the file is open and keeps it until its
 * standard input ends.
 *   hold_file PATH */
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    HANDLE f = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return 1;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD n;
    WriteFile(out, "held\n", 5, &n, NULL);
    char c;
    while (ReadFile(in, &c, 1, &n, NULL) && n > 0) {
    }
    CloseHandle(f);
    return 0;
}
