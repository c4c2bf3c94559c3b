#include "StoragePath.h"

#include "kt_log.h"
#include "kt_path.h"
#include "kt_product.h"

namespace {

const char kSeparator[] = "\\";
const char kMakerDir[] = KT_MAKER_DIR;
const char kClientDir[] = KT_PRODUCT_DIR;
const char kPostureDir[] = "Pelora Posture";

}  // namespace

std::string StoragePath::GetProgramDataPath()
{
    char folder[KT_PATH_SIZE];
    if (kt_path_get_common_appdata(folder, KT_PATH_SIZE) != 0) {
        kt_log_msg(KT_LOG_ERROR, 0, "StoragePath", "StoragePath::GetProgramDataPath", 259,
                   "Couldn't retreive appdata directory");
        return std::string();
    }
    return std::string(folder) + kSeparator + kMakerDir + kSeparator + kClientDir;
}

// An empty program data path is not caught here: the result is then "\Pelora Posture", which
// ConfigData::Load rejects for having no root.
std::string StoragePath::GetPostureDataPath() { return GetProgramDataPath() + kSeparator + kPostureDir; }

std::string StoragePath::GetPostureFilePath(std::string fileName)
{
    return GetPostureDataPath() + kSeparator + fileName;
}
