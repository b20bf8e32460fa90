#include "frames/frame_writer.hpp"

#include "diagnostics/report_panic.hpp"
#include "diagnostics/stack_guard.hpp"
#include "frames/clock.hpp"
#include "frames/fast_locals.hpp"
#include "frames/line_numbers.hpp"
#include "frames/qualname.hpp"
#include "frames/record_pairs.hpp"
#include "py/conversions.hpp"
#include "py/interned.hpp"
#include "values/encoder.hpp"
#include "values/plain_values.hpp"
#include "values/reserved_writer.hpp"

#include <charconv>

namespace quib::frames {

using py::PyError;
using py::Ref;
using py::Result;
using py::Status;
using values::ByteBuffer;

namespace {

py::InternedName BUILTINS{"__builtins__"};

// Path and qualified name, computed before anything is written so that their failure leaves the
// buffer alone.
struct RecordHead {
    std::string frame_path;  // without precomputed metadata: path, ":" and line
    std::optional<std::uint64_t> line;
    Ref module;              // with a precomputed qualname: the module name object
    std::optional<std::string> module_text;  // ... as text when it is not an exact str
    const PyObject* globals = nullptr;       // ... read from this exact dict (else nullptr)
    std::uint64_t globals_version = 0;       // ... at this version
    std::optional<std::string> qualname;     // otherwise: the whole qualified name, if any
    bool path_cache_eligible = false;
};

// Filled in place: the head is large, and moving it through a result costs more than filling it.
Status record_head(const FrameEvent& event, RecordHead& head) {
    if (event.code != nullptr) {
        auto line = frame_line_number(event.frame, event.lines);
        if (!line) return std::move(line).error();
        head.line = line.value();
        if (event.code->qualname) {
            Ref globals = Ref::steal(py::compat::frame_globals(event.frame));
            if (!globals) return PyError::fetch();
            if (PyDict_CheckExact(globals.get())) {
                // Read before the lookup: a version that moves during it only makes the next
                // record look the name up again.
                head.globals = globals.get();
                head.globals_version = py::compat::dict_version(globals.get());
                const NamePairs* names = event.code->names;
                if (names != nullptr && names->module && names->globals == head.globals &&
                    names->globals_version == head.globals_version) {
                    head.module = names->module;  // the dict is unchanged: so is its __name__
                    return Status();
                }
            }
            head.module = module_name_from_globals(globals.get());
            if (!head.module) return PyError::fetch();
            if (!PyUnicode_CheckExact(head.module.get())) {
                auto text = str_text(head.module.get());
                if (!text) return std::move(text).error();
                head.module_text = std::move(text).value();
            }
            return Status();
        }
    } else {
        auto path = event.path_cache.frame_path_and_native_eligibility(event.frame);
        if (!path) return std::move(path).error();
        head.frame_path = std::move(path->path);
        head.path_cache_eligible = path->native_eligible;
    }
    auto qualname = get_qualname(event.frame);
    if (!qualname) return std::move(qualname).error();
    head.qualname = std::move(qualname).value();
    return Status();
}

std::size_t checked_length(std::size_t length, const char* what) {
    if (length > values::msgpack::MAX_LENGTH) throw py::InternalFailure(what);
    return length;
}

// "co_name" and "qualname" (module + "." + qualname, or the whole qualified name, or nil).
void write_name_pairs(ByteBuffer& out, const FrameEvent& event, const RecordHead& head) {
    std::string_view module;
    std::optional<std::string_view> qualname;
    std::size_t qualname_length = 0;
    const bool joined = event.code != nullptr && event.code->qualname;
    if (joined) {
        // A module name with lone surrogates is written as a placeholder rather than failing.
        module = head.module_text ? std::string_view(*head.module_text) : py::utf8_or(head.module.get(), "<unknown>");
        qualname = *event.code->qualname;
        qualname_length = checked_length(module.size() + 1 + qualname->size(), "frame qualname length should fit in u32");
    } else if (head.qualname) {
        qualname = *head.qualname;
        qualname_length = checked_length(qualname->size(), "frame qualname length should fit in u32");
    }
    std::size_t co_name_length = event.co_name ? checked_length(event.co_name->size(), "co_name should fit in u32") : 0;
    values::ReservedWriter w(out, 40 + co_name_length + qualname_length);
    w.key("co_name");
    if (event.co_name) {
        w.str(*event.co_name);
    } else {
        w.byte(0xc0);
    }
    w.key("qualname");
    if (!qualname) {
        w.byte(0xc0);
    } else if (joined) {
        w.str_header(qualname_length);
        w.text(module);
        w.byte('.');
        w.text(*qualname);
    } else {
        w.str(*qualname);
    }
}

// The name pairs from the thread's cache when they were made for this module; the cache is
// refilled otherwise. Only an exact str module name is remembered (its identity is the key).
void write_cached_name_pairs(ByteBuffer& out, const FrameEvent& event, const RecordHead& head) {
    NamePairs* cache = event.code != nullptr && event.code->qualname ? event.code->names : nullptr;
    if (cache == nullptr || head.module_text) {
        write_name_pairs(out, event, head);
        return;
    }
    if (cache->module.get() != head.module.get()) {
        const std::size_t from = out.size();
        write_name_pairs(out, event, head);
        cache->bytes.assign(reinterpret_cast<const char*>(out.data() + from), out.size() - from);
        cache->module = head.module;
    } else {
        out.append(cache->bytes);
    }
    cache->globals = head.globals;
    cache->globals_version = head.globals_version;
}

void write_head(ByteBuffer& out, std::uint8_t map_header, const FrameEvent& event, const RecordHead& head) {
    {
        char digits[24];
        std::string_view suffix = "None";
        std::string_view path = head.frame_path;
        std::size_t path_length = 0;
        if (event.code != nullptr) {
            path = event.code->path;
            if (head.line) {
                auto written = std::to_chars(digits, digits + sizeof digits, *head.line);
                suffix = std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
            }
            path_length = checked_length(path.size() + 1 + suffix.size(), "frame path length should fit in u32");
        } else {
            path_length = checked_length(path.size(), "frame path length should fit in u32");
        }
        values::ReservedWriter w(out, 16 + path_length);
        w.byte(map_header);
        w.key("path");
        w.str_header(path_length);
        w.text(path);
        if (event.code != nullptr) {
            w.byte(':');
            w.text(suffix);
        }
    }
    write_cached_name_pairs(out, event, head);
    values::ReservedWriter w(out, 64 + FRAME_ID_LENGTH);
    w.key("event");
    w.str(event_name(event.event));
    w.key("frame_id");
    w.str(event.frame_id.view());
    if (event.value_kind == ValueKind::Exception) {
        w.key("exception");
    } else {
        w.key("arg");
    }
}

// The event as written after encoding ran Python code (a __repr__, the host's default hook): its
// record is stamped when it is written, not when the tracer read the clock, which may be long ago.
FrameEvent stamped_now(const FrameEvent& event) {
    FrameEvent later = event;
    later.timestamp.reset();
    return later;
}

void write_tail(ByteBuffer& out, const FrameEvent& event) {
    {
        values::ReservedWriter w(out, 128 + FRAME_ID_LENGTH);
        w.key("timestamp");
        w.f64(event.timestamp ? *event.timestamp : timestamp());
        w.key("type");
        w.key("frame");  // the value is a fixstr as well
        w.key("user_code_call_site");
        if (!event.call_site) {
            w.byte(0xc0);
            return;
        }
        w.byte(fixmap_header(CALL_SITE_ENTRIES));
        w.key("call_frame_id");
        w.str(event.call_site->call_frame_id.view());
        w.key("line_number");
    }
    if (event.call_site->line) {
        values::msgpack::write_int(out, *event.call_site->line);
    } else {
        values::msgpack::write_nil(out);
    }
}

// The locals to record: None with omit_return_locals on a return; otherwise a dict without
// `__builtins__`, never the frame's own dict modified.
Result<Ref> locals_of(const FrameEvent& event, const EncoderSettings& settings) {
    if (event.event == EventKind::Return && settings.omit_return_locals) return Ref::none();
    Result<Ref> locals = py::checked(py::compat::frame_locals(event.frame));
    if (!locals) return locals;
    bool own = true;
    if (!PyDict_Check(locals->get())) {
        // On 3.13 a function's f_locals is a write-through proxy.
        Result<Ref> copy = py::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), locals->get()));
        if (!copy) return copy;
        if (!PyDict_Check(copy->get())) return PyError::make(PyExc_TypeError, "dict(frame.f_locals) is not a dict");
        locals = std::move(copy);
        own = false;
    }
    PyObject* key = BUILTINS.get();
    if (key == nullptr) return PyError::fetch();
    // A module's globals are the program's dict: a key of its own whose hash meets "__builtins__"
    // may raise from __eq__, and that error is the event's, not the engine's.
    int present = PyDict_Contains(locals->get(), key);
    if (present < 0) return PyError::fetch();
    if (present == 1) {
        if (own) {
            Result<Ref> copy = py::checked(PyDict_Copy(locals->get()));
            if (!copy) return copy;
            locals = std::move(copy);
        }
        if (PyDict_DelItem(locals->get(), key) < 0) return PyError::fetch();
    }
    return locals;
}

