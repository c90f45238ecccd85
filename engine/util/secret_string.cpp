// SecretString storage and wiping.
#include "engine/util/secret_string.h"

#include <atomic>
#include <cstring>
#include <string.h>

namespace tindervox::util {
namespace {
std::atomic<WipeObserver> wipe_observer{nullptr};
}  // namespace

void set_secret_wipe_observer(WipeObserver observer) noexcept { wipe_observer.store(observer); }

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

SecretString::SecretString(std::string_view text) { assign(text); }

SecretString SecretString::take(std::string&& text) {
    SecretString secret(text);
    // Wipe the whole capacity: the characters may also sit beyond size() after earlier edits.
    secure_wipe(text.data(), text.capacity());
    text.clear();
    return secret;
}

SecretString::SecretString(const SecretString& other) { assign(other.expose()); }

SecretString& SecretString::operator=(const SecretString& other) {
    // Self-assignment must stop here: assign would wipe and free the buffer that the view from
    // expose() still points into.
    if (this != &other) assign(other.expose());
    return *this;
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_) {
    // The buffer moved with its owner; the source keeps no pointer to it.
    other.size_ = 0;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        // Wipes the old value first, because the unique_ptr move below would free its buffer with
        // the bytes intact.
        clear();
        data_ = std::move(other.data_);
        size_ = other.size_;
        // Moving the pointer leaves the size untouched, so without this expose() would pair a null
        // pointer with a non-zero length.
        other.size_ = 0;
    }
    return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::assign(std::string_view text) {
    // The old value goes before the allocation, so if make_unique throws, the object is left
    // empty.
    clear();
    if (text.empty()) return;
    data_ = std::make_unique<char[]>(text.size());
    std::memcpy(data_.get(), text.data(), text.size());
    size_ = text.size();
}

void SecretString::clear() noexcept {
    secure_wipe(data_.get(), size_);
    if (data_) {
        // One load into a local, so an observer reset to null by another thread cannot slip in
        // between the test and the call.
        if (auto observer = wipe_observer.load(std::memory_order_relaxed)) observer(data_.get(), size_);
    }
    data_.reset();
    size_ = 0;
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
    if (a.size_ != b.size_) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size_; ++i) {
        // Differences accumulate and never cancel: 'a' against 'c' gives 0x61 ^ 0x63 = 0x02, and
        // that bit stays set through later equal bytes.
        diff |= static_cast<unsigned char>(a.data_[i] ^ b.data_[i]);
    }
    return diff == 0;
}

}  // namespace tindervox::util
