/*
 * Renders an error as text: a fixed message as it is, a system error's text followed by its
 * number.
 */
#include "source/source_error.h"

#include "platform/platform.h"

namespace vorlane {

std::string SourceError::display() const {
    if (!is_os()) return message_;
    return platform::error_message(error_number_) + " (os error " + std::to_string(error_number_) + ")";
}

}  // namespace vorlane
