// The safe value policy's descriptions: what is written for a value that matches no encoding rule,
// without running any Python code of the program.
//
// - An instance of a class written in Python (and any exception) becomes an object description,
//   extension 13 around an array: its type's "module.QualName", then (unless it is nested too deep
//   or met again inside its own description) a map of its slots and instance-dict items read
//   straight from the instance, then for subclasses of str, bytes, bytearray, float and list the
//   built-in value itself, and for exceptions their args. No descriptor, property, __getattr__ or
//   __getattribute__ runs; each attribute is encoded by the same rules, under the same budget.
// - A native object keeps its native repr when that repr cannot reach an object of Python code: it
//   is object's own repr, or one of the reprs that name their referents without describing them
//   (functions, descriptors, code, frames, generators), or no object of Python code is reachable
//   from it (a bounded walk over its references, with the collector's own traversal). Otherwise it
//   is described like a Python object, by its native members and its instance dict.
// - Classes, modules, bound methods and weak references get the texts their reprs would give in
//   the common case, built here.
#include "values/encoder.hpp"
#include "values/encoder_inline.hpp"

#include "values/ext_types.hpp"
#include "values/msgpack_writer.hpp"
#include "py/conversions.hpp"
#include "values/names.hpp"
#include "values/payload.hpp"
#include "values/type_facts.hpp"
#include "values/type_names.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace quib::values {

using py::Ref;

