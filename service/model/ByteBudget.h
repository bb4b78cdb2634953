#ifndef VMQRV_SERVICE_MODEL_BYTEBUDGET_H
#define VMQRV_SERVICE_MODEL_BYTEBUDGET_H

#include <atomic>
#include <cstddef>
#include <utility>

namespace Velmora::Net::VmQuorvane::Service {

// The process-wide bound on the bytes the service holds for its clients: queued events and
// request bodies still arriving. One atomic counter, shared by every server ID.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    // The most that was ever charged at once.
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

    // Charges the bytes when they fit under the limit; false (and nothing charged) when not.
    bool tryCharge(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) {
                return false;
            }
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        const std::size_t now = used + bytes;
        std::size_t peak = peak_.load(std::memory_order_relaxed);
        while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
        return true;
    }
    void release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peak_{0};
};

// Bytes charged against a budget on behalf of one holder, given back when it lets go.
class ByteCharge {
public:
    explicit ByteCharge(ByteBudget& budget) : budget_(&budget) {}
    ~ByteCharge() { reset(); }
    ByteCharge(ByteCharge&& other) noexcept
        : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
    ByteCharge& operator=(ByteCharge&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = other.budget_;
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }

    std::size_t bytes() const { return bytes_; }
    bool grow(std::size_t bytes) {
        if (!budget_->tryCharge(bytes)) {
            return false;
        }
        bytes_ += bytes;
        return true;
    }
    // Moves up to this many of the charged bytes into a charge of their own.
    ByteCharge split(std::size_t bytes) {
        ByteCharge part(*budget_);
        part.bytes_ = bytes < bytes_ ? bytes : bytes_;
        bytes_ -= part.bytes_;
        return part;
    }
    // Leaves the bytes charged and forgets them: their new holder gives them back.
    void detach() { bytes_ = 0; }
    void reset() {
        if (bytes_ != 0) {
            budget_->release(std::exchange(bytes_, 0));
        }
    }

private:
    ByteBudget* budget_;
    std::size_t bytes_ = 0;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
