#ifndef VMQRV_SERVER_INPUTBUFFER_H
#define VMQRV_SERVER_INPUTBUFFER_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace Velmora::Net::VmQuorvane::Server {

// The bytes received on a connection and not yet taken. It starts small and grows only when it
// is full, never to more than the frame being read needs, so that a length a peer merely
// announces costs nothing; once that frame is served it shrinks back. It grows and shrinks with
// realloc, which mostly extends or cuts the block where it is instead of copying what it holds
// (a frame a little larger than the base size would else be copied once more as it arrives).
class InputBuffer {
public:
    static constexpr std::size_t baseCapacity = std::size_t{16} * 1024;

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return end_ - begin_; }
    const char* data() const { return data_.get() + begin_; }
    char* data() { return data_.get() + begin_; }
    void consume(std::size_t bytes) {
        begin_ += bytes;
        if (begin_ == end_) {
            begin_ = end_ = 0;
        }
    }

    // Room to receive into: the buffer grows (doubling, up to `needed` bytes in all) only when
    // it is full. Returns the new capacity, for the caller's accounting.
    std::size_t makeRoom(std::size_t needed) {
        if (begin_ != 0 && end_ == capacity_) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (!data_) {
            resize(baseCapacity);
        }
        if (end_ == capacity_ && needed > capacity_) {
            resize(needed < 2 * capacity_ ? needed : 2 * capacity_);
        }
        return capacity_;
    }
    char* space() { return data_.get() + end_; }
    std::size_t spaceSize() const { return capacity_ - end_; }
    void received(std::size_t bytes) { end_ += bytes; }

    // Back to the base size (keeping what was received beyond the frame served).
    void shrink() {
        if (capacity_ > baseCapacity && size() <= baseCapacity) {
            resize(baseCapacity);
        }
    }

private:
    struct Free {
        void operator()(char* block) const { std::free(block); }
    };

    void resize(std::size_t capacity) {
        if (begin_ != 0) {
            std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        char* block = static_cast<char*>(std::realloc(data_.get(), capacity));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        static_cast<void>(data_.release());
        data_.reset(block);
        capacity_ = capacity;
    }

    std::unique_ptr<char, Free> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

} // namespace Velmora::Net::VmQuorvane::Server

#endif
