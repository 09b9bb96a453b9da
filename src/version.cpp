/*
 * Gives callers the QEL_VERSION value this unit was compiled with.
 */
#include "qel/version.hpp"

namespace qel {

const char* version()
{
    return QEL_VERSION;
}

}  // namespace qel
