#ifndef VMQRV_TESTS_SUPPORT_TEMPDIR_H
#define VMQRV_TESTS_SUPPORT_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace Velmora::Net::VmQuorvane::Testing {

// A fresh temporary directory of its own, removed with what it holds.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vmqrv-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes @p content to the file @p name in the directory; returns the file's path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = (std::filesystem::path(path_) / name).string();
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
