#pragma once
// FieldDescriptor: how a table field is declared. The store keeps the type
// code with the schema and hands it back, but never interprets it: every
// cell holds plain bytes.
#include <cstdint>

#include "platform/text.h"

namespace velmora {

struct FieldDescriptor {
    Text name;         // GBK bytes, no terminating zero
    int32_t type = 0;  // opaque type code, stored as given
};

}  // namespace velmora
