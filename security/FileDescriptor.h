#ifndef VMQRV_SECURITY_FILEDESCRIPTOR_H
#define VMQRV_SECURITY_FILEDESCRIPTOR_H

#include <unistd.h>

namespace Velmora::Net::VmQuorvane::Security {

// A descriptor of a file being read, closed however the reading ends (POSIX only).
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace Velmora::Net::VmQuorvane::Security

#endif
