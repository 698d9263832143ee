// Conversions of reply values into the exports' out values. They follow the JSON
// library's own conversions (booleans count as numbers, a missing key reads as null and
// throws its type error), with the narrowings made explicit so an out-of-range number
// never reaches an undefined cast.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace qvctl_json {

// The member `key` of `object`, null when absent; a non-object throws the type error.
inline nlohmann::json member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return object[key];  // throws "cannot use operator[] with a string argument with ..."
    }
    auto it = object.find(key);
    return it == object.end() ? nlohmann::json() : *it;
}

inline double truncated(double v, double lo, double hi) {
    v = std::trunc(v);
    if (!(v >= lo)) return lo;  // NaN included
    if (v > hi) return hi;
    return v;
}

// Integers give their low 32 bits, floats are truncated toward zero, booleans 0 or 1.
inline int32_t toInt(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::number_integer:
            return static_cast<int32_t>(static_cast<uint32_t>(v.get<int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<int32_t>(static_cast<uint32_t>(v.get<uint64_t>()));
        case nlohmann::json::value_t::number_float:
            return static_cast<int32_t>(truncated(v.get<double>(), -2147483648.0, 2147483647.0));
        default:
            return v.get<int32_t>();  // booleans; everything else throws the type error
    }
}

// Numbers and booleans; a float reply value is narrowed to float.
inline float toFloat(const nlohmann::json& v) { return v.get<float>(); }

// Only a JSON boolean.
inline bool toBool(const nlohmann::json& v) {
    if (!v.is_boolean()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be boolean, but is ") + v.type_name(), &v);
    }
    return v.get<bool>();
}

// Integers as their 64-bit value, floats truncated to unsigned 64 bits; booleans refused.
inline uint64_t toUint64(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::number_integer:
            return static_cast<uint64_t>(v.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return v.get<uint64_t>();
        case nlohmann::json::value_t::number_float:
            return static_cast<uint64_t>(truncated(v.get<double>(), 0.0, 18446744073709549568.0));
        default:
            throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
}

// A status: any JSON number, truncated; anything else (absent, null, boolean, string) throws.
inline int32_t toStatus(const nlohmann::json& v) {
    if (!v.is_number()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
    }
    return toInt(v);
}

inline std::string toString(const nlohmann::json& v) { return v.get<std::string>(); }

}  // namespace qvctl_json
