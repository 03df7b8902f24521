// Move-only owners of what the system hands out: an open file or mapping
// object (Handle) and a mapped view (MappedView). Each releases its resource
// exactly once, when it goes away or is assigned over, so no caller closes or
// unmaps anything by hand, on success or on any early return or unwinding.
#pragma once

#include <cstdint>
#include <utility>

namespace vorlane::platform {

// The system's name for an open file or mapping object. Opaque above this
// layer: only the platform file converts it to and from the native type.
enum class NativeHandle : std::intptr_t {};
inline constexpr NativeHandle kNoHandle = static_cast<NativeHandle>(-1);

// Releases a native handle; defined by the platform file.
void close_native(NativeHandle handle) noexcept;
void unmap_native(const std::uint8_t* base, std::uint64_t length) noexcept;

class Handle {
public:
    Handle() = default;
    explicit Handle(NativeHandle native) noexcept : native_(native) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, kNoHandle)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            native_ = std::exchange(other.native_, kNoHandle);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    NativeHandle native() const noexcept { return native_; }

private:
    void reset() noexcept {
        if (native_ != kNoHandle) close_native(std::exchange(native_, kNoHandle));
    }
    NativeHandle native_ = kNoHandle;
};

// Read-only bytes of a file mapped into memory. They never move while the
// object lives.
class MappedView {
public:
    MappedView() = default;
    MappedView(const std::uint8_t* base, std::uint64_t length) noexcept : base_(base), length_(length) {}
    ~MappedView() { reset(); }
    MappedView(MappedView&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}
    MappedView& operator=(MappedView&& other) noexcept {
        if (this != &other) {
            reset();
            base_ = std::exchange(other.base_, nullptr);
            length_ = std::exchange(other.length_, 0);
        }
        return *this;
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    const std::uint8_t* data() const noexcept { return base_; }
    std::uint64_t size() const noexcept { return length_; }
    // Gives up ownership without unmapping: the caller now holds the bytes.
    const std::uint8_t* release() noexcept {
        length_ = 0;
        return std::exchange(base_, nullptr);
    }

private:
    void reset() noexcept {
        if (base_ != nullptr) unmap_native(std::exchange(base_, nullptr), std::exchange(length_, 0));
    }
    const std::uint8_t* base_ = nullptr;
    std::uint64_t length_ = 0;
};

}  // namespace vorlane::platform
