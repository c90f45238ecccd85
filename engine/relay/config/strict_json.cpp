// The strict JSON reader: a SAX handler that builds the value and watches every object's keys.
#include "engine/relay/config/strict_json.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tindervox_relay::json {
namespace {

using Json = nlohmann::json;

class StrictBuilder final : public nlohmann::json_sax<Json> {
public:
    [[nodiscard]] Json take() && { return std::move(root_); }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override {
        // A literal too large for a double reaches here as infinity.
        return std::isfinite(value) && add(value);
    }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& key) override {
        auto& object = *open_.back();
        if (object.contains(key)) return false;
        slot_ = &object[std::move(key)];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Places a value where the parser is: the root, the next array element, or the slot of the
    // key just read.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        auto& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool add(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> open_;
    Json* slot_ = nullptr;
};

}  // namespace

std::optional<Json> parse_strict(std::string_view text) {
    StrictBuilder builder;
    // Strict mode refuses trailing characters; comments are not JSON.
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return std::nullopt;
    return std::move(builder).take();
}

}  // namespace tindervox_relay::json