bool wants_locals(const FrameEvent& event, const EncoderSettings& settings) {
    return !(event.event == EventKind::Return && settings.omit_return_locals);
}

bool read_fast_locals(const FrameEvent& event, FastLocals& fast) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(event.frame)));
    return code && fast.read(event.frame, code.as<PyCodeObject>());
}

// The fast locals as the dict f_locals would have given (the same items in the same order), or an
// empty Ref when they cannot be read straight from the frame. The slots are borrowed, so they are
// read only once the dict exists: making it may run the garbage collector, whose finalizers may
// rebind the frame's variables and free what a slot held.
Result<Ref> fast_locals_dict(const FrameEvent& event) {
    Result<Ref> dict = py::checked(PyDict_New());
    if (!dict) return dict;
    FastLocals fast;
    if (!read_fast_locals(event, fast)) return Ref();
    for (const FastLocal& local : fast) {
        if (PyDict_SetItem(dict->get(), local.key, local.value) < 0) return PyError::fetch();
    }
    return dict;
}

// Each local under its own budget, after the locals as a whole came out over it.
bool encode_locals_one_by_one(values::NativeMsgpackEncoder& encoder, PyObject* locals, ByteBuffer& out,
                              std::optional<PyError>& error) {
    Ref items = Ref::steal(PyDict_Items(locals));
    if (!items) {
        error = PyError::fetch();
        return false;
    }
    Py_ssize_t count = PyList_GET_SIZE(items.get());
    values::msgpack::write_map_header(out, static_cast<std::size_t>(count));
    std::optional<std::uint64_t> budget = encoder.budget();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        for (int part = 0; part < 2; ++part) {
            encoder.set_budget(part == 0 ? std::nullopt : budget);
            values::EncodeResult result = encoder.encode_value_or_marker(PyTuple_GET_ITEM(item, part), out);
            if (!result.ok()) {
                encoder.set_budget(budget);
                error = std::move(*result.error).into_pyerr();
                return false;
            }
        }
    }
    encoder.set_budget(budget);
    return true;
}

