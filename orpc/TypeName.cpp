/*
 * Derives a record's wire name from its type information alone, so both ends reach the same tag.
 */
#include "orpc/TypeName.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>

namespace orpc {

std::string typeNameOf(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
    auto blank = name.rfind(' ');
    if (blank != std::string::npos) {
        name = name.substr(blank + 1);
    }
    return name;
}

}  // namespace orpc
