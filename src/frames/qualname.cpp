/*
 * Produces a frame's qualified name, "<module>.<qualname>", and the module name it starts with.
 * With co_qualname, the name is joined to the module read from the frame's globals. Without it,
 * module-level code is named by its module. Other code is named by finding its function object
 * through the caller's locals, self, cls, a class body or the module globals, with tracing
 * suspended. Errors from that search leave the name unknown unless they reach the program, such as
 * a KeyboardInterrupt.
 */
#include "frames/qualname.hpp"

#include "diagnostics/report_panic.hpp"
#include "py/attributes.hpp"
#include "runtime/thread_hooks.hpp"

namespace quib::frames {

using py::PyError;
using py::Ref;
using py::Result;
using OptionalName = std::optional<std::string>;

namespace {

py::InternedName NAME{"__name__"};
py::InternedName MODULE{"__module__"};
py::InternedName QUALNAME{"__qualname__"};
py::InternedName CO_QUALNAME{"co_qualname"};
py::InternedName CO_NAME{"co_name"};
py::InternedName SELF{"self"};
py::InternedName CLS{"cls"};
py::InternedName INSPECT{"inspect"};
py::InternedName GETATTR_STATIC{"getattr_static"};

// mapping[key]: nullptr (no error) when the key is missing.
Result<Ref> item(PyObject* mapping, PyObject* key) {
    // Only KeyError counts as missing; any other error, including one raised by a mapping's own
    // __getitem__, is returned.
    PyObject* value = PyObject_GetItem(mapping, key);
    if (value != nullptr) return Ref::steal(value);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return Ref();
    }
    return PyError::fetch();
}

Result<Ref> item(PyObject* mapping, py::InternedName& key) {
    // Resolves the interned str for the key; a failure to create it is returned.
    Result<PyObject*> text = py::name_of(key);
    if (!text) return std::move(text).error();
    return item(mapping, text.value());
}

Result<std::string> joined(PyObject* module, PyObject* name) {
    // Both parts go through str(), so attributes that are not str are accepted: module "m" and
    // name "f" give "m.f".
    Result<std::string> left = str_text(module);
    if (!left) return left;
    Result<std::string> right = str_text(name);
    if (!right) return right;
    left.value() += '.';
    left.value() += right.value();
    return left;
}

// "<obj.__module__>.<obj.__qualname__>".
Result<OptionalName> named_by(PyObject* object) {
    // A missing __module__ or __qualname__ is returned as an error here, not as an unknown name.
    Result<Ref> module = py::attribute(object, MODULE);
    if (!module) return std::move(module).error();
    Result<Ref> qualname = py::attribute(object, QUALNAME);
    if (!qualname) return std::move(qualname).error();
    Result<std::string> text = joined(module->get(), qualname->get());
    if (!text) return std::move(text).error();
    return OptionalName(std::move(text).value());
}

Result<Ref> getattr_static(PyObject* object, PyObject* name) {
    // inspect.getattr_static finds the attribute without running descriptors or __getattr__, and
    // raises when the attribute is absent.
    Result<PyObject*> module_name = py::name_of(INSPECT);
    if (!module_name) return std::move(module_name).error();
    Result<Ref> inspect = py::checked(PyImport_Import(module_name.value()));
    if (!inspect) return inspect;
    Result<Ref> function = py::attribute(inspect->get(), GETATTR_STATIC);
    if (!function) return function;
    return py::checked(PyObject_CallFunctionObjArgs(function->get(), object, name, nullptr));
}

// For interpreters without co_qualname: find the function object that runs in `frame` and name it
// by its __qualname__. The guesses follow how functions are usually reached: a nested function
// held by its caller, a method through self or cls, a class body, a module-level function.
Result<OptionalName> qualname_by_lookup(PyFrameObject* frame, PyObject* name) {
    // With no caller frame, the name stays unknown.
    Ref back = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
    if (!back) return OptionalName();
    Result<Ref> caller_locals = py::checked(py::compat::frame_locals(back.as<PyFrameObject>()));
    if (!caller_locals) return std::move(caller_locals).error();
    // First guess: the caller's locals bind the code's name, as for a nested function defined and
    // called there.
    Result<Ref> held = item(caller_locals->get(), name);
    if (!held) return std::move(held).error();
    if (*held) return named_by(held->get());

    Result<Ref> locals = py::checked(py::compat::frame_locals(frame));
    if (!locals) return std::move(locals).error();
    // A method: the attribute named like the code is looked up statically on self. Any error, such
    // as none being found, is returned, and get_qualname turns it into an unknown name.
    Result<Ref> self = item(locals->get(), SELF);
    if (!self) return std::move(self).error();
    if (*self) {
        Result<Ref> found = getattr_static(self->get(), name);
        if (!found) return std::move(found).error();
        Ref target = std::move(found).value();
        // For a property, the getter function is named instead of the property object.
        int is_property = PyObject_IsInstance(target.get(), reinterpret_cast<PyObject*>(&PyProperty_Type));
        if (is_property < 0) return PyError::fetch();
        if (is_property == 1) {
            Result<Ref> getter = py::checked(PyObject_GetAttrString(target.get(), "fget"));
            if (!getter) return std::move(getter).error();
            target = std::move(getter).value();
        }
        return named_by(target.get());
    }
    Result<Ref> cls = item(locals->get(), CLS);
    if (!cls) return std::move(cls).error();
    // cls counts only when it is a type.
    if (*cls && PyType_Check(cls->get())) {
        Result<Ref> found = getattr_static(cls->get(), name);
        if (!found) return std::move(found).error();
        return named_by(found->get());
    }

    Result<Ref> globals = py::checked(py::compat::frame_globals(frame));
    if (!globals) return std::move(globals).error();
    // A __qualname__ in the frame's own locals marks a class body, named by the module plus that
    // class qualname.
    Result<Ref> class_qualname = item(locals->get(), QUALNAME);
    if (!class_qualname) return std::move(class_qualname).error();
    if (*class_qualname) {
        Result<Ref> module = get_qualname_module(frame);
        if (!module) return std::move(module).error();
        Result<std::string> text = joined(module->get(), class_qualname->get());
        if (!text) return std::move(text).error();
        return OptionalName(std::move(text).value());
    }
    // Last guess: a module-level function under the same name; if none is found, the name stays
    // unknown.
    Result<Ref> global = item(globals->get(), name);
    if (!global) return std::move(global).error();
    if (!*global) return OptionalName();
    return named_by(global->get());
}

}  // namespace

