// SecretString: a sensitive text value (credentials, tokens, sensitive configuration). Its bytes
// live in a buffer of its own that is wiped when the value is destroyed, moved from or replaced,
// so no stale copy is left behind; it renders as `<redacted>` everywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tindervox::util {

class SecretString {
public:
    SecretString() noexcept = default;
    explicit SecretString(std::string_view text);
    // Takes the text and wipes the caller's string, so the secret has a single home.
    [[nodiscard]] static SecretString take(std::string&& text);

    SecretString(const SecretString& other);
    SecretString& operator=(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    // The secret itself; callers must not log or store the view.
    [[nodiscard]] std::string_view expose() const noexcept { return {data_.get(), size_}; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    // Replaces the value, wiping the old bytes first.
    void assign(std::string_view text);
    void clear() noexcept;

    // Compares in time independent of where the first difference lies.
    friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

    static constexpr std::string_view redacted = "<redacted>";

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// Overwrites a buffer in a way the optimiser may not elide.
void secure_wipe(void* data, std::size_t size) noexcept;

// Tests observe each wiped buffer just before it is freed, to prove no secret byte survives.
using WipeObserver = void (*)(const char* data, std::size_t size);
void set_secret_wipe_observer(WipeObserver observer) noexcept;

}  // namespace tindervox::util

template <>
struct fmt::formatter<tindervox::util::SecretString> : fmt::formatter<std::string_view> {
    auto format(const tindervox::util::SecretString&, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(tindervox::util::SecretString::redacted, ctx);
    }
};