// Whether a constructor runs at or below the event's frame, asked only when a value needs it.
struct StackProbe final : values::ConstructionProbe {
    CallFrames* frames;
    PyFrameObject* frame;
    StackProbe(CallFrames* frames, PyFrameObject* frame) : frames(frames), frame(frame) {}
    bool may_be_constructing() override { return frames->constructing_at(frame); }
};

void note_native_eligibility(const values::NativeMsgpackEncoder& encoder, const FrameEvent& event,
                             const RecordHead& head) {
    if (!encoder.default_hook_used()) return;
    if (event.code != nullptr) {
        if (event.code->native_eligible) {
            bool expected = true;
            event.code->native_eligible->compare_exchange_strong(expected, false, std::memory_order_release,
                                                                 std::memory_order_relaxed);
        }
    } else if (head.path_cache_eligible) {
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(event.frame)));
        event.path_cache.mark_native_msgpack_unsupported(reinterpret_cast<std::uintptr_t>(code.get()));
    }
}

}  // namespace

namespace {

// The record's values when some need the encoder. `value` is the value still to write (nullptr
// when PlainValues wrote it and the "locals" key followed); `fast` tells whether the locals may be
// read straight from the frame's slots; `ran_python` tells whether encoding ran Python code. Kept
// out of line, so that records of plain values never set up an encoder's stack frame.
[[gnu::noinline]] Status write_values_with_encoder(ByteBuffer& out, std::size_t start, const FrameEvent& event,
                                                   const EncoderSettings& settings, const RecordHead& head,
                                                   PyObject* value, bool fast, bool& ran_python) {
    values::NativeMsgpackEncoder encoder(settings.serializer, settings.max_value_bytes, settings.lightweight_repr,
                                         settings.interning);
    encoder.set_safe(settings.safe_values);
    StackProbe probe{event.call_frames, event.frame};
    if (event.call_frames != nullptr) encoder.set_construction_probe(&probe);
    std::optional<PyError> failure;
    if (value != nullptr) {
        // A value that cannot be encoded becomes a marker: the record is never dropped for it.
        values::EncodeResult encoded = encoder.encode_value_or_marker(value, out);
        if (!encoded.ok()) failure = std::move(*encoded.error).into_pyerr();
        if (!failure) write_key(out, "locals");
        fast = wants_locals(event, settings);
    }
    if (!failure) {
        // Read only now: encoding the value may have run Python code.
        Result<Ref> locals = Ref();
        if (fast) locals = fast_locals_dict(event);
        if (locals && !locals.value()) locals = locals_of(event, settings);
        if (!locals) {
            failure = std::move(locals).error();
        } else {
            const std::size_t locals_start = out.size();
            // Over the budget or failing as a whole, the locals are written one by one, each under
            // its own budget and each replaced by its own marker.
            values::EncodeResult whole = encoder.encode_value_or_marker(locals->get(), out);
            if (!whole.ok()) {
                failure = std::move(*whole.error).into_pyerr();
            } else if (whole.truncated && PyDict_CheckExact(locals->get())) {
                out.truncate(locals_start);
                encode_locals_one_by_one(encoder, locals->get(), out, failure);
            }
        }
    }
    // Only the repr policy calls the program's code (a __repr__, the host's default hook).
    ran_python = encoder.default_hook_used() && !encoder.safe();
    if (!failure) {
        if (ran_python) {
            write_tail(out, stamped_now(event));
        } else {
            write_tail(out, event);
        }
        note_native_eligibility(encoder, event, head);
        return Status();
    }
    out.truncate(start);
    return std::move(*failure);
}

}  // namespace

