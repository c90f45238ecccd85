// The resolver thread and the bounded wait for its answer.
#include "engine/relay/rtc/name_resolver.h"

#include <netdb.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/util/channel.h"
#include "engine/util/named_thread.h"

namespace tindervox_relay::rtc {
namespace {

namespace util = tindervox::util;

// Turns a relay's host and port text into socket addresses within a time limit.
// resolve_before_deadline runs the given resolver on a detached thread and waits on a one-shot
// channel for the answer, so a slow lookup costs the caller no more than the time left.
// resolve_with_system is the default resolver and may return an empty list; the waiting side turns
// that into an error.
constexpr std::string_view deadline_text = "relay name resolution exceeded its startup deadline";
constexpr std::string_view no_addresses_text = "relay name resolved to no addresses";
constexpr std::string_view no_result_text = "relay name resolver exited without a result";

using Resolution = std::expected<std::vector<SocketAddress>, std::string>;

}  // namespace

Resolution resolve_with_system(const std::string& host_and_port) {
    std::string host;
    std::string port;
    if (host_and_port.starts_with('[')) {
        const auto close = host_and_port.find(']');
        // The bounds test precedes the look at the character after the bracket. With the bracket
        // closing at index 4, the host is the 3 characters from index 1 and the port starts at
        // index 6.
        if (close == std::string::npos || close + 1 >= host_and_port.size() || host_and_port[close + 1] != ':') {
            return std::unexpected("invalid socket address text " + host_and_port);
        }
        host = host_and_port.substr(1, close - 1);
        port = host_and_port.substr(close + 2);
    } else {
        const auto colon = host_and_port.rfind(':');
        if (colon == std::string::npos) return std::unexpected("invalid socket address text " + host_and_port);
        host = host_and_port.substr(0, colon);
        port = host_and_port.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    // AI_NUMERICSERV below refuses service names, so the port must be a number.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) return std::unexpected(std::string(::gai_strerror(status)));
    // Frees the list on every way out from here; the error return above has no list to free.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        auto address = SocketAddress::from_sockaddr(entry->ai_addr, entry->ai_addrlen);
        // Entries that do not convert are skipped, and the linear search drops repeats while
        // keeping the system's order.
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
            addresses.push_back(*address);
        }
    }
    return addresses;
}

Resolution resolve_before_deadline(const std::string& host_and_port, Clock::time_point deadline,
                                   const NameResolver& resolver) {
    // With no time left, no thread is started at all.
    if (Clock::now() >= deadline) return std::unexpected(std::string(deadline_text));
    // The answer travels boxed: with the vector held inline in the channel slot, GCC 12 at -O2
    // misreads its release as freeing a non-heap object (-Wfree-nonheap-object).
    auto [sender, receiver] = util::make_oneshot<std::unique_ptr<Resolution>>();
    // The thread may outlive this call, so it owns the sender and copies of the resolver and the
    // text; references to the parameters could dangle.
    auto thread = util::NamedThread::spawn(
        std::string(resolver_thread_name),
        [sender = std::move(sender), resolver, text = host_and_port]() mutable {
            // A receiver gone by now has given up on the answer; dropping it is all there is to do.
            (void)std::move(sender).send(std::make_unique<Resolution>(resolver(text)));
        });
    if (!thread) return std::unexpected(std::move(thread.error()));
    // Joining would wait for the lookup itself, however long it takes, and defeat the deadline.
    thread->detach();

    const auto now = Clock::now();
    // The clock is read again because starting the thread took time, and the wait is clamped so it
    // never goes negative.
    auto answer = receiver.recv_timeout(deadline > now ? deadline - now : Clock::duration::zero());
    if (!answer) {
        if (answer.error() == util::RecvTimeoutError::Timeout) return std::unexpected(std::string(deadline_text));
        return std::unexpected(std::string(no_result_text));
    }
    Resolution& resolution = **answer;
    if (resolution && resolution->empty()) return std::unexpected(std::string(no_addresses_text));
    // The move is needed because resolution is a reference; returning it plainly would copy the
    // list.
    return std::move(resolution);
}

}  // namespace tindervox_relay::rtc