Result<std::string> str_text(PyObject* object) {
    // str() first, so any object is accepted; text that UTF-8 cannot encode, such as lone
    // surrogates, is an error.
    Result<Ref> text = py::checked(PyObject_Str(object));
    if (!text) return std::move(text).error();
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text->get(), &size);
    if (utf8 == nullptr) return PyError::fetch();
    return std::string(utf8, static_cast<std::size_t>(size));
}

Ref module_name_from_globals(PyObject* globals) {
    // Returns a new reference. It is null only when a program error was restored and is pending;
    // any other miss or error gives "<unknown>".
    PyObject* key = NAME.get();
    if (key != nullptr && globals != nullptr) {
        PyObject* found = nullptr;
        if (PyDict_CheckExact(globals)) {
            // The exact-dict path yields a borrowed reference, increfed here to match the new
            // reference from PyObject_GetItem.
            found = PyDict_GetItemWithError(globals, key);
            Py_XINCREF(found);
        } else {
            found = PyObject_GetItem(globals, key);
        }
        if (found != nullptr) return Ref::steal(found);
        if (PyErr_Occurred()) {
            // The __getitem__ of a dict subclass is Python code, where a Ctrl-C or a signal
            // handler's exception may land: that one is the program's, not a missing name.
            PyError error = PyError::fetch();
            if (diagnostics::reaches_program(error)) {
                std::move(error).restore();
                return Ref();
            }
        }
    }
    // A missing key, null globals and errors that do not reach the program all end here, with any
    // pending error cleared.
    PyErr_Clear();
    return Ref::steal(PyUnicode_FromString("<unknown>"));
}

Result<Ref> get_qualname_module(PyFrameObject* frame) {
    Result<Ref> globals = py::checked(py::compat::frame_globals(frame));
    if (!globals) return globals;
    Ref module = module_name_from_globals(globals->get());
    // Null here means the restored program error is pending, so it is fetched into the result.
    if (!module) return PyError::fetch();
    return module;
}

Result<OptionalName> get_qualname(PyFrameObject* frame) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (!code) return PyError::fetch();
    Result<PyObject*> co_qualname_name = py::name_of(CO_QUALNAME);
    if (!co_qualname_name) return std::move(co_qualname_name).error();
    // A raw attribute read, so only AttributeError selects the fallback; any other error is
    // returned at once.
    PyObject* qualname = PyObject_GetAttr(code.get(), co_qualname_name.value());
    if (qualname != nullptr) {
        Ref owned = Ref::steal(qualname);
        Result<Ref> module = get_qualname_module(frame);
        if (!module) return std::move(module).error();
        Result<std::string> text = joined(module->get(), owned.get());
        if (!text) return std::move(text).error();
        return OptionalName(std::move(text).value());
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    PyErr_Clear();

    Result<Ref> name = py::attribute(code.get(), CO_NAME);
    if (!name) return std::move(name).error();
    // co_name must be a str for the "<module>" comparison and as the key of the lookups.
    if (!PyUnicode_Check(name->get())) return py::PyError::make(PyExc_TypeError, "code.co_name is not a str");
    // Module-level code: for module "pkg.mod" the name is "pkg.mod.<module>".
    if (PyUnicode_CompareWithASCIIString(name->get(), "<module>") == 0) {
        Result<Ref> module = get_qualname_module(frame);
        if (!module) return std::move(module).error();
        Result<std::string> text = str_text(module->get());
        if (!text) return std::move(text).error();
        return OptionalName(std::move(text).value() + ".<module>");
    }
    // The lookups run Python code (getattr_static, properties, __getitem__ of odd mappings): it
    // must not be traced, and an error it raises only means the name stays unknown. Not so for a
    // KeyboardInterrupt or the exception of a signal handler, which run wherever Python code runs
    // (str() alone checks for signals): dropped here, the program would never see its Ctrl-C.
    runtime::Suspension suspension;
    Result<OptionalName> found = qualname_by_lookup(frame, name->get());
    // Errors that do not reach the program become an unknown name, as does a lookup that finds
    // nothing.
    if (!found && !diagnostics::reaches_program(found.error())) return OptionalName();
    return found;
}

}  // namespace quib::frames
