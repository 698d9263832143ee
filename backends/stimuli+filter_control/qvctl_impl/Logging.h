// Log call sites of the control library whose function field is fixed by the log
// bridge's contract ("[name]text" reaches the host), not by the C++ function that
// happens to emit them. The level is tested first and the composed text always travels
// as the argument of "%s", since it carries engine messages and command lines.
#pragma once

#include <sstream>
#include <stdexcept>

#include "common/log/Log.h"

#define QVCTL_LOG_AS(lvl, fn, expr)                                                       \
    do {                                                                                 \
        if (::orvan::log::getLevel() <= (lvl)) {                                         \
            try {                                                                        \
                std::ostringstream qvctl_log_text_;                                      \
                qvctl_log_text_ << expr;                                                 \
                ::orvan::log::log((lvl), __FILE__, __LINE__, (fn), "%s",                 \
                                  qvctl_log_text_.str().c_str());                        \
            } catch (const std::runtime_error&) {                                        \
            }                                                                            \
        }                                                                                \
    } while (0)
