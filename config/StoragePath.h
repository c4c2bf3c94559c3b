// The machine-wide directories of the client and the full paths of files in
// the posture module's data directory, all under the all-users application
// data folder F:
//   program data  F\Corvex\Corvex Tidelink Wayfarer
//   posture data  F\Corvex\Corvex Tidelink Wayfarer\Pelora Posture
// Nothing is created, checked or kept: each call asks for F again.
#pragma once

#include <string>

class StoragePath {
public:
    // The program data path; the empty text (and an error logged) when the
    // folder lookup fails.
    static std::string GetProgramDataPath();
    // The program data path, a backslash and "Pelora Posture".
    static std::string GetPostureDataPath();
    // The posture data path, a backslash and fileName.
    static std::string GetPostureFilePath(std::string fileName);
};
