// A small volume of a test program's own: a size-limited tmpfs that
// volume.sh mounts as a drive of the prefix around the program
// (tpelora_test_volume in cmake/tpelora.cmake, which defines
// KT_VOLUME_DRIVE and KT_VOLUME_CTRL for it). The test fills it to its last
// byte and frees it again at the records it chooses, and asks volume.sh to
// make a folder on it read-only and writable again.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kt_test {

class SmallVolume {
public:
    SmallVolume() = default;
    ~SmallVolume()
    {
        for (const std::string &d : locked_)
            ask("unlock", d);
        free();
        for (const std::string &d : made_)
            remove_tree(d);
    }
    SmallVolume(const SmallVolume &) = delete;
    SmallVolume &operator=(const SmallVolume &) = delete;

    // Why there is no volume (setup could not mount one), or empty.
    static std::string skip_reason() { return read_file(ctrl("skip")); }
    static bool mapped()
    {
        DWORD attrs = GetFileAttributesA((drive() + "\\").c_str());
        return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
    }
    static std::string drive() { return KT_VOLUME_DRIVE; }

    // A fresh folder on the volume, removed again by the destructor.
    std::string folder(const std::string &name)
    {
        std::string d = drive() + "\\" + name;
        remove_tree(d);
        CreateDirectoryA(d.c_str(), nullptr);
        made_.push_back(d);
        return d;
    }

    // Makes a folder (relative to the volume's root) read-only, or writable
    // again; true when done.
    bool lock(const std::string &dir)
    {
        locked_.push_back(dir);
        return ask("lock", dir);
    }
    bool unlock(const std::string &dir)
    {
        locked_.clear();
        return ask("unlock", dir);
    }

    // Fills the volume to its last byte; false when it never filled.
    bool fill()
    {
        HANDLE h = CreateFileA(filler().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        std::vector<char> block(4096, 'f');
        bool full = true;
        for (DWORD chunk = 4096; chunk >= 1; chunk /= 2) {
            DWORD n = 0;
            int i = 0;
            while (i++ < 100000 && WriteFile(h, block.data(), chunk, &n, nullptr) && n == chunk) {
            }
            DWORD e = GetLastError();
            full = full && (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL);
        }
        CloseHandle(h);
        return full;
    }
    // Gives the room back; true when there was a filler to remove.
    static bool free() { return DeleteFileA(filler().c_str()) != 0; }

private:
    static std::string ctrl(const std::string &name) { return windows_path(KT_VOLUME_CTRL) + "\\" + name; }
    static std::string filler() { return drive() + "\\filler"; }

    static bool ask(const std::string &what, const std::string &dir)
    {
        static int serial = 0;
        std::string name = "r" + std::to_string(++serial);
        if (!write_file(ctrl(name + ".tmp"), what + " " + dir + "\n") ||
            !MoveFileA(ctrl(name + ".tmp").c_str(), ctrl(name + ".req").c_str()))
            return false;
        for (int i = 0; i < 600; i++) {
            if (file_exists(ctrl(name + ".done"))) {
                std::string rc = read_file(ctrl(name + ".done"));
                DeleteFileA(ctrl(name + ".done").c_str());
                return rc == "0\n";
            }
            Sleep(50);
        }
        return false;
    }

    std::vector<std::string> made_, locked_;
};

}  // namespace kt_test