Status write_frame_with_serializer_inner(ByteBuffer& out, const FrameEvent& event, const EncoderSettings& settings) {
    if (is_closing(event.event) && diagnostics::omitting_values()) return write_frame_without_values(out, event);

    RecordHead head;
    Status headed = record_head(event, head);
    if (!headed) return headed;

    const std::size_t start = out.size();
    write_head(out, fixmap_header(FRAME_RECORD_ENTRIES), event, head);
    PyObject* value = event.value_kind == ValueKind::None || event.value == nullptr ? Py_None : event.value;
    // Most records hold only small plain values: they are written without making an encoder.
    values::PlainValues plain(settings.max_value_bytes, settings.serializer.state().nest_limit);
    Status written;
    bool ran_python = false;
    if (plain.value(value, out)) {
        write_key(out, "locals");
        // Read only now, as the encoder's path does: the fast locals are borrowed from the frame.
        FastLocals fast;
        const bool direct = wants_locals(event, settings) && read_fast_locals(event, fast);
        if (direct && plain.map(fast.items(), out)) {
            write_tail(out, event);
            return Status();
        }
        written = write_values_with_encoder(out, start, event, settings, head, nullptr, direct, ran_python);
    } else {
        written = write_values_with_encoder(out, start, event, settings, head, value, false, ran_python);
    }
    if (written) return written;
    if (ran_python) return without_values_at_recursion_limit(std::move(written).error(), out, stamped_now(event));
    return without_values_at_recursion_limit(std::move(written).error(), out, event);
}

Status write_frame_without_values(ByteBuffer& out, const FrameEvent& event) {
    RecordHead head;
    Status headed = record_head(event, head);
    if (!headed) return headed;
    write_head(out, fixmap_header(FRAME_RECORD_WITHOUT_VALUES_ENTRIES), event, head);
    values::msgpack::write_nil(out);
    write_key(out, "locals");
    out.push(fixmap_header(0));
    write_tail(out, event);
    write_str_pair(out, "values_omitted", std::string_view("stack_limit"));
    return Status();
}

Status without_values_at_recursion_limit(PyError error, ByteBuffer& out, const FrameEvent& event) {
    if (diagnostics::reaches_program(error)) return error;
    bool recursion = error.matches(PyExc_RecursionError);
    if (!recursion) {
        Ref context = Ref::steal(PyException_GetContext(error.value()));
        recursion = context && PyErr_GivenExceptionMatches(context.get(), PyExc_RecursionError);
    }
    if (!recursion) return error;
    return write_frame_without_values(out, event);
}

}  // namespace quib::frames
