// The byte vectors of trace storage: chunk contents, container parts, metadata payloads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quib::storage {

using Bytes = std::vector<std::uint8_t>;
// Immutable once shared: a sealed chunk's bytes, a published value.
using SharedBytes = std::shared_ptr<const Bytes>;

}  // namespace quib::storage
