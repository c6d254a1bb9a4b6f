#pragma once

#include <string>
#include <string_view>

namespace shell {

// Whether an address with a scheme reads as a URI: escapes of two hexadecimal digits that
// decode to UTF-8 without a NUL in every part, an IPv6 literal that is one, a port of at
// most 65535. No system library is needed, so every platform refuses the same texts.
bool address_is_well_formed(std::string_view address);

// The text with each escape of two hexadecimal digits replaced by its byte; anything else,
// a "%" without two digits after it among it, stays as written.
std::string percent_decoded(std::string_view part);

struct AddressParts {
    bool hierarchical { false };   // "scheme://" follows
    std::string_view authority;    // up to the first "/", "?" or "#", as written
};

AddressParts split_address(std::string_view address);

}
