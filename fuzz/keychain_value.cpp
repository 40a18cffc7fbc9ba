// A keyring secret of any form: decoding never fails loudly, and whatever decodes survives a
// round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/DWKeyChain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string secret(reinterpret_cast<const char*>(data), size);
    auto value = mc::DWKeyChain::decode(secret);
    if (value) {
        auto again = mc::DWKeyChain::decode(mc::DWKeyChain::encode(*value));
        if (!again || *again != *value) std::abort();
    }
    return 0;
}
