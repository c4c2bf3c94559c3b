// The Windows-side neighbours of the configuration code, for the native
// build, linked in place of the real ones: the project's one link-time seam
// (docs/ARCHITECTURE.md). The logger keeps each message, formatted, for the
// targets to check; the posture data path is the usual one, fixed; the kt_
// file operations are never called (the targets give ConfigData its file
// through SetConfigDataApi).
#pragma once

#include <string>
#include <vector>

struct NativeLogRecord {
    int level;
    int line;
    std::string text;
};

// The messages logged since the last call, oldest first.
std::vector<NativeLogRecord> TakeNativeLog();