namespace {

// Objects whose attributes are written, one inside another; deeper ones are named only. A value's
// own object shows its state, and so do the objects it refers to while the value is still small:
// a node holding a list of a thousand nodes must not write all of them at every event.
constexpr std::uint32_t MAX_OBJECT_DEPTH = 2;
constexpr std::size_t EXPAND_NESTED_WITHIN = 1024;

// References followed, and objects with native reprs walked, before a native repr counts as
// reaching too far to be called safely.
constexpr std::size_t WALK_VISITS = 4096;
constexpr std::size_t WALK_OBJECTS = 64;

bool is_scalar(PyTypeObject* type) noexcept {
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBytes_Type ||
           type == &PyBool_Type || type == &PyComplex_Type || type == Py_TYPE(Py_None) || type == Py_TYPE(Py_Ellipsis);
}

// Native reprs that name what they refer to (by a stored name or a type's name) without calling
// another object's repr.
bool repr_is_shallow(const SerializerState& state, PyTypeObject* type) noexcept {
    return type == &PyFunction_Type || PyType_IsSubtype(type, &PyCFunction_Type) || type == &PyMethodDescr_Type ||
           type == &PyWrapperDescr_Type || type == &PyClassMethodDescr_Type || type == &PyGetSetDescr_Type ||
           type == &PyMemberDescr_Type || type == state.method_wrapper_type || type == &PyCode_Type ||
           type == &PyFrame_Type || type == &PyGen_Type || type == &PyCoro_Type || type == &PyAsyncGen_Type ||
           type == &PyCell_Type || type == &PyCapsule_Type || type == &PyRange_Type || type == &PyProperty_Type;
}

struct ReprWalk {
    const SerializerState& state;
    std::vector<PyObject*> pending;
    std::size_t visits = 0;
    std::size_t walked = 0;
    bool reaches_python = false;
};

int visit_referent(PyObject* object, void* argument) {
    auto& walk = *static_cast<ReprWalk*>(argument);
    if (object == nullptr) return 0;
    if (++walk.visits > WALK_VISITS) {
        walk.reaches_python = true;
        return 1;
    }
    PyTypeObject* type = Py_TYPE(object);
    if (is_scalar(type)) return 0;
    if (PyType_Check(object)) {
        // A class's repr is native unless its metaclass says otherwise.
        if (type->tp_repr == PyType_Type.tp_repr) return 0;
        walk.reaches_python = true;
        return 1;
    }
    if (walk.state.is_python_class(type) || PyModule_Check(object) || PyWeakref_CheckRef(object)) {
        walk.reaches_python = true;
        return 1;
    }
    if (type->tp_repr == PyBaseObject_Type.tp_repr || repr_is_shallow(walk.state, type)) return 0;
    if (++walk.walked > WALK_OBJECTS) {
        walk.reaches_python = true;
        return 1;
    }
    walk.pending.push_back(object);
    return 0;
}

std::string address_text(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

// "<module 'name' from 'file'>", or "<module 'name'>", from the module's own dict.
std::string module_text(PyObject* module) {
    std::string text = "<module '";
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    auto entry = [&](const char* key) -> std::string_view {
        PyObject* found = dict != nullptr ? PyDict_GetItemString(dict, key) : nullptr;
        if (found == nullptr || !PyUnicode_CheckExact(found)) return {};
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(found, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return {};
        }
        return {utf8, static_cast<std::size_t>(size)};
    };
    std::string_view name = entry("__name__");
    text += name.empty() ? std::string_view("?") : name;
    text += "'";
    std::string_view file = entry("__file__");
    if (!file.empty()) {
        text += " from '";
        text += file;
        text += "'";
    }
    text += ">";
    return text;
}

// The value a description carries besides the attributes: an exception's args, or the built-in
// value of an instance of a str, bytes, bytearray, float or list subclass.
bool has_described_value(PyObject* value) noexcept {
    return PyExceptionInstance_Check(value) || PyUnicode_Check(value) || PyBytes_Check(value) ||
           PyByteArray_Check(value) || PyFloat_Check(value) || PyList_Check(value);
}

// Whether instances of `type` reach describe() and its object description under the safe policy,
// whatever their state: no rule before it matches (containers, ints, dates, decimals and query sets
// by the host's classes, classes, modules, bound methods, weak references), and the type is a
// class of Python code or an exception.
TypeFacts::Safe direct_verdict(const SerializerState& state, PyTypeObject* type, const std::array<PyObject*, 5>& host) {
    PyTypeObject* const other_rules[] = {&PyTuple_Type, &PySet_Type,  &PyFrozenSet_Type, &PyDict_Type,
                                         &PyLong_Type,  &PyType_Type, &PyModule_Type,    &_PyWeakref_RefType};
    for (PyTypeObject* base : other_rules) {
        if (PyType_IsSubtype(type, base)) return TypeFacts::Safe::Other;
    }
    for (PyObject* cls : host) {
        if (PyType_Check(cls) && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) return TypeFacts::Safe::Other;
    }
    if (type == &PyMethod_Type) return TypeFacts::Safe::Other;
    return state.is_python_class(type) || PyType_FastSubclass(type, Py_TPFLAGS_BASE_EXC_SUBCLASS)
               ? TypeFacts::Safe::Describe
               : TypeFacts::Safe::Other;
}

}  // namespace

bool NativeMsgpackEncoder::write_text(std::string_view text, ByteBuffer& out) {
    if (!check_budget(out, text.size())) return false;
    return write_ext_checked(out, ext::TEXT, text.data(), text.size());
}

bool NativeMsgpackEncoder::native_repr_is_safe(PyObject* value) const {
    PyTypeObject* type = Py_TYPE(value);
    if (type->tp_repr == PyBaseObject_Type.tp_repr || repr_is_shallow(state_, type)) return true;
    ReprWalk walk{state_, {value}};
    while (!walk.pending.empty() && !walk.reaches_python) {
        PyObject* object = walk.pending.back();
        walk.pending.pop_back();
        PyTypeObject* object_type = Py_TYPE(object);
        if (PyObject_IS_GC(object) && object_type->tp_traverse != nullptr) {
            object_type->tp_traverse(object, visit_referent, &walk);
        }
    }
    return !walk.reaches_python;
}

bool NativeMsgpackEncoder::describe(PyObject* value, ByteBuffer& out, int depth) {
    PyTypeObject* type = Py_TYPE(value);
    if (PyType_Check(value)) {
        if (type->tp_repr == PyType_Type.tp_repr) {
            return write_text("<class '" + type_full_name(reinterpret_cast<PyTypeObject*>(value)) + "'>", out);
        }
        return write_description(value, out, depth);  // a metaclass of Python code
    }
    if (PyModule_Check(value)) return write_text(module_text(value), out);
    if (type == &PyMethod_Type) {
        PyObject* function = PyMethod_GET_FUNCTION(value);
        std::string name = "?";
        if (PyFunction_Check(function)) {
            auto text = py::utf8_view(reinterpret_cast<PyFunctionObject*>(function)->func_qualname);
            if (text) {
                name = text.value();
            } else {
                PyErr_Clear();
            }
        }
        PyObject* self = PyMethod_GET_SELF(value);
        return write_text("<bound method " + name + " of <" + type_full_name(Py_TYPE(self)) + " object at " +
                              address_text(self) + ">>",
                          out);
    }
    if (PyWeakref_CheckRef(value)) {
        // The native repr asks the referent for its __name__, which may run its code. Held: reading
        // its type's name may run a key's __eq__, which may drop the program's last reference.
        Ref referent = Ref::take(PyWeakref_GetObject(value));  // None when dead
        if (!referent) {
            PyErr_Clear();
            referent = Ref::none();
        }
        if (referent.get() == Py_None) return write_text("<weakref at " + address_text(value) + "; dead>", out);
        return write_text("<weakref at " + address_text(value) + "; to '" + type_full_name(Py_TYPE(referent.get())) +
                              "' at " + address_text(referent.get()) + ">",
                          out);
    }
    if (state_.is_python_class(type) || PyExceptionInstance_Check(value) || !native_repr_is_safe(value)) {
        return write_description(value, out, depth);
    }
    Payload payload;
    if (!unmatched_leaf_payload(value, payload)) return false;
    return write_payload(payload, out);
}

const TypeFacts* NativeMsgpackEncoder::described_directly(PyObject* value) {
    if (!host_classes_tried_) {
        host_classes_tried_ = true;
        load_host_classes();
    }
    if (!host_classes_) return nullptr;
    PyTypeObject* type = Py_TYPE(value);
    // A list of a program's objects is mostly of one class. The last facts found stay valid for
    // this job while their slot still holds them (the host's classes are the job's).
    if (last_described_ != nullptr && last_described_->type == type) return last_described_;
    TypeFacts* facts = cached_type_facts(type);
    if (facts == nullptr) return nullptr;
    bool same_host = facts->safe != TypeFacts::Safe::Unknown;
    for (std::size_t i = 0; same_host && i < facts->found_for.size(); ++i) {
        same_host = facts->found_for[i] == (*host_classes_)[i];
    }
    if (!same_host) {
        facts->safe = direct_verdict(state_, type, *host_classes_);
        facts->found_for = *host_classes_;
    }
    if (facts->safe != TypeFacts::Safe::Describe) return nullptr;
    last_described_ = facts;
    return facts;
}

bool NativeMsgpackEncoder::expands_here(PyObject* value, const ByteBuffer& out) const {
    return object_depth_ < MAX_OBJECT_DEPTH &&
           (object_depth_ == 0 || out.size() - value_start_ < EXPAND_NESTED_WITHIN) &&
           !in_progress_.contains(value);
}

std::optional<bool> NativeMsgpackEncoder::pack_named_only(PyObject* value, ByteBuffer& out) {
    // What the default path would write for it, without the way there: a board's list of a
    // hundred squares names a square a hundred times in every record.
    if (!safe() || expands_here(value, out)) return std::nullopt;
    if (out_of_stack()) return fail_out_of_stack();
    default_hook_used_ = true;
    const std::string& named = last_described_->named_only;
    if (!check_budget(out, named.size())) return false;
    out.append(named.data(), named.size());
    return true;
}

bool NativeMsgpackEncoder::write_description(PyObject* value, ByteBuffer& out, int depth) {
    std::optional<TypeFacts> own;
    const TypeFacts& facts = type_facts(Py_TYPE(value), own);
    return write_description(value, facts, out, depth);
}

bool NativeMsgpackEncoder::write_description(PyObject* value, const TypeFacts& facts, ByteBuffer& out, int depth) {
    if (out_of_stack()) return fail_out_of_stack();
    PyTypeObject* type = Py_TYPE(value);
    // Held: finding the facts may have run a key's __eq__ in the class's dict (its __module__
    // look-up), which may have given the value another class and let the collector free this one.
    Ref held_type = Ref::take(reinterpret_cast<PyObject*>(type));
    FactsInUse in_use(facts);
    const std::string& name = facts.name;
    if (!expands_here(value, out)) {
        if (!check_budget(out, facts.named_only.size())) return false;
        out.append(facts.named_only.data(), facts.named_only.size());
        return true;
    }
    const bool with_value = has_described_value(value);

    const std::size_t position = begin_reserved_extension(out);
    ++extension_depth_;
    bool written = [&] {
        msgpack::write_array_header(out, with_value ? 3 : 2);
        if (!check_budget(out, name.size())) return false;
        msgpack::write_str_header(out, name.size());
        out.append(name.data(), name.size());

        // Everything to write is taken first, with strong references: writing an attribute runs no
        // code of the program, but a string handed to the interning hook may let other threads run.
        // The members are pushed in order, and those never set leave a hole: a null entry.
        SnapshotScope snapshot(snapshot_);
        std::size_t set_members = 0;
        for (const ObjectMember& member : facts.members) {
            PyObject* item = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value) + member.offset);
            snapshot_.push_nullable(item);
            if (item != nullptr) ++set_members;
        }
        const std::size_t dict_from = snapshot_.size();
        if (type->tp_dictoffset != 0) {
            // Read where they are: asking for the dict would make one for an object that keeps
            // its attributes inline, and the program would find its object changed.
            const py::compat::InstanceAttributes attributes(value);
            Ref dict = Ref::take(attributes.dict());
            if (!attributes.readable()) {
                dict = Ref::steal(PyObject_GenericGetDict(value, nullptr));
                if (!dict) PyErr_Clear();  // no dict after all: the members are all there is
            }
            if (dict && PyDict_Check(dict.get())) {
                Py_ssize_t position_in_dict = 0;
                PyObject* key = nullptr;
                PyObject* item = nullptr;
                while (PyDict_Next(dict.get(), &position_in_dict, &key, &item)) {
                    snapshot_.push(key);
                    snapshot_.push(item);
                }
            }
            for (std::size_t i = 0; i < attributes.inline_count(); ++i) {
                snapshot_.push(attributes.inline_name(i));
                snapshot_.push(attributes.inline_value(i));
            }
        }
        const std::size_t count = set_members + (snapshot_.size() - dict_from) / 2;
        if (count > msgpack::MAX_LENGTH) return fail_text(PyExc_ValueError, "dict is too large");
        if (!check_budget(out, 2 * count)) return false;

