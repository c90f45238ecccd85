// Descriptor and port validation.
#include "engine/abi/extension/descriptor.h"

#include <array>

#include "engine/model/contract/source/source_type_id.h"
#include "engine/util/saturating.h"
#include "engine/util/utf8.h"

namespace tindervox::abi::extension {

namespace {

// The ports each kind has: a source one (an output), an operator two (an input and an output), an
// endpoint one (an input).
std::uint32_t kind_port_count(std::uint32_t kind) noexcept { return kind == TDV_EXTENSION_KIND_OPERATOR ? 2 : 1; }

}  // namespace

// The length limit comes first, so an oversized length with a null pointer is InvalidArgument, not
// NullPointer. With length 0 the pointer is never looked at, and an optional text yields an empty
// view.
AbiResult<std::string_view> check_text(const char* text, std::uint32_t length, TextPresence presence) {
    if (length > TDV_EXTENSION_MAX_TEXT_BYTES) return util::fail(ErrorKind::InvalidArgument);
    if (length != 0 && text == nullptr) return util::fail(ErrorKind::NullPointer);
    if (length == 0) {
        if (presence == TextPresence::Required) return util::fail(ErrorKind::InvalidArgument);
        return std::string_view{};
    }
    const std::string_view view(text, length);
    if (!util::is_valid_utf8(view)) return util::fail(ErrorKind::InvalidArgument);
    return view;
}

AbiResult<void> validate_descriptor(const TdvExtensionDescriptor* descriptor_in, const TdvExtensionPort* ports,
                                    std::uint32_t port_count) {
    if (auto checked = check_pointer(descriptor_in, alignof(TdvExtensionDescriptor)); !checked) return checked;
    if (auto checked = check_header(descriptor_in, descriptor_rule); !checked) return checked;
    // From here on the fields come from this local copy, but its text pointers still lead into the
    // caller's memory.
    const TdvExtensionDescriptor descriptor = read_input(descriptor_in);

    if (descriptor.revision == 0 || descriptor.implementation_generation == 0) {
        return util::fail(ErrorKind::InvalidArgument);
    }
    // The count arrives twice, as an argument and in the descriptor, and both must agree. The kind
    // range is settled here because kind_port_count answers 1 for anything that is not an
    // operator.
    if (port_count > TDV_EXTENSION_MAX_PORTS || port_count != descriptor.port_count ||
        descriptor.kind < TDV_EXTENSION_KIND_SOURCE || descriptor.kind > TDV_EXTENSION_KIND_ENDPOINT) {
        return util::fail(ErrorKind::InvalidArgument);
    }
    auto id = check_text(descriptor.id, descriptor.id_len, TextPresence::Required);
    if (!id) return util::fail(id.error());
    // Zero length was already refused by check_text; this catches an id that has bytes but is
    // still blank.
    if (util::is_blank(*id)) return util::fail(ErrorKind::InvalidArgument);
    // Only a source's id must also form a source type id. The created value is dropped, since just
    // its validity matters.
    if (descriptor.kind == TDV_EXTENSION_KIND_SOURCE && !session::extensions::source::SourceTypeId::create(*id)) {
        return util::fail(ErrorKind::InvalidArgument);
    }
    if (port_count == 0 || port_count != kind_port_count(descriptor.kind)) return util::fail(ErrorKind::InvalidArgument);
    // Only now the ports: a descriptor at fault is reported as such whatever `ports` is.
    if (auto checked = check_pointer(ports, alignof(TdvExtensionPort)); !checked) return checked;

    // Indexing by port is in bounds because port_count was held to the same maximum above.
    std::array<std::string_view, TDV_EXTENSION_MAX_PORTS> names{};
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    for (std::uint32_t index = 0; index < port_count; ++index) {
        // The header is checked before the record is copied, as read_input requires.
        if (auto checked = check_header(&ports[index], port_rule); !checked) return checked;
        const TdvExtensionPort port = read_input(&ports[index]);
        // A flag stored as a number: only 0 and 1 are accepted.
        if (port.required > 1) return util::fail(ErrorKind::InvalidArgument);
        if (port.direction != TDV_EXTENSION_PORT_INPUT && port.direction != TDV_EXTENSION_PORT_OUTPUT) {
            return util::fail(ErrorKind::InvalidArgument);
        }
        auto name = check_text(port.name, port.name_len, TextPresence::Required);
        if (!name) return util::fail(name.error());
        // The signal id, role and schema are checked but not kept; only names are compared between
        // ports.
        if (auto text = check_text(port.signal_id, port.signal_id_len, TextPresence::Required); !text) {
            return util::fail(text.error());
        }
        if (auto text = check_text(port.role, port.role_len, TextPresence::Optional); !text) {
            return util::fail(text.error());
        }
        if (auto text = check_text(port.schema, port.schema_len, TextPresence::Optional); !text) {
            return util::fail(text.error());
        }
        // Names must differ across directions too, so an operator cannot call both its input and
        // its output "audio".
        for (std::uint32_t earlier = 0; earlier < index; ++earlier) {
            if (names[earlier] == *name) return util::fail(ErrorKind::InvalidArgument);
        }
        names[index] = *name;
        auto& count = port.direction == TDV_EXTENSION_PORT_INPUT ? inputs : outputs;
        count = util::saturating_add(count, std::uint32_t{1});
    }

    // The count alone does not settle this: an operator with two inputs has the right number of
    // ports but outputs is 0, so it fails here.
    const bool directions_fit = [&] {
        switch (descriptor.kind) {
            case TDV_EXTENSION_KIND_SOURCE: return outputs > 0;
            case TDV_EXTENSION_KIND_OPERATOR: return inputs > 0 && outputs > 0;
            // Only an endpoint can reach the default, because other kinds were refused above.
            default: return inputs > 0;
        }
    }();
    if (!directions_fit) return util::fail(ErrorKind::InvalidArgument);
    return {};
}

}  // namespace tindervox::abi::extension
