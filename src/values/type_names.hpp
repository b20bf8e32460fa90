// Names of types, read from the type objects themselves: no attribute lookup, no Python code.
#pragma once

#include "py/compat.hpp"

#include <string>

namespace quib::values {

// "module.QualifiedName": a class's `__module__` (from its own dict, when that is a str) and its
// qualified name; for a native type, its tp_name, with "builtins." before names that carry no
// module. What `type.__module__ + "." + type.__qualname__` gives, unless a metaclass interferes.
std::string type_full_name(PyTypeObject* type);

}  // namespace quib::values