        in_progress_.push(value);
        ++object_depth_;
        bool ok = true;
        msgpack::write_map_header(out, count);
        for (std::size_t i = 0; ok && i < facts.members.size(); ++i) {
            PyObject* item = snapshot_.at(snapshot.base() + i);
            if (item == nullptr) continue;  // a slot never set
            const std::string& member = facts.members[i].name;
            ok = check_budget(out, member.size());
            if (ok) {
                msgpack::write_str_header(out, member.size());
                out.append(member.data(), member.size());
                ok = pack(item, out, depth - 1);
            }
        }
        if (ok) ok = pack_snapshot(dict_from, out, depth - 1);
        if (ok && with_value) ok = write_described_value(value, out, depth);
        --object_depth_;
        in_progress_.pop();
        return ok;
    }();
    --extension_depth_;
    if (!written) {
        credit_ = credit_ >= msgpack::RESERVED_HEADER ? credit_ - msgpack::RESERVED_HEADER : 0;
        return false;
    }
    py::Status finished = finish_reserved_extension(out, position, ext::OBJECT);
    if (!finished) return fail(std::move(finished).error());
    return true;
}

bool NativeMsgpackEncoder::write_described_value(PyObject* value, ByteBuffer& out, int depth) {
    if (PyExceptionInstance_Check(value)) {
        Ref args = Ref::take(reinterpret_cast<PyBaseExceptionObject*>(value)->args);
        if (!args) args = Ref::none();
        return pack(args.get(), out, depth - 1);
    }
    if (PyUnicode_Check(value)) return pack_str(value, out);  // the text is immutable: it may be interned
    if (PyBytes_Check(value)) return pack_bytes(value, out);
    if (PyByteArray_Check(value)) return pack_bytearray(value, out);
    if (PyFloat_Check(value)) {
        msgpack::write_double(out, PyFloat_AS_DOUBLE(value));
        return true;
    }
    // A list subclass: its items as an array, copied before any of them is written.
    const Py_ssize_t count = PyList_GET_SIZE(value);
    if (!check_budget(out, static_cast<std::size_t>(count))) return false;
    return pack_list_items(value, out, depth);
}

}  // namespace quib::values
